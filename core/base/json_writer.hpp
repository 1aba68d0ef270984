// The JSON writer, compact or indented, and the quoting of one string as the writer does it.
#pragma once

#include "core/base/json_record.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::json {

// The writer: compact (no white space) or indented (a unit per level, one space after each
// colon, no final line break). Strings escape only the quotation mark, the backslash and the
// characters below U+0020; bytes that are not UTF-8 are written as U+FFFD so that the text always
// reads back.
class Writer {
public:
    // An empty indentation unit writes the compact layout.
    explicit Writer(std::string& out, std::string_view indent = {}) : out_{out}, indent_{indent} {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool v);
    void number(std::uint64_t v);
    void number(std::int64_t v);
    void number(double v);
    void string(std::string_view v);
    // Any value; objects in their byte order of names.
    void value(Value const& v);

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    std::string_view indent_;
    std::vector<bool> has_element_;  // one entry per open container
    bool after_key_ = false;
};

// Appends the JSON string for `s` (quotes included), escaped as the writer does.
void append_quoted(std::string& out, std::string_view s);

}  // namespace zorv_core::json
