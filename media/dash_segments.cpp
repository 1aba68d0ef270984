// Segment addressing of one DASH representation (`dash::build_segments` and its helpers).
#include "core/base/util.hpp"
#include "media/dash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace zorv_media::dash {

namespace url = zorv_core::url;
namespace util = zorv_core::util;
using records::ByteRange;
using records::MediaError;
using records::MediaResult;
using records::SegmentRef;

namespace {

constexpr std::uint64_t U64Max = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> dash_u64(std::string_view text)
{
    return util::parse_decimal(util::trim_white_space(text));
}

// A decimal number ("6", "0.5", "2e3"); none for anything else, "inf" and "nan" included.
std::optional<double> dash_double(std::string_view text)
{
    text = util::trim_white_space(text);
    double value = 0;
    auto const* const end = text.data() + text.size();
    auto const [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be used up, so "6s" fails because `stop` is not at its end. `from_chars`
    // itself reads "inf" and "nan", hence the finite test. Zero and negative numbers pass, so
    // callers check the sign.
    if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Counts and times are worked out in doubles from the manifest's claims; a claim past 64 bits (or
// below 0) is held at the end of the range instead of wrapping.
std::uint64_t saturate_u64(double value)
{
    // Written as a negation so that NaN, which compares false with everything, also gives 0.
    if (!(value > 0)) return 0;
    // The limit is 2^64, which a double holds exactly, while U64Max would round up to it.
    // Converting a double of that size or more to 64 bits is undefined, so the test has to come
    // before the cast.
    if (value >= 18446744073709551616.0) return U64Max;
    return static_cast<std::uint64_t>(value);
}

// The room left above `a` is compared first, since `a + b` wraps before it could be tested: U64Max
// - 1 plus 5 gives U64Max, not 3.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > U64Max - a ? U64Max : a + b; }

MediaError too_many_segments()
{
    return MediaError::parse(fmt::format("too many segments in the manifest (more than {})", SegmentBudget));
}

// Accepts just characters that a URL parser leaves as they are in a path; ":", "/", "?", "#" and
// "%" would all change the parse. "." and ".." are path steps, and an empty name means the base
// itself. Widening the set could make the short way in `resolve_href` differ from the full parse.
bool plain_segment_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == '~';
    });
}

// `resolve_url`'s result as text. A manifest may name 500,000 segments, and most of them are one
// plain file name beside the base ("seg-17.m4s"); for such a name the base's folder followed by the
// name is what the full parse gives, at a small part of its cost.
MediaResult<std::string> resolve_href(url::Url const& base, std::string_view address)
{
    auto const name = util::trim_white_space(address);
    if (plain_segment_name(name) && !base.has_opaque_path() && (base.scheme() == "http" || base.scheme() == "https")) {
        auto const path = base.pathname();
        auto const slash = path.rfind('/');
        if (slash != std::string_view::npos) {
            // This pointer difference holds only while `pathname()` returns a view into the very
            // text `href()` returns. The cut falls just after the path's last slash, which also
            // drops the query: a base path "/v/main.mpd?x=1" with the name "seg-17.m4s" gives
            // "/v/seg-17.m4s".
            auto const cut = static_cast<std::size_t>(path.data() - base.href().data()) + slash + 1;
            std::string out;
            out.reserve(cut + name.size());
            out.append(base.href(), 0, cut);
            out.append(name);
            return out;
        }
    }
    auto resolved = resolve_url(base, address);
    if (!resolved) return zorv::unexpected(std::move(resolved.error()));
    return resolved->href();
}

// The addressing element of one kind at the three levels, outer to inner, and their attributes
// put together.
struct DashLevels {
    std::vector<XmlNode const*> elements;  // outer to inner
    AttributeTable table;

    // The first element, inner to outer, that has a child of that name: its first such child.
    XmlNode const* inner_child(std::string_view name) const
    {
        // A child is taken whole from one level, unlike attributes, which are merged: a
        // representation's SegmentTimeline hides the one of its adaptation set, entries and all.
        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            for (auto const& child : (*it)->children)
                if (child.name == name) return &child;
        return nullptr;
    }
    std::optional<std::string_view> value(std::string_view name) const
    {
        auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return std::string_view{it->second};
    }
};

