// How a download can be played right now, and under which addresses its bytes are served.
//
// `prepare_playback` decides from the download's record, its live media (a running stream's
// tracks, a site download's output files) and what is on disk, and answers a `PlayInfo`: the play
// mode and the addresses for the player window (the page's media scheme first, the loopback
// server second) and for an external player (the loopback server only).
//
//   auto info = co_await play::prepare_playback(manager, server, id);
//   if (!info) co_return fail(info.error());            // "no such download"
//   answer(play::serialize_play_info(*info));
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "platform/expected.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class PlayerSession;
}

namespace zorv_core::play {

class PlayServer;

// The origin under which the page reaches the media scheme; the shell's scheme handler answers
// the same one. Every address is this origin + "/" + id + "/" + route.
inline constexpr std::string_view SchemeOrigin = "zazidode://localhost";

enum class PlayMode {
    File,         // one file played from its start
    Tracks,       // a video file and an audio file played side by side
    Stream,       // the published tracks through the generated master playlist
    Preparing,    // nothing playable yet: ask again later
    Unavailable,  // this download cannot be played while it downloads
};
constexpr std::array<std::string_view, 5> json_names(PlayMode)
{
    return {"file", "tracks", "stream", "preparing", "unavailable"};
}

struct PlayInfo {
    std::string name{};                           // the record's file name
    std::vector<std::string> video{};             // for the player window, in the order to try
    std::vector<std::string> audio{};             // the separate audio track (mode Tracks only)
    std::optional<std::string> external{};        // loopback address for an external player
    std::optional<std::string> external_audio{};  // its separate audio track
    bool audio_only = false;
    PlayMode mode = PlayMode::Preparing;

    bool operator==(PlayInfo const&) const = default;
};

// The page reads the mode first: the members in this order.
constexpr auto json_record(json::Tag<PlayInfo>)
{
    using P = PlayInfo;
    return json::record<P>("PlayInfo", json::field<&P::mode>("mode"), json::field<&P::name>("name"),
                           json::field<&P::audio_only>("audioOnly"), json::field<&P::video>("video"),
                           json::field<&P::audio>("audio"), json::field<&P::external>("external"),
                           json::field<&P::external_audio>("externalAudio"));
}
// Its JSON text.
std::string serialize_play_info(PlayInfo const& info);

// "http://127.0.0.1:<port>/<token>": the loopback server's base for addresses.
std::string loopback_base(boost::asio::ip::tcp::endpoint const& address, std::string_view token);

// The route text of a download's own file: "file/" + the name, percent-encoded except for ASCII
// letters and digits ("%XX", upper-case hex), so that any byte survives. Never read back.
std::string file_route(std::string_view file_name);

// The scheme address of `route`, then the loopback one when `loopback` (a `loopback_base`) is given.
std::vector<std::string> player_urls(std::uint64_t download_id, std::optional<std::string> const& loopback,
                                     std::string_view route);

// The tracks of a site download built from the fragment index at the head of each output file.
struct SiteTracks {
    enum class Kind {
        Built,          // `tracks`, video first
        NotFragmented,  // the outputs carry no index: play them as whole files
        NotReady,       // too little on disk to tell yet
    };
    Kind kind = Kind::NotReady;
    std::vector<engine::StreamTrack> tracks;
};
// How much of each output's head is read to find its index.
inline constexpr std::uint64_t SiteHeadBytes = 524'288;
// Reads the outputs' heads (blocking); holds no lock of the feed while reading.
SiteTracks site_tracks(engine::LiveFeed const& feed);

// The mode and addresses for a download with `tracks` published tracks and these site outputs
// (their kinds, in feed order), given the loopback base when the server runs. `record` decides
// the rest (its kind, status and name). Pure: `prepare_playback`'s last step.
PlayInfo choose_playback(store::DownloadRecord const& record, std::uint64_t download_id, std::size_t tracks,
                         std::vector<std::string_view> const& site_kinds, std::optional<std::string> const& loopback,
                         bool audio_only);

// Whether the download is sound only: the record's audio-only choice, else the type its name
// suggests, else its recorded MIME type.
bool is_audio_only(store::DownloadRecord const& record);

// The decision for `download_id`, starting the loopback server when an address is handed out.
// The one failure is "no such download". A site download's tracks, once built, are published into
// its feed. Runs on the runtime; the file reads on the blocking pool.
rt::Task<zorv::Expected<PlayInfo>> prepare_playback(manager::PlayerSession& session, PlayServer& server,
                                                    std::uint64_t download_id);

}  // namespace zorv_core::play
