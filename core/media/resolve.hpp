// From a stream's address to what can be chosen (the probe) and to what is to be fetched (the
// resolution): loading and recognising the text, reading HLS playlists, the labels of the choices,
// the headers each further request may carry, and the small choosers between them.
//
//   auto info = co_await resolve::probe_stream(client, address, headers);      // MediaInfo for the add window
//   auto resolved = co_await resolve::resolve_stream(client, address, headers, choice, stop);
//   if (!resolved) ...stopped...; else if (!*resolved) fail((*resolved).error().display());
//
// Every reader here is a pure function over text; only `load_stream`, `fetch_media_playlist`,
// `probe_stream` and `resolve_stream` fetch, through `manifest::fetch_manifest`. A playlist is
// outside data: its addresses go through `dash::resolve_url` (http and https only), its byte
// ranges are checked against 64-bit overflow, and it yields at most `MaxSegments` segments.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/http/client.hpp"
#include "core/media/dash.hpp"
#include "core/media/manifest.hpp"
#include "core/media/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_core::media::resolve {

// ---------------------------------------------------------------------------------------------
// Labels of the choices ("1080p · 5.0 Mbps · avc1.640028", "Commentary (en-GB) · AAC · 128 kbps").

// "999 kbps" below one million bits per second, else "2.5 Mbps". `bits_per_second` > 0.
std::string bandwidth_text(std::uint64_t bits_per_second);
// Height, bandwidth and the first video codec joined by " · "; "Default" when none is known.
std::string video_label(std::optional<std::uint32_t> height, std::optional<std::uint64_t> bandwidth,
                        std::optional<std::string_view> codecs);
// The name, else the language's English name, else "Audio"; then " (language)", the codec's
// display name and the bandwidth. Never empty and never "Default".
std::string audio_label(std::optional<std::string_view> name, std::optional<std::string_view> language,
                        std::optional<std::string_view> codecs, std::optional<std::uint64_t> bandwidth);
// The English name of a two- or three-letter language code in lower case ("de", "ger", "deu").
std::optional<std::string_view> language_name(std::string_view code);
// "AAC", "E-AC-3", "MP3", ... for one codec entry; an unknown entry as written.
std::string audio_codec_name(std::string_view codec);

// ---------------------------------------------------------------------------------------------
// HLS playlists.

// The text after its leading byte-order marks (any number), then after its leading Unicode white
// space: where both the HLS signature and the DASH root are looked for.
std::string_view skip_marks_and_space(std::string_view text);

// Segments one playlist or manifest may describe, initialisation entries included.
inline constexpr std::uint64_t MaxSegments = 500'000;

struct HlsVariant {
    std::string id;  // "v" + its number among the playlist's variants (I-frame entries not counted)
    zorv_core::url::Url url;
    std::optional<std::string> codecs{};
    std::optional<std::string> audio_group{};
    std::optional<std::uint32_t> width{};
    std::optional<std::uint32_t> height{};
    std::uint64_t bandwidth = 0;  // BANDWIDTH, or AVERAGE-BANDWIDTH when BANDWIDTH is 0
};

struct HlsRendition {
    std::string id;  // "a" + the number of renditions kept before it
    zorv_core::url::Url url;
    std::string group_id{};
    std::string name{};
    std::optional<std::string> language{};
    std::optional<std::string> codec{};  // an audio codec named by a variant of its group
    bool is_default = false;
    bool autoselect = false;
};

struct HlsMasterPlaylist {
    std::vector<HlsVariant> variants{};      // the preferred first: taller, then faster
    std::vector<HlsRendition> renditions{};  // audio only; the best variant's group first
    bool encrypted = false;                  // a session key whose method is not NONE
};

struct HlsMediaPlaylist {
    std::vector<records::SegmentRef> segments{};  // each initialisation entry before its first segment
    double duration = 0;                          // sum of the EXTINF values
    std::uint64_t segment_count = 0;              // media segments only
    bool live = false;                            // no EXT-X-ENDLIST
    bool encrypted = false;                       // some segment lies under a key whose method is not NONE
    records::ContainerKind container = records::ContainerKind::Ts;
};

using HlsDocument = std::variant<HlsMasterPlaylist, HlsMediaPlaylist>;