XmlNode const* first_child(XmlNode const& node, std::string_view name)
{
    for (auto const& child : node.children)
        if (child.name == name) return &child;
    return nullptr;
}

// Goes from period to representation, so that a later write to the table replaces an outer one.
// With timescale 1000 on the period and only `media` on the representation, both end up in the
// table; a timescale of 90000 on the representation would replace the 1000.
DashLevels merged_attributes(SegmentNodes nodes, std::string_view element)
{
    DashLevels levels;
    for (XmlNode const* level : {&nodes.period, &nodes.adaptation_set, &nodes.representation}) {
        XmlNode const* found = first_child(*level, element);
        if (!found) continue;
        levels.elements.push_back(found);
        // Within one element the first of two equal names counts; across elements the inner wins.
        std::set<std::string_view> seen;
        for (auto const& [name, value] : found->attributes)
            if (seen.insert(name).second) levels.table[name] = value;
    }
    return levels;
}

// What stays the same for all media segments of one template. It holds references and views into
// the arguments and locals of `template_segments`, so it must not outlive that call; `push` is
// const yet appends, because `out` is a reference.
struct TemplateBuild {
    url::Url const& base;
    std::string_view representation_id;
    std::uint64_t bandwidth;
    // Must not be 0, since `push` divides by it.
    std::uint64_t timescale;
    std::string_view media;
    std::vector<SegmentRef>& out;

    // One media segment; the failure when its address does not resolve.
    std::optional<MediaError> push(std::uint64_t number, std::uint64_t time, double d) const
    {
        auto resolved = resolve_href(base, expand_template(media, representation_id, number, time, bandwidth));
        if (!resolved) return std::move(resolved.error());
        // From timescale units to seconds: 180000 at a timescale of 90000 gives 2.
        out.push_back({.duration = d / static_cast<double>(timescale), .url = std::move(*resolved)});
        return std::nullopt;
    }
};

// Turns the S entries into segments with a running time and number. An explicit `t` moves the time
// but not the number: from number 1, an entry t=0 d=100 r=2 followed by t=500 d=100 gives the
// times 0, 100, 200, 500 with the numbers 1 to 4.
std::optional<MediaError> timeline_segments(XmlNode const& timeline, TemplateBuild const& build,
                                            std::uint64_t start_number, std::uint64_t offset,
                                            std::optional<double> period_duration, std::uint64_t budget)
{
    auto const entries = children_named(timeline, "S");
    std::uint64_t time = 0;
    std::uint64_t number = start_number;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        XmlNode const& s = *entries[i];
        if (auto t = attr_u64(s, "t")) time = *t;
        auto const d = attr_u64(s, "d");
        // An open repeat would divide by a `d` of 0. The `t` of a skipped entry has already moved
        // the time for the entry after it.
        if (!d || *d == 0) continue;
        std::uint64_t count = 1;
        std::optional<std::int64_t> r;
        if (auto text = attr(s, "r")) {
            auto const trimmed = util::trim_white_space(*text);
            auto const* const end = trimmed.data() + trimmed.size();
            std::int64_t value = 0;
            // from_chars takes a "-" but no "+", so a leading "+" is stepped over first.
            auto const digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
            auto const [stop, error] = std::from_chars(digits.data(), end, value);
            // The last test refuses a minus after the stepped-over plus, such as "+-5". Text that
            // fails here leaves `r` empty, and the entry counts once.
            if (!digits.empty() && error == std::errc{} && stop == end && !(trimmed.starts_with('+') && value < 0))
                r = value;
        }
        if (r && *r >= 0) {
            count = static_cast<std::uint64_t>(*r) + 1;
        } else if (r) {
            // Open: up to the next entry's start, or to the end of the period.
            std::optional<double> end;
            if (i + 1 < entries.size())
                if (auto next_t = attr_u64(*entries[i + 1], "t")) end = static_cast<double>(*next_t);
            // The timeline's times include the presentation offset, so the period's end does too:
            // offset 900000, timescale 90000 and 10 seconds give 1800000.
            if (!end && period_duration)
                end = static_cast<double>(offset) + static_cast<double>(build.timescale) * *period_duration;
            // Rounded up so that the last segment covers the end: 1000 units left at d=300 make 4.
            // The 1e-9 keeps rounding noise just above a whole number from adding a segment. With
            // no known end, or one already passed, the count stays 1.
            if (end && *end > static_cast<double>(time))
                count = std::max<std::uint64_t>(
                    saturate_u64(std::ceil((*end - static_cast<double>(time)) / static_cast<double>(*d) - 1e-9)), 1);
        }
        // Checked before any of them is made, so that a repeat count of 2^63 fails at once; the
        // subtraction cannot wrap the way a sum could.
        if (build.out.size() > budget || count > budget - build.out.size()) return too_many_segments();
        for (std::uint64_t k = 0; k < count; ++k) {
            if (auto failed = build.push(number, time, static_cast<double>(*d))) return failed;
            time = add_saturating(time, *d);
            number = add_saturating(number, 1);
        }
    }
    return std::nullopt;
}

