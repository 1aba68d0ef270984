/*
 * Reads a DASH manifest text into an element tree, then walks its periods, adaptation sets and
 * representations to build the description with its segment lists. Base addresses, attributes and
 * segment addressing pass from the outer levels to the inner ones. Nodes and views taken from the
 * tree point into it, so it must stay unchanged until the walk ends. Two allowances, one for
 * segments and one for address and text bytes, are shared by the whole manifest and shrink as
 * representations are built.
 */
#include "core/media/dash.hpp"

#include "core/base/text.hpp"
#include "core/media/codecs.hpp"
#include "core/media/xml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

namespace zorv_core::media::dash {

namespace url = zorv_core::url;
namespace text = zorv_core::text;
using records::ContainerKind;
using records::MediaError;
using records::MediaResult;

records::MediaResult<url::Url> resolve_url(url::Url const& base, std::string_view address)
{
    auto parsed = url::parse(text::trim_white_space(address), base);
    if (!parsed) return zorv::unexpected(MediaError::parse(fmt::format("bad URL {}: {}", address, parsed.error())));
    // The test is on the resolved address, so a relative one is judged by the scheme it takes from
    // the base.
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return zorv::unexpected(
            MediaError::parse(fmt::format("bad URL {}: only http and https addresses are fetched", address)));
    return std::move(*parsed);
}

// ---------------------------------------------------------------------------------------------
// The tree and its look-ups

std::optional<std::string_view> attr(XmlNode const& node, std::string_view name)
{
    for (auto const& [key, value] : node.attributes)
        if (key == name) return std::string_view{value};
    return std::nullopt;
}

std::optional<std::uint64_t> attr_u64(XmlNode const& node, std::string_view name)
{
    auto const value = attr(node, name);
    if (!value) return std::nullopt;
    return text::parse_decimal(text::trim_white_space(*value));
}

// Looks at direct children and no deeper. The pointers hold while the node's child list is not
// changed.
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

XmlNode dash_node_of(xml::Event& event)
{
    XmlNode node{.name = std::move(event.name)};
    node.attributes.reserve(event.attributes.size());
    for (auto& a : event.attributes) node.attributes.emplace_back(std::move(a.name), std::move(a.value));
    return node;
}

// Keeps a stack of the elements still open: a start tag pushes a node, text goes to the innermost
// one, and an end tag moves the finished node into its parent. Nodes are held by value, so a child
// joins its parent once it is complete.
MediaResult<XmlNode> dash_build_tree(std::string_view text)
{
    xml::Reader reader{text};
    std::vector<XmlNode> open;
    std::optional<XmlNode> root;
    std::size_t elements = 0;
    // With nothing left open, the closed node is the root; a second top-level element finds the
    // root taken and is dropped.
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
            // An empty tag never joins the stack, so the nesting limit is tested for start tags
            // alone. The 65th open element fails here, before its node is made.
            if (event->kind == xml::EventKind::StartTag && open.size() >= MaxNesting)
                return zorv::unexpected(xml_parse_error(
                    fmt::format("XML nested too deeply at {} (more than {} levels)", event->offset, MaxNesting)));
            // Both kinds of tag count, which bounds the number of nodes whatever the shape of the
            // tree.
            if (++elements > MaxElements)
                return zorv::unexpected(
                    xml_parse_error(fmt::format("XML error at {}: more than {} elements", event->offset, MaxElements)));
            if (event->kind == xml::EventKind::StartTag)
                open.push_back(dash_node_of(*event));
            else
                close(dash_node_of(*event));
            break;
        case xml::EventKind::EndTag: {
            // The reader refuses an end tag with nothing open, so there is a node to close; its
            // name is not compared, so "</b>" closes an open "a".
            XmlNode node = std::move(open.back());
            open.pop_back();
            close(std::move(node));
            break;
        }
        case xml::EventKind::Text:
            // Appended, since child elements can split their parent's text into several runs; text
            // outside the root is dropped.
            if (!open.empty()) open.back().text += event->text;
            break;
        case xml::EventKind::End:
            // Elements still open when the text ends are closed innermost first, as if their end
            // tags had come: an open "b" inside an open "a" moves into it, and "a" becomes the
            // root.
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

// Removes each mark at the front, so a text that was marked twice reads the same as one without a
// mark.
std::string_view dash_without_byte_order_marks(std::string_view text)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

// An adaptation set's attributes, the first of each name, read once for all its representations.
struct DashSetAttributes {
    explicit DashSetAttributes(XmlNode const& set)
    {
        // try_emplace keeps the first of a repeated name, the same choice attr makes on a node.
        for (auto const& [name, value] : set.attributes) map.try_emplace(name, value);
        // What the representations fall back on, worked out once: the values may be long.
        if (auto type = get("contentType")) content_type = text::ascii_lower(*type);
        if (auto mime = get("mimeType")) mime_type = text::ascii_lower(*mime);
        // A set without codecs is read as an empty list, which holds no entry, so both flags come
        // out false.
        auto const list = get("codecs").value_or("");
        video_codec = codecs::has_video_codec(list);
        audio_codec = codecs::first_audio_codec(list).has_value();
    }
    std::optional<std::string_view> get(std::string_view name) const
    {
        auto const found = map.find(name);
        if (found == map.end()) return std::nullopt;
        return found->second;
    }
    // Keys and values are views into the set's node, which must outlive this object.
    std::unordered_map<std::string_view, std::string_view> map;
    std::optional<std::string> content_type;  // lower case
    std::optional<std::string> mime_type;     // lower case
    bool video_codec = false;
    bool audio_codec = false;
};

// The representation's own value in lower case, else the set's.
std::optional<std::string> dash_lower_presence(XmlNode const& rep, std::optional<std::string> const& set_value,
                                               std::string_view name)
{
    // An empty value of its own also wins and hides the set's.
    if (auto own = attr(rep, name)) return text::ascii_lower(*own);
    return set_value;
}

// The Representation's attribute whenever it has one (empty included), else the AdaptationSet's.
std::optional<std::string_view> dash_presence_attr(XmlNode const& rep, DashSetAttributes const& set,
                                                   std::string_view name)
{
    if (auto value = attr(rep, name)) return value;
    return set.get(name);
}

// The Representation's value when it reads as a number, else the AdaptationSet's.
std::optional<std::uint32_t> dash_value_attr_u32(XmlNode const& rep, DashSetAttributes const& set,
                                                 std::string_view name)
{
    auto value = attr_u64(rep, name);
    if (!value) {
        auto const text = set.get(name);
        value = text ? text::parse_decimal(text::trim_white_space(*text)) : std::nullopt;
    }
    // A number above 4,294,967,295 gives none; when it is the representation's own, the set's
    // value is not tried in its place.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Asks the sources in turn and stops at the first that decides: contentType, mimeType, codecs,
// then a width. None makes the caller leave the representation out, as happens with subtitles and
// images.
std::optional<RepresentationKind> dash_kind_of(XmlNode const& rep, DashSetAttributes const& set)
{
    // An empty contentType decides nothing, but a filled one ends the search: "text" gives none
    // even when a video codec is listed.
    if (auto type = dash_lower_presence(rep, set.content_type, "contentType"); type && !type->empty()) {
        auto const& lower = *type;
        if (lower == "video") return RepresentationKind::Video;
        if (lower == "audio") return RepresentationKind::Audio;
        return std::nullopt;
    }
    // A type such as "application/mp4" fits none of these tests and leaves the choice to the
    // codecs, while "application/ttml+xml" is dropped here.
    if (auto mime = dash_lower_presence(rep, set.mime_type, "mimeType")) {
        auto const& lower = *mime;
        if (lower.starts_with("video/")) return RepresentationKind::Video;
        if (lower.starts_with("audio/")) return RepresentationKind::Audio;
        if (lower.starts_with("text/") || lower.starts_with("image/") || lower.find("ttml") != std::string::npos)
            return std::nullopt;
    }
    auto const own_codecs = attr(rep, "codecs");
    // The representation's own codecs replace the set's as a whole. Video is tested before audio,
    // so a list with both, like "avc1.640028,mp4a.40.2", counts as video.
    if (own_codecs ? codecs::has_video_codec(*own_codecs) : set.video_codec) return RepresentationKind::Video;
    if (own_codecs ? codecs::first_audio_codec(*own_codecs).has_value() : set.audio_codec)
        return RepresentationKind::Audio;
    // Reached when the codecs name neither kind. The mere presence of a width, whatever its value,
    // is then taken as a sign of pictures.
    if (attr(rep, "width") || set.get("width")) return RepresentationKind::Video;
    return std::nullopt;
}

ContainerKind dash_container_of(XmlNode const& rep, DashSetAttributes const& set)
{
    // The value is in lower case here, so plain comparison is enough. A missing type or one that
    // matches no test, "video/mp4" included, gives Fmp4.
    auto const mime = dash_lower_presence(rep, set.mime_type, "mimeType").value_or("");
    if (mime.find("webm") != std::string::npos) return ContainerKind::Webm;
    if (mime.find("mp2t") != std::string::npos) return ContainerKind::Ts;
    if (mime == "audio/mpeg") return ContainerKind::Mp3;
    return ContainerKind::Fmp4;
}

// The node's base when a BaseURL child gives it one of its own; without one the parent's stands,
// and is not copied for each of a level's many children.
std::optional<url::Url> dash_own_base_url(XmlNode const& node, url::Url const& parent)
{
    bool const has_base = std::ranges::any_of(node.children, [](XmlNode const& c) { return c.name == "BaseURL"; });
    if (!has_base) return std::nullopt;
    return child_base_url(node, parent);
}

std::optional<double> dash_duration_attr(XmlNode const& node, std::string_view name)
{
    auto const value = attr(node, name);
    return value ? parse_duration(*value) : std::nullopt;
}

// Period durations: given, or the distance to the next period's start (the last one: to the end
// of the presentation).
std::vector<std::optional<double>> dash_period_durations(std::vector<XmlNode const*> const& periods,
                                                         std::optional<double> presentation)
{
    std::size_t const count = periods.size();
    std::vector<std::optional<double>> starts(count);
    // A start is the period's own, 0 for the first, or the previous start plus the previous
    // duration. Otherwise it stays unknown, and so do the later ones up to the next period with a
    // start of its own.
    for (std::size_t p = 0; p < count; ++p) {
        if (auto start = dash_duration_attr(*periods[p], "start"))
            starts[p] = start;
        else if (p == 0)
            starts[p] = 0.0;
        else if (starts[p - 1])
            if (auto previous = dash_duration_attr(*periods[p - 1], "duration")) starts[p] = *starts[p - 1] + *previous;
    }
    std::vector<std::optional<double>> durations(count);
    // With a presentation of 30 s, a first period of "PT10S" and a second without attributes, the
    // second starts at 10 and lasts 30 - 10 = 20 s.
    for (std::size_t p = 0; p < count; ++p) {
        std::optional<double> value;
        if (auto given = dash_duration_attr(*periods[p], "duration")) {
            value = given;
        } else if (starts[p]) {
            if (p + 1 == count) {
                if (presentation) value = *presentation - *starts[p];
            } else if (starts[p + 1]) {
                value = *starts[p + 1] - *starts[p];
            }
        }
        // Zero and negative lengths, as from starts out of order, become none. A given "PT0S" is
        // dropped too and is not replaced by the distance to the next start.
        if (value && *value > 0) durations[p] = value;
    }
    return durations;
}

}  // namespace

// Digits gather in a buffer until a unit letter turns them into seconds and adds them to the sum:
// "PT1H2M3.5S" gives 3600 + 120 + 3.5 = 3723.5. Units are added in whatever order they come.
std::optional<double> parse_duration(std::string_view text)
{
    text = text::trim_white_space(text);
    bool const negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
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
            // Digits still waiting at the "T" have no unit, so "P5T1S" is refused.
            if (!buffer.empty()) return std::nullopt;
            time_part = true;
        } else {
            // Zero marks a unit on the wrong side of the "T", so "P1H" and "PT1D" are refused. "M"
            // is valid on both sides: a month before it, a minute after.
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
            // The whole buffer must read as one number, so "PT1.2.3S" fails at the second point
            // and "PTS" for want of digits.
            if (buffer.empty() || error != std::errc{} || stop != end) return std::nullopt;
            buffer.clear();
            sum += number * factor;
            seen = true;
        }
    }
    // Refuses digits left without a unit ("PT5") and a text with no unit at all ("PT").
    if (!buffer.empty() || !seen) return std::nullopt;
    return negative ? -sum : sum;
}

