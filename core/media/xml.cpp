/*
 * Splits XML text into events with a cursor, at_, and a depth count, open_, both kept in the
 * reader. next() looks at the character under the cursor and hands over to read_text or
 * read_markup, which passes ordinary tags on to read_tag. Each of these scans with local positions
 * and moves at_ once its construct is complete, so a failure leaves the cursor at the start of the
 * failed construct. References go through expand_reference for both text and attribute values, but
 * the two callers treat unreadable ones differently.
 */
#include "core/media/xml.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace zorv_core::media::xml {

namespace {

using XmlReadResult = zorv::Expected<Event, ReadError>;

zorv::Unexpected<ReadError> xml_failure(std::size_t offset, std::string message)
{
    return zorv::unexpected(ReadError{offset, std::move(message)});
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Tag and attribute names: anything up to white space or a character that ends the name.
bool xml_name_char(char c) { return !xml_space(c) && c != '/' && c != '>' && c != '<' && c != '='; }

// The characters allowed between "&" and ";". Stopping at anything else keeps the search for the
// ";" short, and a lone "&" in text is caught where it stands.
bool xml_reference_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

// Leaves out the surrogates (D800 to DFFF), FFFE, FFFF and the control characters other than tab,
// LF and CR, so "&#0;" is refused although its digits parse.
bool xml_char_allowed(std::uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The position of ";" closing a reference that starts just after `amp`, or npos.
std::size_t xml_reference_end(std::string_view text, std::size_t amp)
{
    std::size_t i = amp + 1;
    while (i < text.size() && xml_reference_char(text[i])) ++i;
    // "&;", "& b" and an "&amp" cut off by the end of the text all give npos.
    if (i == amp + 1 || i >= text.size() || text[i] != ';') return std::string_view::npos;
    return i;
}

// An attribute value with its references expanded, or none when one of them cannot be.
std::optional<std::string> xml_expand_value(std::string_view raw)
{
    std::string out;
    // An expansion is no longer than its reference ("&#x20AC;" is eight bytes and becomes three),
    // so this one reservation is enough.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        auto const end = xml_reference_end(raw, i);
        // One bad reference gives up the whole value, dropping what was expanded so far; read_tag
        // then keeps the raw text.
        if (end == std::string_view::npos || !expand_reference(raw.substr(i + 1, end - i - 1), out))
            return std::nullopt;
        i = end + 1;
    }
    return out;
}

}  // namespace

// Nothing is appended until every check has passed. read_text relies on this when it writes a
// refused reference back as it stood.
bool expand_reference(std::string_view name, std::string& out)
{
    static constexpr std::pair<std::string_view, char> predefined[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (auto const& [entity, c] : predefined) {
        if (name == entity) {
            out += c;
            return true;
        }
    }
    if (name.size() < 2 || name[0] != '#') return false;
    // Just a lower-case "x" marks hexadecimal; in "#X26" the "X" is taken as a decimal digit and
    // refused.
    bool const hex = name[1] == 'x';
    auto digits = name.substr(hex ? 2 : 1);
    // Seven hexadecimal or decimal digits already pass the largest code point; leading zeros are
    // skipped first so that "&#0000000065;" still reads.
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 7) return false;
    std::uint32_t cp = 0;
    for (char c : digits) {
        int const v =
            hex ? zorv_core::text::hex_value(static_cast<unsigned char>(c)) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (v < 0) return false;
        // "#x26" gives 2, then 2 * 16 + 6 = 38, which is "&". Seven digits reach at most
        // 0xFFFFFFF, so the sum cannot overflow 32 bits.
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    if (!xml_char_allowed(cp)) return false;
    zorv_core::text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
}

XmlReadResult Reader::next()
{
    while (at_ < text_.size()) {
        if (text_[at_] != '<') return read_text();
        auto event = read_markup();
        // Comments, declarations and processing instructions give no event: read on.
        if (!event || event->kind != EventKind::End) return event;
    }
    // Elements still open are not reported here; a caller that cares about cut-off input can check
    // open_elements().
    return Event{.kind = EventKind::End, .offset = text_.size()};
}

// The order of the tests matters: "<!--" and "<![CDATA[" also start with "<!", so they must be
// tried before the general declaration. An event of kind End returned from here means "skipped,
// read on", not the end of the input, which next() alone reports.
XmlReadResult Reader::read_markup()
{
    std::size_t const begin = at_;
    auto const rest = text_.substr(begin);
    auto skip_to = [&](std::string_view close, std::string_view what) -> XmlReadResult {
        auto const end = text_.find(close, begin + 2);
        if (end == std::string_view::npos) return xml_failure(begin, fmt::format("the input ends inside {}", what));
        at_ = end + close.size();
        return Event{.kind = EventKind::End};
    };
    if (rest.starts_with("<?")) return skip_to("?>", "a processing instruction");
    if (rest.starts_with("<!--")) return skip_to("-->", "a comment");
    if (rest.starts_with("<![CDATA[")) {
        auto const end = text_.find("]]>", begin + 9);
        if (end == std::string_view::npos) return xml_failure(begin, "the input ends inside a CDATA section");
        at_ = end + 3;
        // The content is copied without expanding references or changing line ends. For
        // "<![CDATA[a&b]]>" at 0, end is 12 and the length 12 - 0 - 9 = 3. An empty section still
        // gives a Text event.
        return Event{
            .kind = EventKind::Text, .offset = begin, .text = std::string{text_.substr(begin + 9, end - begin - 9)}};
    }
    if (rest.starts_with("<!")) {
        // A document type or other declaration, skipped whole: quoted texts and an internal subset
        // in brackets may hold ">", and so may comments inside the subset.
        std::size_t i = begin + 2;
        // In <!DOCTYPE a [<!ENTITY b ">">]> the first ">" is quoted, the second stands at depth 1,
        // and the last, after "]" has brought the depth back to 0, ends the declaration.
        int brackets = 0;
        char quote = 0;
        while (i < text_.size()) {
            char const c = text_[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (text_.substr(i).starts_with("<!--")) {
                auto const end = text_.find("-->", i + 4);
                if (end == std::string_view::npos) break;
                // Lands on the ">" of "-->", and the ++i below steps over it, so it is not taken
                // for the end of the declaration.
                i = end + 2;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                // A stray "]" must not push the depth below 0, or the closing ">" would no longer
                // match.
                if (brackets > 0) --brackets;
            } else if (c == '>' && brackets == 0) {
                at_ = i + 1;
                return Event{.kind = EventKind::End};
            }
            ++i;
        }
        return xml_failure(begin, "the input ends inside a declaration");
    }
    if (rest.starts_with("</")) {
        auto const close = text_.find('>', begin + 2);
        if (close == std::string_view::npos) return xml_failure(begin, "the input ends inside an end tag");
        // Checked before the decrement because open_ is unsigned and would wrap round.
        if (open_ == 0) return xml_failure(begin, "an end tag without an open element");
        --open_;
        at_ = close + 1;
        return Event{.kind = EventKind::EndTag, .offset = begin};
    }
    return read_tag(begin);
}

// Expects "<" at begin. open_ grows for a start tag but not for an empty one, which has no end tag
// to bring it down again.
XmlReadResult Reader::read_tag(std::size_t begin)
{
    std::size_t i = begin + 1;
    while (i < text_.size() && xml_name_char(text_[i])) ++i;
    if (i == begin + 1) return xml_failure(begin, "a tag without a name");
    Event event{
        .kind = EventKind::StartTag, .offset = begin, .name = std::string{text_.substr(begin + 1, i - begin - 1)}};
    auto const ends_inside = [&] { return xml_failure(begin, "the input ends inside a tag"); };
    for (;;) {
        while (i < text_.size() && xml_space(text_[i])) ++i;
        if (i >= text_.size()) return ends_inside();
        char const c = text_[i];
        if (c == '>') {
            at_ = i + 1;
            ++open_;
            return event;
        }
        if (c == '/') {
            if (i + 1 < text_.size() && text_[i + 1] == '>') {
                at_ = i + 2;
                event.kind = EventKind::EmptyTag;
                return event;
            }
            ++i;  // a stray "/" inside the tag
            continue;
        }
        // Points at the second "<" rather than at the tag's start, since that is where a missing
        // ">" shows.
        if (c == '<') return xml_failure(i, "\"<\" inside a tag");
        std::size_t const name_begin = i;
        while (i < text_.size() && xml_name_char(text_[i])) ++i;
        auto const name = text_.substr(name_begin, i - name_begin);
        while (i < text_.size() && xml_space(text_[i])) ++i;
        if (i >= text_.size()) return ends_inside();
        if (text_[i] != '=') {
            if (name.empty()) ++i;  // a lone "=" or the like: skipped
            continue;               // a name without a value: skipped
        }
        ++i;
        while (i < text_.size() && xml_space(text_[i])) ++i;
        if (i >= text_.size()) return ends_inside();
        char const quote = text_[i];
        if (quote != '"' && quote != '\'') {
            // An unquoted value cannot be told from the next attribute for sure: skipped.
            while (i < text_.size() && !xml_space(text_[i]) && text_[i] != '>') ++i;
            continue;
        }
        // Only the same quote character ends the value, so ">", "<" and the other quote may stand
        // inside it.
        auto const close = text_.find(quote, i + 1);
        if (close == std::string_view::npos) return xml_failure(i, "the input ends inside an attribute value");
        auto const raw = text_.substr(i + 1, close - i - 1);
        i = close + 1;
        // In <a ="x" b="1"> the value "x" has no name; it is stepped over as a unit and reading
        // goes on at b.
        if (name.empty()) continue;
        auto value = xml_expand_value(raw);
        event.attributes.push_back({std::string{name}, value ? std::move(*value) : std::string{raw}});
    }
}

// Called with the cursor on something other than "<", so the event has at least one character;
// white space between tags comes out as Text too.
XmlReadResult Reader::read_text()
{
    std::size_t const begin = at_;
    Event event{.kind = EventKind::Text, .offset = begin};
    std::size_t i = begin;
    while (i < text_.size() && text_[i] != '<') {
        char const c = text_[i];
        if (c == '\r') {
            // CR LF and a lone CR both become one LF.
            event.text += '\n';
            // "a\r\nb" becomes "a\nb". A CR written as "&#13;" takes the other branch and stays a
            // CR.
            i += (i + 1 < text_.size() && text_[i + 1] == '\n') ? 2 : 1;
        } else if (c == '&') {
            auto const end = xml_reference_end(text_, i);
            if (end == std::string_view::npos) return xml_failure(i, "\"&\" without its \";\"");
            auto const name = text_.substr(i + 1, end - i - 1);
            // An unknown name is kept as written, both ends included: for "&foo;" at 0, end is 4
            // and 5 characters are copied.
            if (!expand_reference(name, event.text)) event.text.append(text_.substr(i, end - i + 1));
            i = end + 1;
        } else {
            event.text += c;
            ++i;
        }
    }
    at_ = i;
    return event;
}

}  // namespace zorv_core::media::xml