// Reads a whole playlist; `base` is the address the text came from (after redirects). Fails with
// Parse: "not an HLS playlist (missing #EXTM3U)", "HLS: {what}" (at most 300 characters), "bad
// URL ..." for a segment or map address; a bad variant or rendition address drops that entry.
records::MediaResult<HlsDocument> read_hls_playlist(std::string_view text, zorv_core::url::Url const& base);
// The container a segment address suggests by its extension; Ts when none is known.
records::ContainerKind container_of_path(zorv_core::url::Url const& address);
// Fetches and reads one media playlist. `reference` is the address the headers were meant for
// (Cookie and Authorization reach only its host); a master playlist here fails with Parse
// "{address}: expected a media playlist, got a master playlist".
zorv_core::rt::Task<records::MediaResult<HlsMediaPlaylist>> fetch_media_playlist(
    std::shared_ptr<zorv_core::http::Client const> client, zorv_core::url::Url address, zorv_core::url::Url reference,
    zorv_core::http::Headers headers);

// ---------------------------------------------------------------------------------------------
// Headers for a derived request.

// The headers for a request to `target` that derives from `reference` (a variant of a master, a
// segment of a playlist): without Cookie and Authorization when the hosts differ (ports and
// schemes aside; two addresses without a host are equal), or when `reference` is https and
// `target` plain http.
zorv_core::http::Headers headers_for(zorv_core::http::Headers const& headers, zorv_core::url::Url const& target,
                                     zorv_core::url::Url const& reference);

// ---------------------------------------------------------------------------------------------
// Choosers and segment lists.

// The first variant whose id is `id` (exactly), or the first of all without an id.
std::optional<records::MediaVariant> choose_variant(std::vector<records::MediaVariant> variants,
                                                    std::optional<std::string_view> id);
// The renditions whose group is `group` exactly, in list order; none without a group.
std::vector<HlsRendition const*> renditions_of_group(std::vector<HlsRendition> const& renditions,
                                                     std::optional<std::string_view> group);
std::optional<std::string> chosen_label(std::optional<records::MediaVariant> chosen);

// A piece as a reader lists it, its address already absolute.
struct SegmentEntry {
    std::optional<double> duration{};  // absent: an initialisation piece
    std::optional<records::ByteRange> range{};
    std::string url;
};
// Segments in entry order; the first address that does not parse (or is not http or https) fails
// the whole list with its Parse error.
records::MediaResult<std::vector<records::SegmentRef>> segments_from_entries(std::vector<SegmentEntry> const& entries);

// One fragment of a fragmented MP4 file, as its index lists it.
struct Mp4Fragment {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    double duration = 0;  // seconds
};
// Appends one ranged media segment of `file` per fragment. False, with nothing appended, when a
// fragment's last byte would pass 2^64 - 1.
bool segments_from_fragments(zorv_core::url::Url const& file, std::vector<Mp4Fragment> const& fragments,
                             std::vector<records::SegmentRef>& out);

// ---------------------------------------------------------------------------------------------
// Loading, probing and resolving a stream address.

enum class StreamKind : std::uint8_t { Hls, Dash };

// The address text trimmed and parsed as an absolute http or https address; else Parse
// "bad URL {text}: {why}" with the text as given.
records::MediaResult<zorv_core::url::Url> parse_stream_url(std::string_view text);
// What the fetched text is: by its start ("#EXTM3U", "<mpd" in its first 4,096 characters), then
// by the content type and the address's path; none for neither.
std::optional<StreamKind> detect_stream_kind(manifest::FetchedManifest const& fetched);

struct LoadedStream {
    // An HLS master or media playlist, or a DASH manifest.
    std::variant<HlsMasterPlaylist, HlsMediaPlaylist, dash::Mpd> document;
    zorv_core::url::Url url;  // where the text came from, after redirects
};
// Address, fetch, recognition and reading, with the readers' and the fetch's errors unchanged.
zorv_core::rt::Task<records::MediaResult<LoadedStream>> load_stream(
    std::shared_ptr<zorv_core::http::Client const> client, std::string address, zorv_core::http::Headers headers);

records::MediaVariant variant_from_hls(HlsVariant const& variant);
records::MediaVariant variant_from_rendition(HlsRendition const& rendition);
std::vector<records::MediaVariant> hls_variants(std::vector<HlsVariant> const& variants);
std::vector<records::MediaVariant> hls_audio_variants(std::vector<HlsRendition> const& renditions);

