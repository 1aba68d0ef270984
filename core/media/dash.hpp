// DASH manifests: the text read into periods of video and audio representations, each with the
// complete list of segments to fetch, and the one rule every stream reader resolves its addresses
// by.
//
//   auto mpd = dash::parse_mpd(text, manifest_url);  // pure: no I/O, no state
//   if (!mpd) return zorv::unexpected(mpd.error());  // Parse, with the reason
//   for (auto const& rep : mpd->periods.front().representations) use(rep.segments);
//
// The manifest is outside data. Its bounds: the text is at most what the manifest fetch lets
// through (32 MiB), at most 64 elements are open at once and at most 1,000,000 elements are read,
// and the whole manifest yields at most 500,000 segments whatever its repeat counts, numbers and
// durations claim, whose addresses (with the representations' texts) take at most 128 MiB.
#pragma once

#include "core/base/url.hpp"
#include "core/media/records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorv_core::media::dash {

// ---------------------------------------------------------------------------------------------
// The element tree the manifest is read into.

struct XmlNode {
    std::string name;                                               // as written, prefix included ("mpd:MPD")
    std::vector<std::pair<std::string, std::string>> attributes{};  // document order
    std::vector<XmlNode> children{};
    std::string text{};  // the character data directly inside, in document order, not trimmed
};

inline constexpr std::size_t MaxNesting = 64;
inline constexpr std::size_t MaxElements = 1'000'000;
inline constexpr std::uint64_t SegmentBudget = 500'000;
// The bytes of one manifest's segment addresses and representation texts together.
inline constexpr std::uint64_t MaxAddressBytes = 128ull << 20;

// Takes `bytes` from what is left of `MaxAddressBytes`. Addresses and texts are made from
// templates, bases and adaptation-set values that a manifest repeats for every segment or
// representation: without a bound of their own, 500,000 copies of a long one would take more
// memory than there is. Fails with Parse when they do not fit.
std::optional<records::MediaError> charge_manifest_bytes(std::uint64_t bytes, std::uint64_t& left);

// The value of the first attribute named exactly `name`; later duplicates are never seen.
std::optional<std::string_view> attr(XmlNode const& node, std::string_view name);
// That value trimmed and read as a decimal u64 with an optional "+"; none for anything else.
std::optional<std::uint64_t> attr_u64(XmlNode const& node, std::string_view name);
std::vector<XmlNode const*> children_named(XmlNode const& node, std::string_view name);
// The node itself or any node below it has that name.
bool has_descendant(XmlNode const& node, std::string_view name);

// ---------------------------------------------------------------------------------------------
// The manifest.

enum class RepresentationKind : std::uint8_t { Video = 0, Audio = 1 };

struct Representation {
    std::string id;  // unique within its period: a repeated id gets "_2", "_3", ...
    RepresentationKind kind = RepresentationKind::Video;
    std::optional<std::uint64_t> bandwidth{};
    std::optional<std::uint32_t> width{};
    std::optional<std::uint32_t> height{};
    std::optional<std::string> codecs{};
    std::optional<std::string> lang{};
    std::optional<std::string> label{};
    bool main = false;  // the adaptation set has the Role "main"
    records::ContainerKind container = records::ContainerKind::Fmp4;
    std::vector<records::SegmentRef> segments{};  // the initialisation segment first, when there is one
};

struct Period {
    std::optional<double> duration{};  // seconds, greater than 0 when present
    std::vector<Representation> representations{};
};

struct Mpd {
    std::optional<double> duration{};  // absent for a live manifest
    std::vector<Period> periods{};
    bool live = false;
    bool encrypted = false;
};

// Relative addresses resolve against `manifest_url`. Failures are all Parse, from the XML reader
// (with the byte offset), the root check or `build_segments`, so callers need no other case.
records::MediaResult<Mpd> parse_mpd(std::string_view text, zorv_core::url::Url const& manifest_url);

// An ISO 8601 duration ("PT1H2M3.5S", "-PT10S", "P1M") in seconds: a year is 365 days and a month
// 30. None for anything unreadable.
std::optional<double> parse_duration(std::string_view text);

