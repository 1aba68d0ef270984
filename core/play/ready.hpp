// The announcement that a download meant to be watched while it downloads can start playing
// without stalling. The manager's scheduler tick runs the check once a second; each download is
// announced at most once (a "Ready to play" log line and `ManagerEvent::ReadyToPlay`), and opening
// the player before that suppresses it.
//
// On the way the check learns the media's length with ffprobe, and for an MP4 whose index box lies
// behind its media data it has the transfer fetch that tail first.
//
// The player's link (`SessionLink`, session_link.hpp) runs it on the manager's tick.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/segments.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zorv_core::manager {
class Runs;
class PlayerSession;
}  // namespace zorv_core::manager
namespace zorv_core::settings {
struct Settings;
}

namespace zorv_core::play {

class PlayServer;

// ---- The rules, pure ------------------------------------------------------------------------

// How long may be played before the rest must keep up: 1 % of `duration`, at least 5 s and at
// most 20 s, and never more than the duration itself.
double start_margin(double duration);

// Whether playback of `duration` seconds can start now and go on without waiting: `buffered`
// seconds are there, at least the start margin, and after the margin the time left to play covers
// the time still needed at `speed` bytes per second.
bool ready_to_play(double duration, std::uint64_t total, std::uint64_t downloaded, std::uint64_t speed,
                   double buffered);

// Without a duration: the bytes from the start that make a file of `total` bytes playable
// (1/50 of it, at least 512 KiB and at most 8 MiB, never beyond the file), or 2 MiB when the size
// is unknown.
std::uint64_t fallback_threshold(std::optional<std::uint64_t> total);

// The end of the bytes written without a gap from `from` on, over ranges ascending by start.
std::uint64_t contiguous_end(std::span<segments::Segment const> rows, std::uint64_t from);

// Whether an MP4 head has its media data before its index, and where that media data ends. A head
// too short to tell, a box whose size is below its header, a 64-bit size of 0 and an offset that
// would pass 2^64 all give false: the walk always ends.
struct Mp4Tail {
    bool needed = false;
    std::uint64_t media_end = 0;

    bool operator==(Mp4Tail const&) const = default;
};
Mp4Tail mp4_needs_tail(std::string_view bytes);

// ---- The check --------------------------------------------------------------------------------

struct ReadyCheckOptions {
    // ffprobe for the settings in force: the one beside the ffmpeg found, when it is a regular
    // file; none skips the duration probe. Empty: that search.
    std::function<std::optional<std::filesystem::path>(settings::Settings const&)> find_ffprobe{};
    // How long ffprobe may take before its process group is ended.
    std::chrono::milliseconds probe_limit{8000};
};

// One pass over the downloads that want to be played while they download and have a run.
// Synchronous, apart from the probes it starts as detached tasks on the manager's runtime.
void check_ready_to_play(manager::PlayerSession& session, std::shared_ptr<PlayServer> const& server,
                         ReadyCheckOptions const& options = {});

// Asks ffprobe for the duration of `file` (zorv_core::media::remux::probe_duration, the player's own
// probe) and stores it (or none) in the download's ready entry, clearing its `probing` mark. A
// failing ffprobe, junk output, a failure to start and the time limit all give none; on the time
// limit the whole process group is ended.
rt::Task<> probe_duration(std::filesystem::path ffprobe, std::filesystem::path file, std::shared_ptr<PlayServer> server,
                          std::uint64_t download_id, std::chrono::milliseconds limit = std::chrono::milliseconds{8000});

// Pauses the download, waits until its run has ended and starts it again (a site download opened
// in the player then runs again in play-while-downloading mode).
rt::Task<> restart_download(std::shared_ptr<manager::Runs> runs, std::uint64_t download_id);

}  // namespace zorv_core::play
