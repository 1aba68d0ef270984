// Strict JSON for records: a pull reader over text that reports the line and column of every
// refusal, readers over in-memory values, and writers in declaration order (compact or indented).
//
// A record is described once, by a table of its members, and that one table gives every form:
//
//     struct Quota { bool enabled = false; std::uint64_t mb = 1024; std::uint32_t hours = 24; };
//
//     constexpr auto json_record(json::Tag<Quota>)      // found by argument-dependent lookup
//     {
//         return json::record<Quota>("Quota",            // refusals expect "struct Quota"
//             json::field<&Quota::enabled>("enabled"),
//             json::field<&Quota::mb>("mb"),
//             json::field<&Quota::hours>("hours"));
//     }
//
//     json::from_text<Quota>(text);   json::from_value<Quota>(value);
//     json::to_text(quota);           json::to_pretty_text(quota);   json::to_value(quota);
//
// What a member accepts and how it is refused follows from its C++ type: bool ("a boolean"),
// std::string ("a string"), the fixed-width integers ("u8" .. "u64", "i32", "i64"), double,
// std::optional<T> (null means absent), std::vector<T> ("a sequence"), std::pair<A, B> ("a tuple
// of size 2"), std::map<std::string, T> ("a map"), json::Value and json::Box (any JSON), another
// described record ("struct Name"), and closed sets of names: an enum with `json_names(E)` found by
// argument-dependent lookup, read from a string or from a one-member object whose value is null.
// A member that needs other rules names its codec: `json::field<&S::ui, json::AnyObject>("ui")`.
//
// Missing members take the record's default: a value-initialised record, or the result of the
// function given with `.with_default(&make)`. Reading starts from that default, so a short array
// or an object without some names leaves those members as the default has them.
//
// Refusal texts are one English line: "invalid type: null, expected u32", "invalid value:
// integer `-1`, expected u64", "duplicate field `id`", "unknown variant `x`, expected one of `a`,
// `b`, `c`", "invalid length 3, expected fewer elements in array", or the syntax texts ("EOF
// while parsing a value", "trailing characters", ...). Read from text they end with " at line L
// column C"; read from a value they carry no position.
//
// The description itself (Tag, record, field, closed sets, Value's name) is in
// core/base/json_record.hpp, which headers that declare records include instead of this file: this
// one brings in the reader, the writer and nlohmann's library, for the files that read or write.
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------
// Codecs: one per type, found by the member's type.
//
//   static std::string expecting();                                  // expectation text
//   static bool read(Reader&, T& out);                              // from text
//   static bool from_value(Value const&, T& out, std::string& err); // from a value
//   static void write(Writer&, T const&);
//   static Value to_value(T const&);

template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static bool read(Reader& r, bool& out);
    static bool from_value(Value const& v, bool& out, std::string& err);
    static void write(Writer& w, bool v) { w.boolean(v); }
    static Value to_value(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static bool read(Reader& r, std::string& out);
    static bool from_value(Value const& v, std::string& out, std::string& err);
    static void write(Writer& w, std::string const& v) { w.string(v); }
    static Value to_value(std::string const& v) { return v; }
};

template <>
struct Codec<double> {
    static std::string expecting() { return "f64"; }
    static bool read(Reader& r, double& out);
    static bool from_value(Value const& v, double& out, std::string& err);
    static void write(Writer& w, double v) { w.number(v); }
    static Value to_value(double v) { return v; }
};