url::Url child_base_url(XmlNode const& node, url::Url const& parent)
{
    for (auto const& child : node.children) {
        if (child.name != "BaseURL") continue;
        auto const text = text::trim_white_space(child.text);
        // The first BaseURL settles the matter: when it is empty or does not resolve, later ones
        // are not tried.
        if (text.empty()) return parent;
        auto resolved = resolve_url(parent, text);
        if (!resolved) return parent;
        return std::move(*resolved);
    }
    return parent;
}

std::optional<double> total_duration(std::optional<double> presentation,
                                     std::vector<std::optional<double>> const& periods)
{
    if (presentation) return presentation;
    if (periods.empty()) return std::nullopt;
    double sum = 0;
    for (auto const& d : periods) {
        // One unknown period would leave the sum too short, so no total is given.
        if (!d) return std::nullopt;
        sum += *d;
    }
    return sum > 0 ? std::optional<double>{sum} : std::nullopt;
}

MediaResult<Mpd> parse_mpd(std::string_view text, url::Url const& manifest_url)
{
    auto tree = dash_build_tree(dash_without_byte_order_marks(text));
    if (!tree) return zorv::unexpected(std::move(tree.error()));
    XmlNode const& root = *tree;
    if (root.name != "MPD")
        return zorv::unexpected(MediaError::parse(fmt::format("not a DASH manifest (root element <{}>)", root.name)));

    Mpd mpd;
    // A missing type reads as an empty text, so the manifest counts as not live.
    mpd.live = text::ascii_lower(text::trim_white_space(attr(root, "type").value_or(""))) == "dynamic";
    // One ContentProtection anywhere marks the whole manifest, even when it belongs to a single
    // adaptation set or to a representation skipped below.
    mpd.encrypted = has_descendant(root, "ContentProtection");
    auto const presentation = dash_duration_attr(root, "mediaPresentationDuration");
    auto const mpd_base = child_base_url(root, manifest_url);

    auto const periods = children_named(root, "Period");
    auto const durations = dash_period_durations(periods, presentation);
    // Both allowances are declared outside the loops so that all periods draw on the same amounts.
    std::uint64_t budget = SegmentBudget;
    std::uint64_t address_left = MaxAddressBytes;
    for (std::size_t p = 0; p < periods.size(); ++p) {
        XmlNode const& period_node = *periods[p];
        Period period{.duration = durations[p]};
        auto const own_period_base = dash_own_base_url(period_node, mpd_base);
        // Refers either to the parent's base or to the optional above, so that optional must live
        // as long as this pass of the loop.
        auto const& period_base = own_period_base ? *own_period_base : mpd_base;
        auto const period_addressing = read_addressing(period_node);
        // Fresh for each period, so an id used once in each of two periods stays as written in
        // both.
        std::unordered_map<std::string, std::uint64_t> id_counts;
        // Counts AdaptationSet elements with or without usable representations, so made-up ids
        // follow the places in the manifest.
        std::size_t a = 0;
        for (auto const& set : period_node.children) {
            if (set.name != "AdaptationSet") continue;
            auto const own_set_base = dash_own_base_url(set, period_base);
            auto const& set_base = own_set_base ? *own_set_base : period_base;
            auto const set_addressing = read_addressing(set);
            DashSetAttributes const set_attributes{set};
            std::optional<std::string> label;
            // The first Label speaks for the set; a blank one leaves it without a label even when
            // another follows.
            if (auto labels = children_named(set, "Label"); !labels.empty()) {
                auto const trimmed = text::trim_white_space(labels.front()->text);
                if (!trimmed.empty()) label = std::string{trimmed};
            }
            bool const main = std::ranges::any_of(children_named(set, "Role"),
                                                  [](XmlNode const* role) { return attr(*role, "value") == "main"; });
            std::size_t r = 0;
            for (auto const& rep_node : set.children) {
                if (rep_node.name != "Representation") continue;
                // Rises before the kind is known, so a skipped representation keeps its number:
                // when the very first one is subtitles, the next without an id becomes "p0a0r1".
                std::size_t const rep_index = r++;
                auto const kind = dash_kind_of(rep_node, set_attributes);
                if (!kind) continue;
                auto const own_id = attr(rep_node, "id");
                std::string id = own_id ? std::string{*own_id} : fmt::format("p{}a{}r{}", p, a, rep_index);
                // The second "v" becomes "v_2" and the third "v_3"; the count goes by the id
                // before renaming.
                if (auto const n = ++id_counts[id]; n >= 2) id = fmt::format("{}_{}", id, n);
                auto const own_base = dash_own_base_url(rep_node, set_base);
                auto const& base = own_base ? *own_base : set_base;
                auto const bandwidth = attr_u64(rep_node, "bandwidth");
                // Passes the id as written in the manifest, not the made-up or renamed one, since
                // address templates are filled with it. A missing bandwidth counts as 0 here but
                // stays absent in the result. The call also lowers address_left, and a failure
                // ends the whole parse.
                auto segments =
                    build_segments(period_addressing, set_addressing, read_addressing(rep_node), base,
                                   own_id.value_or(""), bandwidth.value_or(0), period.duration, budget, address_left);
                if (!segments) return zorv::unexpected(std::move(segments.error()));
                // The min keeps the unsigned budget from wrapping round should the list be longer
                // than what is left.
                budget -= std::min<std::uint64_t>(budget, segments->size());
                Representation rep{.id = std::move(id),
                                   .kind = *kind,
                                   .bandwidth = bandwidth,
                                   .width = dash_value_attr_u32(rep_node, set_attributes, "width"),
                                   .height = dash_value_attr_u32(rep_node, set_attributes, "height"),
                                   .label = label,
                                   .main = main,
                                   .container = dash_container_of(rep_node, set_attributes),
                                   .segments = std::move(*segments)};
                auto const codecs = dash_presence_attr(rep_node, set_attributes, "codecs");
                auto const lang = dash_presence_attr(rep_node, set_attributes, "lang");
                std::uint64_t const text_bytes = rep.id.size() + (codecs ? codecs->size() : 0) +
                                                 (lang ? lang->size() : 0) + (label ? label->size() : 0);
                // Codecs and language are charged before they are copied below, because a set's
                // value is copied again for each representation: a lang of 1 MiB under 200 of them
                // would take 200 MiB, and the 128 MiB allowance stops it on the way.
                if (auto failed = charge_manifest_bytes(text_bytes, address_left))
                    return zorv::unexpected(std::move(*failed));
                if (codecs) rep.codecs = std::string{*codecs};
                if (lang) rep.lang = std::string{*lang};
                period.representations.push_back(std::move(rep));
            }
            ++a;
        }
        mpd.periods.push_back(std::move(period));
    }
    // The sum uses the durations worked out from starts as well as the given ones. A live manifest
    // gets no total even when it states one.
    if (!mpd.live) mpd.duration = total_duration(presentation, durations);
    return mpd;
}

}  // namespace zorv_core::media::dash
