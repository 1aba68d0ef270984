/*
 * Decides how a player should open a download and which addresses it gets. `prepare_playback`
 * takes the download's record and live feed, and for a video-page download without tracks it reads
 * the start of the output files to build them and publishes them on the feed for later calls. It
 * then makes sure the loopback server runs and hands everything to `choose_playback`, which does
 * no I/O and picks the mode and routes. When the media cannot be played yet, the result carries
 * the name and the audio flag but no addresses, with the mode left at its default.
 */
#include "core/play/prepare.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/json_writer.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/player_session.hpp"
#include "core/media/resolve.hpp"
#include "core/play/feed.hpp"
#include "core/play/respond.hpp"
#include "core/play/state.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>

namespace zorv_core::play {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NoSuchDownload = "no such download";

// Compares ranges directly because `std::isalnum` depends on the locale and could let bytes above
// 127 through unescaped.
bool is_ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Up to `limit` bytes from the start of `path`; none when it cannot be opened or read.
std::optional<std::string> read_output_head(fs::path const& path, std::uint64_t limit)
{
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(limit), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    // Reaching the end of a file shorter than `limit` sets the fail and eof bits but not the bad
    // bit, so a short file is a normal result. The buffer is then cut to what was read: a
    // 1000-byte file gives 1000 bytes.
    if (in.bad()) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

}  // namespace

std::string serialize_play_info(PlayInfo const& info) { return json::to_text(info); }

std::string loopback_base(boost::asio::ip::tcp::endpoint const& address, std::string_view token)
{
    return "http://" + address.address().to_string() + ":" + std::to_string(address.port()) + "/" + std::string{token};
}

// Escapes each byte that is not an ASCII letter or digit, dots and slashes included, so the name
// stays one path segment: "a b.mp4" becomes file/a%20b%2Emp4.
std::string file_route(std::string_view file_name)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string route = "file/";
    for (char const ch : file_name) {
        // Without the cast, a byte above 127 could be negative where char is signed, and the shift
        // below would index before the start of `Hex`.
        auto const c = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(c)) {
            route += ch;
        } else {
            route += '%';
            route += Hex[c >> 4];
            route += Hex[c & 0xF];
        }
    }
    return route;
}

// The list has at least one entry: the built-in scheme's address comes first and the loopback one
// follows when there is a server. Download 7 with route track/video gets the tail /7/track/video
// on both.
std::vector<std::string> player_urls(std::uint64_t download_id, std::optional<std::string> const& loopback,
                                     std::string_view route)
{
    std::string tail = "/";
    tail.append(std::to_string(download_id)).append("/").append(route);
    std::vector<std::string> urls{std::string{SchemeOrigin} + tail};
    if (loopback) {
        urls.push_back(*loopback + tail);
    }
    return urls;
}

// Turns the fragmented MP4 outputs of a video-page download into playable tracks, all or nothing:
// one output that is missing or unreadable gives back a default result, even if earlier ones were
// indexed. It lists folders and reads files, so it blocks its caller.
SiteTracks site_tracks(engine::LiveFeed const& feed)
{
    auto const files = feed.site_files();
    if (files.empty()) {
        return {};
    }
    std::vector<engine::StreamTrack> tracks;
    for (auto const& file : files) {
        auto const output = site_output_file(feed, file.kind);
        if (!output) {
            return {};
        }
        auto const head = read_output_head(output->path, SiteHeadBytes);
        if (!head) {
            return {};
        }
        auto const index = zorv_core::media::resolve::mp4_top_boxes(*head);
        if (!index) {
            // A short head of a file still being written may gain the missing boxes later, so the
            // answer stays open. Once the file is finished or the head is full, waiting would not
            // change these bytes and the output is declared not fragmented.
            if (!output->finished && head->size() < SiteHeadBytes) {
                return {};
            }
            return {.kind = SiteTracks::Kind::NotFragmented, .tracks = {}};
        }
        engine::StreamTrack track{.kind = file.kind, .bandwidth = std::nullopt, .codecs = std::nullopt, .segments = {}};
        // The initialisation segment comes first and spans from byte 0 to `init_end`. It has no
        // place on the timeline, hence the start of -1 and the zero duration.
        track.segments.push_back({.range = std::pair{std::uint64_t{0}, index->init_end},
                                  .path = {},
                                  .start = -1.0,
                                  .duration = 0.0,
                                  .init = true});
        // Start times are the running sum of the durations before: fragments of 4, 4 and 2.5
        // seconds start at 0, 4 and 8.
        double start = 0.0;
        for (auto const& fragment : index->fragments) {
            track.segments.push_back({.range = std::pair{fragment.offset, fragment.size},
                                      .path = {},
                                      .start = start,
                                      .duration = fragment.duration,
                                      .init = false});
            start += fragment.duration;
        }
        tracks.push_back(std::move(track));
    }
    // The key is false for video and false sorts first, so video leads; the stable sort keeps the
    // other tracks in the feed's order.
    std::stable_sort(tracks.begin(), tracks.end(),
                     [](auto const& a, auto const& b) { return (a.kind != "video") < (b.kind != "video"); });
    return {.kind = SiteTracks::Kind::Built, .tracks = std::move(tracks)};
}

