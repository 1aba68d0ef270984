// Readers of the video-site tool's information document (its "-J" answer): what the add window
// offers for a page (`parse_info_json`), and how the chosen format is delivered, so that a
// download can fetch it piece by piece itself (`direct_plan`).
//
//   auto document = site::read_info_document(stdout_text);       // one JSON document, else Parse
//   auto info = site::parse_info_json(*document, have_ffmpeg);   // MediaInfo of kind site, or refusal
//   site::DirectPlan plan = site::direct_plan(*document);        // never fails
//
// Both readers are pure, and lenient with types: a key holding the wrong kind of JSON value is
// read as missing rather than refused.
// Bounds: the document is parsed by the strict reader (nesting limited to json::MaxDepth); the
// readers walk it once, so their time and memory are linear in its size.
#pragma once

#include "core/base/json_value.hpp"
#include "core/media/records.hpp"
#include "core/media/resolve.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_core::media::site {

namespace json = zorv_core::json;

// The one conversion of a float to a count: the fraction dropped, negative and not-a-number give
// 0, 2^64 and above the largest value.
std::uint64_t saturating_u64(double value);

// The tool's standard output as one JSON document; anything else fails with Parse
// "yt-dlp output: {reason}".
records::MediaResult<json::Value> read_info_document(std::string_view text);

// ---------------------------------------------------------------------------------------------
// What the add window offers.

// A format delivered as one plain http or https file: its address and the headers the tool would
// send for it (`format_headers`).
struct FormatFile {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers{};

    bool operator==(FormatFile const&) const = default;
};

// One entry of the document's `formats`, as the quality choice sees it.
struct SiteFormat {
    std::optional<double> fps{};
    std::optional<std::uint64_t> size{};  // bytes: exact, approximate or estimated from the bit rate
    std::optional<double> abr{};          // kilobits per second
    std::string ext{};
    std::optional<std::string> vcodec{};  // an empty text counts as present
    std::optional<std::string> acodec{};
    std::optional<std::uint32_t> height{};
    std::optional<std::uint32_t> width{};
    std::optional<FormatFile> file{};  // when the format is one plain file

    bool has_video() const { return vcodec && *vcodec != "none"; }
    bool has_audio() const { return acodec && *acodec != "none"; }
};

// The heights of the formats with video and a height above 0, in list order, repeats included.
std::vector<std::uint32_t> video_heights(std::vector<SiteFormat> const& formats);
// The preferred format of `height` (with sound of its own when `needs_audio`): H.264 first, then
// MP4, then the higher frame rate, then the larger size; the later one among equals. Nothing when
// no format qualifies.
std::optional<SiteFormat> pick_format(std::vector<SiteFormat> const& formats, std::uint32_t height, bool needs_audio);

// The page's qualities, its best audio-only format and its facts. Refuses playlists ("This is a
// playlist. ..."), live videos, pages whose only formats are protected (Encrypted), pages with
// nothing playable (NoVariant) and, without ffmpeg, pages with nothing that has its own sound
// (NeedFfmpeg). A page whose formats name no codec at all (a generic `<video src>`) is offered as
// the tool's own choice: one quality "Default" (id "best"), sized where the document says.
records::MediaResult<records::MediaInfo> parse_info_json(json::Value const& document, bool ffmpeg_available);

// An offered entry the document gives no size for, and the plain files whose sizes add up to it:
// its format, or the picture and the sound that a merge joins. An entry made of anything else
// (a playlist, fragments, the tool's unnamed "Best") is not listed.
struct UnsizedEntry {
    bool audio = false;  // an entry of `audio`, else of `variants`
    std::size_t index = 0;
    std::vector<FormatFile> files{};

    bool operator==(UnsizedEntry const&) const = default;
};

// `parse_info_json`'s answer, with the entries whose size can still be asked of their files.
struct SiteAnswer {
    records::MediaInfo info;
    std::vector<UnsizedEntry> unsized{};
};
records::MediaResult<SiteAnswer> read_site_answer(json::Value const& document, bool ffmpeg_available);

