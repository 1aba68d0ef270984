// The JSON writer, compact or indented, and the quoting of one string as the writer does it.
#pragma once

#include "core/base/json_record.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::json {

// Compact output is what goes over the wire and into the database; the indented form is for files
// people open (exports, settings), so it follows the layout editors produce. Strings escape no more
// than JSON requires, which keeps non-Latin names readable; invalid UTF-8 becomes U+FFFD because
// our own reader refuses it and what we write must always read back.
class Writer {
public:
    // An empty indentation unit writes the compact layout.
    explicit Writer(std::string& out, std::string_view indent = {}) : out_{out}, indent_{indent} {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    // A name as `quote_key` quoted it earlier: for the member names of a record, written for
    // every element of a long list and the same each time.
    void quoted_key(std::string_view quoted);

    void null();
    void boolean(bool v);
    void number(std::uint64_t v);
    void number(std::int64_t v);
    void number(double v);
    void string(std::string_view v);
    // Any value; objects in their byte order of names.
    void value(Value const& v);
    // Text that is already one complete JSON value, appended as it is.
    void raw(std::string_view json);

    // The bytes written so far.
    std::size_t written() const { return out_.size(); }
    // Room for `bytes` more, for a writer that knows a long text is coming.
    void reserve_more(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    std::string_view indent_;
    std::vector<char> has_element_;  // one entry per open container (not vector<bool>: read per value)
    bool after_key_ = false;
};

// Appends the JSON string for `s` (quotes included), escaped as the writer does.
void append_quoted(std::string& out, std::string_view s);
// A member name quoted and followed by its colon, for `Writer::quoted_key`.
std::string quote_key(std::string_view name);

}  // namespace zorv_core::json
