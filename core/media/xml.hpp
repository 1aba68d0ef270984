// A lenient XML pull reader for manifests fetched from servers. It hands out one event at a time
// (tags, character data) with the byte offset where each began, and keeps no tree of its own.
//
//   xml::Reader reader{text};
//   for (;;) {
//       auto event = reader.next();
//       if (!event) return fail(event.error().offset, event.error().message);
//       if (event->kind == xml::EventKind::End) break;
//       ...
//   }
//
// What it accepts is wider than XML on purpose, because servers write sloppy manifests that other
// players read: an end tag closes the innermost open element whatever its name, an attribute that
// cannot be read (no "=", an unquoted value) is skipped, and input that ends inside open elements
// is not an error. What it refuses: an end tag with no element open, an "&" without its ";", a
// tag, comment, CDATA section or declaration that the input ends inside.
//
// Only the five predefined entities and character references are expanded; a document type
// declaration is skipped whole, so entity definitions in it are never read or expanded.
//
// Bounds: every scan moves forward through the text once, so the time is linear in its length;
// an event holds at most the bytes of the construct it came from.
#pragma once

#include "platform/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::xml {

struct Attribute {
    std::string name;   // as written, prefix included
    std::string value;  // references expanded; as written when one of them cannot be
};

enum class EventKind : std::uint8_t {
    StartTag,  // <name ...>
    EmptyTag,  // <name .../>
    EndTag,    // </...>
    Text,      // character data (line ends normalised, references expanded) or a CDATA section as is
    End,       // the end of the input
};

struct Event {
    EventKind kind = EventKind::End;
    std::size_t offset = 0;  // the byte where the construct began
    std::string name{};      // tags only; empty for an end tag, whose name is never compared
    std::vector<Attribute> attributes{};
    std::string text{};  // Text only
};

struct ReadError {
    std::size_t offset = 0;
    std::string message;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_{text} {}

    // The next event; after End, End again. After an error the reader should not be used again.
    zorv::Expected<Event, ReadError> next();

    // Elements opened and not yet closed.
    std::size_t open_elements() const { return open_; }

private:
    zorv::Expected<Event, ReadError> read_markup();
    zorv::Expected<Event, ReadError> read_tag(std::size_t begin);
    zorv::Expected<Event, ReadError> read_text();

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t open_ = 0;
};

// Appends what the reference "&{name};" stands for: one of the five predefined entities or a
// character reference ("#38", "#x26"). False, with nothing appended, when it stands for nothing
// (another name, a number that is no character).
bool expand_reference(std::string_view name, std::string& out);

}  // namespace zorv_core::media::xml
