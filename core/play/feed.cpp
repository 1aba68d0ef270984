#include "core/play/feed.hpp"

#include "core/manager/player_session.hpp"
#include "core/play/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

namespace zorv_core::play {

namespace {

// Stand-ins for a bandwidth the source did not state: HLS players need one on every stream line.
constexpr std::uint64_t AssumedVideoBandwidth = 2'000'000;
constexpr std::uint64_t AssumedAudioBandwidth = 128'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The codecs of the chosen tracks in order; none as soon as one track has none.
std::optional<std::vector<std::string>> playlist_codecs(std::initializer_list<engine::StreamTrack const*> tracks)
{
    std::vector<std::string> codecs;
    for (auto const* track : tracks) {
        if (!track->codecs) {
            return std::nullopt;
        }
        codecs.push_back(*track->codecs);
    }
    return codecs;
}

engine::StreamTrack const* first_track_of(std::vector<engine::StreamTrack> const& tracks, std::string_view kind)
{
    auto const it = std::find_if(tracks.begin(), tracks.end(), [kind](auto const& t) { return t.kind == kind; });
    return it == tracks.end() ? nullptr : &*it;
}

// Whole seconds, rounded up, for EXT-X-TARGETDURATION: at least 1, not-a-number durations left
// out, a duration beyond 64 bits kept at the largest value.
std::uint64_t target_duration(engine::StreamTrack const& track)
{
    double longest = 1;
    for (auto const& segment : track.segments) {
        if (!std::isnan(segment.duration)) {
            longest = std::max(longest, segment.duration);
        }
    }
    auto const rounded = std::ceil(longest);
    // 2^64 as a double: anything at or above it does not fit.
    constexpr double Beyond = 18446744073709551616.0;
    return rounded >= Beyond ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rounded);
}

}  // namespace

std::shared_ptr<engine::LiveFeed> live_feed(manager::PlayerSession& session, PlayServer const& server,
                                            std::uint64_t download_id)
{
    if (auto running = session.live_feed(download_id)) {
        return running;
    }
    return server.session_feed(download_id);
}

std::string codecs_attribute(std::optional<std::vector<std::string>> const& codecs)
{
    if (!codecs) {
        return {};
    }
    return fmt::format(",CODECS=\"{}\"", fmt::join(*codecs, ","));
}

std::string master_playlist(std::vector<engine::StreamTrack> const& tracks)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
    auto const* video = first_track_of(tracks, "video");
    auto const* audio = first_track_of(tracks, "audio");
    if (video != nullptr && audio != nullptr) {
        auto const bandwidth = saturating_add(video->bandwidth.value_or(AssumedVideoBandwidth),
                                              audio->bandwidth.value_or(AssumedAudioBandwidth));
        text +=
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"audio.m3u8\"\n";
        text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}{},AUDIO=\"audio\"\nvideo.m3u8\n", bandwidth,
                            codecs_attribute(playlist_codecs({video, audio})));
    } else if (auto const* only = video != nullptr ? video : audio; only != nullptr) {
        text +=
            fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}{}\n{}.m3u8\n", only->bandwidth.value_or(AssumedVideoBandwidth),
                        codecs_attribute(playlist_codecs({only})), only->kind);
    }
    return text;
}

std::string media_playlist(engine::StreamTrack const& track)
{
    std::string text = fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n",
        target_duration(track));
    bool seen_init = false;
    for (std::size_t n = 0; n < track.segments.size(); ++n) {
        auto const& segment = track.segments[n];
        if (segment.init) {
            // A later initialisation segment starts a new run of media (another format or
            // resolution), which players must be told of.
            if (seen_init) {
                text += "#EXT-X-DISCONTINUITY\n";
            }
            seen_init = true;
            text += fmt::format("#EXT-X-MAP:URI=\"{}/{}\"\n", track.kind, n);
        } else {
            text += fmt::format("#EXTINF:{:.3f},\n{}/{}\n", segment.duration, track.kind, n);
        }
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

std::optional<SiteOutput> site_output_file(engine::LiveFeed const& feed, std::string_view kind)
{
    auto const files = feed.site_files();
    auto const wanted =
        std::find_if(files.begin(), files.end(), [kind](engine::SiteStreamFile const& f) { return f.kind == kind; });
    if (wanted == files.end()) {
        return std::nullopt;
    }
    bool const separate = files.size() >= 2;
    auto const place = feed.output();
    if (!place) {
        return std::nullopt;
    }
    // yt-dlp names each output of a separate video and audio download "<stem>.f<format id>.<ext>".
    auto const marker = ".f" + wanted->format_id + ".";

    // The folder is the download's own temporary folder: a listing is as long as what the tool put
    // there, and it is read once per call.
    std::error_code ec;
    std::filesystem::directory_iterator entries{place->folder, ec};
    if (ec) {
        return std::nullopt;
    }
    std::optional<std::string> candidate;
    for (auto it = entries; it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        if (ec) {
            break;
        }
        auto const name = it->path().filename().native();
        if (!name.starts_with(place->stem) || name.ends_with(".ytdl") || name.find(".part-Frag") != std::string::npos) {
            continue;
        }
        if (separate && name.find(marker) == std::string::npos) {
            continue;
        }
        if (name.ends_with(".part")) {
            if (!candidate) {
                candidate = name;
            }
            continue;
        }
        candidate = name;
        break;
    }
    // With separate outputs the finished file is the merged one, not this track: no stand-in.
    std::optional<std::filesystem::path> path;
    if (candidate) {
        path = place->folder / *candidate;
    } else if (!separate) {
        path = feed.final_file();
    }
    if (!path) {
        return std::nullopt;
    }
    return SiteOutput{.size = wanted->size, .path = std::move(*path), .finished = wanted->finished};
}

}  // namespace zorv_core::play