MediaResult<std::vector<SegmentRef>> template_segments(SegmentNodes nodes, url::Url const& base,
                                                       std::string_view representation_id, std::uint64_t bandwidth,
                                                       std::optional<double> period_duration, std::uint64_t budget)
{
    auto const levels = merged_attributes(nodes, "SegmentTemplate");
    auto number_or = [&](std::string_view name, std::uint64_t fallback) {
        auto const value = levels.value(name);
        auto const read = value ? dash_u64(*value) : std::nullopt;
        return read.value_or(fallback);
    };
    std::uint64_t timescale = number_or("timescale", 1);
    if (timescale == 0) timescale = 1;
    std::uint64_t const start_number = number_or("startNumber", 1);
    std::uint64_t const offset = number_or("presentationTimeOffset", 0);
    auto const media = levels.value("media");
    if (!media)
        return zorv::unexpected(
            MediaError::parse(fmt::format("SegmentTemplate without @media (representation {})", representation_id)));

    std::vector<SegmentRef> out;
    std::optional<std::string_view> init = levels.value("initialization");
    // The attribute wins over the child element. A child without `sourceURL` leaves `init` empty,
    // and the template then gets no initialisation segment.
    if (!init)
        if (auto const* child = levels.inner_child("Initialization")) init = attr(*child, "sourceURL");
    if (init) {
        auto resolved = resolve_href(base, expand_template(*init, representation_id, start_number, offset, bandwidth));
        if (!resolved) return zorv::unexpected(std::move(resolved.error()));
        out.push_back({.url = std::move(*resolved), .init = true});
    }
    TemplateBuild const build{base, representation_id, bandwidth, timescale, *media, out};

    if (auto const* timeline = levels.inner_child("SegmentTimeline")) {
        if (auto failed = timeline_segments(*timeline, build, start_number, offset, period_duration, budget))
            return zorv::unexpected(std::move(*failed));
    } else {
        auto const duration_text = levels.value("duration");
        auto const duration = duration_text ? dash_double(*duration_text) : std::nullopt;
        if (!duration || *duration <= 0)
            return zorv::unexpected(MediaError::parse(
                fmt::format("SegmentTemplate without duration or timeline (representation {})", representation_id)));
        std::uint64_t count = 0;
        auto const end_text = levels.value("endNumber");
        if (auto end_number = end_text ? dash_u64(*end_text) : std::nullopt) {
            // Both ends count: 1 to 10 makes 10 segments. The comparison comes first because the
            // unsigned subtraction would wrap for an end below the start, which counts as one
            // segment.
            count = *end_number < start_number ? 1 : add_saturating(*end_number - start_number, 1);
        } else if (period_duration) {
            count = std::max<std::uint64_t>(
                saturate_u64(std::ceil(static_cast<double>(timescale) * *period_duration / *duration - 1e-9)), 1);
        } else {
            return zorv::unexpected(MediaError::parse("cannot count segments: unknown period duration"));
        }
        // Written as a subtraction: the sum of the two could wrap past 64 bits and slip through.
        if (out.size() > budget || count > budget - out.size()) return zorv::unexpected(too_many_segments());
        for (std::uint64_t i = 0; i < count; ++i) {
            // Multiplied out from the index instead of summed, so the fraction cut off in one time
            // does not carry into the next: duration 2.5 gives 0, 2, 5, 7 before the offset is
            // added.
            std::uint64_t const time = add_saturating(saturate_u64(*duration * static_cast<double>(i)), offset);
            if (auto failed = build.push(add_saturating(start_number, i), time, *duration))
                return zorv::unexpected(std::move(*failed));
        }
    }
    // A timeline that yields no segments skips the check in its loop; with a budget of 0 a lone
    // initialisation segment is caught here.
    if (out.size() > budget) return zorv::unexpected(too_many_segments());
    return out;
}

