/*
 * Turns the text of a DASH manifest into an Mpd value. The text is first read into an XmlNode
 * tree, held together by a stack of open elements, and the tree is then walked from periods
 * through adaptation sets to representations. On the way down each level refines the base address
 * of the level above, and a representation takes attributes it lacks from its set. Period
 * durations are worked out before the walk, because the segment building needs them. A
 * representation that is neither video nor audio is left out, while broken XML, a wrong root
 * element or a failed segment list refuses the whole manifest.
 */
#include "media/dash.hpp"

#include "core/base/util.hpp"
#include "media/codecs.hpp"
#include "media/xml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

namespace zorv_media::dash {

namespace url = zorv_core::url;
namespace util = zorv_core::util;
using records::ContainerKind;
using records::MediaError;
using records::MediaResult;

// The scheme is tested on the resolved address, so a relative address passes by taking the scheme
// of `base`, while an absolute one with another scheme is refused even when it is well formed.
records::MediaResult<url::Url> resolve_url(url::Url const& base, std::string_view address)
{
    auto parsed = url::parse(util::trim_white_space(address), base);
    if (!parsed) return zorv::unexpected(MediaError::parse(fmt::format("bad URL {}: {}", address, parsed.error())));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return zorv::unexpected(
            MediaError::parse(fmt::format("bad URL {}: only http and https addresses are fetched", address)));
    return std::move(*parsed);
}

// ---------------------------------------------------------------------------------------------
// The tree and its look-ups

std::optional<std::string_view> attr(XmlNode const& node, std::string_view name)
{
    // An attribute that is present but empty gives an empty view, not nullopt; presence_attr and
    // kind_of rely on that difference. The view points into `node`, which must outlive it.
    for (auto const& [key, value] : node.attributes)
        if (key == name) return std::string_view{value};
    return std::nullopt;
}

// A missing attribute and one that is not a number both give nullopt, so callers cannot tell them
// apart.
std::optional<std::uint64_t> attr_u64(XmlNode const& node, std::string_view name)
{
    auto const value = attr(node, name);
    if (!value) return std::nullopt;
    return util::parse_decimal(util::trim_white_space(*value));
}

// Looks at direct children only and keeps document order. The pointers lead into `node.children`,
// so they hold only while that list is neither changed nor destroyed.
std::vector<XmlNode const*> children_named(XmlNode const& node, std::string_view name)
{
    std::vector<XmlNode const*> out;
    for (auto const& child : node.children)
        if (child.name == name) out.push_back(&child);
    return out;
}

bool has_descendant(XmlNode const& node, std::string_view name)
{
    // The tree is at most 64 levels deep, so the recursion is too.
    if (node.name == name) return true;
    return std::ranges::any_of(node.children, [&](XmlNode const& child) { return has_descendant(child, name); });
}

namespace {

MediaError xml_parse_error(std::string text) { return MediaError::parse(std::move(text)); }

// Moves the name and the attributes out of the event, so the caller may not read those afterwards.
XmlNode node_of(xml::Event& event)
{
    XmlNode node{.name = std::move(event.name)};
    node.attributes.reserve(event.attributes.size());
    for (auto& a : event.attributes) node.attributes.emplace_back(std::move(a.name), std::move(a.value));
    return node;
}

MediaResult<XmlNode> build_tree(std::string_view text)
{
    xml::Reader reader{text};
    std::vector<XmlNode> open;
    std::optional<XmlNode> root;
    std::size_t elements = 0;
    // Hands a finished node to the innermost element still open. With none open, the first such
    // node becomes the root and later ones at the top level are dropped.
    auto close = [&](XmlNode node) {
        if (!open.empty())
            open.back().children.push_back(std::move(node));
        else if (!root)
            root = std::move(node);
    };
    for (;;) {
        auto event = reader.next();
        if (!event)
            return zorv::unexpected(
                xml_parse_error(fmt::format("XML error at {}: {}", event.error().offset, event.error().message)));
        switch (event->kind) {
        case xml::EventKind::StartTag:
        case xml::EventKind::EmptyTag:
            // Only a start tag goes on the stack, so only a start tag is held against the nesting
            // limit.
            if (event->kind == xml::EventKind::StartTag && open.size() >= MaxNesting)
                return zorv::unexpected(xml_parse_error(
                    fmt::format("XML nested too deeply at {} (more than {} levels)", event->offset, MaxNesting)));
            // Counts the current element before testing, so exactly MaxElements are let through.
            if (++elements > MaxElements)
                return zorv::unexpected(
                    xml_parse_error(fmt::format("XML error at {}: more than {} elements", event->offset, MaxElements)));
            if (event->kind == xml::EventKind::StartTag)
                open.push_back(node_of(*event));
            else
                close(node_of(*event));
            break;
        case xml::EventKind::EndTag: {
            // The reader refuses an end tag with nothing open, so there is a node to close; its
            // name is not compared, so "</b>" closes an open "a".
            XmlNode node = std::move(open.back());
            // The node must leave the stack before close() runs, since close() attaches to
            // whatever is then last; otherwise the node would be added to its own moved-from
            // remains.
            open.pop_back();
            close(std::move(node));
            break;
        }
        case xml::EventKind::Text:
            // Pieces of text in one element are joined, even when child elements stand between
            // them; text outside the root is ignored.
            if (!open.empty()) open.back().text += event->text;
            break;
        case xml::EventKind::End:
            // Elements still open at the end of the text are closed from the innermost outwards,
            // as if their end tags had come, so what was read is kept.
            while (!open.empty()) {
                XmlNode node = std::move(open.back());
                open.pop_back();
                close(std::move(node));
            }
            if (!root) return zorv::unexpected(xml_parse_error("empty XML document"));
            return std::move(*root);
        }
    }
}

// Removes several marks in a row, not just one.
std::string_view without_byte_order_marks(std::string_view text)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

// The Representation's attribute whenever it has one (empty included), else the AdaptationSet's.
std::optional<std::string_view> presence_attr(XmlNode const& rep, XmlNode const& set, std::string_view name)
{
    if (auto value = attr(rep, name)) return value;
    return attr(set, name);
}

// The Representation's value when it reads as a number, else the AdaptationSet's.
std::optional<std::uint32_t> value_attr_u32(XmlNode const& rep, XmlNode const& set, std::string_view name)
{
    auto value = attr_u64(rep, name);
    if (!value) value = attr_u64(set, name);
    // The set's value steps in only when the Representation's is missing or no number. A number
    // too large for 32 bits does not fall back: width 5000000000 on the Representation gives none,
    // even with 1920 on the set.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Asks the most explicit source first: contentType, then mimeType, then codecs, then a width.
// Nullopt makes parse_mpd leave the representation out.
std::optional<RepresentationKind> kind_of(XmlNode const& rep, XmlNode const& set)
{
    // A contentType that is not empty settles the matter, so "text" ends here whatever the codecs
    // say. An empty one on the Representation hides the set's and leaves the choice to mimeType.
    if (auto type = presence_attr(rep, set, "contentType"); type && !type->empty()) {
        auto const lower = util::ascii_lower(*type);
        if (lower == "video") return RepresentationKind::Video;
        if (lower == "audio") return RepresentationKind::Audio;
        return std::nullopt;
    }
    if (auto mime = presence_attr(rep, set, "mimeType")) {
        auto const lower = util::ascii_lower(*mime);
        if (lower.starts_with("video/")) return RepresentationKind::Video;
        if (lower.starts_with("audio/")) return RepresentationKind::Audio;
        // Subtitles and pictures stop here, "application/ttml+xml" among them. Other types, such
        // as "application/mp4", say nothing about the kind and go on to the codecs.
        if (lower.starts_with("text/") || lower.starts_with("image/") || lower.find("ttml") != std::string::npos)
            return std::nullopt;
    }
    auto const codecs = presence_attr(rep, set, "codecs").value_or("");
    // Video is tested first, so a list with both, such as "avc1.640028,mp4a.40.2", counts as
    // video.
    if (codecs::has_video_codec(codecs)) return RepresentationKind::Video;
    if (codecs::first_audio_codec(codecs)) return RepresentationKind::Audio;
    if (attr(rep, "width") || attr(set, "width")) return RepresentationKind::Video;
    return std::nullopt;
}

// Judges by mimeType alone; a missing or unknown type is taken as fragmented MP4.
ContainerKind container_of(XmlNode const& rep, XmlNode const& set)
{
    auto const mime = util::ascii_lower(presence_attr(rep, set, "mimeType").value_or(""));
    if (mime.find("webm") != std::string::npos) return ContainerKind::Webm;
    if (mime.find("mp2t") != std::string::npos) return ContainerKind::Ts;
    if (mime == "audio/mpeg") return ContainerKind::Mp3;
    return ContainerKind::Fmp4;
}

std::optional<double> duration_attr(XmlNode const& node, std::string_view name)
{
    auto const value = attr(node, name);
    return value ? parse_duration(*value) : std::nullopt;
}

// Period durations: given, or the distance to the next period's start (the last one: to the end
// of the presentation).
std::vector<std::optional<double>> period_durations(std::vector<XmlNode const*> const& periods,
                                                    std::optional<double> presentation)
{
    // Starts are filled in first, because a duration may need the start of the following period.
    // Example: the presentation lasts 100 s, the first period gives only a duration of 30 s and
    // the second gives nothing. The starts become 0 and 30, the durations 30 and 100 - 30 = 70.
    std::size_t const count = periods.size();
    std::vector<std::optional<double>> starts(count);
    // A start that is not given needs both the start and the given duration of the period before.
    // Once one is unknown, those after it stay unknown until a period names its own start.
    for (std::size_t p = 0; p < count; ++p) {
        if (auto start = duration_attr(*periods[p], "start"))
            starts[p] = start;
        else if (p == 0)
            starts[p] = 0.0;
        else if (starts[p - 1])
            if (auto previous = duration_attr(*periods[p - 1], "duration")) starts[p] = *starts[p - 1] + *previous;
    }
    std::vector<std::optional<double>> durations(count);
    for (std::size_t p = 0; p < count; ++p) {
        std::optional<double> value;
        if (auto given = duration_attr(*periods[p], "duration")) {
            value = given;
        } else if (starts[p]) {
            if (p + 1 == count) {
                if (presentation) value = *presentation - *starts[p];
            } else if (starts[p + 1]) {
                value = *starts[p + 1] - *starts[p];
            }
        }
        // Zero and negative lengths become "unknown". A period starting at 30 whose successor
        // starts at 20 would get -10, for instance. A given duration of zero also ends here and is
        // not replaced by the distance.
        if (value && *value > 0) durations[p] = value;
    }
    return durations;
}

}  // namespace

// Collects digits until a unit letter arrives, then adds number times factor in seconds:
// "PT1H2M3.5S" gives 3600 + 120 + 3.5 = 3723.5. Nullopt means the text is not a duration.
std::optional<double> parse_duration(std::string_view text)
{
    text = util::trim_white_space(text);
    bool const negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    // Refuses a lone "P"; "PT" gets past this test and fails at the end because no unit was seen.
    if (text.size() < 2 || text[0] != 'P') return std::nullopt;
    std::string buffer;
    double sum = 0;
    bool time_part = false;
    bool seen = false;
    for (char c : text.substr(1)) {
        if ((c >= '0' && c <= '9') || c == '.') {
            buffer += c;
        } else if (c == ',') {
            buffer += '.';
        } else if (c == 'T') {
            // Digits before the "T" without a unit, as in "P1T", are refused.
            if (!buffer.empty()) return std::nullopt;
            time_part = true;
        } else {
            // Factor 0 marks a unit that is not allowed in the current part. "M" depends on the
            // part: "P1M" is a month of 30 days, "PT1M" is 60 seconds. A year counts as 365 days.
            double factor = 0;
            switch (c) {
            case 'Y': factor = time_part ? 0 : 31'536'000; break;
            case 'M': factor = time_part ? 60 : 2'592'000; break;
            case 'W': factor = time_part ? 0 : 604'800; break;
            case 'D': factor = time_part ? 0 : 86'400; break;
            case 'H': factor = time_part ? 3'600 : 0; break;
            case 'S': factor = time_part ? 1 : 0; break;
            default: return std::nullopt;
            }
            if (factor == 0) return std::nullopt;
            double number = 0;
            auto const* end = buffer.data() + buffer.size();
            auto const [stop, error] = std::from_chars(buffer.data(), end, number, std::chars_format::fixed);
            // The whole buffer must be used up: for "1.2.3" the conversion stops at the second
            // point, so `stop` falls short of `end`. An empty buffer means a unit without a
            // number, as in "PTS".
            if (buffer.empty() || error != std::errc{} || stop != end) return std::nullopt;
            buffer.clear();
            sum += number * factor;
            seen = true;
        }
    }
    // Digits left over have no unit, as in "PT5".
    if (!buffer.empty() || !seen) return std::nullopt;
    return negative ? -sum : sum;
}

// Only the first BaseURL child decides. If it is empty or cannot be resolved, the parent's address
// stays in force, so a bad BaseURL does not fail the manifest.
url::Url child_base_url(XmlNode const& node, url::Url const& parent)
{
    for (auto const& child : node.children) {
        if (child.name != "BaseURL") continue;
        auto const text = util::trim_white_space(child.text);
        if (text.empty()) return parent;
        auto resolved = resolve_url(parent, text);
        return resolved ? std::move(*resolved) : parent;
    }
    return parent;
}

// The manifest's own figure wins. Otherwise one period of unknown length makes the total unknown,
// since a partial sum would be too short.
std::optional<double> total_duration(std::optional<double> presentation,
                                     std::vector<std::optional<double>> const& periods)
{
    if (presentation) return presentation;
    if (periods.empty()) return std::nullopt;
    double sum = 0;
    for (auto const& d : periods) {
        if (!d) return std::nullopt;
        sum += *d;
    }
    return sum > 0 ? std::optional<double>{sum} : std::nullopt;
}

MediaResult<Mpd> parse_mpd(std::string_view text, url::Url const& manifest_url)
{
    auto tree = build_tree(without_byte_order_marks(text));
    if (!tree) return zorv::unexpected(std::move(tree.error()));
    // The node pointers and attribute views used below lead into `tree`, so it must stay alive and
    // unchanged until the end of the function.
    XmlNode const& root = *tree;
    if (root.name != "MPD")
        return zorv::unexpected(MediaError::parse(fmt::format("not a DASH manifest (root element <{}>)", root.name)));

    Mpd mpd;
    mpd.live = util::ascii_lower(util::trim_white_space(attr(root, "type").value_or(""))) == "dynamic";
    // Found at any depth, so protection on a single representation marks the whole manifest, even
    // if that representation is left out below.
    mpd.encrypted = has_descendant(root, "ContentProtection");
    auto const presentation = duration_attr(root, "mediaPresentationDuration");
    auto const mpd_base = child_base_url(root, manifest_url);

    auto const periods = children_named(root, "Period");
    auto const durations = period_durations(periods, presentation);
    // One budget for the whole manifest: what a representation uses is no longer there for the
    // later ones, across sets and periods.
    std::uint64_t budget = SegmentBudget;
    for (std::size_t p = 0; p < periods.size(); ++p) {
        XmlNode const& period_node = *periods[p];
        Period period{.duration = durations[p]};
        auto const period_base = child_base_url(period_node, mpd_base);
        // Starts afresh for each period, so the same id may recur in different periods without a
        // suffix.
        std::unordered_map<std::string, std::uint64_t> id_counts;
        std::size_t a = 0;
        for (auto const& set : period_node.children) {
            if (set.name != "AdaptationSet") continue;
            auto const set_base = child_base_url(set, period_base);
            std::optional<std::string> label;
            if (auto labels = children_named(set, "Label"); !labels.empty()) {
                auto const trimmed = util::trim_white_space(labels.front()->text);
                if (!trimmed.empty()) label = std::string{trimmed};
            }
            bool const main = std::ranges::any_of(children_named(set, "Role"),
                                                  [](XmlNode const* role) { return attr(*role, "value") == "main"; });
            std::size_t r = 0;
            for (auto const& rep_node : set.children) {
                if (rep_node.name != "Representation") continue;
                // Taken before the kind is known, so representations that are left out still
                // count. A made-up id such as "p0a1r2" thus names the position in the manifest:
                // first period, second set, third representation.
                std::size_t const rep_index = r++;
                auto const kind = kind_of(rep_node, set);
                if (!kind) continue;
                auto const own_id = attr(rep_node, "id");
                std::string id = own_id ? std::string{*own_id} : fmt::format("p{}a{}r{}", p, a, rep_index);
                // Counted under the unsuffixed id: a second "v1" in the period becomes "v1_2", a
                // third "v1_3".
                if (auto const n = ++id_counts[id]; n >= 2) id = fmt::format("{}_{}", id, n);
                auto const base = child_base_url(rep_node, set_base);
                auto const bandwidth = attr_u64(rep_node, "bandwidth");
                // Passes the id as the manifest gives it, or an empty text, and not the made-up or
                // suffixed one. A missing bandwidth is passed as 0 here but stays unset in the
                // Representation.
                auto segments = build_segments({period_node, set, rep_node}, base, own_id.value_or(""),
                                               bandwidth.value_or(0), period.duration, budget);
                if (!segments) return zorv::unexpected(std::move(segments.error()));
                // The budget is unsigned, so the subtraction is capped to stop at 0 instead of
                // wrapping round to a huge number.
                budget -= std::min<std::uint64_t>(budget, segments->size());
                Representation rep{.id = std::move(id),
                                   .kind = *kind,
                                   .bandwidth = bandwidth,
                                   .width = value_attr_u32(rep_node, set, "width"),
                                   .height = value_attr_u32(rep_node, set, "height"),
                                   .label = label,
                                   .main = main,
                                   .container = container_of(rep_node, set),
                                   .segments = std::move(*segments)};
                // An empty codecs attribute on the Representation is kept as empty text and hides
                // the set's; lang below follows the same rule.
                if (auto codecs = presence_attr(rep_node, set, "codecs")) rep.codecs = std::string{*codecs};
                if (auto lang = attr(rep_node, "lang"))
                    rep.lang = std::string{*lang};
                else if (auto set_lang = attr(set, "lang"))
                    rep.lang = std::string{*set_lang};
                period.representations.push_back(std::move(rep));
            }
            ++a;
        }
        // A period is kept even when no representation was usable, so positions in `mpd.periods`
        // match those in the manifest.
        mpd.periods.push_back(std::move(period));
    }
    // A live manifest gets no total, even if it states one.
    if (!mpd.live) mpd.duration = total_duration(presentation, durations);
    return mpd;
}

}  // namespace zorv_media::dash