// DASH choices come from the first period that holds the wanted kind: its representations of that
// kind, `main` first, then taller, then faster (a stable order).
records::MediaVariant variant_from_representation(dash::Representation const& representation);
std::vector<records::MediaVariant> dash_variants_of_kind(std::vector<dash::Period> const& periods, bool audio);
// Video, or audio for a manifest without video.
std::vector<records::MediaVariant> dash_main_variants(dash::Mpd const& mpd);
// Audio beside the video; empty for a manifest without video.
std::vector<records::MediaVariant> dash_audio_variants(dash::Mpd const& mpd);
// The representation `id` (absent: the preferred one) followed through every period: a period
// without that id takes the candidate at the same place. A repeated initialisation segment is
// listed once. Nothing when no period has it.
std::optional<records::ResolvedTrack> select_dash_track(dash::Mpd const& mpd, bool audio,
                                                        std::optional<std::string_view> id, std::string_view kind);

// What the add window offers for a stream address: at most two fetches (the address and, for a
// master playlist, its best variant's playlist). Encrypted and live streams are described, not
// refused.
zorv_core::rt::Task<records::MediaResult<records::MediaInfo>> probe_stream(
    std::shared_ptr<zorv_core::http::Client const> client, std::string address, zorv_core::http::Headers headers);

// What the user chose in the add window; absent ids take the preferred entries.
struct StreamChoice {
    std::optional<std::string> variant_id{};
    std::optional<std::string> audio_id{};
    bool audio_only = false;
};

// The tracks a download fetches, loaded afresh at every start. Nothing (no value at all) when
// `stop` is cancelled first: the stopped outcome, apart from every MediaError.
zorv_core::rt::Task<std::optional<records::MediaResult<records::ResolvedStream>>> resolve_stream(
    std::shared_ptr<zorv_core::http::Client const> client, std::string address, zorv_core::http::Headers headers,
    StreamChoice choice, zorv_core::rt::CancelToken stop);

// ---------------------------------------------------------------------------------------------
// Site formats fetched piece by piece: an HLS media playlist, the fragments the site's description
// lists, or one plain MP4 file whose head indexes its fragments.
//
//   auto outcome = co_await resolve::resolve_site_streams(client, headers, reference, sources, stop);
//   if (!outcome) ...stopped...; else if (!*outcome) fail((*outcome).error().display());

// One piece of a site format: its address, its range there, and no duration for an
// initialisation piece.
using SiteFragment = SegmentEntry;

// One chosen format of a video page.
struct SiteStreamSource {
    struct Hls {
        std::string url;  // a media playlist
    };
    struct Fragments {
        std::vector<SiteFragment> fragments{};
        std::string ext;  // the format's file extension
    };
    struct Plain {
        std::string url;  // one media file
    };

    std::optional<std::uint64_t> bandwidth{};
    std::optional<std::string> codecs{};
    std::variant<Hls, Fragments, Plain> source = Hls{};
    bool audio = false;
};

// One track per source (video tracks first, the sources' order otherwise), label "Best", the
// duration of the first source. Every fetch carries `headers` as they stand for `reference`, the
// address the site download hands on, so Cookie and Authorization reach only that host. The first
// failing source ends the whole resolution; a fragment range that ends before it starts fails it
// with Parse. Nothing (no value at all) when `stop` is cancelled first.
zorv_core::rt::Task<std::optional<records::MediaResult<records::ResolvedStream>>> resolve_site_streams(
    std::shared_ptr<zorv_core::http::Client const> client, zorv_core::http::Headers headers,
    zorv_core::url::Url reference, std::vector<SiteStreamSource> sources, zorv_core::rt::CancelToken stop);

// The index at the head of a fragmented MP4 file.
struct Mp4FragmentIndex {
    std::vector<Mp4Fragment> fragments;  // file order, at least one
    std::uint64_t init_end = 0;          // just past the `moov` box: the initialisation part's length
};

// How much of a plain file is fetched to look for its index.
inline constexpr std::uint64_t PlainProbeBytes = 524'288;

// Walks the top-level boxes of `bytes` to the first `sidx` after the `moov` box; nothing when there
// is none, when media data comes first, or when a size or offset cannot be right. Reads only
// inside `bytes`, and every box moves the walk forward.
std::optional<Mp4FragmentIndex> mp4_top_boxes(std::string_view bytes);

struct PlainFile {
    std::vector<records::SegmentRef> segments;  // the initialisation part, then one per fragment
    double duration = 0;                        // the sum of the fragments'
};

// Fetches the first `PlainProbeBytes` of `address` (30 s at most) with `headers` as they are and
// reads its index. `kind` is "video" or "audio", for the text of a file without one.
zorv_core::rt::Task<records::MediaResult<PlainFile>> probe_plain_file(zorv_core::http::Client const& client,
                                                                      zorv_core::http::Headers headers,
                                                                      zorv_core::url::Url const& address,
                                                                      std::string_view kind);

}  // namespace zorv_core::media::resolve
