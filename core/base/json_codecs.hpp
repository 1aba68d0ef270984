// The codecs of the JSON layer and the text entry points (from_text, to_text, to_pretty_text,
// from_value): all that a file needs to read and write records, without the definition of the
// in-memory value. core/base/json.hpp describes the layer and adds what builds values.
//
// A record's member table holds each member's value conversions next to its text ones, so they
// are compiled wherever a record is read or written. They reach the value only through the
// out-of-line functions of `detail` below, which keeps nlohmann's library out of these files.
#pragma once

#include "core/base/json_reader.hpp"
#include "core/base/json_record.hpp"
#include "core/base/json_writer.hpp"
#include "platform/expected.hpp"

#include <algorithm>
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
// The value as codecs see it (defined in core/base/json_codecs.cpp).

namespace detail {
bool is_null(Value const& v);
bool is_array(Value const& v);
bool is_object(Value const& v);
// Elements of an array, members of an object.
std::size_t size_of(Value const& v);
Value const& element(Value const& v, std::size_t index);
// Calls `visit(context, name, value)` for each member of an object in its byte order of names;
// stops at the first false, which it returns.
bool each_member(Value const& v, void* context,
                 bool (*visit)(void* context, std::string const& name, Value const& member));

void set_null(Value& out);
void set_bool(Value& out, bool v);
void set_unsigned(Value& out, std::uint64_t v);
void set_signed(Value& out, std::int64_t v);
void set_double(Value& out, double v);
void set_string(Value& out, std::string_view v);
void assign(Value& out, Value const& v);
void set_array(Value& out);
// A null element appended to an array, to be filled in.
Value& append(Value& array);
void set_object(Value& out);
// The member `name` of an object, added as null if missing.
Value& member(Value& object, std::string_view name);

template <class F>
bool each_member(Value const& v, F&& visit)
{
    return each_member(v, &visit, [](void* context, std::string const& name, Value const& m) {
        return (*static_cast<std::remove_reference_t<F>*>(context))(name, m);
    });
}

// The type of what codec C reads and writes, for the copies of the records that other programs
// keep: "boolean", "number", "string", "unknown" (any JSON value), or {"nullable": type},
// {"list": type}, {"map": type} (names to values of the type), {"tuple": [type, type]},
// {"oneOf": [the names of a closed set]}, {"record": the described record's name}. A codec of its
// own that says nothing of its type is taken for "unknown".
template <class C>
void put_type_of(Value& out)
{
    if constexpr (requires { C::put_type(out); })
        C::put_type(out);
    else
        set_string(out, "unknown");
}

// {"<wrapper>": the type of codec C}.
template <class C>
void put_wrapped_type(Value& out, std::string_view wrapper)
{
    set_object(out);
    put_type_of<C>(member(out, wrapper));
}
}  // namespace detail

