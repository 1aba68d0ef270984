/*
 * Reads a download patch from JSON and writes it back, over a text stream or over a tree of
 * values. One table, Desc, ties each key to its member and codec, and both directions go through
 * it. Its order is also the order of the array form, so moving a line in it changes what that form
 * means. Reading takes an object or an array, while writing gives an object.
 */
#include "core/manager/download_patch.hpp"

#include "core/base/json.hpp"

#include <array>
#include <cstddef>

namespace zorv_core::json {

namespace {

using manager::DownloadPatch;

// A key whose null differs from its absence: null engages the outer optional with an empty inner.
template <class T>
struct Clearable {
    static std::string expecting() { return "option"; }
    static bool read(Reader& r, std::optional<std::optional<T>>& out)
    {
        // With "referer": null the inner optional stays empty, yet assigning it still engages the
        // outer one, which the edit sees as a clearing.
        std::optional<T> inner;
        if (!Codec<std::optional<T>>::read(r, inner)) return false;
        out = std::move(inner);
        return true;
    }
    static bool from_value(Value const& v, std::optional<std::optional<T>>& out, std::string& err)
    {
        std::optional<T> inner;
        if (!Codec<std::optional<T>>::from_value(v, inner, err)) return false;
        out = std::move(inner);
        return true;
    }
    static void write(Writer& w, std::optional<std::optional<T>> const& v)
    {
        // An absent key and a cleared one both go out as the empty inner optional, so the output
        // does not tell them apart.
        Codec<std::optional<T>>::write(w, v.value_or(std::nullopt));
    }
    static Value to_value(std::optional<std::optional<T>> const& v)
    {
        return Codec<std::optional<T>>::to_value(v.value_or(std::nullopt));
    }
};

using P = DownloadPatch;
// The order differs from the struct's: referer is the array's second value here, ahead of
// description.
constexpr auto Desc = json::record<P>(
    "DownloadPatch", json::field<&P::url>("url"), json::field<&P::referer, Clearable<std::string>>("referer"),
    json::field<&P::description>("description"), json::field<&P::category>("category"),
    json::field<&P::file_name>("fileName"), json::field<&P::save_dir>("saveDir"),
    json::field<&P::user, Clearable<std::string>>("user"),
    json::field<&P::password, Clearable<std::string>>("password"),
    json::field<&P::speed_limit, Clearable<std::uint64_t>>("speedLimit"),
    json::field<&P::max_connections>("maxConnections"), json::field<&P::completion>("completion"));
constexpr std::size_t Keys = Desc.members.size();
constexpr std::string_view WholeArray = "struct DownloadPatch with 11 elements";
// Ties the number written out in WholeArray to the table; a new field needs both changed.
static_assert(Keys == 11);
static_assert(detail::plain_names(Desc));

}  // namespace

std::string Codec<DownloadPatch>::expecting() { return "struct DownloadPatch"; }

bool Codec<DownloadPatch>::read(Reader& r, DownloadPatch& out)
{
    out = {};
    if (r.peek() != '[') {
        return detail::read_record(r, Desc, out);
    }
    // The array form: each key's value in declaration order, no fewer and no more.
    if (!r.enter()) return false;
    bool first = true;
    bool more = true;
    for (std::size_t i = 0; i < Keys; ++i) {
        if (!r.next_element(first, more)) return false;
        // The index equals the values read so far: an array of two ends at i = 2 and is reported
        // with length 2.
        if (!more) return r.fail(invalid_length(i, WholeArray));
        if (!Desc.members[i].read(r, out)) return false;
    }
    // Surplus values are skipped but counted, so that thirteen values are reported as 13.
    std::size_t count = Keys;
    while (true) {
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        if (!r.skip_value()) return false;
        ++count;
    }
    if (count > Keys) return r.fail(invalid_length(count, "fewer elements in array"));
    r.leave();
    return r.end_array();
}

bool Codec<DownloadPatch>::from_value(Value const& v, DownloadPatch& out, std::string& err)
{
    out = {};
    // Only a short array is refused here; a longer one goes on to record_from_value.
    if (v.is_array() && v.size() < Keys) {
        err = invalid_length(v.size(), WholeArray);
        return false;
    }
    return detail::record_from_value(v, Desc, out, err);
}

void Codec<DownloadPatch>::write(Writer& w, DownloadPatch const& v)
{
    w.begin_object();
    // Each key is written, set or not, in table order.
    for (auto const& m : Desc.members) {
        w.key(m.name);
        m.write(w, v);
    }
    w.end_object();
}

Value Codec<DownloadPatch>::to_value(DownloadPatch const& v)
{
    Value o = Value::object();
    for (auto const& m : Desc.members) o[std::string{m.name}] = m.to_value(v);
    return o;
}

}  // namespace zorv_core::json
