// Segment addressing of one DASH representation (`dash::build_segments` and its helpers).
#include "core/base/text.hpp"
#include "core/media/dash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

namespace zorv_core::media::dash {

namespace url = zorv_core::url;
namespace text = zorv_core::text;
using records::ByteRange;
using records::MediaError;
using records::MediaResult;
using records::SegmentRef;

namespace {

constexpr std::uint64_t DashU64Max = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> dash_u64(std::string_view text)
{
    return text::parse_decimal(text::trim_white_space(text));
}

// A decimal number ("6", "0.5", "2e3"); none for anything else, "inf" and "nan" included.
std::optional<double> dash_double(std::string_view text)
{
    text = text::trim_white_space(text);
    double value = 0;
    auto const* const end = text.data() + text.size();
    auto const [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Counts and times are worked out in doubles from the manifest's claims; a claim past 64 bits (or
// below 0) is held at the end of the range instead of wrapping.
std::uint64_t dash_saturate_u64(double value)
{
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551616.0) return DashU64Max;
    return static_cast<std::uint64_t>(value);
}

std::uint64_t dash_add_saturating(std::uint64_t a, std::uint64_t b) { return b > DashU64Max - a ? DashU64Max : a + b; }

MediaError dash_too_many_segments()
{
    return MediaError::parse(fmt::format("too many segments in the manifest (more than {})", SegmentBudget));
}

// A template numbers its segments from startNumber up; numbers that would pass the largest u64
// cannot name distinct segments, so such a manifest is refused before any segment is made.
std::optional<MediaError> dash_check_numbers(std::uint64_t first, std::uint64_t count,
                                             std::string_view representation_id)
{
    if (count == 0 || count - 1 <= DashU64Max - first) return std::nullopt;
    return MediaError::parse(fmt::format("segment numbers past {} (representation {})", DashU64Max, representation_id));
}

std::optional<MediaError> dash_charge_address(std::string const& address, std::uint64_t& left)
{
    return charge_manifest_bytes(address.size(), left);
}

// The characters of a plain address's path and query (below), looked up rather than compared one
// by one: the check runs over every byte of up to 128 MiB of addresses.
constexpr std::array<bool, 256> dash_char_table(bool query)
{
    std::array<bool, 256> table{};
    for (int c = 0x21; c < 0x7F; ++c) table[static_cast<std::size_t>(c)] = query;
    for (char const c : std::string_view{"\"#<>'"}) table[static_cast<unsigned char>(c)] = false;
    if (!query) {
        for (int c = 0; c < 256; ++c) {
            table[static_cast<std::size_t>(c)] =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }
        for (char const c : std::string_view{"-._~/!$&'()*+,;=@"}) table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}
constexpr auto DashPathChars = dash_char_table(false);
constexpr auto DashQueryChars = dash_char_table(true);

bool dash_all_in(std::string_view text, std::array<bool, 256> const& table)
{
    return std::ranges::all_of(text, [&](char c) { return table[static_cast<unsigned char>(c)]; });
}

// Whether `name` is a relative address the URL Standard copies as it is behind an http or https
// base: a path (from the base's folder, or from its root with one leading "/") of characters
// that are never percent-encoded, with no "." or ".." segment and no ":" that could start a
// scheme, then at most a query of characters a special URL's query keeps, and no fragment.
bool plain_segment_name(std::string_view name)
{
    if (name.empty() || name.starts_with("//")) return false;
    auto const question = name.find('?');
    auto path = name.substr(0, question);
    if (path.empty() || !dash_all_in(path, DashPathChars)) return false;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        auto const slash = path.find('/');
        auto const segment = path.substr(0, slash);
        if (segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return question == std::string_view::npos || dash_all_in(name.substr(question + 1), DashQueryChars);
}

// `resolve_url`'s result as text. A manifest may name 500,000 segments, and most of them are a
// plain relative address ("seg-17.m4s", "video/1080/17.m4s?t=abc"); for such an address the base
// up to its folder (or its root) followed by the address is what the full parse gives, at a small
// part of its cost.
MediaResult<std::string> dash_resolve_href(url::Url const& base, std::string_view address)
{
    auto const name = text::trim_white_space(address);
    if (plain_segment_name(name) && !base.has_opaque_path() && (base.scheme() == "http" || base.scheme() == "https")) {
        auto const path = base.pathname();
        // A path from the root replaces the base's whole path; any other replaces its last segment.
        auto const folder = name.starts_with('/') ? std::size_t{0} : path.rfind('/') + 1;
        if (folder > 0 || name.starts_with('/')) {
            auto const cut = static_cast<std::size_t>(path.data() - base.href().data()) + folder;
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

std::optional<std::int64_t> dash_repeat_count(XmlNode const& s)
{
    auto const text = attr(s, "r");
    if (!text) return std::nullopt;
    auto const trimmed = text::trim_white_space(*text);
    // from_chars takes a "-" but no "+", so a leading "+" is stepped over first.
    auto const digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
    auto const* const end = digits.data() + digits.size();
    std::int64_t value = 0;
    auto const [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc{} || stop != end || (trimmed.starts_with('+') && value < 0))
        return std::nullopt;
    return value;
}

// The S elements that make segments. Those without a usable "d" make none, but their "t" still
// moves the time, so it is carried into the next entry that counts.
std::vector<TimelineEntry> dash_read_timeline(XmlNode const& timeline)
{
    std::vector<TimelineEntry> out;
    auto const entries = children_named(timeline, "S");
    std::optional<std::uint64_t> pending_t;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        XmlNode const& s = *entries[i];
        if (auto t = attr_u64(s, "t")) pending_t = t;
        auto const d = attr_u64(s, "d");
        if (!d || *d == 0) continue;
        TimelineEntry entry{.t = pending_t, .d = *d, .r = dash_repeat_count(s)};
        if (i + 1 < entries.size()) entry.next_t = attr_u64(*entries[i + 1], "t");
        out.push_back(entry);
        pending_t.reset();
    }
    return out;
}

AddressingElement dash_read_element(XmlNode const& node)
{
    AddressingElement element{.node = &node};
    // Within one element the first of two equal names counts.
    for (auto const& [name, value] : node.attributes) element.attributes.try_emplace(name, value);
    for (auto const& child : node.children) {
        if (child.name == "Initialization" && !element.initialization) element.initialization = &child;
        if (child.name == "SegmentURL") element.segment_urls.push_back(&child);
        if (child.name == "SegmentTimeline" && !element.timeline) element.timeline = dash_read_timeline(child);
    }
    return element;
}

// The addressing element of one kind at the three levels, outer to inner; a value is looked up
// inner to outer, so the representation's wins.
struct DashLevels {
    std::vector<AddressingElement const*> elements;  // outer to inner

    std::optional<std::string_view> value(std::string_view name) const
    {
        for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
            auto const found = (*it)->attributes.find(name);
            if (found != (*it)->attributes.end()) return found->second;
        }
        return std::nullopt;
    }
    // The first element, inner to outer, for which `has` holds.
    template <class Has>
    AddressingElement const* inner(Has has) const
    {
        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            if (has(**it)) return *it;
        return nullptr;
    }
};

DashLevels dash_levels(std::initializer_list<AddressingElement const*> found)
{
    DashLevels levels;
    for (auto const* element : found)
        if (element && element->node) levels.elements.push_back(element);
    return levels;
}

std::optional<double> dash_positive_value(std::optional<std::string_view> text)
{
    auto const value = text ? dash_double(*text) : std::nullopt;
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

// A template read once for a representation: its text, "$$", unknown identifiers,
// $RepresentationID$ and $Bandwidth$ as literal text, and the places where $Number$ and $Time$
// go, so that each of up to 500,000 segments costs a few copies rather than a new reading.
struct TemplatePiece {
    enum class Kind { text, number, time };
    Kind kind = Kind::text;
    std::string text{};     // Kind::text
    std::size_t width = 0;  // zeros in front up to this many digits
};
using CompiledTemplate = std::vector<TemplatePiece>;

// A value's decimal digits, worked out once however often the template names it.
struct DashDigits {
    std::array<char, 20> buffer{};
    std::size_t length = 0;

    explicit DashDigits(std::uint64_t value)
        : length{static_cast<std::size_t>(std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr -
                                          buffer.data())}
    {
    }
    std::string_view text() const { return {buffer.data(), length}; }
};

void dash_append_digits(std::string& out, DashDigits const& digits, std::size_t width)
{
    if (digits.length < width) out.append(width - digits.length, '0');
    out.append(digits.text());
}

CompiledTemplate dash_compile_template(std::string_view tmpl, std::string_view representation_id,
                                       std::uint64_t bandwidth)
{
    CompiledTemplate pieces;
    auto const text = [&]() -> std::string& {
        if (pieces.empty() || pieces.back().kind != TemplatePiece::Kind::text) pieces.emplace_back();
        return pieces.back().text;
    };
    while (!tmpl.empty()) {
        auto const open = tmpl.find('$');
        if (open == std::string_view::npos) break;
        text().append(tmpl.substr(0, open));
        auto const close = tmpl.find('$', open + 1);
        if (close == std::string_view::npos) {
            tmpl.remove_prefix(open);
            break;
        }
        auto const identifier = tmpl.substr(open + 1, close - open - 1);
        tmpl.remove_prefix(close + 1);
        if (identifier.empty()) {
            text() += '$';
            continue;
        }
        auto const percent = identifier.find('%');
        auto const name = identifier.substr(0, percent);
        if (name == "RepresentationID") {
            text().append(representation_id);
            continue;
        }
        if (name != "Number" && name != "Time" && name != "Bandwidth") {
            auto& literal = text();
            literal += '$';
            literal.append(identifier);
            literal += '$';
            continue;
        }
        std::size_t width = 0;
        if (percent != std::string_view::npos) {
            auto format = identifier.substr(percent + 1);
            if (format.ends_with('d')) {
                format.remove_suffix(1);
                while (format.starts_with('0')) format.remove_prefix(1);
                width = static_cast<std::size_t>(
                    std::min<std::uint64_t>(text::parse_digits<std::uint64_t>(format).value_or(0), 32));
            }
        }
        if (name == "Bandwidth") {
            dash_append_digits(text(), DashDigits{bandwidth}, width);
            continue;
        }
        pieces.push_back(
            {.kind = name == "Number" ? TemplatePiece::Kind::number : TemplatePiece::Kind::time, .width = width});
    }
    if (!tmpl.empty()) text().append(tmpl);
    return pieces;
}

void dash_expand_into(std::string& out, std::span<TemplatePiece const> pieces, std::uint64_t number, std::uint64_t time)
{
    DashDigits const number_digits{number};
    DashDigits const time_digits{time};
    std::size_t size = out.size();
    for (auto const& piece : pieces) {
        if (piece.kind == TemplatePiece::Kind::text) {
            size += piece.text.size();
        } else {
            auto const& digits = piece.kind == TemplatePiece::Kind::number ? number_digits : time_digits;
            size += std::max(piece.width, digits.length);
        }
    }
    out.reserve(size);
    for (auto const& piece : pieces) {
        if (piece.kind == TemplatePiece::Kind::text)
            out.append(piece.text);
        else
            dash_append_digits(out, piece.kind == TemplatePiece::Kind::number ? number_digits : time_digits,
                               piece.width);
    }
}

std::string dash_expand(CompiledTemplate const& pieces, std::uint64_t number, std::uint64_t time)
{
    std::string out;
    dash_expand_into(out, pieces, number, time);
    return out;
}

// A template's addresses as a template of their own, found from one full parse: each $Number$
// and $Time$ is expanded into a letter of its own that appears nowhere else (g to z in either
// case: no hex digit, so no "%2e" can come of it), and where each letter lands in the parsed address is where
// the digits go. Outside the scheme and the host the URL parser treats such a letter as it treats
// digits (copied as it is, never a "." or ".." segment, never a "?" or a blank), so the parse of
// one address tells how every other one comes out, including pieces that a ".." removes. A
// template without $Number$ and $Time$ gives one address for all. The result is checked against
// the full parse of two expansions; none when the addresses need a parse each (a letter in the
// scheme or the host, where digits would make an IPv4 address, or too many pieces).
std::optional<CompiledTemplate> dash_resolved_template(url::Url const& base, CompiledTemplate const& pieces)
{
    std::string used{base.href()};
    std::size_t digit_pieces = 0;
    for (auto const& piece : pieces) {
        if (piece.kind == TemplatePiece::Kind::text)
            used += piece.text;
        else
            ++digit_pieces;
    }
    std::string markers;
    for (char c = 'g'; c <= 'z'; ++c) {
        for (char const letter : {c, static_cast<char>(c - 'a' + 'A')})
            if (used.find(letter) == std::string::npos) markers += letter;
    }
    if (digit_pieces > markers.size()) return std::nullopt;

    std::string marked;
    std::vector<TemplatePiece const*> marked_pieces;
    for (auto const& piece : pieces) {
        if (piece.kind == TemplatePiece::Kind::text) {
            marked += piece.text;
        } else {
            marked += markers[marked_pieces.size()];
            marked_pieces.push_back(&piece);
        }
    }
    auto const resolved = dash_resolve_href(base, marked);
    if (!resolved) return std::nullopt;
    auto const parsed = url::parse(*resolved);
    if (!parsed) return std::nullopt;
    auto const path_at = static_cast<std::size_t>(parsed->pathname().data() - parsed->href().data());

    CompiledTemplate out;
    std::vector<bool> seen(marked_pieces.size(), false);
    for (std::size_t i = 0; i < resolved->size(); ++i) {
        auto const at = markers.find((*resolved)[i]);
        if (at == std::string::npos || at >= marked_pieces.size()) {
            if (out.empty() || out.back().kind != TemplatePiece::Kind::text) out.emplace_back();
            out.back().text += (*resolved)[i];
            continue;
        }
        if (i < path_at || seen[at]) return std::nullopt;
        seen[at] = true;
        out.push_back(*marked_pieces[at]);
    }
    for (auto const& [number, time] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {123'456'789, 98'765}}) {
        auto const expected = dash_resolve_href(base, dash_expand(pieces, number, time));
        if (!expected || *expected != dash_expand(out, number, time)) return std::nullopt;
    }
    return out;
}

struct DashTemplateBuild {
    url::Url const& base;
    std::string_view representation_id;
    std::uint64_t timescale;
    CompiledTemplate media;
    std::optional<CompiledTemplate> resolved;  // dash_resolved_template of `media`
    std::vector<SegmentRef>& out;
    std::uint64_t& address_left;

    // One media segment; the failure when its address does not resolve.
    std::optional<MediaError> push(std::uint64_t number, std::uint64_t time, double d) const
    {
        std::string address;
        if (resolved) {
            dash_expand_into(address, *resolved, number, time);
        } else {
            auto parsed = dash_resolve_href(base, dash_expand(media, number, time));
            if (!parsed) return std::move(parsed.error());
            address = std::move(*parsed);
        }
        if (auto failed = dash_charge_address(address, address_left)) return failed;
        out.push_back({.duration = d / static_cast<double>(timescale), .url = std::move(address)});
        return std::nullopt;
    }
};

std::optional<MediaError> dash_timeline_segments(std::vector<TimelineEntry> const& entries,
                                                 DashTemplateBuild const& build, std::uint64_t start_number,
                                                 std::uint64_t offset, std::optional<double> period_duration,
                                                 std::uint64_t budget)
{
    std::uint64_t time = 0;
    std::uint64_t made = 0;  // media segments so far, at most the budget
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& entry = entries[i];
        if (entry.t) time = *entry.t;
        std::uint64_t count = 1;
        if (entry.r && *entry.r >= 0) {
            count = static_cast<std::uint64_t>(*entry.r) + 1;
        } else if (entry.r) {
            // Open: up to the next entry's start, or to the end of the period.
            std::optional<double> end;
            if (entry.next_t) end = static_cast<double>(*entry.next_t);
            if (!end && period_duration)
                end = static_cast<double>(offset) + static_cast<double>(build.timescale) * *period_duration;
            if (end && *end > static_cast<double>(time))
                count = std::max<std::uint64_t>(
                    dash_saturate_u64(
                        std::ceil((*end - static_cast<double>(time)) / static_cast<double>(entry.d) - 1e-9)),
                    1);
        }
        // Checked before any of them is made, so that a repeat count of 2^63 fails at once; the
        // subtraction cannot wrap the way a sum could.
        if (build.out.size() > budget || count > budget - build.out.size()) return dash_too_many_segments();
        if (auto failed = dash_check_numbers(start_number, made + count, build.representation_id)) return failed;
        for (std::uint64_t k = 0; k < count; ++k, ++made) {
            if (auto failed = build.push(start_number + made, time, static_cast<double>(entry.d))) return failed;
            time = dash_add_saturating(time, entry.d);
        }
    }
    return std::nullopt;
}

MediaResult<std::vector<SegmentRef>> dash_template_segments(DashLevels const& levels, url::Url const& base,
                                                            std::string_view representation_id, std::uint64_t bandwidth,
                                                            std::optional<double> period_duration, std::uint64_t budget,
                                                            std::uint64_t& address_left)
{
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
    if (!init)
        if (auto const* found = levels.inner([](AddressingElement const& e) { return e.initialization != nullptr; }))
            init = attr(*found->initialization, "sourceURL");
    if (init) {
        auto resolved =
            dash_resolve_href(base, expand_template(*init, representation_id, start_number, offset, bandwidth));
        if (!resolved) return zorv::unexpected(std::move(resolved.error()));
        if (auto failed = dash_charge_address(*resolved, address_left)) return zorv::unexpected(std::move(*failed));
        out.push_back({.url = std::move(*resolved), .init = true});
    }
    auto compiled = dash_compile_template(*media, representation_id, bandwidth);
    auto resolved = dash_resolved_template(base, compiled);
    DashTemplateBuild const build{base, representation_id, timescale, std::move(compiled), std::move(resolved),
                                  out,  address_left};

    if (auto const* timed = levels.inner([](AddressingElement const& e) { return e.timeline.has_value(); })) {
        if (auto failed =
                dash_timeline_segments(*timed->timeline, build, start_number, offset, period_duration, budget))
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
            count = *end_number < start_number ? 1 : dash_add_saturating(*end_number - start_number, 1);
        } else if (period_duration) {
            count = std::max<std::uint64_t>(
                dash_saturate_u64(std::ceil(static_cast<double>(timescale) * *period_duration / *duration - 1e-9)), 1);
        } else {
            return zorv::unexpected(MediaError::parse("cannot count segments: unknown period duration"));
        }
        // Written as a subtraction: the sum of the two could wrap past 64 bits and slip through.
        if (out.size() > budget || count > budget - out.size()) return zorv::unexpected(dash_too_many_segments());
        if (auto failed = dash_check_numbers(start_number, count, representation_id))
            return zorv::unexpected(std::move(*failed));
        out.reserve(out.size() + static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t const time =
                dash_add_saturating(dash_saturate_u64(*duration * static_cast<double>(i)), offset);
            if (auto failed = build.push(start_number + i, time, *duration))
                return zorv::unexpected(std::move(*failed));
        }
    }
    if (out.size() > budget) return zorv::unexpected(dash_too_many_segments());
    return out;
}

MediaResult<std::vector<SegmentRef>> dash_list_segments(DashLevels const& levels, url::Url const& base,
                                                        std::uint64_t budget, std::uint64_t& address_left)
{
    std::optional<double> duration;
    if (auto d = dash_positive_value(levels.value("duration")))
        duration = *d / dash_positive_value(levels.value("timescale")).value_or(1);

    auto resolve_or_base = [&](XmlNode const& node, std::string_view name) -> MediaResult<std::string> {
        auto const address = attr(node, name);
        auto resolved = address ? dash_resolve_href(base, *address) : MediaResult<std::string>{base.href()};
        if (!resolved) return resolved;
        if (auto failed = dash_charge_address(*resolved, address_left)) return zorv::unexpected(std::move(*failed));
        return resolved;
    };

    std::vector<SegmentRef> out;
    if (auto const* found = levels.inner([](AddressingElement const& e) { return e.initialization != nullptr; })) {
        auto const* init = found->initialization;
        auto address = resolve_or_base(*init, "sourceURL");
        if (!address) return zorv::unexpected(std::move(address.error()));
        auto const range = attr(*init, "range");
        out.push_back(
            {.range = range ? parse_byte_range(*range) : std::nullopt, .url = std::move(*address), .init = true});
    }
    if (auto const* list = levels.inner([](AddressingElement const& e) { return !e.segment_urls.empty(); })) {
        for (auto const* url_node : list->segment_urls) {
            auto const& child = *url_node;
            if (out.size() >= budget) return zorv::unexpected(dash_too_many_segments());
            auto address = resolve_or_base(child, "media");
            if (!address) return zorv::unexpected(std::move(address.error()));
            auto const range = attr(child, "mediaRange");
            out.push_back({.duration = duration,
                           .range = range ? parse_byte_range(*range) : std::nullopt,
                           .url = std::move(*address)});
        }
    }
    if (out.size() > budget) return zorv::unexpected(dash_too_many_segments());
    return out;
}

}  // namespace

std::optional<MediaError> charge_manifest_bytes(std::uint64_t bytes, std::uint64_t& left)
{
    if (bytes > left)
        return MediaError::parse(
            fmt::format("the segment addresses and texts of the manifest take more than {} bytes", MaxAddressBytes));
    left -= bytes;
    return std::nullopt;
}

std::optional<double> positive_attr(AttributeTable const& table, std::string_view name)
{
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    auto const value = dash_double(it->second);
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

std::optional<ByteRange> parse_byte_range(std::string_view text)
{
    text = text::trim_white_space(text);
    auto const dash_at = text.find('-');
    if (dash_at == std::string_view::npos) return std::nullopt;
    auto const start = dash_u64(text.substr(0, dash_at));
    if (!start) return std::nullopt;
    auto const after = text::trim_white_space(text.substr(dash_at + 1));
    if (after.empty()) return ByteRange{.start = *start};
    auto const end = dash_u64(after);
    // A range that ends before it starts cannot be asked for: it counts as unreadable.
    if (!end || *end < *start) return std::nullopt;
    return ByteRange{.start = *start, .end = *end};
}

std::string expand_template(std::string_view tmpl, std::string_view representation_id, std::uint64_t number,
                            std::uint64_t time, std::uint64_t bandwidth)
{
    return dash_expand(dash_compile_template(tmpl, representation_id, bandwidth), number, time);
}

AddressingLevel read_addressing(XmlNode const& level)
{
    AddressingLevel out;
    for (auto const& child : level.children) {
        if (child.name == "SegmentTemplate" && !out.segment_template.node)
            out.segment_template = dash_read_element(child);
        if (child.name == "SegmentList" && !out.segment_list.node) out.segment_list = dash_read_element(child);
        if (child.name == "SegmentBase") out.has_base = true;
    }
    return out;
}

MediaResult<std::vector<SegmentRef>> build_segments(AddressingLevel const& period, AddressingLevel const& set,
                                                    AddressingLevel const& rep, url::Url const& base,
                                                    std::string_view representation_id, std::uint64_t bandwidth,
                                                    std::optional<double> period_duration, std::uint64_t budget,
                                                    std::uint64_t& address_left)
{
    // The innermost level that has any addressing element decides, so a SegmentBase of the
    // representation wins over a SegmentTemplate of its adaptation set.
    for (AddressingLevel const* level : {&rep, &set, &period}) {
        if (level->segment_template.node)
            return dash_template_segments(
                dash_levels({&period.segment_template, &set.segment_template, &rep.segment_template}), base,
                representation_id, bandwidth, period_duration, budget, address_left);
        if (level->segment_list.node)
            return dash_list_segments(dash_levels({&period.segment_list, &set.segment_list, &rep.segment_list}), base,
                                      budget, address_left);
        if (level->has_base) break;
    }
    // One whole file: SegmentBase's index ranges are not read.
    if (budget == 0) return zorv::unexpected(dash_too_many_segments());
    if (auto failed = dash_charge_address(base.href(), address_left)) return zorv::unexpected(std::move(*failed));
    return std::vector<SegmentRef>{SegmentRef{.url = base.href()}};
}

MediaResult<std::vector<SegmentRef>> build_segments(SegmentNodes nodes, url::Url const& base,
                                                    std::string_view representation_id, std::uint64_t bandwidth,
                                                    std::optional<double> period_duration, std::uint64_t budget)
{
    std::uint64_t address_left = MaxAddressBytes;
    return build_segments(read_addressing(nodes.period), read_addressing(nodes.adaptation_set),
                          read_addressing(nodes.representation), base, representation_id, bandwidth, period_duration,
                          budget, address_left);
}

}  // namespace zorv_core::media::dash
