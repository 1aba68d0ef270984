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
// The layer is split by what its users need: core/base/json_record.hpp describes records (headers
// that declare one include only that); core/base/json_value.hpp is the in-memory value with parse
// and dump; core/base/json_reader.hpp and core/base/json_writer.hpp are the text reader and writer
// that codecs of their own use. This file adds the codecs and the entry points above, for the
// files that convert records.
#pragma once

#include "core/base/json_reader.hpp"
#include "core/base/json_record.hpp"
#include "core/base/json_value.hpp"
#include "core/base/json_writer.hpp"
#include "platform/expected.hpp"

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

}  // namespace zorv_core::json
