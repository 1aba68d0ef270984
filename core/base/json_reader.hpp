// The strict pull reader over JSON text, and the refusal texts that the text and the value readers
// share. Codecs (core/base/json_codecs.hpp) drive it; a file that reads a record calls json::from_text.
#pragma once

#include "core/base/json_record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_core::json {

// Nesting deeper than this many arrays and objects is refused while reading text.
inline constexpr int MaxDepth = 127;

// ---------------------------------------------------------------------------------------------
// Refusal texts, shared by the text and the value readers.

// What was found, as refusals describe it: "null", "boolean `true`", "integer `-1`",
// "floating point `8.0`", "string \"x\"", "sequence", "map".
std::string describe(Value const& v);
std::string describe_string(std::string_view s);
std::string describe_float(double v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<std::string_view const> names);

// A number as it was read: non-negative integers unsigned, negative integers signed, anything
// with a fraction or an exponent, "-0" and integers beyond 64 bits floating point.
struct Number {
    enum class Kind : std::uint8_t { unsigned_int, signed_int, floating };
    Kind kind = Kind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};
std::string describe(Number const& n);
// The number held by a value, or none when the value is not a number.
std::optional<Number> number_of(Value const& v);

// ---------------------------------------------------------------------------------------------
// The pull reader over text. Codecs use it; callers use from_text().
//
// Every reading function returns false after recording a refusal; the first refusal stands.
// Positions follow one rule: a refusal about a value is placed at the last byte read so far (the
// last byte of a mistyped scalar, the byte before the bracket of a mistyped container, the
// closing quote of a repeated key); a refusal about syntax at the offending byte itself; at the
// end of the text, at its last byte (column 0 for an empty text).
class Reader {
public:
    explicit Reader(std::string_view text) : text_{text} {}

    // Skips white space; the next byte (0-255), or -1 at the end of the text.
    int peek();
    void advance() { ++pos_; }
    std::size_t offset() const { return pos_; }

    // Refusal at the last byte read / at the next byte.
    bool fail(std::string message);
    bool fail_next(std::string message);
    // Describes the value at the reader (reading it when it is a scalar) and refuses it with
    // "invalid type: <found>, expected <expected>". Syntax errors in that value win.
    bool fail_invalid_type(std::string_view expected);

    bool failed() const { return failed_; }
    std::string const& error() const { return error_; }
    // The refusal with " at line L column C".
    std::string positioned_error() const;

    // Literals: after the first byte has been consumed, the rest ("ull", "rue", "alse").
    bool expect_literal(std::string_view rest);
    // A string: the reader stands at the opening quote. Escapes are decoded; the result is
    // checked to be UTF-8.
    bool read_string(std::string& out);
    // A number: the reader stands at '-' or a digit.
    bool read_number(Number& out);
    // Any well-formed value, dropped; nesting is not limited (no recursion is involved).
    bool skip_value();
    // Any well-formed value, dropped as above; `out` is its text as it stands in the input.
    bool skip_value_text(std::string_view& out);
    // Any value into memory; a repeated name in an object keeps its last value.
    bool read_value(Value& out);

    // Containers. enter() counts one level of nesting and consumes the bracket at the reader.
    bool enter();
    void leave() { ++depth_left_; }
    // Before each element of an array: `more` becomes false at the closing bracket (which stays).
    bool next_element(bool& first, bool& more);
    // After the last element the caller wanted: the closing bracket, else a refusal.
    bool end_array();
    // Before each member of an object: `more` becomes false at the closing brace; else the key is
    // read into `key` (the reader then stands after its closing quote).
    bool next_key(bool& first, bool& more, std::string& key);
    // The same for a reader that knows which name most likely comes next: when the key is spelt
    // exactly as `expected` (which holds no quote, backslash or control byte), `matched` turns
    // true and `key` is left as it was; else the key is read into `key`.
    bool next_key(bool& first, bool& more, std::string& key, std::string_view expected, bool& matched);
    bool member_colon();
    bool end_object();
    // After the whole value: only white space may follow.
    bool finish();

    // Scratch space for object keys, reused across members.
    std::string& key_buffer() { return key_; }

private:
    bool fail_at(std::size_t index, std::string message);
    bool read_escape(std::string& out);
    bool read_hex4(std::uint16_t& out);
    bool skip_string();
    bool skip_number();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = MaxDepth + 1;
    bool failed_ = false;
    std::size_t error_at_ = 0;
    std::string error_;
    std::string key_;
};

}  // namespace zorv_core::json