MediaResult<std::vector<SegmentRef>> list_segments(SegmentNodes nodes, url::Url const& base, std::uint64_t budget)
{
    auto const levels = merged_attributes(nodes, "SegmentList");
    std::optional<double> duration;
    if (auto d = positive_attr(levels.table, "duration"))
        duration = *d / positive_attr(levels.table, "timescale").value_or(1);

    // A missing address attribute means the base address itself, so one file can be cut up by byte
    // ranges alone.
    auto resolve_or_base = [&](XmlNode const& node, std::string_view name) -> MediaResult<std::string> {
        auto const address = attr(node, name);
        if (!address) return base.href();
        return resolve_href(base, *address);
    };

    std::vector<SegmentRef> out;
    if (auto const* init = levels.inner_child("Initialization")) {
        auto address = resolve_or_base(*init, "sourceURL");
        if (!address) return zorv::unexpected(std::move(address.error()));
        auto const range = attr(*init, "range");
        out.push_back(
            {.range = range ? parse_byte_range(*range) : std::nullopt, .url = std::move(*address), .init = true});
    }
    XmlNode const* list = nullptr;
    // The innermost SegmentList that has a SegmentURL supplies them all; lists of different levels
    // are not joined. A representation's list with attributes but no SegmentURL therefore still
    // uses the addresses of an outer one.
    for (auto it = levels.elements.rbegin(); it != levels.elements.rend() && !list; ++it)
        if (first_child(**it, "SegmentURL")) list = *it;
    if (list) {
        for (auto const& child : list->children) {
            if (child.name != "SegmentURL") continue;
            if (out.size() >= budget) return zorv::unexpected(too_many_segments());
            auto address = resolve_or_base(child, "media");
            if (!address) return zorv::unexpected(std::move(address.error()));
            auto const range = attr(child, "mediaRange");
            out.push_back({.duration = duration,
                           .range = range ? parse_byte_range(*range) : std::nullopt,
                           .url = std::move(*address)});
        }
    }
    if (out.size() > budget) return zorv::unexpected(too_many_segments());
    return out;
}

}  // namespace

