// How a record is described to the JSON layer, without the layer: the member table
// (`json::record`, `json::field`, `json::Tag`), closed sets of names (`json_names`), the
// in-memory value's name and a holder for a value member (`json::Box`).
//
// Headers that declare records include this file and nothing heavier, so that a file which only
// uses the record does not compile the parser, the writer and nlohmann's library. The code that
// reads or writes a record (a .cpp file or a test) includes core/base/json_codecs.hpp, which
// defines the codecs behind these tables; core/base/json.hpp describes the whole layer.
//
// The member table names, for each member, functions that the JSON layer defines
// (`detail::read_member` and its siblings). This header only declares them: they are
// instantiated where a record is read or written, that is wherever core/base/json_codecs.hpp is
// seen.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorv_core::json {

// An in-memory JSON value. Objects keep their members in ascending byte order of their names;
// numbers keep the form they were read in (unsigned, signed or floating point). Only its
// forward declaration is seen here.
using Value = nlohmann::json;

class Reader;
class Writer;

// The codec of a type: how it is read and written (core/base/json_codecs.hpp).
template <class T>
struct Codec;

// The codec of a free object, for a member that holds one (core/base/json_codecs.hpp).
struct AnyObject;
// The codec of a value kept as its written text (core/base/json_codecs.hpp).
struct WrittenText;

template <class T>
struct Tag {
};

// A Value held on the heap, so that a record can hold a free JSON value while its header sees
// only the forward declaration of Value. Copies are deep and compare by value. A default Box holds
// an empty object, the usual content of such a member.
class Box {
public:
    Box();
    Box(Value const& v);  // NOLINT(google-explicit-constructor): stands in for a Value member
    Box(Value&& v);       // NOLINT(google-explicit-constructor)
    Box(Box const& other);
    // Moving leaves `other` holding null; both keep a value, so a moved-from Box stays usable.
    // Not noexcept: the moved-from Box gets a fresh null value, which allocates.
    Box(Box&& other);  // NOLINT(performance-noexcept-move-constructor)
    Box& operator=(Box const& other);
    Box& operator=(Box&& other);  // NOLINT(performance-noexcept-move-constructor)
    Box& operator=(Value const& v);
    Box& operator=(Value&& v);
    ~Box();

    Value& get() { return *value_; }
    Value const& get() const { return *value_; }
    Value& operator*() { return *value_; }
    Value const& operator*() const { return *value_; }
    Value* operator->() { return value_.get(); }
    Value const* operator->() const { return value_.get(); }

    friend bool operator==(Box const& a, Box const& b);
    friend bool operator==(Box const& a, Value const& b);

private:
    std::unique_ptr<Value> value_;  // never null
};

// ---------------------------------------------------------------------------------------------
// Closed sets of names. An enum E whose values are 0..N-1 takes part by declaring, in its own
// namespace, `constexpr std::array<std::string_view, N> json_names(E)` with the names in value
// order. Unknown names are refused with the unlisted-name error listing them all.

template <class E>
concept Named = std::is_enum_v<E> && requires(E e)
{
    json_names(e);
};

template <Named E>
constexpr auto names_of()
{
    return json_names(E{});
}