// The node's first BaseURL child resolved against `parent`; `parent` itself when there is none or
// it does not resolve.
zorv_core::url::Url child_base_url(XmlNode const& node, zorv_core::url::Url const& parent);

// The presentation duration when given (whatever its sign), else the sum of the periods' when
// every period has one and the sum is above 0.
std::optional<double> total_duration(std::optional<double> presentation,
                                     std::vector<std::optional<double>> const& periods);

// ---------------------------------------------------------------------------------------------
// Segment addressing of one representation.

struct SegmentNodes {
    XmlNode const& period;
    XmlNode const& adaptation_set;
    XmlNode const& representation;
};

// One S element of a SegmentTimeline that makes segments (a usable "d"), with the start time that
// it and the S elements skipped before it set, and the next S element's start.
struct TimelineEntry {
    std::optional<std::uint64_t> t{};
    std::uint64_t d = 0;
    std::optional<std::int64_t> r{};  // absent when missing or unreadable
    std::optional<std::uint64_t> next_t{};
};

// A SegmentTemplate or SegmentList of one level, read once: a manifest of many representations
// then costs no second reading of its outer levels for each of them.
struct AddressingElement {
    XmlNode const* node = nullptr;                                        // none: the level has no such element
    std::unordered_map<std::string_view, std::string_view> attributes{};  // the first of each name
    XmlNode const* initialization = nullptr;                              // the first Initialization child
    std::vector<XmlNode const*> segment_urls{};                           // SegmentURL children, in order
    std::optional<std::vector<TimelineEntry>> timeline{};                 // from the first SegmentTimeline
};

// The addressing elements of a period, adaptation set or representation. It points into the
// tree, which must outlive it.
struct AddressingLevel {
    AddressingElement segment_template{};
    AddressingElement segment_list{};
    bool has_base = false;  // a SegmentBase child
};

AddressingLevel read_addressing(XmlNode const& level);

// The initialisation segment (when there is one) and the media segments of one representation,
// addressed by SegmentTemplate (with a timeline or a fixed duration), SegmentList, or as one
// whole file. `representation_id` is the representation's own "id" as written (empty without
// one); `budget` is what is left of the manifest's 500,000 segments, and a list that would
// exceed it fails before it is made.
records::MediaResult<std::vector<records::SegmentRef>> build_segments(
    SegmentNodes nodes, zorv_core::url::Url const& base, std::string_view representation_id, std::uint64_t bandwidth,
    std::optional<double> period_duration, std::uint64_t budget);

// The same with the three levels read beforehand; `address_left` is what is left of the
// manifest's `MaxAddressBytes`, lowered by the addresses made.
records::MediaResult<std::vector<records::SegmentRef>> build_segments(
    AddressingLevel const& period, AddressingLevel const& adaptation_set, AddressingLevel const& representation,
    zorv_core::url::Url const& base, std::string_view representation_id, std::uint64_t bandwidth,
    std::optional<double> period_duration, std::uint64_t budget, std::uint64_t& address_left);

// `$RepresentationID$`, `$Number$`, `$Time$` and `$Bandwidth$`, the last three with an optional
// "%0Nd" width (at most 32); "$$" is one "$"; any other identifier stays as written.
std::string expand_template(std::string_view tmpl, std::string_view representation_id, std::uint64_t number,
                            std::uint64_t time, std::uint64_t bandwidth);

// "100-199" or "100-" (to the end); none for anything unreadable, and for an end before its start.
std::optional<records::ByteRange> parse_byte_range(std::string_view text);

// The attributes of a SegmentTemplate or SegmentList of the period, the adaptation set and the
// representation put together, the inner element's value winning.
using AttributeTable = std::map<std::string, std::string, std::less<>>;

// The value trimmed and read as a decimal number, when it reads and is above 0.
std::optional<double> positive_attr(AttributeTable const& table, std::string_view name);

// Resolves `address` (white space around it dropped) against `base`; an absolute address replaces
// the base. Only http and https come out: a manifest or playlist is outside data, and a `file:`,
// `ftp:` or `data:` address in it must never be fetched. Fails with Parse "bad URL {address}:
// ...", the address as it was passed in.
records::MediaResult<zorv_core::url::Url> resolve_url(zorv_core::url::Url const& base, std::string_view address);

}  // namespace zorv_core::media::dash