// Gives a codec the by-value form of its `put_value`. A template, so that it is compiled only
// where it is called, and that is where the value's definition is seen.
template <class T, class C>
struct ToValue {
    template <class V = Value>
    static V to_value(T const& v)
    {
        V out;
        C::put_value(v, out);
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Codecs: one per type, found by the member's type.
//
//   static std::string expecting();                                  // expectation text
//   static bool read(Reader&, T& out);                              // from text
//   static bool from_value(Value const&, T& out, std::string& err); // from a value
//   static void write(Writer&, T const&);
//   static void put_value(T const&, Value& out);                    // into a value
//   static Value to_value(T const&);
//   static void put_type(Value& out);                               // its JSON type (`detail::put_type_of`)
//
// A codec of its own may give `to_value` alone instead of `put_value`; the records that hold
// such a member are then read and written only where core/base/json.hpp is included.

template <>
struct Codec<bool> : ToValue<bool, Codec<bool>> {
    static std::string expecting() { return "a boolean"; }
    static bool read(Reader& r, bool& out);
    static bool from_value(Value const& v, bool& out, std::string& err);
    static void write(Writer& w, bool v) { w.boolean(v); }
    static void put_value(bool v, Value& out) { detail::set_bool(out, v); }
    static void put_type(Value& out) { detail::set_string(out, "boolean"); }
};

template <>
struct Codec<std::string> : ToValue<std::string, Codec<std::string>> {
    static std::string expecting() { return "a string"; }
    static bool read(Reader& r, std::string& out);
    static bool from_value(Value const& v, std::string& out, std::string& err);
    static void write(Writer& w, std::string const& v) { w.string(v); }
    static void put_value(std::string const& v, Value& out) { detail::set_string(out, v); }
    static void put_type(Value& out) { detail::set_string(out, "string"); }
};

template <>
struct Codec<double> : ToValue<double, Codec<double>> {
    static std::string expecting() { return "f64"; }
    static bool read(Reader& r, double& out);
    static bool from_value(Value const& v, double& out, std::string& err);
    static void write(Writer& w, double v) { w.number(v); }
    static void put_value(double v, Value& out) { detail::set_double(out, v); }
    // A value that is not finite has no JSON number and is written as null.
    static void put_type(Value& out)
    {
        detail::set_object(out);
        detail::set_string(detail::member(out, "nullable"), "number");
    }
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
         (sizeof(I) >= 4 || std::is_unsigned_v<I>)) struct Codec<I> : ToValue<I, Codec<I>> {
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
    static void put_value(I v, Value& out)
    {
        if constexpr (std::is_unsigned_v<I>)
            detail::set_unsigned(out, static_cast<std::uint64_t>(v));
        else
            detail::set_signed(out, static_cast<std::int64_t>(v));
    }
    static void put_type(Value& out) { detail::set_string(out, "number"); }
};

// Any JSON value, kept as read.
template <>
struct Codec<Value> : ToValue<Value, Codec<Value>> {
    static std::string expecting() { return "any valid JSON value"; }
    static bool read(Reader& r, Value& out) { return r.read_value(out); }
    static bool from_value(Value const& v, Value& out, std::string&)
    {
        detail::assign(out, v);
        return true;
    }
    static void write(Writer& w, Value const& v) { w.value(v); }
    static void put_value(Value const& v, Value& out) { detail::assign(out, v); }
    static void put_type(Value& out) { detail::set_string(out, "unknown"); }
};

// A value held in a Box reads and writes as the value.
template <>
struct Codec<Box> : ToValue<Box, Codec<Box>> {
    static std::string expecting() { return Codec<Value>::expecting(); }
    static bool read(Reader& r, Box& out) { return r.read_value(*out); }
    static bool from_value(Value const& v, Box& out, std::string&)
    {
        detail::assign(*out, v);
        return true;
    }
    static void write(Writer& w, Box const& v) { w.value(*v); }
    static void put_value(Box const& v, Value& out) { detail::assign(out, *v); }
    static void put_type(Value& out) { detail::set_string(out, "unknown"); }
};

// A free object: any names, any values, held as a Value (or a Box) that is always an object.
struct AnyObject {
    static std::string expecting() { return "a map"; }
    static bool read(Reader& r, Value& out);
    static bool from_value(Value const& v, Value& out, std::string& err);
    static void write(Writer& w, Value const& v);
    static void put_value(Value const& v, Value& out);

    static bool read(Reader& r, Box& out) { return read(r, *out); }
    static bool from_value(Value const& v, Box& out, std::string& err) { return from_value(v, *out, err); }
    static void write(Writer& w, Box const& v) { write(w, *v); }
    static void put_value(Box const& v, Value& out) { put_value(*v, out); }
    static void put_type(Value& out) { detail::put_wrapped_type<Codec<Value>>(out, "map"); }

    template <class T, class V = Value>
    static V to_value(T const& v)
    {
        V out;
        put_value(v, out);
        return out;
    }
};

// A value kept as the text it was written in, for a member whose value another writer made with
// its own order of keys (an object written here, or read into a value, has its keys sorted). The
// text is one complete JSON value; it goes out as it is, so it is written compactly even in the
// indented layout; an empty text, which is no value, is written as null. Reading keeps the
// value's text as it stood, white space inside it included. Held in a std::string, or in a
// std::optional of one, which is null when it holds none.
struct WrittenText {
    static std::string expecting() { return Codec<Value>::expecting(); }
    static bool read(Reader& r, std::string& out)
    {
        std::string_view text;
        if (!r.skip_value_text(text)) return false;
        out.assign(text);
        return true;
    }
    static bool from_value(Value const& v, std::string& out, std::string& err);
    static void write(Writer& w, std::string const& v)
    {
        if (v.empty())
            w.null();
        else
            w.raw(v);
    }
    static void put_value(std::string const& v, Value& out);

    static bool read(Reader& r, std::optional<std::string>& out)
    {
        if (r.peek() == 'n') {
            r.advance();
            if (!r.expect_literal("ull")) return false;
            out.reset();
            return true;
        }
        return read(r, out.emplace());
    }
    static bool from_value(Value const& v, std::optional<std::string>& out, std::string& err)
    {
        if (detail::is_null(v)) {
            out.reset();
            return true;
        }
        return from_value(v, out.emplace(), err);
    }
    static void write(Writer& w, std::optional<std::string> const& v)
    {
        if (v)
            write(w, *v);
        else
            w.null();
    }
    static void put_value(std::optional<std::string> const& v, Value& out)
    {
        if (v)
            put_value(*v, out);
        else
            detail::set_null(out);
    }
    static void put_type(Value& out) { detail::set_string(out, "unknown"); }

    template <class T, class V = Value>
    static V to_value(T const& v)
    {
        V out;
        put_value(v, out);
        return out;
    }
};

namespace detail {
// Into a value through the codec's `put_value`, or through its `to_value` where it has only that.
template <class C, class T>
void put_value(T const& v, Value& out)
{
    if constexpr (requires { C::put_value(v, out); })
        C::put_value(v, out);
    else
        out = C::to_value(v);
}
}  // namespace detail

template <class T>
struct Codec<std::optional<T>> : ToValue<std::optional<T>, Codec<std::optional<T>>> {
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
        if (detail::is_null(v)) {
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
    static void put_value(std::optional<T> const& v, Value& out)
    {
        if (v)
            detail::put_value<Codec<T>>(*v, out);
        else
            detail::set_null(out);
    }
    static void put_type(Value& out) { detail::put_wrapped_type<Codec<T>>(out, "nullable"); }
};

template <class T>
struct Codec<std::vector<T>> : ToValue<std::vector<T>, Codec<std::vector<T>>> {
    static constexpr std::size_t SampledElements = 16;
    static constexpr std::size_t MaxReserved = std::size_t{256} << 20;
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
        if (!detail::is_array(v)) {
            err = invalid_type(describe(v), expecting());
            return false;
        }
        out.clear();
        std::size_t const n = detail::size_of(v);
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            T item{};
            if (!Codec<T>::from_value(detail::element(v, i), item, err)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    static void write(Writer& w, std::vector<T> const& v)
    {
        w.begin_array();
        auto const start = w.written();
        for (std::size_t i = 0; i < v.size(); ++i) {
            Codec<T>::write(w, v[i]);
            if (i + 1 == SampledElements && v.size() > 4 * SampledElements) {
                // The elements of a long list are much alike: room for the rest, an eighth more
                // than the first ones foretell, so that the text is not copied at every doubling.
                auto const each = (w.written() - start) / SampledElements + 1;
                w.reserve_more(std::min(each * (v.size() - SampledElements) / 8 * 9, MaxReserved));
            }
        }
        w.end_array();
    }
    static void put_value(std::vector<T> const& v, Value& out)
    {
        detail::set_array(out);
        for (auto const& e : v) detail::put_value<Codec<T>>(e, detail::append(out));
    }
    static void put_type(Value& out) { detail::put_wrapped_type<Codec<T>>(out, "list"); }
};

// A pair is a two-element array: fewer elements are refused with the invalid-length error, more
// with "trailing characters" (text) or the invalid-length error (value).
template <class A, class B>
struct Codec<std::pair<A, B>> : ToValue<std::pair<A, B>, Codec<std::pair<A, B>>> {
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
        if (!detail::is_array(v)) {
            err = invalid_type(describe(v), expecting());
            return false;
        }
        std::size_t const n = detail::size_of(v);
        if (n == 0) return err = invalid_length(0, expecting()), false;
        if (!Codec<A>::from_value(detail::element(v, 0), out.first, err)) return false;
        if (n < 2) return err = invalid_length(1, expecting()), false;
        if (!Codec<B>::from_value(detail::element(v, 1), out.second, err)) return false;
        if (n > 2) return err = invalid_length(n, "fewer elements in array"), false;
        return true;
    }
    static void write(Writer& w, std::pair<A, B> const& v)
    {
        w.begin_array();
        Codec<A>::write(w, v.first);
        Codec<B>::write(w, v.second);
        w.end_array();
    }
    static void put_value(std::pair<A, B> const& v, Value& out)
    {
        detail::set_array(out);
        detail::put_value<Codec<A>>(v.first, detail::append(out));
        detail::put_value<Codec<B>>(v.second, detail::append(out));
    }
    static void put_type(Value& out)
    {
        detail::set_object(out);
        Value& both = detail::member(out, "tuple");
        detail::set_array(both);
        detail::put_type_of<Codec<A>>(detail::append(both));
        detail::put_type_of<Codec<B>>(detail::append(both));
    }
};

// A map from names to values; a repeated name in text keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> : ToValue<std::map<std::string, T>, Codec<std::map<std::string, T>>> {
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
        if (!detail::is_object(v)) {
            err = invalid_type(describe(v), expecting());
            return false;
        }
        out.clear();
        return detail::each_member(v, [&](std::string const& name, Value const& e) {
            T item{};
            if (!Codec<T>::from_value(e, item, err)) return false;
            out.emplace(name, std::move(item));
            return true;
        });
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
    static void put_value(std::map<std::string, T> const& v, Value& out)
    {
        detail::set_object(out);
        for (auto const& [name, e] : v) detail::put_value<Codec<T>>(e, detail::member(out, name));
    }
    static void put_type(Value& out) { detail::put_wrapped_type<Codec<T>>(out, "map"); }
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
struct Codec<E> : ToValue<E, Codec<E>> {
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
    static void put_value(E v, Value& out) { detail::set_string(out, name_of(v)); }
    static void put_type(Value& out)
    {
        detail::set_object(out);
        Value& names = detail::member(out, "oneOf");
        detail::set_array(names);
        for (auto const name : Names) detail::set_string(detail::append(names), name);
    }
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
void put_member(record_of<Ptr> const& rec, Value& out)
{
    detail::put_value<C>(rec.*Ptr, out);
}

// The JSON kind of a value: "null", "boolean", "number", "string", "array" or "object".
std::string_view kind_name(Value const& v);

// Records that hold each other, directly or through others, end in their members' kinds here.
inline constexpr int MaxShapeDepth = 8;

// The shape of the members `desc` names, as `empty` writes them, into `out`.
template <class R, std::size_t N>
void put_description_shape(Record<R, N> const& desc, R const& empty, Value& out, int depth)
{
    set_object(out);
    set_string(member(out, "record"), desc.name);
    Value& members = member(out, "members");
    set_object(members);
    Value& types = member(out, "types");
    set_object(types);
    Value* left_out = nullptr;
    for (auto const& m : desc.members) {
        m.put_type(member(types, m.name));
        Value& slot = member(members, m.name);
        if (m.held_shape != nullptr && depth < MaxShapeDepth) {
            m.held_shape(slot, depth + 1);
        } else {
            m.put_value(empty, slot);
            set_string(slot, kind_name(slot));
        }
        if (m.written == nullptr) continue;
        if (left_out == nullptr) {
            left_out = &member(out, "leftOut");
            set_array(*left_out);
        }
        set_string(append(*left_out), m.name);
    }
}

template <class R>
void put_record_shape(Value& out, int depth)
{
    static constexpr auto Desc = json_record(Tag<R>{});
    R empty{};
    if constexpr (Desc.custom_default) empty = Desc.make_default();
    put_description_shape(Desc, empty, out, depth);
}

template <class T>
struct held_parts {
    using record = T;
    static constexpr bool list = false;
    static constexpr bool nullable = false;
};
template <class T>
struct held_parts<std::optional<T>> : held_parts<T> {
    static constexpr bool nullable = true;
};
template <class T, class A>
struct held_parts<std::vector<T, A>> : held_parts<T> {
    static constexpr bool list = true;
};

template <class T>
void put_held_shape(Value& out, int depth)
{
    using Parts = held_parts<T>;
    put_record_shape<typename Parts::record>(out, depth);
    if constexpr (Parts::list) set_bool(member(out, "list"), true);
    if constexpr (Parts::nullable) set_bool(member(out, "nullable"), true);
}

// Whether every member name is written as it is, with no escape: the reader compares such a
// name in place with the text's key.
template <class R, std::size_t N>
constexpr bool plain_names(Record<R, N> const& desc)
{
    for (auto const& m : desc.members) {
        for (char const c : m.name) {
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
        }
    }
    return true;
}

// Text: the object or the array shape, members into `out` (which holds the defaults). The names
// of `desc` are plain (`plain_names`).
template <class R, std::size_t N>
bool read_record(Reader& r, Record<R, N> const& desc, R& out)
{
    int c = r.peek();
    if (c < 0) return r.fail_next("EOF while parsing a value");
    if (c == '{') {
        if (!r.enter()) return false;
        std::array<bool, N> seen{};
        std::size_t next = 0;
        bool first = true;
        bool more = true;
        std::string& key = r.key_buffer();
        while (true) {
            // Writers put the members in declaration order, so the one after the last found is
            // tried first; the search from the start covers any other order.
            bool matched = false;
            std::string_view const expected = next < N ? desc.members[next].name : std::string_view{};
            if (!r.next_key(first, more, key, expected, matched)) {
                return false;
            }
            if (!more) break;
            std::size_t i = next;
            if (!matched) {
                i = next < N && desc.members[next].name == key ? next : 0;
                while (i < N && desc.members[i].name != key) ++i;
            }
            next = i + 1;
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
    if (is_object(v)) {
        // Members are matched as the object yields them; a name the record lacks is skipped, so a
        // newer writer's extra member does not fail an older reader.
        return each_member(v, [&](std::string const& key, Value const& value) {
            for (auto const& m : desc.members)
                if (m.name == key) return m.from_value(value, out, err);
            return true;
        });
    }
    if (is_array(v)) {
        std::size_t const size = size_of(v);
        std::size_t const n = std::min(N, size);
        for (std::size_t i = 0; i < n; ++i)
            if (!desc.members[i].from_value(element(v, i), out, err)) return false;
        if (size > N) return err = invalid_length(size, "fewer elements in array"), false;
        return true;
    }
    err = invalid_type(describe(v), std::string{"struct "} + std::string{desc.name});
    return false;
}
}  // namespace detail

template <Described R>
struct Codec<R> : ToValue<R, Codec<R>> {
    static constexpr auto Desc = json_record(Tag<R>{});
    static_assert(detail::plain_names(Desc), "a member name needs no escape in JSON");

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
        // Quoted once: a list writes the same names for each of its elements.
        static std::array<std::string, Desc.members.size()> const keys = [] {
            std::array<std::string, Desc.members.size()> quoted;
            for (std::size_t i = 0; i < quoted.size(); ++i) quoted[i] = quote_key(Desc.members[i].name);
            return quoted;
        }();
        w.begin_object();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto const& m = Desc.members[i];
            if (!m.is_written(v)) continue;
            w.quoted_key(keys[i]);
            m.write(w, v);
        }
        w.end_object();
    }
    static void put_value(R const& v, Value& out)
    {
        detail::set_object(out);
        for (auto const& m : Desc.members)
            if (m.is_written(v)) m.put_value(v, detail::member(out, m.name));
    }
    static void put_type(Value& out)
    {
        detail::set_object(out);
        detail::set_string(detail::member(out, "record"), Desc.name);
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points (json::to_value, which returns a value, is in core/base/json.hpp).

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

}  // namespace zorv_core::json
