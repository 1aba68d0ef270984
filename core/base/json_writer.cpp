/*
 * Turns calls or an in-memory value into JSON text appended to a caller's string. Values, keys and
 * opening brackets first pass through `before_value`, which decides from `has_element_` and
 * `after_key_` whether a comma and a new line are due. `open` and `close` push and pop one
 * `has_element_` entry per container, so the stack's size is also the indentation depth. Callers
 * must pair each begin with its end and follow each key with exactly one value, as `value` does
 * when it walks a tree recursively.
 */
#include "core/base/json_writer.hpp"

#include "core/base/json_digits.hpp"
#include "core/base/json_value.hpp"
#include "core/base/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zorv_core::json {

using detail::append_integer;
using detail::is_digit;

namespace {

// Shortest round-trip digits of a finite double: digits without a point, and the decimal
// exponent of the first digit.
void shortest_digits(double v, std::string& digits, int& exp10)
{
    // The shortest scientific form of a double needs about 24 characters at most, so 40 leave
    // room. 1500.0 gives "1.5e+03", hence digits "15" and exponent 3.
    char buf[40];
    auto const r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s{buf, static_cast<std::size_t>(r.ptr - buf)};
    auto const e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (is_digit(c)) digits += c;
    // `from_chars` accepts a minus but no plus, so a plus is stepped over and a minus is left for
    // it to read.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
}

// A double as written into values: the shortest text that reads back as the same value, plain
// digits for magnitudes from 1e-5 below 1e16 (with ".0" for whole numbers), else "<d>e<exp>".
void append_double(std::string& out, double v)
{
    // JSON has no infinity or NaN; such a number reads back as null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The sign is taken from its bit, before `fabs` drops it, so that negative zero comes out as
    // "-0.0".
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0) {
        out += "0.0";
        return;
    }
    std::string digits;
    int exp10 = 0;
    shortest_digits(v, digits, exp10);
    int const len = static_cast<int>(digits.size());
    int const point = exp10 + 1;  // digits before the decimal point
    // The digits end at or before the point, so zeros fill the gap: 1500 has digits "15" and point
    // 4, giving "15", "00" and ".0".
    if (point >= len && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - len), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: "125" with point 2 gives "12.5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 0.00025 has digits "25" and point -3, so three zeros follow "0.".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // A single digit takes no point: 1e16 gives "1e16", while 1.5e-7 gives "1.5e-7".
        out += digits[0];
        if (len > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        append_integer(out, exp10);
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy runs of bytes that need no escape in one go.
        bool beyond_ascii = false;
        std::size_t const run = detail::plain_run_end<true>(s, i, beyond_ascii);
        out.append(s, i, run - i);
        i = run;
        if (i == s.size()) break;
        auto const b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            auto const c = text::decode_utf8(s, i);
            if (!c.valid) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no UTF-8 character
                // Only one byte is skipped, so decoding resumes at the next one and a valid
                // character after a bad byte survives.
                ++i;
            } else {
                out.append(s, i, c.length);
                i += c.length;
            }
            continue;
        }
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
        ++i;
    }
    out += '"';
}

void Writer::before_value()
{
    // The key has already placed the comma and the indentation; its value follows on the same
    // line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value outside any container gets no separator.
    if (has_element_.empty()) return;
    if (has_element_.back() != 0) out_ += ',';
    has_element_.back() = 1;
    if (!indent_.empty()) {
        out_ += '\n';
        for (std::size_t d = 0; d < has_element_.size(); ++d) out_ += indent_;
    }
}

void Writer::open(char bracket)
{
    // This must precede the push: the comma and indentation belong to the enclosing container, not
    // the new one.
    before_value();
    out_ += bracket;
    has_element_.push_back(0);
}

void Writer::close(char bracket)
{
    bool const had = !has_element_.empty() && has_element_.back() != 0;
    // Popped before indenting, so the closing bracket sits one level shallower than the elements.
    // An empty container gets no new line and stays "[]" or "{}".
    if (!has_element_.empty()) has_element_.pop_back();
    if (had && !indent_.empty()) {
        out_ += '\n';
        for (std::size_t d = 0; d < has_element_.size(); ++d) out_ += indent_;
    }
    out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name)
{
    before_value();
    append_quoted(out_, name);
    out_ += indent_.empty() ? ":" : ": ";
    after_key_ = true;
}

std::string quote_key(std::string_view name)
{
    std::string quoted;
    append_quoted(quoted, name);
    // The colon carries no space, so one quoted name serves both layouts; `quoted_key` adds the
    // space when indenting.
    quoted += ':';
    return quoted;
}

void Writer::quoted_key(std::string_view quoted)
{
    before_value();
    out_ += quoted;
    if (!indent_.empty()) out_ += ' ';
    after_key_ = true;
}

void Writer::null()
{
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v)
{
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::number(std::uint64_t v)
{
    before_value();
    append_integer(out_, v);
}

void Writer::number(std::int64_t v)
{
    before_value();
    append_integer(out_, v);
}

void Writer::number(double v)
{
    before_value();
    append_double(out_, v);
}

void Writer::string(std::string_view v)
{
    before_value();
    append_quoted(out_, v);
}

void Writer::raw(std::string_view json)
{
    before_value();
    // The text keeps its own layout, even when the writer indents.
    out_ += json;
}

void Writer::value(Value const& v)
{
    // Signed and unsigned integers go to separate overloads, so values above the signed 64-bit
    // maximum stay exact.
    switch (v.type()) {
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_integer: number(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: number(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: number(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<std::string const&>()); break;
    case Value::value_t::array:
        begin_array();
        for (auto const& e : v) value(e);
        end_array();
        break;
    case Value::value_t::object:
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            value(it.value());
        }
        end_object();
        break;
    // Besides null, this takes the library's binary and discarded kinds, which have no JSON form.
    default: null(); break;
    }
}

std::string dump(Value const& v)
{
    std::string out;
    Writer w{out};
    w.value(v);
    return out;
}

std::string dump_pretty(Value const& v, std::string_view indent)
{
    std::string out;
    // An empty `indent` gives the same text as `dump`.
    Writer w{out, indent};
    w.value(v);
    return out;
}

}  // namespace zorv_core::json
