#include "core/media/site_info.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>

namespace zorv_core::media::site {

using records::MediaError;
using records::MediaInfo;
using records::MediaVariant;

namespace {

// Keys are read by their exact names; a value of another JSON type than the one wanted is absent.

json::Value const* info_member(json::Value const& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> info_float(json::Value const& object, std::string_view key)
{
    auto const* v = info_member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Integers only: a number with a fraction or an exponent is not one, whatever its value.
std::optional<std::uint64_t> info_unsigned(json::Value const& v)
{
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto const n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> info_unsigned(json::Value const& object, std::string_view key)
{
    auto const* v = info_member(object, key);
    return v == nullptr ? std::nullopt : info_unsigned(*v);
}

std::optional<std::uint32_t> info_u32(json::Value const& object, std::string_view key)
{
    auto const n = info_unsigned(object, key);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> info_text(json::Value const& object, std::string_view key)
{
    auto const* v = info_member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> info_nonempty_text(json::Value const& object, std::string_view key)
{
    auto text = info_text(object, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

bool info_flag(json::Value const& object, std::string_view key)
{
    auto const* v = info_member(object, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::uint64_t info_add_saturating(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A rate or frame rate as the labels write it: nearest whole number, halves away from zero,
// held to 0..4294967295.
std::uint64_t info_label_number(double value)
{
    double const rounded = std::round(value);
    if (!(rounded > 0)) return 0;
    if (rounded >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint64_t>(rounded);
}

bool is_http_protocol(json::Value const& format)
{
    auto const protocol = info_text(format, "protocol");
    return protocol && (*protocol == "http" || *protocol == "https");
}

// Only an address of the web's own two schemes is asked anything: the document is outside data.
bool is_web_address(std::string_view url)
{
    auto const scheme = zorv_core::text::ascii_lower(url.substr(0, url.find(':')));
    return (scheme == "http" || scheme == "https") && url.substr(scheme.size()).starts_with("://");
}

std::optional<FormatFile> format_file(json::Value const& format)
{
    if (!is_http_protocol(format)) return std::nullopt;
    auto url = info_text(format, "url");
    if (!url || !is_web_address(*url)) return std::nullopt;
    return FormatFile{.url = std::move(*url), .headers = format_headers(format)};
}

SiteFormat read_site_format(json::Value const& entry, std::optional<double> duration)
{
    SiteFormat format;
    if (!entry.is_object()) return format;
    format.size = info_unsigned(entry, "filesize");
    if (!format.size) format.size = info_unsigned(entry, "filesize_approx");
    if (!format.size && duration && *duration > 0) {
        if (auto const tbr = info_float(entry, "tbr"); tbr && *tbr > 0) {
            format.size = saturating_u64(*tbr * 1000.0 * 0.125 * *duration);
        }
    }
    format.height = info_u32(entry, "height");
    format.width = info_u32(entry, "width");
    format.fps = info_float(entry, "fps");
    format.vcodec = info_text(entry, "vcodec");
    format.acodec = info_text(entry, "acodec");
    format.abr = info_float(entry, "abr");
    format.ext = info_text(entry, "ext").value_or("");
    format.file = format_file(entry);
    return format;
}

std::optional<SiteFormat> best_audio_format(std::vector<SiteFormat> const& formats)
{
    std::optional<SiteFormat> best;
    auto const key = [](SiteFormat const& f) { return std::make_tuple(f.ext == "m4a", f.abr.value_or(0.0)); };
    for (auto const& f : formats) {
        if (!f.has_audio() || f.has_video()) continue;
        if (!best || key(f) >= key(*best)) best = f;  // the later one wins among equals
    }
    return best;
}

std::string info_ascii_upper(std::string_view text)
{
    std::string out{text};
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

MediaVariant info_height_entry(SiteFormat const& pick, std::uint32_t height, std::optional<std::uint64_t> size)
{
    std::string label = std::to_string(height) + "p";
    if (pick.fps && *pick.fps > 31) label += std::to_string(info_label_number(*pick.fps));
    return MediaVariant{.id = "h" + std::to_string(height),
                        .label = std::move(label),
                        .width = pick.width,
                        .height = height,
                        .bandwidth = std::nullopt,
                        .codecs = pick.vcodec,
                        .size = size};
}

MediaVariant info_audio_entry(SiteFormat const& audio)
{
    std::string label = info_ascii_upper(audio.ext);
    if (audio.abr) label += " · " + std::to_string(info_label_number(*audio.abr)) + " kbps";
    return MediaVariant{.id = "best",
                        .label = std::move(label),
                        .width = std::nullopt,
                        .height = std::nullopt,
                        .bandwidth = audio.abr ? std::optional{saturating_u64(*audio.abr * 1000.0)} : std::nullopt,
                        .codecs = audio.acodec,
                        .size = audio.size};
}

// yt-dlp's reader of plain <video> and <audio> elements numbers every entry of the page, also the
// only one: a page "Clip" with one video gives "Clip (1)" (id "clip-1"), which the download would
// otherwise be named after. The number is dropped when the entry stands alone (not inside a
// playlist) and its id ends in the same number; several entries keep theirs.
std::optional<std::string> page_title(json::Value const& document)
{
    auto title = info_nonempty_text(document, "title");
    if (!title || info_text(document, "extractor") != "html5") return title;
    auto const* playlist = info_member(document, "playlist");
    if (playlist != nullptr && !playlist->is_null()) return title;
    auto const id = info_text(document, "id");
    auto const open = title->rfind(" (");
    if (!id || open == std::string::npos || open == 0 || !title->ends_with(')')) return title;
    auto const number = std::string_view{*title}.substr(open + 2, title->size() - open - 3);
    bool const digits = !number.empty() && number.size() <= 9 &&
                        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || !id->ends_with("-" + std::string{number})) return title;
    title->resize(open);
    return title;
}

records::SiteInfo page_facts(json::Value const& document)
{
    records::SiteInfo site;
    site.title = page_title(document);
    site.uploader = info_nonempty_text(document, "uploader");
    if (!site.uploader) site.uploader = info_nonempty_text(document, "channel");
    site.thumbnail = info_nonempty_text(document, "thumbnail");
    site.site = info_nonempty_text(document, "extractor_key");
    if (!site.site) site.site = info_nonempty_text(document, "extractor");
    site.page_url = info_nonempty_text(document, "webpage_url");
    return site;
}

// The tool's own pick as the page's one quality, "Default", as a stream with one variant is
// offered; the download then asks the tool for its best without a height.
SiteAnswer tool_choice(json::Value const& document, std::optional<double> duration)
{
    auto const chosen = read_site_format(document, duration);
    SiteAnswer answer{.info = MediaInfo{.kind = records::MediaKind::site}};
    auto& info = answer.info;
    info.variants.push_back(MediaVariant{.id = "best",
                                         .label = "Default",
                                         .width = chosen.width,
                                         .height = chosen.height,
                                         .bandwidth = std::nullopt,
                                         .codecs = std::nullopt,
                                         .size = chosen.size});
    if (!chosen.size && chosen.file) answer.unsized.push_back(UnsizedEntry{.files = {*chosen.file}});
    info.duration = duration;
    info.site = page_facts(document);
    return answer;
}

// The files of an entry made of these formats, or nothing when one of them is not a plain file.
std::optional<std::vector<FormatFile>> plain_files(std::initializer_list<SiteFormat const*> formats)
{
    std::vector<FormatFile> files;
    for (auto const* format : formats) {
        if (!format->file) return std::nullopt;
        files.push_back(*format->file);
    }
    return files;
}

// A codec field that names a codec: a non-empty text other than "none".
std::optional<std::string> known_codec(json::Value const& format, std::string_view key)
{
    auto codec = info_text(format, key);
    if (!codec || codec->empty() || *codec == "none") return std::nullopt;
    return codec;
}

}  // namespace

std::uint64_t saturating_u64(double value)
{
    if (!(value > 0)) return 0;  // negative, zero and not-a-number
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

records::MediaResult<json::Value> read_info_document(std::string_view text)
{
    auto document = json::parse(text);
    if (!document) return zorv::unexpected(MediaError::parse("yt-dlp output: " + document.error()));
    return std::move(*document);
}

std::vector<std::uint32_t> video_heights(std::vector<SiteFormat> const& formats)
{
    std::vector<std::uint32_t> heights;
    for (auto const& f : formats) {
        if (f.has_video() && f.height && *f.height > 0) heights.push_back(*f.height);
    }
    return heights;
}

std::optional<SiteFormat> pick_format(std::vector<SiteFormat> const& formats, std::uint32_t height, bool needs_audio)
{
    auto const key = [](SiteFormat const& f) {
        bool const h264 = f.vcodec && (f.vcodec->starts_with("avc1") || f.vcodec->starts_with("h264"));
        return std::make_tuple(h264, f.ext == "mp4", f.fps.value_or(0.0), f.size.value_or(0));
    };
    std::optional<SiteFormat> best;
    for (auto const& f : formats) {
        if (!f.has_video() || f.height != height || (needs_audio && !f.has_audio())) continue;
        if (!best || key(f) >= key(*best)) best = f;
    }
    return best;
}

records::MediaResult<MediaInfo> parse_info_json(json::Value const& document, bool ffmpeg_available)
{
    auto answer = read_site_answer(document, ffmpeg_available);
    if (!answer) return zorv::unexpected(std::move(answer).error());
    return std::move(answer->info);
}

records::MediaResult<SiteAnswer> read_site_answer(json::Value const& document, bool ffmpeg_available)
{
    if (document.is_object()) {
        if (info_text(document, "_type") == "playlist") {
            return zorv::unexpected(MediaError::other("This is a playlist. Open one of its videos and download that."));
        }
        if (info_flag(document, "is_live")) return zorv::unexpected(MediaError::live());
    }
    auto const duration = info_float(document, "duration");

    std::vector<SiteFormat> formats;
    bool drm_seen = false;
    if (auto const* list = info_member(document, "formats"); list != nullptr && list->is_array()) {
        for (auto const& entry : *list) {
            if (info_flag(entry, "has_drm")) {
                drm_seen = true;
                continue;
            }
            if (info_text(entry, "ext") == "mhtml") continue;
            if (info_text(entry, "format_note") == "storyboard") continue;
            formats.push_back(read_site_format(entry, duration));
        }
    }

    bool const has_video = std::any_of(formats.begin(), formats.end(), [](auto const& f) { return f.has_video(); });
    bool const has_audio = std::any_of(formats.begin(), formats.end(), [](auto const& f) { return f.has_audio(); });
    if (formats.empty()) return zorv::unexpected(drm_seen ? MediaError::encrypted() : MediaError::no_variant());
    if (!has_audio && !has_video) {
        // A generic page's `<video src>` names no codec: none of its formats says it has a
        // picture or sound, yet the tool chose one of them, whose facts the document's top level
        // repeats. That choice is the one quality offered.
        if (info_nonempty_text(document, "format_id")) return tool_choice(document, duration);
        return zorv::unexpected(drm_seen ? MediaError::encrypted() : MediaError::no_variant());
    }

    auto const best_audio = best_audio_format(formats);
    auto heights = video_heights(formats);
    std::sort(heights.begin(), heights.end(), std::greater<>{});
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());

    SiteAnswer answer{.info = MediaInfo{.kind = records::MediaKind::site}};
    auto& info = answer.info;
    auto const offer = [&](SiteFormat const& pick, std::uint32_t height, std::optional<std::uint64_t> size,
                           std::optional<std::vector<FormatFile>> files) {
        if (!size && files) answer.unsized.push_back(UnsizedEntry{.index = info.variants.size(), .files = *files});
        info.variants.push_back(info_height_entry(pick, height, size));
    };
    bool needs_ffmpeg = false;
    for (auto const height : heights) {
        if (ffmpeg_available) {
            auto const pick = pick_format(formats, height, false);
            if (!pick) continue;
            auto size = pick->size;
            // A picture without sound is saved merged with the best sound.
            bool const merged = !pick->has_audio() && best_audio;
            if (merged && pick->size && best_audio->size) size = info_add_saturating(*pick->size, *best_audio->size);
            offer(*pick, height, size, merged ? plain_files({&*pick, &*best_audio}) : plain_files({&*pick}));
        } else {
            auto const pick = pick_format(formats, height, true);
            if (!pick) {
                needs_ffmpeg = true;
                continue;
            }
            offer(*pick, height, pick->size, plain_files({&*pick}));
        }
    }

    if (has_video && info.variants.empty()) {
        bool const combined =
            std::any_of(formats.begin(), formats.end(), [](auto const& f) { return f.has_video() && f.has_audio(); });
        if (ffmpeg_available || combined) info.variants.push_back(MediaVariant{.id = "best", .label = "Best"});
    }

    if (best_audio) {
        if (!best_audio->size && best_audio->file) {
            answer.unsized.push_back(UnsizedEntry{.audio = true, .index = 0, .files = {*best_audio->file}});
        }
        info.audio.push_back(info_audio_entry(*best_audio));
    } else if (info.variants.empty()) {
        return zorv::unexpected(MediaError::need_ffmpeg());
    }

    info.duration = duration;
    info.site = page_facts(document);
    info.site->needs_ffmpeg = needs_ffmpeg;
    return answer;
}

// ---------------------------------------------------------------------------------------------

std::optional<SiteFragment> parse_fragment(json::Value const& entry, std::string_view base)
{
    if (!entry.is_object()) return std::nullopt;
    SiteFragment fragment;
    if (auto url = info_text(entry, "url")) {
        fragment.url = std::move(*url);
    } else if (auto path = info_text(entry, "path")) {
        fragment.url = std::string{base} + *path;
    } else {
        return std::nullopt;
    }
    if (auto const* range = info_member(entry, "byte_range")) {
        records::ByteRange bytes;
        if (range->is_object()) {
            bytes.start = info_unsigned(*range, "start").value_or(0);
            // The answer's end is exclusive; ours is the last byte.
            if (auto const end = info_unsigned(*range, "end")) bytes.end = *end == 0 ? 0 : *end - 1;
        }
        fragment.range = bytes;
    }
    fragment.duration = info_float(entry, "duration");
    return fragment;
}

std::optional<std::vector<SiteFragment>> collect_fragments(json::Value const& fragments, std::string_view base)
{
    if (!fragments.is_array()) return std::nullopt;
    std::vector<SiteFragment> out;
    out.reserve(fragments.size());
    for (auto const& entry : fragments) {
        auto fragment = parse_fragment(entry, base);
        if (!fragment) return std::nullopt;
        out.push_back(std::move(*fragment));
    }
    return out;
}

std::optional<DirectFormat> parse_direct_format(json::Value const& format)
{
    if (!format.is_object()) return std::nullopt;
    DirectFormat direct;
    if (auto const tbr = info_float(format, "tbr")) direct.bandwidth = saturating_u64(*tbr * 1000.0);
    auto const vcodec = known_codec(format, "vcodec");
    auto const acodec = known_codec(format, "acodec");
    if (vcodec && acodec) {
        direct.codecs = *vcodec + "," + *acodec;
    } else {
        direct.codecs = vcodec ? vcodec : acodec;
    }
    direct.audio = info_text(format, "vcodec") == "none";

    auto const protocol = info_text(format, "protocol");
    if (!protocol) return std::nullopt;
    if (*protocol == "http" || *protocol == "https" || *protocol == "m3u8" || *protocol == "m3u8_native") {
        auto url = info_text(format, "url");
        if (!url) return std::nullopt;
        if (protocol->starts_with("http")) {
            direct.source = HttpFile{.url = std::move(*url)};
        } else {
            direct.source = HlsPlaylist{.url = std::move(*url)};
        }
        return direct;
    }
    if (*protocol == "http_dash_segments") {
        auto const base = info_text(format, "fragment_base_url").value_or("");
        auto const* list = info_member(format, "fragments");
        if (list == nullptr) return std::nullopt;
        auto fragments = collect_fragments(*list, base);
        if (!fragments) return std::nullopt;
        direct.source =
            FragmentList{.fragments = std::move(*fragments), .ext = info_text(format, "ext").value_or("mp4")};
        return direct;
    }
    return std::nullopt;
}

std::optional<std::vector<DirectFormat>> direct_formats(std::vector<json::Value const*> const& formats)
{
    std::vector<DirectFormat> out;
    out.reserve(formats.size());
    for (auto const* format : formats) {
        auto direct = parse_direct_format(*format);
        if (!direct) return std::nullopt;
        out.push_back(std::move(*direct));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> format_headers(json::Value const& format)
{
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto const* listed = info_member(format, "http_headers")) headers = http_header_pairs(*listed);
    if (auto const cookies = info_nonempty_text(format, "cookies")) {
        auto const pieces = cookie_pairs(*cookies);
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) joined += "; ";
            joined += pieces[i];
        }
        // Kept even when empty, and beside any Cookie of `http_headers`: the later one wins where
        // the headers are merged.
        headers.emplace_back("Cookie", std::move(joined));
    }
    return headers;
}

std::vector<std::pair<std::string, std::string>> http_header_pairs(json::Value const& headers)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!headers.is_object()) return pairs;
    // The object keeps its members in byte order of their names.
    for (auto const& [name, value] : headers.items()) {
        if (value.is_string()) pairs.emplace_back(name, value.get<std::string>());
    }
    return pairs;
}

bool is_cookie_pair(std::string_view piece)
{
    static constexpr std::array<std::string_view, 7> attributes = {"path",    "domain",   "secure",  "expires",
                                                                   "max-age", "httponly", "samesite"};
    auto const name = zorv_core::text::ascii_lower(piece.substr(0, piece.find('=')));
    return std::find(attributes.begin(), attributes.end(), name) == attributes.end();
}

std::vector<std::string> cookie_pairs(std::string_view cookies)
{
    std::vector<std::string> kept;
    while (true) {
        auto const semicolon = cookies.find(';');
        auto const piece = zorv_core::text::trim_white_space(cookies.substr(0, semicolon));
        if (is_cookie_pair(piece)) kept.emplace_back(piece);
        if (semicolon == std::string_view::npos) break;
        cookies.remove_prefix(semicolon + 1);
    }
    return kept;
}

DirectPlan direct_plan(json::Value const& document)
{
    std::vector<json::Value const*> listed;
    if (auto const* requested = info_member(document, "requested_formats");
        requested != nullptr && requested->is_array() && !requested->empty()) {
        for (auto const& format : *requested) listed.push_back(&format);
    } else {
        listed.push_back(&document);
    }

    DirectPlan plan;
    if (std::all_of(listed.begin(), listed.end(), [](auto const* f) { return is_http_protocol(*f); })) {
        plan.sources = AllHttp{};
    } else if (auto formats = direct_formats(listed)) {
        plan.sources = Formats{.formats = std::move(*formats)};
    } else {
        plan.sources = Unsupported{};
    }

    auto const& first = *listed.front();
    plan.headers = format_headers(first);
    plan.duration = info_float(document, "duration");
    plan.ext = info_text(document, "ext");
    plan.url = info_text(first, "url");
    return plan;
}

std::optional<std::string_view> finished_stage(FormatTable const& files, std::uint64_t expected)
{
    auto const finished = static_cast<std::uint64_t>(
        std::count_if(files.begin(), files.end(), [](auto const& entry) { return entry.second.finished; }));
    if (finished < std::max<std::uint64_t>(expected, 1)) return std::nullopt;
    return expected > 1 ? std::string_view{"Merging audio and video"} : std::string_view{"Finishing"};
}

}  // namespace zorv_core::media::site