// The value whose name is `name`, or none.
template <Named E>
constexpr std::optional<E> from_name(std::string_view name)
{
    constexpr auto names = names_of<E>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

template <Named E>
constexpr std::string_view name_of(E e)
{
    constexpr auto names = names_of<E>();
    auto const i = static_cast<std::size_t>(e);
    return i < names.size() ? names[i] : std::string_view{};
}

// ---------------------------------------------------------------------------------------------
// Record descriptions.

template <class T>
concept Described = requires
{
    json_record(Tag<T>{});
};

namespace detail {
// Whether a member's type holds a described record: itself, in a std::vector or in a std::optional.
template <class T>
struct holds_record : std::bool_constant<Described<T>> {
};
template <class T>
struct holds_record<std::optional<T>> : holds_record<T> {
};
template <class T, class A>
struct holds_record<std::vector<T, A>> : holds_record<T> {
};
// The shape of the record such a member holds; defined in core/base/json_codecs.hpp.
template <class T>
void put_held_shape(Value& out, int depth);
// The JSON type that codec C reads and writes (`json::shape_of`); defined in core/base/json_codecs.hpp.
template <class C>
void put_type_of(Value& out);
}  // namespace detail

template <class R>
struct Member {
    std::string_view name;
    bool (*read)(Reader&, R&);
    bool (*from_value)(Value const&, R&, std::string&);
    void (*write)(Writer&, R const&);
    void (*put_value)(R const&, Value& out);
    // Whether the member is written at all; none for a member that always is. A member left out
    // of what is written while it is empty says no for an empty value (`field_unless_empty`).
    bool (*written)(R const&) = nullptr;
    // The shape of the described record the member holds (alone, in a list or optional) through
    // that record's own codec; none for every other member (`json::shape_of`).
    void (*held_shape)(Value& out, int depth) = nullptr;
    // The JSON type of the member as its codec has it (`json::shape_of`).
    void (*put_type)(Value& out) = nullptr;

    bool is_written(R const& rec) const { return written == nullptr || written(rec); }
    // The member as a value; defined in core/base/json.hpp, where the value's definition is seen.
    Value to_value(R const& rec) const;
};

template <class R, std::size_t N>
struct Record {
    std::string_view name;  // refusals of other shapes expect "struct <name>"
    std::array<Member<R>, N> members;
    R (*make_default)() = nullptr;
    bool custom_default = false;

    // The default record comes from `make` instead of value-initialisation.
    constexpr Record with_default(R (*make)()) const
    {
        Record copy = *this;
        copy.make_default = make;
        copy.custom_default = true;
        return copy;
    }
};

namespace detail {
template <class>
struct member_pointer;
template <class C, class T>
struct member_pointer<T C::*> {
    using record = C;
    using type = T;
};
template <auto Ptr>
using record_of = typename member_pointer<decltype(Ptr)>::record;
template <auto Ptr>
using type_of = typename member_pointer<decltype(Ptr)>::type;

// One member through its codec; defined in core/base/json_codecs.hpp.
template <auto Ptr, class C>
bool read_member(Reader& r, record_of<Ptr>& rec);
template <auto Ptr, class C>
bool member_from_value(Value const& v, record_of<Ptr>& rec, std::string& err);
template <auto Ptr, class C>
void write_member(Writer& w, record_of<Ptr> const& rec);
template <auto Ptr, class C>
void put_member(record_of<Ptr> const& rec, Value& out);

template <auto Ptr>
bool holds_any(record_of<Ptr> const& rec)
{
    return !(rec.*Ptr).empty();
}
}  // namespace detail

// One member: its JSON name and the record's data member; the codec follows the member's type
// unless one is named.
template <auto Ptr, class C = Codec<detail::type_of<Ptr>>>
constexpr Member<detail::record_of<Ptr>> field(std::string_view name)
{
    using T = detail::type_of<Ptr>;
    Member<detail::record_of<Ptr>> member{name, &detail::read_member<Ptr, C>, &detail::member_from_value<Ptr, C>,
                                          &detail::write_member<Ptr, C>, &detail::put_member<Ptr, C>};
    member.put_type = &detail::put_type_of<C>;
    if constexpr (std::is_same_v<C, Codec<T>> && detail::holds_record<T>::value) {
        member.held_shape = &detail::put_held_shape<T>;
    }
    return member;
}

// A member left out of what is written while it is empty: a list, a text or a map that holds
// nothing is not written, and reading finds it missing, which leaves the record's default. For the
// members a reader may find missing, where an empty value would only be noise (a post's photos).
template <auto Ptr, class C = Codec<detail::type_of<Ptr>>>
requires requires(detail::type_of<Ptr> const& v)
{
    {
        v.empty()
        } -> std::convertible_to<bool>;
}
constexpr Member<detail::record_of<Ptr>> field_unless_empty(std::string_view name)
{
    auto member = field<Ptr, C>(name);
    member.written = &detail::holds_any<Ptr>;
    return member;
}

// The description of record R: its name and its members in declaration order.
template <class R, class... M>
constexpr Record<R, sizeof...(M)> record(std::string_view name, M... members)
{
    return {name, {members...}};
}

}  // namespace zorv_core::json