// None for a missing, unreadable, zero or negative value, so a caller may divide by what it gets
// without a test of its own.
std::optional<double> positive_attr(AttributeTable const& table, std::string_view name)
{
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    auto const value = dash_double(it->second);
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

// Splits at the first dash: "500-999" sets both ends, "500-" leaves `end` unset for a range that
// runs on to the end of the file, and "7-7" is accepted as a single byte.
std::optional<ByteRange> parse_byte_range(std::string_view text)
{
    text = util::trim_white_space(text);
    auto const dash_at = text.find('-');
    if (dash_at == std::string_view::npos) return std::nullopt;
    auto const start = dash_u64(text.substr(0, dash_at));
    if (!start) return std::nullopt;
    auto const after = util::trim_white_space(text.substr(dash_at + 1));
    if (after.empty()) return ByteRange{.start = *start};
    auto const end = dash_u64(after);
    // A range that ends before it starts cannot be asked for: it counts as unreadable.
    if (!end || *end < *start) return std::nullopt;
    return ByteRange{.start = *start, .end = *end};
}

// Works in one pass, and inserted text is not searched again, so a dollar sign in a
// representation's id stays as it is. With id "v1" and number 17,
// "$RepresentationID$/seg-$Number%05d$.m4s" becomes "v1/seg-00017.m4s".
std::string expand_template(std::string_view tmpl, std::string_view representation_id, std::uint64_t number,
                            std::uint64_t time, std::uint64_t bandwidth)
{
    std::string out;
    out.reserve(tmpl.size());
    while (!tmpl.empty()) {
        auto const open = tmpl.find('$');
        if (open == std::string_view::npos) break;
        out.append(tmpl.substr(0, open));
        auto const close = tmpl.find('$', open + 1);
        if (close == std::string_view::npos) {
            tmpl.remove_prefix(open);
            break;
        }
        auto const identifier = tmpl.substr(open + 1, close - open - 1);
        tmpl.remove_prefix(close + 1);
        if (identifier.empty()) {
            out += '$';
            continue;
        }
        auto const percent = identifier.find('%');
        auto const name = identifier.substr(0, percent);
        std::optional<std::uint64_t> value;
        if (name == "RepresentationID") {
            out.append(representation_id);
            continue;
        }
        if (name == "Number")
            value = number;
        else if (name == "Time")
            value = time;
        else if (name == "Bandwidth")
            value = bandwidth;
        if (!value) {
            out += '$';
            out.append(identifier);
            out += '$';
            continue;
        }
        // From "%05d" the final d and the leading zeros are removed, which leaves a width of 5.
        // Any other ending keeps width 0, so no padding. The cap of 32 bounds how many zeros a
        // manifest can ask for.
        std::size_t width = 0;
        if (percent != std::string_view::npos) {
            auto format = identifier.substr(percent + 1);
            if (format.ends_with('d')) {
                format.remove_suffix(1);
                while (format.starts_with('0')) format.remove_prefix(1);
                width = static_cast<std::size_t>(
                    std::min<std::uint64_t>(util::parse_digits<std::uint64_t>(format).value_or(0), 32));
            }
        }
        auto const digits = fmt::format("{}", *value);
        // Pads but does not cut: 123456 at width 5 stays whole.
        if (digits.size() < width) out.append(width - digits.size(), '0');
        out += digits;
    }
    out.append(tmpl);
    return out;
}

// The innermost level picks only the kind of addressing; the template and list builders then get
// all three levels, so attributes and children of outer elements of that kind still count. One
// address that does not resolve, or a passed budget, fails the whole build.
MediaResult<std::vector<SegmentRef>> build_segments(SegmentNodes nodes, url::Url const& base,
                                                    std::string_view representation_id, std::uint64_t bandwidth,
                                                    std::optional<double> period_duration, std::uint64_t budget)
{
    // The innermost level that has any addressing element decides, so a SegmentBase of the
    // representation wins over a SegmentTemplate of its adaptation set.
    for (XmlNode const* level : {&nodes.representation, &nodes.adaptation_set, &nodes.period}) {
        if (first_child(*level, "SegmentTemplate"))
            return template_segments(nodes, base, representation_id, bandwidth, period_duration, budget);
        if (first_child(*level, "SegmentList")) return list_segments(nodes, base, budget);
        // Leaves the loop so that outer levels are not asked; having no addressing element at all
        // ends in the same place.
        if (first_child(*level, "SegmentBase")) break;
    }
    // One whole file: SegmentBase's index ranges are not read.
    if (budget == 0) return zorv::unexpected(too_many_segments());
    return std::vector<SegmentRef>{SegmentRef{.url = base.href()}};
}

}  // namespace zorv_media::dash
