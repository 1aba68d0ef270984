// What the player window asks of a download: to be opened for watching, and a remux run of its
// media for formats the window cannot play itself.
//
//   auto opened = co_await play::open_for_watching(manager, server, id);
//   if (!opened) co_return fail(opened.error());             // "no such download"
//   auto start = co_await play::start_remux(manager, server, id, request, data_dir / "play");
#pragma once

#include "core/base/rt.hpp"
#include "core/media/remux.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace zorv_core::manager {
class Runs;
class PlayerSession;
}  // namespace zorv_core::manager

namespace zorv_core::play {

class PlayServer;

inline constexpr std::string_view PlayerClosed = "the player closed";
inline constexpr std::string_view NotPlayableYet = "this download cannot be played yet";
inline constexpr std::string_view FfmpegNotFound = "ffmpeg was not found";

// The ffmpeg of the settings in force, looked for on the blocking pool (it reads folders).
rt::Task<std::optional<std::filesystem::path>> find_ffmpeg(std::shared_ptr<manager::PlayerSession> session);

// Asks the ffmpeg of the settings in force for its encoders unless that program file has answered
// before, so that the first probe of a player window finds the answer kept: a download that may
// be watched has started. Nothing without an ffmpeg, or while an earlier call still asks.
rt::Task<void> learn_encoders(std::shared_ptr<manager::PlayerSession> session);

// What the media of the download holds, asked of ffprobe through the address an outside program
// reads: the page's answer, or the failure's text. The unplayable download is told before a
// missing ffmpeg; the probe ends with the player window.
rt::Task<zorv::Expected<std::string>> probe_media(std::shared_ptr<manager::PlayerSession> session,
                                                  std::shared_ptr<PlayServer> server, std::uint64_t download_id);

// The download is opened in the player window: its session is opened (a run started here keeps
// its media for the player from its start) and counts as announced, so that the ready check opens
// no window for it later. Unless it is complete and does not run, its record asks to be played
// while it downloads: a download that does not run is started, a running one plays its media from
// now on, and a site download fetched for watching later is fetched again in a form that plays
// while it arrives (once, and not while it is being finished). Answers whether a session was
// opened (false: a window was open already), and a new session starts the probe of its file at
// once, so that it runs while the page loads (`PlayServer::take_opening_probe`); fails when the
// download is missing.
rt::Task<zorv::Expected<bool>> open_for_watching(std::shared_ptr<manager::PlayerSession> session,
                                                 std::shared_ptr<manager::Runs> runs,
                                                 std::shared_ptr<PlayServer> server, std::uint64_t download_id);

// Starts an ffmpeg run that turns the download into fragmented MP4 for the window's media
// source, with the chosen streams and a WebVTT file per chosen subtitle stream in
// `subtitle_folder` (made readable by this user only). The run is the session's: closing the
// window ends it. Fails when the window is closed, the download cannot be played yet, ffmpeg is
// missing or does not start.
rt::Task<zorv::Expected<zorv_core::media::remux::RemuxStart>> start_remux(
    std::shared_ptr<manager::PlayerSession> session, std::shared_ptr<PlayServer> server, std::uint64_t download_id,
    zorv_core::media::remux::RemuxRequest request, std::filesystem::path subtitle_folder);

}  // namespace zorv_core::play
