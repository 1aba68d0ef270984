// HLS playlists: our own line and attribute-list tokenizer, then the master's variants and audio
// renditions or the media playlist's segments. A pure function of the text and its address.
#include "core/base/text.hpp"
#include "core/media/codecs.hpp"
#include "core/media/dash.hpp"
#include "core/media/manifest.hpp"
#include "core/media/resolve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace zorv_core::media::resolve {

namespace url = zorv_core::url;
namespace text = zorv_core::text;
using records::ContainerKind;
using records::MediaError;
using records::MediaResult;
using records::SegmentRef;

namespace {

// The check is a plain prefix test made after leading byte order marks and white space are
// skipped, so more text may follow it on the same line.
constexpr std::string_view HlsSignature = "#EXTM3U";
constexpr std::size_t HlsMessageLimit = 300;  // characters of a "HLS: ..." text

// The text cut to `limit` code points (a cut never splits a UTF-8 sequence).
std::string hls_cut_text(std::string text, std::size_t limit)
{
    std::size_t at = 0;
    // Each step advances by the length of one decoded sequence, so the limit counts characters and
    // not bytes. The min below keeps the resize from growing the text should a sequence cut off at
    // the end report a length that passes it.
    for (std::size_t count = 0; at < text.size() && count < limit; ++count) at += text::decode_utf8(text, at).length;
    text.resize(std::min(at, text.size()));
    return text;
}

// The prefix is added before the cut, so its five characters count towards the limit. The
// descriptions can quote attribute names from the playlist, which have no length bound of their
// own.
MediaError hls_failure(std::string description)
{
    return MediaError::parse(hls_cut_text("HLS: " + std::move(description), HlsMessageLimit));
}

// Takes an address's bytes from what is left of the playlist's budget. Every address is resolved
// against the playlist's own address, which may be long after redirects: without a bound of their
// own, 500,000 copies of it would take more memory than there is.
std::optional<MediaError> charge_hls_address(std::string const& address, std::uint64_t& left)
{
    // The comparison comes before the subtraction because the budget is unsigned and would wrap.
    // With 10 bytes left, a 12-byte address fails and the budget stays at 10.
    if (address.size() > left)
        return hls_failure(fmt::format("the addresses take more than {} bytes", dash::MaxAddressBytes));
    left -= address.size();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Tokenizer: tags with their attribute lists, URI lines, line numbers for the texts.

struct HlsAttribute {
    // Both fields are views into the playlist text, so an attribute must not outlive that text.
    // Whatever is kept longer is copied into a std::string first.
    std::string_view name;
    std::string_view value;  // without the quotes of a quoted string
};

class HlsAttributes {
public:
    std::optional<std::string_view> get(std::string_view name) const
    {
        // A linear search in written order, with names compared case by case. An attribute that is
        // present but empty gives an empty view, which differs from the nullopt of an absent one.
        for (auto const& attribute : items_) {
            if (attribute.name == name) return attribute.value;  // the first of duplicates
        }
        return std::nullopt;
    }
    // Comparing optionals makes an absent attribute unequal to "YES", so absence, "NO" and "yes"
    // in lower case all count as false.
    bool yes(std::string_view name) const { return get(name) == std::optional<std::string_view>{"YES"}; }
    std::vector<HlsAttribute>& items() { return items_; }

private:
    std::vector<HlsAttribute> items_;
};

// NAME=value,NAME="quoted, with commas",... ; white space around names and plain values is dropped.
std::optional<std::string> read_hls_attributes(std::string_view text, HlsAttributes& out)
{
    std::size_t at = 0;
    while (at < text.size()) {
        // For BANDWIDTH=900,CODECS="a,b" the first round takes the name up to the "=" and the
        // value 900 up to the comma. The second round sees the quote and reads to the closing one,
        // so the comma in a,b does not split the value.
        auto const equals = text.find('=', at);
        if (equals == std::string_view::npos) return std::string{"an attribute without \"=\""};
        auto const name = text::trim_spaces(text.substr(at, equals - at));
        if (name.empty()) return std::string{"an attribute without a name"};
        at = equals + 1;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::string_view value;
        if (at < text.size() && text[at] == '"') {
            auto const close = text.find('"', at + 1);
            if (close == std::string_view::npos) return fmt::format("the quoted value of {} does not end", name);
            value = text.substr(at + 1, close - at - 1);
            // After the closing quote, blanks may follow, then a comma or the end. Other text is
            // an error, since it would otherwise be read as part of the next name.
            at = close + 1;
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
            if (at < text.size() && text[at] != ',') return fmt::format("text after the quoted value of {}", name);
        } else {
            // The last value has no comma after it; find then gives npos, and min turns that into
            // the end of the text.
            auto const comma = std::min(text.find(',', at), text.size());
            value = text::trim_spaces(text.substr(at, comma - at));
            at = comma;
        }
        out.items().push_back({name, value});
        // Stepping over the comma may land on the end of the text, which ends the loop, so a
        // trailing comma is accepted.
        if (at < text.size()) ++at;  // the comma
    }
    return std::nullopt;
}

// An absent attribute and one that is not a readable number give the same nullopt, so callers
// cannot tell them apart.
std::optional<std::uint64_t> hls_u64(std::optional<std::string_view> text)
{
    if (!text) return std::nullopt;
    return text::parse_digits<std::uint64_t>(*text);
}

// A missing offset is kept apart from an offset of 0: for a segment it can mean "continue after
// the previous range", which a written 0 does not.
struct HlsLengthAt {
    std::uint64_t length = 0;
    std::optional<std::uint64_t> offset{};
};

// "length[@offset]", both decimal.
std::optional<HlsLengthAt> hls_length_at(std::string_view text)
{
    text = text::trim_spaces(text);
    auto const at = text.find('@');
    // Without "@", at is npos and substr takes the whole text. "1000@200" gives length 1000 and
    // offset 200, while "1000" gives length 1000 and no offset.
    auto const length = text::parse_digits<std::uint64_t>(text.substr(0, at));
    if (!length) return std::nullopt;
    if (at == std::string_view::npos) return HlsLengthAt{*length, std::nullopt};
    auto const offset = text::parse_digits<std::uint64_t>(text.substr(at + 1));
    if (!offset) return std::nullopt;
    return HlsLengthAt{*length, *offset};
}

// One line of the prepared text: a tag ("#EXT..."), a comment, or a URI.
struct HlsLine {
    std::size_t number = 0;  // from 1
    std::string_view tag;    // "EXTINF" for "#EXTINF:4.0,"; empty for a URI line
    std::string_view value;  // after the tag's ":"; the URI of a URI line
};

// A forward-only cursor over the text. The lines it hands out are views into that text, so the
// text must outlive them.
class HlsLines {
public:
    explicit HlsLines(std::string_view text) : text_{text} {}

    // The next tag or URI line; blank lines and comments are passed over.
    std::optional<HlsLine> next()
    {
        while (at_ < text_.size()) {
            auto const end = std::min(text_.find('\n', at_), text_.size());
            auto const line = text_.substr(at_, end - at_);
            // For a last line without a newline this goes one past the size, which the loop
            // condition then treats as the end.
            at_ = end + 1;
            // Counted before blank lines and comments are skipped, so the numbers in error texts
            // match the lines as written, with the #EXTM3U line as number 1.
            ++number_;
            auto const trimmed = text::trim_spaces(line);
            if (trimmed.empty()) continue;
            // Every line that begins with "#EXT" is passed on as a tag, #EXTM3U and unknown ones
            // included; the readers ignore the tags they do not handle. In "#EXTINF:4.0," the
            // colon is at 7, so the tag is the 6 characters after "#" and the value is "4.0,".
            if (trimmed.starts_with("#EXT")) {
                auto const colon = trimmed.find(':');
                auto const tag =
                    trimmed.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
                auto const value = colon == std::string_view::npos ? std::string_view{} : trimmed.substr(colon + 1);
                return HlsLine{number_, tag, value};
            }
            if (trimmed.starts_with('#')) continue;
            return HlsLine{number_, {}, trimmed};
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t number_ = 0;
};

// Tags that occur in both kinds of playlist, such as EXT-X-VERSION, are in neither of the two
// lists and so leave the decision to a later line.
bool hls_master_tag(std::string_view tag)
{
    return tag == "EXT-X-STREAM-INF" || tag == "EXT-X-I-FRAME-STREAM-INF" || tag == "EXT-X-MEDIA" ||
           tag == "EXT-X-SESSION-KEY" || tag == "EXT-X-SESSION-DATA";
}

bool hls_media_tag(std::string_view tag)
{
    return tag == "EXT-X-TARGETDURATION" || tag == "EXT-X-MEDIA-SEQUENCE" || tag == "EXT-X-DISCONTINUITY-SEQUENCE" ||
           tag == "EXT-X-PLAYLIST-TYPE" || tag == "EXTINF" || tag == "EXT-X-BYTERANGE" || tag == "EXT-X-KEY" ||
           tag == "EXT-X-MAP" || tag == "EXT-X-PROGRAM-DATE-TIME" || tag == "EXT-X-DATERANGE";
}

// The first line with a tag of one kind decides; without any the text is a media playlist.
bool hls_master_text(std::string_view text)
{
    // A separate pass with its own cursor. It stops at the first deciding tag, so it usually reads
    // just the head of a long playlist before the real reader starts again from the top.
    HlsLines lines{text};
    while (auto line = lines.next()) {
        if (hls_master_tag(line->tag)) return true;
        if (hls_media_tag(line->tag)) return false;
    }
    return false;
}

std::string hls_line_text(HlsLine const& line, std::string_view what)
{
    return fmt::format("line {}: {}", line.number, what);
}

// ---------------------------------------------------------------------------------------------
// Master playlists.

struct HlsVariantEntry {
    bool i_frame = false;
    std::optional<std::string> uri{};  // I-frame entries carry it as an attribute
    std::uint64_t bandwidth = 0;
    std::optional<std::uint64_t> average_bandwidth{};
    std::optional<std::pair<std::uint64_t, std::uint64_t>> resolution{};
    std::optional<std::string> codecs{};
    std::optional<std::string> audio{};
};

struct HlsMediaEntry {
    std::string type;
    std::optional<std::string> uri{};
    std::string group_id;
    std::string name;
    std::optional<std::string> language{};
    bool is_default = false;
    bool autoselect = false;
};

std::optional<std::string> hls_text(std::optional<std::string_view> value)
{
    if (!value) return std::nullopt;
    return std::string{*value};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> hls_resolution(std::optional<std::string_view> value)
{
    if (!value) return std::nullopt;
    // "1920x1080" splits at index 4 into 1920 and 1080. If either side is unreadable the whole
    // size is dropped, and the variant stays in the list without width and height.
    auto const x = value->find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    auto const width = text::parse_digits<std::uint64_t>(value->substr(0, x));
    auto const height = text::parse_digits<std::uint64_t>(value->substr(x + 1));
    if (!width || !height) return std::nullopt;
    return std::pair{*width, *height};
}

// A stream entry whose BANDWIDTH is missing or unreadable is left out (it takes no number).
std::optional<HlsVariantEntry> hls_variant_entry(HlsAttributes const& attributes, bool i_frame)
{
    // A written BANDWIDTH of 0 passes here; the master reader later puts AVERAGE-BANDWIDTH in its
    // place when there is one.
    auto const bandwidth = hls_u64(attributes.get("BANDWIDTH"));
    if (!bandwidth) return std::nullopt;
    return HlsVariantEntry{.i_frame = i_frame,
                           .uri = i_frame ? hls_text(attributes.get("URI")) : std::nullopt,
                           .bandwidth = *bandwidth,
                           .average_bandwidth = hls_u64(attributes.get("AVERAGE-BANDWIDTH")),
                           .resolution = hls_resolution(attributes.get("RESOLUTION")),
                           .codecs = hls_text(attributes.get("CODECS")),
                           .audio = hls_text(attributes.get("AUDIO"))};
}

MediaResult<HlsDocument> read_hls_master(std::string_view text, url::Url const& base)
{
    // The entries are collected first and turned into variants and renditions afterwards, because
    // an EXT-X-MEDIA line may come before the stream entries that name its group and its codec.
    std::vector<HlsVariantEntry> entries;
    std::vector<HlsMediaEntry> media;
    bool encrypted = false;
    std::optional<HlsVariantEntry> waiting;  // a stream entry whose URI line comes next

    HlsLines lines{text};
    while (auto line = lines.next()) {
        if (line->tag.empty()) {
            // A URI line with no stream entry waiting is ignored. That also covers the address of
            // an entry dropped for its BANDWIDTH. An entry still waiting at the end of the text is
            // lost.
            if (waiting) {
                waiting->uri = std::string{line->value};
                entries.push_back(std::move(*waiting));
                waiting.reset();
            }
            continue;
        }
        bool const stream = line->tag == "EXT-X-STREAM-INF";
        bool const i_frame = line->tag == "EXT-X-I-FRAME-STREAM-INF";
        // Skipped before the attributes are read, so a malformed list in a tag that is not used
        // here cannot fail the playlist.
        if (!stream && !i_frame && line->tag != "EXT-X-MEDIA" && line->tag != "EXT-X-SESSION-KEY") continue;
        HlsAttributes attributes;
        if (auto bad = read_hls_attributes(line->value, attributes))
            return zorv::unexpected(hls_failure(hls_line_text(*line, *bad)));
        // Stream entries and media entries share one limit, checked before the next one is added,
        // so a huge playlist fails here and does not fill memory.
        if (entries.size() + media.size() >= MaxSegments)
            return zorv::unexpected(hls_failure(fmt::format("too many entries (more than {})", MaxSegments)));
        if (stream) {
            // Assigned even when the result is nullopt. A second stream tag before any URI line
            // thus replaces the first, and an unusable one cannot leave an older entry to take the
            // next address.
            waiting = hls_variant_entry(attributes, false);
        } else if (i_frame) {
            if (auto entry = hls_variant_entry(attributes, true)) entries.push_back(std::move(*entry));
        } else if (line->tag == "EXT-X-MEDIA") {
            auto const type = attributes.get("TYPE");
            auto const group = attributes.get("GROUP-ID");
            auto const name = attributes.get("NAME");
            if (!type || !group || !name) continue;
            media.push_back(HlsMediaEntry{.type = std::string{*type},
                                          .uri = hls_text(attributes.get("URI")),
                                          .group_id = std::string{*group},
                                          .name = std::string{*name},
                                          .language = hls_text(attributes.get("LANGUAGE")),
                                          .is_default = attributes.yes("DEFAULT"),
                                          .autoselect = attributes.yes("AUTOSELECT")});
        } else if (auto method = attributes.get("METHOD"); method && *method != "NONE") {
            // One session key with a method other than NONE is enough to mark the whole playlist,
            // and later tags do not take that back.
            encrypted = true;
        }
    }

    HlsMasterPlaylist master{.encrypted = encrypted};
    std::uint64_t address_left = dash::MaxAddressBytes;
    std::uint64_t number = 0;
    for (auto const& entry : entries) {
        if (entry.i_frame) continue;
        // The number is taken before the address is resolved, so an entry with a bad address
        // leaves a gap: of three entries with the second unusable, v0 and v2 remain. Ids therefore
        // follow playlist order and not the sorted order below.
        auto const n = number++;
        auto resolved = dash::resolve_url(base, entry.uri.value_or(std::string{}));
        if (!resolved) continue;
        // A single bad address just drops its entry, but running out of the address budget fails
        // the whole playlist. Variants and renditions draw on the same budget.
        if (auto failed = charge_hls_address(resolved->href(), address_left))
            return zorv::unexpected(std::move(*failed));
        HlsVariant variant{
            .id = fmt::format("v{}", n),
            .url = std::move(*resolved),
            .codecs = entry.codecs,
            .audio_group = entry.audio,
            .bandwidth = entry.bandwidth == 0 && entry.average_bandwidth ? *entry.average_bandwidth : entry.bandwidth};
        if (entry.resolution) {
            // A value past 32 bits keeps its low bits.
            variant.width = static_cast<std::uint32_t>(entry.resolution->first);
            variant.height = static_cast<std::uint32_t>(entry.resolution->second);
        }
        master.variants.push_back(std::move(variant));
    }
    // Tallest first, then highest bandwidth. A variant without a height counts as 0 and goes
    // behind those with one. The sort is stable, so full ties keep playlist order.
    std::stable_sort(master.variants.begin(), master.variants.end(), [](HlsVariant const& a, HlsVariant const& b) {
        auto const ha = a.height.value_or(0);
        auto const hb = b.height.value_or(0);
        if (ha != hb) return ha > hb;
        return a.bandwidth > b.bandwidth;
    });

    // A group's audio codec is the first one that its variants name, in playlist order. Both
    // tables are made in one pass each, so that a playlist of many entries costs no more than its
    // length.
    std::unordered_map<std::string, std::string> group_codecs;
    for (auto const& variant : entries) {
        if (!variant.audio || !variant.codecs || group_codecs.contains(*variant.audio)) continue;
        // A variant that names no audio codec does not claim its group. If the first one lists
        // video alone and the second lists video and audio, the group gets its codec from the
        // second.
        if (auto audio = codecs::first_audio_codec(*variant.codecs))
            group_codecs.emplace(*variant.audio, std::move(*audio));
    }
    std::unordered_set<std::string> rendition_addresses;
    for (auto const& entry : media) {
        // Other types are not used. An audio entry without a URI has no stream of its own to
        // fetch, so it gives no rendition.
        if (entry.type != "AUDIO" || !entry.uri) continue;
        auto resolved = dash::resolve_url(base, *entry.uri);
        if (!resolved) continue;
        // Duplicates are found by resolved address, so two spellings of one address count as the
        // same. The first entry wins with its name, group and language, and the repeats are not
        // charged to the budget.
        if (!rendition_addresses.insert(resolved->href()).second) continue;
        if (auto failed = charge_hls_address(resolved->href(), address_left))
            return zorv::unexpected(std::move(*failed));
        std::optional<std::string> codec;
        if (auto const found = group_codecs.find(entry.group_id); found != group_codecs.end()) codec = found->second;
        // The id uses the number of renditions kept so far, so unlike the variant ids these have
        // no gaps. It is fixed before the sort below.
        master.renditions.push_back(HlsRendition{.id = fmt::format("a{}", master.renditions.size()),
                                                 .url = std::move(*resolved),
                                                 .group_id = entry.group_id,
                                                 .name = entry.name,
                                                 .language = entry.language,
                                                 .codec = std::move(codec),
                                                 .is_default = entry.is_default,
                                                 .autoselect = entry.autoselect});
    }
    // This must come after the variants are sorted, since the front one is the best and its audio
    // group is the one to prefer. Without variants, or when that one names no group, the group has
    // no say in the order.
    std::optional<std::string> preferred;
    if (!master.variants.empty()) preferred = master.variants.front().audio_group;
    std::stable_sort(master.renditions.begin(), master.renditions.end(),
                     [&](HlsRendition const& a, HlsRendition const& b) {
                         // Renditions of the preferred group come first, then default ones, then
                         // autoselect ones. The default flag outside the preferred group does not
                         // beat a plain rendition inside it.
                         bool const ga = preferred && a.group_id == *preferred;
                         bool const gb = preferred && b.group_id == *preferred;
                         if (ga != gb) return ga;
                         if (a.is_default != b.is_default) return a.is_default;
                         return a.autoselect && !b.autoselect;
                     });
    return master;
}

// ---------------------------------------------------------------------------------------------
// Media playlists.

// A segment name of plain characters (letters, digits, "-", "_", "~", ".", "/" between names that
// are not dot segments, no scheme, query or escape) resolves to the base's folder followed by the
// name, exactly as the full parser would say. Long playlists are mostly such names, and the full
// parse of each one dominates reading them.
bool plain_relative_name(std::string_view name)
{
    if (name.empty() || name.front() == '/') return false;
    std::size_t segment_start = 0;
    // The loop runs one step past the last character so that the final segment gets the same dot
    // check as the others. The size test comes first, so name[i] is not read at the end.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            auto const segment = name.substr(segment_start, i - segment_start);
            if (segment == "." || segment == "..") return false;
            segment_start = i + 1;
            continue;
        }
        char const c = name[i];
        // "%" is left out because "%2e" counts as a dot in URL parsing, and ":" because it could
        // end a scheme. Rejecting a name here is harmless: it just takes the slower full parse.
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '~' || c == '.';
        if (!plain) return false;
    }
    return true;
}

MediaResult<std::string> resolve_segment_address(url::Url const& base, std::string_view uri)
{
    auto const name = text::trim_white_space(uri);
    // The equal sizes prove that trimming removed nothing. The base must have a hierarchical path,
    // as otherwise it has no folder to append a name to.
    if (name.size() == uri.size() && plain_relative_name(name) && base.is_special() && !base.has_opaque_path()) {
        auto const path = base.pathname();
        // The pointer difference needs pathname() to be a view into the buffer of href(). If the
        // path starts at byte 19 and is /live/main.m3u8, its last slash is at 5, so 25 bytes are
        // kept and "seg1.ts" goes after "/live/". The base's file name, query and fragment are
        // dropped.
        auto const folder_end = static_cast<std::size_t>(path.data() - base.href().data()) + path.rfind('/') + 1;
        std::string out;
        out.reserve(folder_end + name.size());
        out.append(base.href(), 0, folder_end);
        out.append(name);
        return out;
    }
    auto resolved = dash::resolve_url(base, uri);
    if (!resolved) return zorv::unexpected(std::move(resolved).error());
    return resolved->href();
}

// start ..= start + length - 1 (one byte for a length of 0); nothing when the last byte would pass
// the largest 64-bit offset.
std::optional<records::ByteRange> hls_range(std::uint64_t start, std::uint64_t length)
{
    // A length of 0 is handled first because length - 1 would wrap. An inclusive end cannot
    // express an empty range, hence the one byte.
    if (length == 0) return records::ByteRange{start, start};
    // Compared by subtraction so that the check itself cannot overflow. Start 100 with length 50
    // gives 100 to 149.
    if (length - 1 > std::numeric_limits<std::uint64_t>::max() - start) return std::nullopt;
    return records::ByteRange{start, start + (length - 1)};
}

// Where the last byte range ended and in which resource, so that a following range without an
// offset can continue from there.
struct HlsSubRange {
    std::string address;
    std::optional<std::uint64_t> next;  // none: the previous range ended at the largest offset
};

// Tags only store state; a URI line consumes it in segment() and makes the entries. The playlist
// is built in a member and moved out at the end, so a reader serves one read() call. It holds a
// reference to the base, which must outlive it.
class HlsMediaReader {
public:
    explicit HlsMediaReader(url::Url const& base) : base_{base} {}

    MediaResult<HlsMediaPlaylist> read(std::string_view text)
    {
        HlsLines lines{text};
        bool ended = false;
        while (auto line = lines.next()) {
            if (line->tag.empty()) {
                if (auto failed = segment(*line)) return zorv::unexpected(std::move(*failed));
                continue;
            }
            if (line->tag == "EXT-X-ENDLIST") {
                // Reading goes on after this tag, so segments that follow it are still taken. The
                // flag only decides whether the playlist is live.
                ended = true;
            } else if (line->tag == "EXTINF") {
                // Only the part before the comma is the duration; the title after it is ignored.
                // "9.5,Intro" gives 9.5, and a line without a comma is read whole.
                auto const comma = std::min(line->value.find(','), line->value.size());
                auto const number = text::trim_spaces(line->value.substr(0, comma));
                float value = 0;
                auto const [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
                // The stop check rejects trailing text such as "4.0s". The finite check is needed
                // because from_chars also accepts "inf" and "nan".
                if (number.empty() || error != std::errc{} || stop != number.data() + number.size() ||
                    !std::isfinite(value) || value < 0)
                    return zorv::unexpected(hls_failure(hls_line_text(*line, "bad #EXTINF duration")));
                // Stored until the next address line. If another #EXTINF comes before that line,
                // the later duration replaces this one.
                extinf_ = value;
            } else if (line->tag == "EXT-X-BYTERANGE") {
                auto const range = hls_length_at(line->value);
                if (!range) return zorv::unexpected(hls_failure(hls_line_text(*line, "bad #EXT-X-BYTERANGE")));
                byterange_ = *range;
            } else if (line->tag == "EXT-X-KEY" || line->tag == "EXT-X-MAP") {
                HlsAttributes attributes;
                if (auto bad = read_hls_attributes(line->value, attributes))
                    return zorv::unexpected(hls_failure(hls_line_text(*line, *bad)));
                if (line->tag == "EXT-X-KEY") {
                    // A key tag without METHOD changes nothing. Of several key tags before one
                    // segment, the last with a METHOD decides.
                    if (auto method = attributes.get("METHOD")) key_ = (*method != "NONE");
                } else if (auto failed = map(*line, attributes)) {
                    return zorv::unexpected(std::move(*failed));
                }
            }
        }
        // A playlist without EXT-X-ENDLIST may still grow, so it counts as live.
        playlist_.live = !ended;
        playlist_.container = container();
        // The move must be written out, because a member, unlike a local variable, is not moved
        // implicitly on return.
        return std::move(playlist_);
    }

private:
    // Counts initialization entries as well as segments, so it bounds the length of the whole
    // list. The playlist's segment_count covers the media segments alone.
    std::optional<MediaError> count_entry()
    {
        if (entries_ >= MaxSegments) return hls_failure(fmt::format("too many segments (more than {})", MaxSegments));
        ++entries_;
        return std::nullopt;
    }

    // EXT-X-MAP applies from the next segment on; its entry is made there, once per change.
    std::optional<MediaError> map(HlsLine const& line, HlsAttributes const& attributes)
    {
        auto const uri = attributes.get("URI");
        if (!uri) return hls_failure(hls_line_text(line, "#EXT-X-MAP without URI"));
        auto resolved = dash::resolve_url(base_, *uri);
        if (!resolved) return std::move(resolved).error();
        std::optional<records::ByteRange> range;
        if (auto const written = attributes.get("BYTERANGE")) {
            auto const parsed = hls_length_at(*written);
            if (!parsed) return hls_failure(hls_line_text(line, "bad BYTERANGE of #EXT-X-MAP"));
            // A map range without an offset starts at 0; it does not continue from a previous
            // range as a segment's can.
            range = hls_range(parsed->offset.value_or(0), parsed->length);
            if (!range) return hls_failure(hls_line_text(line, "the map's byte range passes the largest offset"));
        }
        // Charged when the tag is read, even if the map later proves unchanged or no segment
        // follows it.
        if (auto failed = charge_hls_address(resolved->href(), address_left_)) return failed;
        pending_map_ = SegmentRef{.range = range, .url = resolved->href(), .init = true};
        return std::nullopt;
    }

    std::optional<MediaError> segment(HlsLine const& line)
    {
        if (!extinf_) return hls_failure(hls_line_text(line, "a segment address without #EXTINF"));
        // The key state carries over: a segment without a new key tag keeps the state of the one
        // before. A METHOD of NONE ends encryption for the segments after it, not for the playlist
        // as a whole.
        if (key_) encrypted_key_ = *key_;
        key_.reset();
        if (pending_map_) {
            // Compared with the last map that was written out. Maps A, A, B, A before four
            // segments give three entries, since the repeated A adds none but the return to A
            // needs its own.
            bool const changed =
                !last_init_ || last_init_->url != pending_map_->url || last_init_->range != pending_map_->range;
            if (changed) {
                if (auto failed = count_entry()) return failed;
                playlist_.segments.push_back(*pending_map_);
                // The entry is pushed as a copy first, because the move here empties the pending
                // one. The reset below also clears a map that turned out to be unchanged.
                last_init_ = std::move(pending_map_);
            }
            pending_map_.reset();
        }
        auto resolved = resolve_segment_address(base_, line.value);
        if (!resolved) return std::move(resolved).error();
        std::string address = std::move(*resolved);

        std::optional<records::ByteRange> range;
        if (byterange_) {
            std::uint64_t start = 0;
            if (byterange_->offset) {
                start = *byterange_->offset;
            } else if (sub_range_ && sub_range_->address == address) {
                if (!sub_range_->next)
                    return hls_failure(hls_line_text(line, "the byte range passes the largest offset"));
                start = *sub_range_->next;
            }
            range = hls_range(start, byterange_->length);
            if (!range) return hls_failure(hls_line_text(line, "the byte range passes the largest offset"));
            std::optional<std::uint64_t> next;
            // A range that ends at the largest offset has no following byte, and adding 1 would
            // wrap to 0. It is left empty, so only a later range that needs it fails.
            if (*range->end != std::numeric_limits<std::uint64_t>::max()) next = *range->end + 1;
            // A zero length is stored as one byte but uses up none, so the next range starts at
            // the same offset.
            if (byterange_->length == 0) next = start;
            sub_range_ = HlsSubRange{address, next};
        } else {
            // A segment without a byte range breaks the chain, so a later range without an offset
            // starts at 0 even for the same address.
            sub_range_.reset();
        }
        byterange_.reset();

        // Both limits are checked before the segment is added. A failure ends the whole read, so
        // the partly built playlist is not returned.
        if (auto failed = count_entry()) return failed;
        if (auto failed = charge_hls_address(address, address_left_)) return failed;
        // The value was parsed as a float, so it carries float precision: 0.1 becomes about
        // 0.1000000015. The sum is kept in double.
        double const seconds = static_cast<double>(*extinf_);
        extinf_.reset();
        // Parsed only for the first segment, as container() needs one path and parsing each would
        // undo the gain of the shortcut. value() relies on the address having just been resolved.
        if (!first_segment_) first_segment_ = url::parse(address).value();
        playlist_.segments.push_back(SegmentRef{.duration = seconds, .range = range, .url = std::move(address)});
        playlist_.segment_count += 1;
        playlist_.duration += seconds;
        if (encrypted_key_) playlist_.encrypted = true;
        return std::nullopt;
    }

    ContainerKind container() const
    {
        // An initialization entry settles it whatever the file names say. Otherwise the first
        // segment's extension decides, and a playlist without segments counts as a transport
        // stream.
        if (last_init_) return ContainerKind::Fmp4;
        if (first_segment_) return container_of_path(*first_segment_);
        return ContainerKind::Ts;
    }

    url::Url const& base_;
    HlsMediaPlaylist playlist_{};
    std::uint64_t entries_ = 0;
    std::uint64_t address_left_ = dash::MaxAddressBytes;
    std::optional<float> extinf_{};
    std::optional<HlsLengthAt> byterange_{};
    std::optional<bool> key_{};  // a key tag since the last segment: whether its method is not NONE
    bool encrypted_key_ = false;
    std::optional<SegmentRef> pending_map_{};
    std::optional<SegmentRef> last_init_{};
    std::optional<HlsSubRange> sub_range_{};
    std::optional<url::Url> first_segment_{};
};

}  // namespace

std::string_view skip_marks_and_space(std::string_view text)
{
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    while (text.starts_with(mark)) text.remove_prefix(mark.size());
    // Decodes whole characters so that white space beyond ASCII is skipped too. Malformed UTF-8
    // stops the loop, and the signature check then sees it.
    while (!text.empty()) {
        auto const c = text::decode_utf8(text, 0);
        if (!c.valid || !text::is_white_space(c.code_point)) break;
        text.remove_prefix(c.length);
    }
    return text;
}

MediaResult<HlsDocument> read_hls_playlist(std::string_view text, url::Url const& base)
{
    auto const start = skip_marks_and_space(text);
    if (!start.starts_with(HlsSignature))
        return zorv::unexpected(MediaError::parse("not an HLS playlist (missing #EXTM3U)"));
    // The tokenizer's views point into this string, so it must stay alive and unchanged until the
    // reader below has returned.
    std::string prepared;
    prepared.reserve(start.size() + 1);
    for (std::size_t i = 0; i < start.size(); ++i) {
        // Only a carriage return directly before a newline is dropped. A lone one stays in its
        // line and does not end it.
        if (start[i] == '\r' && i + 1 < start.size() && start[i + 1] == '\n') continue;
        prepared += start[i];
    }
    if (prepared.empty() || prepared.back() != '\n') prepared += '\n';

    if (hls_master_text(prepared)) return read_hls_master(prepared, base);
    HlsMediaReader reader{base};
    auto media = reader.read(prepared);
    if (!media) return zorv::unexpected(std::move(media).error());
    return HlsDocument{std::move(*media)};
}

ContainerKind container_of_path(url::Url const& address)
{
    // Uses the path alone, so a dot in the query has no effect, and lower case makes ".MP4" match.
    auto const path = text::ascii_lower(address.pathname());
    auto const dot = path.rfind('.');
    if (dot == std::string::npos) return ContainerKind::Ts;
    // The last dot of the whole path is used, even one in a folder name: "/v1.2/seg" gives
    // "2/seg", which matches nothing and falls through to Ts.
    auto const extension = std::string_view{path}.substr(dot + 1);
    if (extension == "aac" || extension == "adts") return ContainerKind::Adts;
    if (extension == "mp3") return ContainerKind::Mp3;
    if (extension == "mp4" || extension == "m4s" || extension == "m4a" || extension == "m4v" || extension == "cmfv" ||
        extension == "cmfa" || extension == "fmp4")
        return ContainerKind::Fmp4;
    if (extension == "webm") return ContainerKind::Webm;
    return ContainerKind::Ts;
}

// The parameters are taken by value because this is a coroutine: its frame must own them while it
// is suspended, when a caller's temporaries may be gone.
zorv_core::rt::Task<MediaResult<HlsMediaPlaylist>> fetch_media_playlist(
    std::shared_ptr<zorv_core::http::Client const> client, url::Url address, url::Url reference,
    zorv_core::http::Headers headers)
{
    // The headers and the copy of the address are made before the address is moved into the fetch;
    // the copy is there for the error text below.
    auto derived = headers_for(headers, address, reference);
    std::string const requested = address.href();
    auto fetched = co_await manifest::fetch_manifest(std::move(client), std::move(address), std::move(derived));
    if (!fetched) co_return zorv::unexpected(std::move(fetched).error());
    // Relative addresses are resolved against the URL that the fetch reports, not the one that was
    // asked for.
    auto document = read_hls_playlist(fetched->text, fetched->url);
    if (!document) co_return zorv::unexpected(std::move(document).error());
    // A master playlist here is an error and is not followed, so one playlist leading to another
    // cannot cause a chain of fetches.
    if (std::holds_alternative<HlsMasterPlaylist>(*document))
        co_return zorv::unexpected(
            MediaError::parse(fmt::format("{}: expected a media playlist, got a master playlist", requested)));
    co_return std::get<HlsMediaPlaylist>(std::move(*document));
}

}  // namespace zorv_core::media::resolve
