// The reader follows one set of position rules throughout (see Reader in json_reader.hpp): `fail` marks
// the last byte read, `fail_next` the byte at the reader. Which of the two a refusal uses is part
// of its contract, since stored texts and imported files report these positions to people.
#include "core/base/json_reader.hpp"

#include "core/base/json_digits.hpp"
#include "core/base/json_value.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace zorv_core::json {

using detail::append_integer;
using detail::is_digit;

namespace {

// Parses the text of a well-formed JSON number as a double. False when it is too large for one;
// numbers too small for one become zero.
bool parse_double(std::string_view text, double& out)
{
    // from_chars reports overflow and underflow with the same error code and leaves `out`
    // untouched for both, so the rest of this function tells them apart from the text alone.
    auto const r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec == std::errc{}) return std::isfinite(out);
    bool const negative = text.front() == '-';
    // Out of range: decide between overflow and underflow from the decimal exponent of the
    // first non-zero digit.
    std::size_t i = negative ? 1 : 0;
    long long magnitude = 0;  // digits before the point, minus leading zeros
    bool seen_nonzero = false;
    long long leading_fraction_zeros = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (text[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++magnitude;
    }
    if (i < text.size() && text[i] == '.') {
        // Zeros after the point count only while no other digit has been seen: "0.001" gives 2,
        // while "1.001" gives 0 because its first non-zero digit stands before the point.
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            if (!seen_nonzero && text[i] == '0')
                ++leading_fraction_zeros;
            else
                seen_nonzero = true;
        }
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool neg_exp = false;
        if (text[i] == '+' || text[i] == '-') neg_exp = text[i++] == '-';
        // The cap keeps the accumulation within `long long` however many exponent digits the text
        // has, and is still far outside the range of a double, so the sign of the result is not
        // affected for texts of ordinary length.
        for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
        if (neg_exp) exponent = -exponent;
    }
    // The power of ten of the first non-zero digit. "123e400" has magnitude 3, so 2 + 400 = 402
    // and it is too large; "0.05e-330" has one leading zero, so -2 - 330 = -332 and it becomes
    // zero. A number made of zeros alone does not get here, because from_chars accepts it.
    long long const first_digit_exp = (magnitude > 0 ? magnitude - 1 : -(leading_fraction_zeros + 1)) + exponent;
    if (first_digit_exp > 0) return false;
    // The sign survives underflow: "-1e-400" becomes -0.0.
    out = negative ? -0.0 : 0.0;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refusal texts

std::string describe_float(double v)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation writes every digit out. The largest double needs 309 digits before the point
    // and the smallest ones a little over 320 places after it, so 400 bytes hold any finite value
    // with its sign.
    char buf[400];
    auto const r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s{buf, r.ptr};
    // The shortest fixed form of a whole number has no point, so 8.0 comes out as "8". The suffix
    // keeps it recognisable as floating point next to an integer in the same refusal.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string describe_string(std::string_view s)
{
    std::string out = "string \"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto const c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                auto const r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
                out += "\\u{";
                out.append(buf, r.ptr);
                out += '}';
            } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
                       static_cast<unsigned char>(s[i + 1]) >= 0x80) {
                // C1 control characters are not printable either.
                char buf[8];
                auto const r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned char>(s[i + 1]), 16);
                out += "\\u{";
                out.append(buf, r.ptr);
                out += '}';
                ++i;
            } else {
                // Bytes above ASCII are copied one by one, which leaves multi-byte characters
                // intact.
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string describe(Number const& n)
{
    std::string out;
    switch (n.kind) {
    case Number::Kind::unsigned_int:
        out = "integer `";
        append_integer(out, n.u);
        break;
    case Number::Kind::signed_int:
        out = "integer `";
        append_integer(out, n.i);
        break;
    case Number::Kind::floating: out = "floating point `" + describe_float(n.f); break;
    }
    out += '`';
    return out;
}

// Brings the value's storage types to the three kinds read_number produces, so a number is
// described the same way whether it came from text or from a value in memory.
std::optional<Number> number_of(Value const& v)
{
    Number n;
    switch (v.type()) {
    case Value::value_t::number_unsigned: n.u = v.get<std::uint64_t>(); return n;
    case Value::value_t::number_integer: {
        auto const i = v.get<std::int64_t>();
        // A non-negative number may be stored as signed. It moves to `u` under the default
        // unsigned kind, so a 5 gives the same Number for either storage type.
        if (i >= 0) {
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Number::Kind::signed_int;
            n.i = i;
        }
        return n;
    }
    case Value::value_t::number_float:
        n.kind = Number::Kind::floating;
        n.f = v.get<double>();
        return n;
    default: return std::nullopt;
    }
}

std::string describe(Value const& v)
{
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    // The dereference relies on number_of returning a number for exactly these three types; a
    // numeric type added here must be added there too.
    case Value::value_t::number_float: return describe(*number_of(v));
    case Value::value_t::string: return describe_string(v.get_ref<std::string const&>());
    case Value::value_t::array: return "sequence";
    default: return "map";
    }
}

