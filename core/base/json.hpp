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
// that declare one include only that); core/base/json_codecs.hpp holds the codecs and every entry
// point above but to_value, for the files that read and write records without building values;
// core/base/json_value.hpp is the in-memory value with parse and dump; core/base/json_reader.hpp
// and core/base/json_writer.hpp are the text reader and writer that codecs of their own use. This
// file brings them together and adds what returns a value, for the files that build value trees
// (nlohmann's library comes with it).
#pragma once

#include "core/base/json_codecs.hpp"
#include "core/base/json_record.hpp"
#include "core/base/json_value.hpp"

namespace zorv_core::json {

template <class R>
Value Member<R>::to_value(R const& rec) const
{
    Value out;
    put_value(rec, out);
    return out;
}

template <class T, class C = Codec<T>>
Value to_value(T const& v)
{
    Value out;
    detail::put_value<C>(v, out);
    return out;
}

// What a described record writes, for the copies of the records that other programs keep and are
// checked against: {"record": its name, "members": {name: the JSON kind its default record writes
// ("null" for one it may leave null), or the shape of the record the member holds, marked "list"
// or "nullable" when it holds a list or an optional of it}, "types": {name: the member's type as
// its codec reads and writes it (`detail::put_type_of`)}, "leftOut": the names of the members
// that are not written while empty, when there are any}.
template <Described R>
Value shape_of()
{
    Value out;
    detail::put_record_shape<R>(out, 0);
    return out;
}

}  // namespace zorv_core::json