namespace detail {
// Range check of a number read for an integer member; false with `err` set when refused.
bool integer_from(Number const& n, std::int64_t min, std::uint64_t max, std::string_view expected, std::uint64_t& u,
                  std::int64_t& i, std::string& err);
bool read_integer(Reader& r, std::int64_t min, std::uint64_t max, std::string_view expected, std::uint64_t& u,
                  std::int64_t& i);
bool integer_from_value(Value const& v, std::int64_t min, std::uint64_t max, std::string_view expected,
                        std::uint64_t& u, std::int64_t& i, std::string& err);

template <class I>
constexpr std::string_view integer_name()
{
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else
        return "i64";
}
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
         (sizeof(I) >= 4 || std::is_unsigned_v<I>)) struct Codec<I> {
    static constexpr std::int64_t Min = static_cast<std::int64_t>(std::numeric_limits<I>::min());
    static constexpr std::uint64_t Max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());

    static std::string expecting() { return std::string{detail::integer_name<I>()}; }
    static bool read(Reader& r, I& out)
    {
        std::uint64_t u = 0;
        std::int64_t i = 0;
        if (!detail::read_integer(r, Min, Max, detail::integer_name<I>(), u, i)) return false;
        out = std::is_unsigned_v<I> ? static_cast<I>(u) : static_cast<I>(i);
        return true;
    }
    static bool from_value(Value const& v, I& out, std::string& err)
    {
        std::uint64_t u = 0;
        std::int64_t i = 0;
        if (!detail::integer_from_value(v, Min, Max, detail::integer_name<I>(), u, i, err)) return false;
        out = std::is_unsigned_v<I> ? static_cast<I>(u) : static_cast<I>(i);
        return true;
    }
    static void write(Writer& w, I v)
    {
        if constexpr (std::is_unsigned_v<I>)
            w.number(static_cast<std::uint64_t>(v));
        else
            w.number(static_cast<std::int64_t>(v));
    }
    static Value to_value(I v)
    {
        if constexpr (std::is_unsigned_v<I>)
            return static_cast<std::uint64_t>(v);
        else
            return static_cast<std::int64_t>(v);
    }
};

// Any JSON value, kept as read.
template <>
struct Codec<Value> {
    static std::string expecting() { return "any valid JSON value"; }
    static bool read(Reader& r, Value& out) { return r.read_value(out); }
    static bool from_value(Value const& v, Value& out, std::string&)
    {
        out = v;
        return true;
    }
    static void write(Writer& w, Value const& v) { w.value(v); }
    static Value to_value(Value const& v) { return v; }
};

// A value held in a Box reads and writes as the value.
template <>
struct Codec<Box> {
    static std::string expecting() { return Codec<Value>::expecting(); }
    static bool read(Reader& r, Box& out) { return r.read_value(*out); }
    static bool from_value(Value const& v, Box& out, std::string&)
    {
        *out = v;
        return true;
    }
    static void write(Writer& w, Box const& v) { w.value(*v); }
    static Value to_value(Box const& v) { return *v; }
};

// A free object: any names, any values, held as a Value (or a Box) that is always an object.
struct AnyObject {
    static std::string expecting() { return "a map"; }
    static bool read(Reader& r, Value& out);
    static bool from_value(Value const& v, Value& out, std::string& err);
    static void write(Writer& w, Value const& v);
    static Value to_value(Value const& v) { return v.is_object() ? v : Value::object(); }