// ---------------------------------------------------------------------------------------------
// How the chosen format is delivered.

// One piece of a format, as the document lists it.
using SiteFragment = resolve::SiteFragment;

// One listed format. Its source is one plain file (`HttpFile`), an HLS media playlist
// (`HlsPlaylist`) or the format's own list of fragments (`FragmentList`); `audio` is set when its
// video codec is "none". The record is the one the piece-by-piece resolution takes.
using DirectFormat = resolve::SiteStreamSource;
using HttpFile = resolve::SiteStreamSource::Plain;
using HlsPlaylist = resolve::SiteStreamSource::Hls;
using FragmentList = resolve::SiteStreamSource::Fragments;

// Every listed format is a plain http or https file: the tool downloads it as well as we would.
struct AllHttp {
    bool operator==(AllHttp const&) const = default;
};
// The listed formats, each readable, in document order.
struct Formats {
    std::vector<DirectFormat> formats{};
};
// Some listed format is delivered in a way we do not read.
struct Unsupported {
    bool operator==(Unsupported const&) const = default;
};
using DirectSources = std::variant<AllHttp, Formats, Unsupported>;

struct DirectPlan {
    std::optional<double> duration{};
    // Sent with every request: the first format's string headers in ascending byte order of their
    // names, then one "Cookie" pair built from its `cookies` text (when that is not empty).
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> ext{};  // the document's own extension
    std::optional<std::string> url{};  // the first listed format's address
    // The saved document, filled in by whoever writes it; empty from `direct_plan`.
    std::optional<std::filesystem::path> info_document{};
    DirectSources sources = Unsupported{};
};

// The chosen formats (`requested_formats`, else the document itself as its one format) and how to
// fetch them. Never fails: what cannot be read is absent or makes the sources Unsupported.
DirectPlan direct_plan(json::Value const& document);

// All listed formats read, or nothing when one cannot be.
std::optional<std::vector<DirectFormat>> direct_formats(std::vector<json::Value const*> const& formats);
// One format: its protocol must be http, https, m3u8, m3u8_native or http_dash_segments, with a
// string `url` for the first four and readable fragments for the last.
std::optional<DirectFormat> parse_direct_format(json::Value const& format);
// One entry of a format's `fragments`: its `url`, else `base` followed directly by its `path`;
// `byte_range` with an exclusive end becomes an inclusive range; `duration` when it is a number.
// Nothing when the entry is not an object or has no address.
std::optional<SiteFragment> parse_fragment(json::Value const& entry, std::string_view base);
// Every entry read, or nothing at the first that cannot be.
std::optional<std::vector<SiteFragment>> collect_fragments(json::Value const& fragments, std::string_view base);
// What is sent for a format: its string `http_headers` (`http_header_pairs`), then one "Cookie"
// pair built from its `cookies` text when it has one that is not empty.
std::vector<std::pair<std::string, std::string>> format_headers(json::Value const& format);
// The string members of `http_headers`, in the object's order of names.
std::vector<std::pair<std::string, std::string>> http_header_pairs(json::Value const& headers);
// The pieces of a cookie text split at ";" and trimmed, without the attribute pieces (Path,
// Domain, Secure, Expires, Max-Age, HttpOnly, SameSite in any case); empty pieces stay.
std::vector<std::string> cookie_pairs(std::string_view cookies);
bool is_cookie_pair(std::string_view piece);

// ---------------------------------------------------------------------------------------------
// Progress of the tool's outputs.

// One output format of a running download.
struct FormatProgress {
    std::optional<std::uint64_t> total{};
    std::uint64_t downloaded = 0;
    bool finished = false;

    bool operator==(FormatProgress const&) const = default;
};
// By format id.
using FormatTable = std::map<std::string, FormatProgress, std::less<>>;

// The stage once the outputs are complete: none while fewer than max(expected, 1) are finished,
// then "Merging audio and video" when more than one is expected, else "Finishing".
std::optional<std::string_view> finished_stage(FormatTable const& files, std::uint64_t expected);

}  // namespace zorv_core::media::site