std::string invalid_type(std::string_view found, std::string_view expected)
{
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected)
{
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t count, std::string_view expected)
{
    std::string out = "invalid length ";
    append_integer(out, count);
    out += ", expected ";
    out += expected;
    return out;
}

std::string duplicate_field(std::string_view name)
{
    std::string out = "duplicate field `";
    out += name;
    out += '`';
    return out;
}

// The list of names is worded by its size: "expected `a`", "expected `a` or `b`", "expected one of
// `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<std::string_view const> names)
{
    std::string out = "unknown variant `";
    out += name;
    out += '`';
    if (names.empty()) return out + ", there are no variants";
    out += ", expected ";
    auto quoted = [&](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        out += " or ";
        quoted(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ", ";
            quoted(names[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

int Reader::peek()
{
    // White space is consumed for good, so after this call `pos_` stands on the returned byte or
    // at the end, and a second call returns the same result. Callers count on that when they call
    // advance() or fail_next() straight afterwards.
    while (pos_ < text_.size()) {
        char const c = text_[pos_];
        // The cast keeps a byte such as 0xFF from turning into a negative number and being taken
        // for the end of the text.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

bool Reader::fail_at(std::size_t index, std::string message)
{
    // Later refusals are dropped, so an outer method can refuse again without hiding the more
    // exact text of the inner one. The constant false lets callers write `return fail(...)`.
    if (!failed_) {
        failed_ = true;
        // `index` is the number of bytes up to and including the marked one, not the index of that
        // byte. This is why `fail` passes `pos_` as it is and `fail_next` passes one more, limited
        // to the size at the end of the text.
        error_at_ = index;
        error_ = std::move(message);
    }
    return false;
}

bool Reader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

bool Reader::fail_next(std::string message) { return fail_at(std::min(pos_ + 1, text_.size()), std::move(message)); }

std::string Reader::positioned_error() const
{
    std::string_view const before = text_.substr(0, error_at_);
    auto const nl = before.rfind('\n');
    std::size_t const line_start = nl == std::string_view::npos ? 0 : nl + 1;
    // Newlines are counted up to and including the one that ends the previous line. When the
    // marked byte is itself a newline, the position is therefore column 0 of the line after it.
    std::size_t const line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    std::string out = error_;
    out += " at line ";
    append_integer(out, line);
    out += " column ";
    append_integer(out, error_at_ - line_start);
    return out;
}

// Scalars are read to their end first, which lets a syntax error inside them win and leaves `pos_`
// after their last byte for the final `fail`.
bool Reader::fail_invalid_type(std::string_view expected)
{
    std::string found;
    switch (peek()) {
    case -1: return fail_next("EOF while parsing a value");
    case 'n':
        advance();
        if (!expect_literal("ull")) return false;
        found = "null";
        break;
    case 't':
        advance();
        if (!expect_literal("rue")) return false;
        found = "boolean `true`";
        break;
    case 'f':
        advance();
        if (!expect_literal("alse")) return false;
        found = "boolean `false`";
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        Number n;
        if (!read_number(n)) return false;
        found = describe(n);
        break;
    }
    case '"': {
        std::string s;
        if (!read_string(s)) return false;
        found = describe_string(s);
        break;
    }
    // The bracket is not consumed, so the final `fail` marks the byte before it. The content of
    // the container is not looked at.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_next("expected value");
    }
    return fail(invalid_type(found, expected));
}

bool Reader::expect_literal(std::string_view rest)
{
    for (char const expected : rest) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        // The byte is consumed before the comparison so that `fail` marks the mismatching byte
        // itself: "nulx" is refused at column 4.
        if (text_[pos_++] != expected) return fail("expected ident");
    }
    return true;
}

bool Reader::read_hex4(std::uint16_t& out)
{
    if (text_.size() - pos_ < 4) {
        // Moving to the end places the refusal at the last byte of the text rather than at the
        // start of the short escape.
        pos_ = text_.size();
        return fail("EOF while parsing a string");
    }
    unsigned value = 0;
    bool ok = true;
    // A bad digit does not stop the loop: the four bytes are consumed as a unit, and the refusal
    // below marks the fourth of them wherever the bad one was. For "00e9" the value runs 0, 0, 14,
    // 233.
    for (int k = 0; k < 4; ++k) {
        char const c = text_[pos_ + static_cast<std::size_t>(k)];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            ok = false;
        value = value * 16 + digit;
    }
    pos_ += 4;
    if (!ok) return fail("invalid escape");
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool Reader::read_escape(std::string& out)
{
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    switch (text_[pos_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail("invalid escape");
    }
    std::uint16_t n = 0;
    if (!read_hex4(n)) return false;
    // A trailing surrogate cannot come first. With this range refused and the leading range
    // handled below, what reaches the plain append is a complete code point.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        text::append_utf8(out, n);
        return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char const want : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        if (text_[pos_++] != want) return fail("unexpected end of hex escape");
    }
    std::uint16_t n2 = 0;
    if (!read_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    text::append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)));
    return true;
}

bool Reader::read_string(std::string& out)
{
    advance();  // the opening quote
    // The text is appended to whatever `out` already holds, so the check for UTF-8 at the closing
    // quote starts from here and leaves earlier content out.
    std::size_t const start = out.size();
    // Escapes append whole characters, so only a string with raw bytes above ASCII needs the
    // check (most strings of a record are addresses, names and words in ASCII).
    bool beyond_ascii = false;
    while (true) {
        std::size_t const i = detail::plain_run_end<false>(text_, pos_, beyond_ascii);
        // The run is copied in one piece. The byte that ended it can only be a quote, a backslash
        // or a control character, and the three tests below rely on that.
        out.append(text_, pos_, i - pos_);
        pos_ = i;
        if (pos_ == text_.size()) return fail("EOF while parsing a string");
        char const b = text_[pos_++];
        if (b == '"') {
            // The check waits for the closing quote and looks at the decoded text as a whole, so
            // the refusal marks that quote and not the bad byte.
            if (beyond_ascii && !text::is_valid_utf8(std::string_view{out}.substr(start))) {
                return fail("invalid unicode code point");
            }
            return true;
        }
        if (b != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (!read_escape(out)) return false;
    }
}

bool Reader::read_number(Number& out)
{
    // Kept so that the whole text of the number can be parsed again as a double; `significand` is
    // of use only for integers that fit.
    std::size_t const start = pos_;
    bool const negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    char const first = text_[pos_++];
    std::uint64_t significand = 0;
    bool floating = false;
    if (first == '0') {
        // A leading zero must stand alone: "01" is refused at the 1.
        if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_next("invalid number");
    } else if (is_digit(first)) {
        significand = static_cast<std::uint64_t>(first - '0');
        for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
            auto const digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Integers beyond 64 bits are read as floating point.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                floating = true;
            else
                significand = significand * 10 + digit;
        }
    } else {
        return fail("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        floating = true;
        std::size_t const digits = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        // At least one digit must follow the point. The next byte has not been consumed, hence
        // `fail_next`; the exponent below consumes its first byte before testing it, hence `fail`.
        if (pos_ == digits) return fail_next(pos_ < text_.size() ? "invalid number" : "EOF while parsing a value");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        floating = true;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (!is_digit(text_[pos_++])) return fail("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (!floating) {
        if (!negative) {
            out = Number{.kind = Number::Kind::unsigned_int, .u = significand};
            return true;
        }
        // The magnitude of the smallest signed value, 9223372036854775808, which is one more than
        // the largest positive one.
        constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        // "-0" is floating point, as is anything below the signed 64-bit range.
        if (significand != 0 && significand <= min_magnitude) {
            // The smallest value needs its own case because its magnitude does not fit in int64_t,
            // so it cannot be cast and then negated. One step further, -9223372036854775809 is
            // read as a double.
            out = Number{.kind = Number::Kind::signed_int,
                         .i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(significand)};
            return true;
        }
    }
    double f = 0;
    if (!parse_double(text_.substr(start, pos_ - start), f)) return fail("number out of range");
    out = Number{.kind = Number::Kind::floating, .f = f};
    return true;
}

// Walks over a string by the same escapes as read_string but decodes nothing: hex digits are
// checked, while the pairing of surrogates and the UTF-8 of raw bytes are not.
bool Reader::skip_string()
{
    advance();
    while (true) {
        while (pos_ < text_.size()) {
            auto const b = static_cast<unsigned char>(text_[pos_]);
            if (b == '"' || b == '\\' || b < 0x20) break;
            ++pos_;
        }
        if (pos_ == text_.size()) return fail("EOF while parsing a string");
        char const b = text_[pos_];
        if (b == '"') {
            ++pos_;
            return true;
        }
        if (b != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        switch (text_[pos_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
            std::uint16_t ignored = 0;
            if (!read_hex4(ignored)) return false;
            break;
        }
        default: return fail("invalid escape");
        }
    }
}

// Follows the grammar of read_number without computing a value, so a number too large for a double
// passes: "1e999" can be skipped but not read. An incomplete number at the end of the text is
// "invalid number" here, not an EOF refusal.
bool Reader::skip_number()
{
    if (text_[pos_] == '-') ++pos_;
    auto next_is_digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
    if (pos_ >= text_.size()) return fail("invalid number");
    char const first = text_[pos_++];
    if (first == '0') {
        if (next_is_digit()) return fail_next("invalid number");
    } else if (is_digit(first)) {
        while (next_is_digit()) ++pos_;
    } else {
        return fail("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!next_is_digit()) return fail_next("invalid number");
        while (next_is_digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return fail("invalid number");
        if (!is_digit(text_[pos_++])) return fail("invalid number");
        while (next_is_digit()) ++pos_;
    }
    return true;
}

bool Reader::skip_value_text(std::string_view& out)
{
    // White space has to go before `start` is taken, or it would become part of `out`. skip_value
    // stops directly after the value, so none trails either. The result is a view into the input
    // and lives no longer than the input does.
    peek();
    std::size_t const start = pos_;
    if (!skip_value()) return false;
    out = text_.substr(start, pos_ - start);
    return true;
}

bool Reader::skip_value()
{
    // Containers are tracked on a stack of their opening brackets rather than by recursion, so a
    // skipped value may nest to any depth.
    std::string stack;
    // The innermost open container is held here and only those around it are on `stack`, so a
    // container without nested ones never touches the stack. Zero means that the value about to be
    // read is the outermost one.
    char enclosing = 0;
    // Each round reads one scalar or opening bracket, then moves on to the next value. In
    // `[1,{"a":2}]` the `{` pushes '[' on the stack; after the 2, the `}` pops '[' back into
    // `frame`, and the `]` finds the stack empty and ends the value.
    while (true) {
        int const c = peek();
        char frame = 0;
        switch (c) {
        case -1: return fail_next("EOF while parsing a value");
        case 'n':
            advance();
            if (!expect_literal("ull")) return false;
            break;
        case 't':
            advance();
            if (!expect_literal("rue")) return false;
            break;
        case 'f':
            advance();
            if (!expect_literal("alse")) return false;
            break;
        case '"':
            if (!skip_string()) return false;
            break;
        case '[':
        case '{':
            if (enclosing != 0) stack += enclosing;
            enclosing = 0;
            advance();
            frame = static_cast<char>(c);
            break;
        default:
            if (c == '-' || is_digit(c)) {
                if (!skip_number()) return false;
                break;
            }
            return fail_next("expected value");
        }

        bool accept_comma = false;
        // `frame` is set already when a container was just opened. No comma may come before its
        // first element, but its closing bracket may.
        if (frame != 0) {
            accept_comma = false;
        } else if (enclosing != 0) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!stack.empty()) {
            accept_comma = true;
            frame = stack.back();
            stack.pop_back();
        } else {
            return true;
        }

        // Closes as many containers as end here, then leaves the loop where another element or
        // member must follow.
        while (true) {
            int const d = peek();
            // What follows the comma is left to the next step: in `[1,]` the next round meets the
            // bracket and refuses it with "expected value", and in an object the key test below
            // refuses a brace.
            if (d == ',' && accept_comma) {
                advance();
                break;
            }
            // The bracket has to match the kind of the open container, so `[1}` is refused with
            // "expected `,` or `]`".
            bool const closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
            if (!closes) {
                if (d < 0) return fail_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (accept_comma) return fail_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            advance();
            if (stack.empty()) return true;
            frame = stack.back();
            stack.pop_back();
            // The container just closed was itself an element of the one now in `frame`, so a
            // comma may follow it.
            accept_comma = true;
        }

        // In an object the key and the colon are consumed here, so every round of the outer loop
        // begins at a value.
        if (frame == '{') {
            int const k = peek();
            if (k < 0) return fail_next("EOF while parsing an object");
            if (k != '"') return fail_next("key must be a string");
            if (!skip_string()) return false;
            int const colon = peek();
            if (colon < 0) return fail_next("EOF while parsing an object");
            if (colon != ':') return fail_next("expected `:`");
            advance();
        }
        enclosing = frame;
    }
}

// Builds the value by recursion, one call per level, with enter() bounding the depth. After a
// refusal `out` may hold a partly built value, so callers must drop it when this returns false.
bool Reader::read_value(Value& out)
{
    switch (peek()) {
    case -1: return fail_next("EOF while parsing a value");
    case 'n':
        advance();
        out = nullptr;
        return expect_literal("ull");
    case 't':
        advance();
        out = true;
        return expect_literal("rue");
    case 'f':
        advance();
        out = false;
        return expect_literal("alse");
    case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = std::move(s);
        return true;
    }
    case '[': {
        if (!enter()) return false;
        out = Value::array();
        bool first = true;
        bool more = true;
        while (true) {
            if (!next_element(first, more)) return false;
            if (!more) break;
            Value item;
            if (!read_value(item)) return false;
            out.push_back(std::move(item));
        }
        // next_element left the closing bracket in place; end_array consumes it. The level is
        // given back once per successful enter(), otherwise sibling containers would use up the
        // limit.
        leave();
        return end_array();
    }
    case '{': {
        if (!enter()) return false;
        out = Value::object();
        bool first = true;
        bool more = true;
        std::string name;
        while (true) {
            name.clear();
            if (!next_key(first, more, name)) return false;
            if (!more) break;
            if (!member_colon()) return false;
            Value item;
            if (!read_value(item)) return false;
            // Assigning through the name replaces the value of an earlier member with the same
            // name.
            out[name] = std::move(item);
        }
        leave();
        return end_object();
    }
    default: {
        int const c = peek();
        if (c != '-' && !is_digit(c)) return fail_next("expected value");
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
        case Number::Kind::unsigned_int: out = n.u; break;
        case Number::Kind::signed_int: out = n.i; break;
        case Number::Kind::floating: out = n.f; break;
        }
        return true;
    }
    }
}

bool Reader::enter()
{
    // The counter starts at MaxDepth + 1, that is 128: the 127th nested container brings it to 1
    // and is accepted, the 128th brings it to 0 and is refused. The bracket is still unread, so
    // the refusal marks it.
    if (--depth_left_ == 0) return fail_next("recursion limit exceeded");
    advance();
    return true;
}

// The caller owns `first` and `more` for one array and starts with `first` true. The comma between
// elements is consumed here, so the caller finds the reader at the next element.
bool Reader::next_element(bool& first, bool& more)
{
    int const c = peek();
    if (c < 0) return fail_next("EOF while parsing a list");
    if (c == ']') {
        more = false;
        return true;
    }
    more = true;
    // No comma is expected before the first element. For `[,` this returns true, and the method
    // that reads the element refuses the comma.
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') return fail_next("expected `,` or `]`");
    advance();
    int const d = peek();
    if (d == ']') return fail_next("trailing comma");
    if (d < 0) return fail_next("EOF while parsing a value");
    return true;
}

bool Reader::end_array()
{
    int const c = peek();
    if (c == ']') {
        advance();
        return true;
    }
    if (c == ',') {
        advance();
        // The comma is consumed and white space skipped before the refusal, so it marks the byte
        // after them. A caller that wants two elements and gets `[1,2,3]` is refused at the 3 with
        // "trailing characters".
        return fail_next(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c < 0) return fail_next("EOF while parsing a list");
    return fail_next("expected `,` or `]`");
}

bool Reader::next_key(bool& first, bool& more, std::string& key)
{
    bool matched = false;
    // An empty expected name turns the comparison in place off, so each key is read into `key`.
    return next_key(first, more, key, {}, matched);
}

bool Reader::next_key(bool& first, bool& more, std::string& key, std::string_view expected, bool& matched)
{
    matched = false;
    int c = peek();
    if (c == '}') {
        more = false;
        return true;
    }
    // A comma before the first member does not enter this branch; it falls through to the key test
    // and is refused with "key must be a string".
    if (c == ',' && !first) {
        advance();
        c = peek();
    } else if (c >= 0) {
        if (!first) return fail_next("expected `,` or `}`");
        first = false;
    } else {
        return fail_next("EOF while parsing an object");
    }
    if (c == '"') {
        more = true;
        // A record's writer spells its names plainly and in order, so most keys are the expected
        // name itself: compared in place, without a copy into `key`.
        std::size_t const end = pos_ + 1 + expected.size();
        // `end` is where the closing quote would stand, so testing it first rules out longer keys
        // that merely begin with the name. With "id" expected, `"ident"` has an e there and is
        // read in full. A key spelt with escapes also takes the slow way, so a caller still has to
        // compare `key` when `matched` is false.
        if (!expected.empty() && end < text_.size() && text_[end] == '"' &&
            text_.compare(pos_ + 1, expected.size(), expected) == 0) {
            pos_ = end + 1;
            matched = true;
            return true;
        }
        // read_string appends, so a buffer reused across members must be emptied first.
        key.clear();
        return read_string(key);
    }
    if (c == '}') return fail_next("trailing comma");
    if (c >= 0) return fail_next("key must be a string");
    return fail_next("EOF while parsing a value");
}

bool Reader::member_colon()
{
    int const c = peek();
    if (c == ':') {
        advance();
        return true;
    }
    return fail_next(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool Reader::end_object()
{
    int const c = peek();
    if (c == '}') {
        advance();
        return true;
    }
    if (c == ',') return fail_next("trailing comma");
    if (c < 0) return fail_next("EOF while parsing an object");
    return fail_next("trailing characters");
}

bool Reader::finish()
{
    // An earlier refusal keeps the result false even when the reader happens to stand at the end
    // of the text.
    if (failed_) return false;
    if (peek() >= 0) return fail_next("trailing characters");
    return true;
}

zorv::Expected<Value> parse(std::string_view text)
{
    Reader r{text};
    Value out;
    if (!r.read_value(out) || !r.finish()) return zorv::unexpected(r.positioned_error());
    return out;
}

}  // namespace zorv_core::json