    static bool read(Reader& r, Box& out) { return read(r, *out); }
    static bool from_value(Value const& v, Box& out, std::string& err) { return from_value(v, *out, err); }
    static void write(Writer& w, Box const& v) { write(w, *v); }
    static Value to_value(Box const& v) { return to_value(*v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::string expecting() { return "option"; }
    static bool read(Reader& r, std::optional<T>& out)
    {
        if (r.peek() == 'n') {
            r.advance();
            if (!r.expect_literal("ull")) return false;
            out.reset();
            return true;
        }
        T v{};
        if (!Codec<T>::read(r, v)) return false;
        out = std::move(v);
        return true;
    }
    static bool from_value(Value const& v, std::optional<T>& out, std::string& err)
    {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T x{};
        if (!Codec<T>::from_value(v, x, err)) return false;
        out = std::move(x);
        return true;
    }
    static void write(Writer& w, std::optional<T> const& v)
    {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
    static Value to_value(std::optional<T> const& v) { return v ? Codec<T>::to_value(*v) : Value{}; }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expecting() { return "a sequence"; }
    static bool read(Reader& r, std::vector<T>& out)
    {
        int c = r.peek();
        if (c < 0) return r.fail_next("EOF while parsing a value");
        if (c != '[') return r.fail_invalid_type(expecting());
        if (!r.enter()) return false;
        out.clear();
        bool first = true;
        bool more = true;
        while (true) {
            if (!r.next_element(first, more)) return false;
            if (!more) break;
            T item{};
            if (!Codec<T>::read(r, item)) return false;
            out.push_back(std::move(item));
        }
        r.leave();
        return r.end_array();
    }
    static bool from_value(Value const& v, std::vector<T>& out, std::string& err)
    {
        if (!v.is_array()) {
            err = invalid_type(describe(v), expecting());
            return false;
        }
        out.clear();
        out.reserve(v.size());
        for (auto const& e : v) {
            T item{};
            if (!Codec<T>::from_value(e, item, err)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    static void write(Writer& w, std::vector<T> const& v)
    {
        w.begin_array();
        for (auto const& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static Value to_value(std::vector<T> const& v)
    {
        Value a = Value::array();
        for (auto const& e : v) a.push_back(Codec<T>::to_value(e));
        return a;
    }
};

// A pair is a two-element array: fewer elements are refused with the invalid-length error, more
// with "trailing characters" (text) or the invalid-length error (value).
template <class A, class B>
struct Codec<std::pair<A, B>> {
    static std::string expecting() { return "a tuple of size 2"; }
    static bool read(Reader& r, std::pair<A, B>& out)
    {
        int c = r.peek();
        if (c < 0) return r.fail_next("EOF while parsing a value");
        if (c != '[') return r.fail_invalid_type(expecting());
        if (!r.enter()) return false;
        bool first = true;
        bool more = true;
        if (!r.next_element(first, more)) return false;
        if (!more) return r.fail(invalid_length(0, expecting()));
        if (!Codec<A>::read(r, out.first)) return false;
        if (!r.next_element(first, more)) return false;
        if (!more) return r.fail(invalid_length(1, expecting()));
        if (!Codec<B>::read(r, out.second)) return false;
        r.leave();
        return r.end_array();
    }
    static bool from_value(Value const& v, std::pair<A, B>& out, std::string& err)
    {
        if (!v.is_array()) {
            err = invalid_type(describe(v), expecting());
            return false;
        }
        if (v.empty()) return err = invalid_length(0, expecting()), false;
        if (!Codec<A>::from_value(v[0], out.first, err)) return false;
        if (v.size() < 2) return err = invalid_length(1, expecting()), false;
        if (!Codec<B>::from_value(v[1], out.second, err)) return false;
        if (v.size() > 2) return err = invalid_length(v.size(), "fewer elements in array"), false;
        return true;
    }
    static void write(Writer& w, std::pair<A, B> const& v)
    {
        w.begin_array();
        Codec<A>::write(w, v.first);
        Codec<B>::write(w, v.second);
        w.end_array();
    }
    static Value to_value(std::pair<A, B> const& v)
    {
        return Value::array({Codec<A>::to_value(v.first), Codec<B>::to_value(v.second)});
    }
};

// A map from names to values; a repeated name in text keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string expecting() { return "a map"; }
    static bool read(Reader& r, std::map<std::string, T>& out)
    {
        int c = r.peek();
        if (c < 0) return r.fail_next("EOF while parsing a value");
        if (c != '{') return r.fail_invalid_type(expecting());
        if (!r.enter()) return false;
        out.clear();
        bool first = true;
        bool more = true;
        while (true) {
            std::string name;
            if (!r.next_key(first, more, name)) return false;
            if (!more) break;
            if (!r.member_colon()) return false;
            T item{};
            if (!Codec<T>::read(r, item)) return false;
            out.insert_or_assign(std::move(name), std::move(item));
        }
        r.leave();
        return r.end_object();
    }
    static bool from_value(Value const& v, std::map<std::string, T>& out, std::string& err)
    {
        if (!v.is_object()) {
            err = invalid_type(describe(v), expecting());
            return false;
        }
        out.clear();
        for (auto const& [name, e] : v.items()) {
            T item{};
            if (!Codec<T>::from_value(e, item, err)) return false;
            out.emplace(name, std::move(item));
        }
        return true;
    }
    static void write(Writer& w, std::map<std::string, T> const& v)
    {
        w.begin_object();
        for (auto const& [name, e] : v) {
            w.key(name);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
    static Value to_value(std::map<std::string, T> const& v)
    {
        Value o = Value::object();
        for (auto const& [name, e] : v) o[name] = Codec<T>::to_value(e);
        return o;
    }
};

// ---------------------------------------------------------------------------------------------
// Closed sets of names (`json_names`, see core/base/json_record.hpp), read from a string or from
// an object whose one member is the name and holds null.

namespace detail {
// Reads a name of `names` in either accepted form; `index` is its position in `names`.
bool read_choice(Reader& r, std::span<std::string_view const> names, std::size_t& index);
bool choice_from_value(Value const& v, std::span<std::string_view const> names, std::size_t& index, std::string& err);
}  // namespace detail

template <Named E>
struct Codec<E> {
    static constexpr auto Names = names_of<E>();

    static std::string expecting() { return "string or map"; }
    static bool read(Reader& r, E& out)
    {
        std::size_t i = 0;
        if (!detail::read_choice(r, Names, i)) return false;
        out = static_cast<E>(i);
        return true;
    }
    static bool from_value(Value const& v, E& out, std::string& err)
    {
        std::size_t i = 0;
        if (!detail::choice_from_value(v, Names, i, err)) return false;
        out = static_cast<E>(i);
        return true;
    }
    static void write(Writer& w, E v) { w.string(name_of(v)); }
    static Value to_value(E v) { return std::string{name_of(v)}; }
};

// ---------------------------------------------------------------------------------------------
// Records described by `json_record` (core/base/json_record.hpp).

namespace detail {
template <auto Ptr, class C>
bool read_member(Reader& r, record_of<Ptr>& rec)
{
    return C::read(r, rec.*Ptr);
}
template <auto Ptr, class C>
bool member_from_value(Value const& v, record_of<Ptr>& rec, std::string& err)
{
    return C::from_value(v, rec.*Ptr, err);
}
template <auto Ptr, class C>
void write_member(Writer& w, record_of<Ptr> const& rec)
{
    C::write(w, rec.*Ptr);
}
template <auto Ptr, class C>
Value member_to_value(record_of<Ptr> const& rec)
{
    return C::to_value(rec.*Ptr);
}

// Text: the object or the array shape, members into `out` (which holds the defaults).
template <class R, std::size_t N>
bool read_record(Reader& r, Record<R, N> const& desc, R& out)
{
    int c = r.peek();
    if (c < 0) return r.fail_next("EOF while parsing a value");
    if (c == '{') {
        if (!r.enter()) return false;
        std::array<bool, N> seen{};
        bool first = true;
        bool more = true;
        std::string& key = r.key_buffer();
        while (true) {
            if (!r.next_key(first, more, key)) return false;
            if (!more) break;
            std::size_t i = 0;
            while (i < N && desc.members[i].name != key) ++i;
            if (i < N) {
                // A repeated name is refused before its value is looked at.
                if (seen[i]) return r.fail(duplicate_field(desc.members[i].name));
                seen[i] = true;
            }
            if (!r.member_colon()) return false;
            if (i < N) {
                if (!desc.members[i].read(r, out)) return false;
            } else if (!r.skip_value()) {
                return false;
            }
        }
        r.leave();
        return r.end_object();
    }
    if (c == '[') {
        if (!r.enter()) return false;
        bool first = true;
        bool more = true;
        for (std::size_t i = 0; i < N; ++i) {
            if (!r.next_element(first, more)) return false;
            if (!more) break;
            if (!desc.members[i].read(r, out)) return false;
        }
        r.leave();
        return r.end_array();
    }
    return r.fail_invalid_type(std::string{"struct "} + std::string{desc.name});
}

template <class R, std::size_t N>
bool record_from_value(Value const& v, Record<R, N> const& desc, R& out, std::string& err)
{
    if (v.is_object()) {
        // The object's own order: ascending byte order of the names.
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string const& key = it.key();
            for (auto const& m : desc.members) {
                if (m.name == key) {
                    if (!m.from_value(it.value(), out, err)) return false;
                    break;
                }
            }
        }
        return true;
    }
    if (v.is_array()) {
        std::size_t const n = std::min(N, v.size());
        for (std::size_t i = 0; i < n; ++i)
            if (!desc.members[i].from_value(v[i], out, err)) return false;
        if (v.size() > N) return err = invalid_length(v.size(), "fewer elements in array"), false;
        return true;
    }
    err = invalid_type(describe(v), std::string{"struct "} + std::string{desc.name});
    return false;
}
}  // namespace detail

template <Described R>
struct Codec<R> {
    static constexpr auto Desc = json_record(Tag<R>{});

    static R make_default()
    {
        if constexpr (Desc.custom_default)
            return Desc.make_default();
        else
            return R{};
    }
    static std::string expecting() { return std::string{"struct "} + std::string{Desc.name}; }
    static bool read(Reader& r, R& out)
    {
        out = make_default();
        return detail::read_record(r, Desc, out);
    }
    static bool from_value(Value const& v, R& out, std::string& err)
    {
        out = make_default();
        return detail::record_from_value(v, Desc, out, err);
    }
    static void write(Writer& w, R const& v)
    {
        w.begin_object();
        for (auto const& m : Desc.members) {
            w.key(m.name);
            m.write(w, v);
        }
        w.end_object();
    }
    static Value to_value(R const& v)
    {
        Value o = Value::object();
        for (auto const& m : Desc.members) o[std::string{m.name}] = m.to_value(v);
        return o;
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// One T from the whole text; only white space may follow it.
template <class T, class C = Codec<T>>
zorv::Expected<T> from_text(std::string_view text)
{
    Reader r{text};
    T out{};
    if (!C::read(r, out) || !r.finish()) return zorv::unexpected(r.positioned_error());
    return out;
}

// One T from an in-memory value; refusals carry no position.
template <class T, class C = Codec<T>>
zorv::Expected<T> from_value(Value const& v)
{
    T out{};
    std::string err;
    if (!C::from_value(v, out, err)) return zorv::unexpected(std::move(err));
    return out;
}

// The compact text: no white space, members in declaration order.
template <class T, class C = Codec<T>>
std::string to_text(T const& v)
{
    std::string out;
    Writer w{out};
    C::write(w, v);
    return out;
}

// The indented text: `indent` per level, one space after each colon, no final line break.
template <class T, class C = Codec<T>>
std::string to_pretty_text(T const& v, std::string_view indent = "  ")
{
    std::string out;
    Writer w{out, indent};
    C::write(w, v);
    return out;
}

template <class T, class C = Codec<T>>
Value to_value(T const& v)
{
    return C::to_value(v);
}

// Any JSON text into a value (strict: the refusals above, nesting limited, nothing trailing).
inline zorv::Expected<Value> parse(std::string_view text) { return from_text<Value>(text); }

// A value as compact or indented text (objects in their byte order of names).
std::string dump(Value const& v);
std::string dump_pretty(Value const& v, std::string_view indent = "  ");

}  // namespace zorv_core::json