// Tries the cases in order of preference: tracks give a generated HLS stream, then one or two site
// outputs are served as they are, then the download's own file. The order matters, since a site
// download with built tracks also has site outputs and would match a later case.
PlayInfo choose_playback(store::DownloadRecord const& record, std::uint64_t download_id, std::size_t tracks,
                         std::vector<std::string_view> const& site_kinds, std::optional<std::string> const& loopback,
                         bool audio_only)
{
    PlayInfo info{.name = record.file_name, .audio_only = audio_only};
    // Address for an external player, which gets the loopback form alone; it stays empty when
    // there is no server.
    auto const lb = [&](std::string_view route) -> std::optional<std::string> {
        if (!loopback) {
            return std::nullopt;
        }
        return *loopback + "/" + std::to_string(download_id) + "/" + std::string{route};
    };
    auto const urls = [&](std::string_view route) { return player_urls(download_id, loopback, route); };
    auto const site = site_kinds.size();
    if (tracks > 0) {
        static constexpr std::string_view Master = "hls/master.m3u8";
        info.mode = PlayMode::Stream;
        info.video = urls(Master);
        // The built-in player uses the master playlist in each of these cases. An external player
        // gets it only when there are no site outputs; otherwise it is pointed at the output
        // files, with audio separate when there are two.
        if (site == 0) {
            info.external = lb(Master);
        } else if (site == 1) {
            info.external = lb("track/" + std::string{site_kinds.front()});
        } else {
            info.external = lb("track/video");
            info.external_audio = lb("track/audio");
        }
        return info;
    }
    if (site == 1) {
        auto const route = "track/" + std::string{site_kinds.front()};
        info.mode = PlayMode::File;
        info.video = urls(route);
        info.external = lb(route);
        return info;
    }
    if (site == 2) {
        info.mode = PlayMode::Tracks;
        info.video = urls("track/video");
        info.audio = urls("track/audio");
        info.external = lb("track/video");
        info.external_audio = lb("track/audio");
        return info;
    }
    auto const kind = record.kind;
    bool const media =
        kind == store::DownloadKind::hls || kind == store::DownloadKind::dash || kind == store::DownloadKind::site;
    // These kinds have no single file to serve until they complete, so the info goes back without
    // addresses. Other kinds pass on to the file route even while they are still downloading.
    if (media && record.status != store::DownloadStatus::completed) {
        return info;
    }
    auto const route = file_route(record.file_name);
    info.mode = PlayMode::File;
    info.video = urls(route);
    info.external = lb(route);
    return info;
}

// Any one sign is enough: the flag on the record, the type derived from the file name, or the
// recorded MIME type.
bool is_audio_only(store::DownloadRecord const& record)
{
    return record.media_audio_only || mime_for_name(record.file_name).starts_with("audio/") ||
           (record.mime && record.mime->starts_with("audio/"));
}

// The task keeps references to `session` and `server` across its suspension points, so both must
// outlive it.
rt::Task<zorv::Expected<PlayInfo>> prepare_playback(manager::PlayerSession& session, PlayServer& server,
                                                    std::uint64_t download_id)
{
    // The rest of the task works from this one record, so a status change during the waits below
    // does not mix two states in one answer.
    auto const record =
        session.with_entry(download_id, [](manager::DownloadEntry const& entry) { return manager::record_now(entry); });
    if (!record) {
        co_return zorv::unexpected(std::string{NoSuchDownload});
    }
    auto const feed = live_feed(session, server, download_id);
    auto const audio_only = is_audio_only(*record);
    PlayInfo const preparing{.name = record->file_name, .audio_only = audio_only};

    std::vector<engine::StreamTrack> tracks;
    std::vector<engine::SiteStreamFile> files;
    if (feed) {
        if (feed->live_refused()) {
            // A refusal matters only until the download completes. After that `files` and `tracks`
            // stay empty, and `choose_playback` falls through to the finished file.
            if (record->status != store::DownloadStatus::completed) {
                auto refused = preparing;
                refused.mode = PlayMode::Unavailable;
                co_return refused;
            }
        } else {
            files = feed->site_files();
            // Heads are read only while the feed has no tracks, so a published result spares later
            // calls the disk work.
            if (!files.empty() && feed->tracks().empty()) {
                // The lambda holds its own share of the feed, which keeps it alive while the job
                // runs on another thread.
                auto read_heads = [feed] { return site_tracks(*feed); };
                auto built = co_await rt::blocking(std::move(read_heads));
                if (built.kind == SiteTracks::Kind::NotReady) {
                    co_return preparing;
                }
                // Outputs that are not fragmented publish nothing: `tracks` stays empty while
                // `files` is kept, so `choose_playback` serves the outputs directly.
                if (built.kind == SiteTracks::Kind::Built) {
                    feed->publish(std::move(built.tracks), std::nullopt);
                }
            }
            tracks = feed->tracks();
        }
    }

    std::optional<std::string> loopback;
    // A server that does not start is not an error here: `loopback` stays empty, the built-in
    // scheme addresses remain, and the external ones are left out.
    if (auto const address = co_await server.ensure_started()) {
        loopback = loopback_base(*address, server.token);
    }
    // These views refer to the kinds held in `files`, which must stay alive and unchanged until
    // `choose_playback` returns.
    std::vector<std::string_view> kinds;
    for (auto const& file : files) {
        kinds.push_back(file.kind);
    }
    co_return choose_playback(*record, download_id, tracks.size(), kinds, loopback, audio_only);
}

}  // namespace zorv_core::play
