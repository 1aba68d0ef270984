// What the manager keeps for each download (`DownloadEntry`) and the shared state of one run of
// one download (`DownloadRun`). The entry lives under the manager's state lock; the run is held
// jointly by the entry and the download's task and lives until the last holder lets go.
//
// Lock order: the manager's state lock, then a run's progress lock, then the run's log lock.
// No code takes the state lock while it holds one of a run's locks.
#pragma once

#include "core/download_log.hpp"
#include "core/download_record.hpp"
#include "core/engine.hpp"
#include "core/limiter.hpp"
#include "core/play_focus.hpp"
#include "core/rt.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::manager {

// The connection count of a run: 0 gives 1, anything above 32 gives 32.
inline constexpr std::uint32_t MaxConnections = 32;
constexpr std::uint32_t clamp_connections(std::uint32_t wanted)
{
    return wanted == 0 ? 1 : (wanted > MaxConnections ? MaxConnections : wanted);
}

// The figures of a running download that the front end sees. Always read and written whole,
// under `DownloadRun::progress_mutex`, so that a row never mixes two moments of the run.
struct RunProgress {
    store::DownloadStatus status = store::DownloadStatus::connecting;
    std::optional<std::uint64_t> size;
    std::uint64_t downloaded = 0;
    std::uint64_t speed = 0;              // bytes per second
    std::optional<std::uint64_t> eta;     // seconds left
    std::uint32_t connections = 0;        // connections in use
    std::optional<std::string> stage;     // what the download does beyond transferring
    std::optional<std::string> error;     // the run's error text; a view shows it instead of the record's
    std::vector<engine::SegmentRow> segments;
};

using PlayFocus = play::PlayFocus;

// The live media of a stream or site transfer that the player reads. A placeholder until the
// player is built.
struct LiveFeed {};

struct DownloadRun {
    // Starts a run of `record` with the log lines the download had so far.
    DownloadRun(store::DownloadRecord const& record, std::vector<std::string> earlier_log);

    DownloadRun(DownloadRun const&) = delete;
    DownloadRun& operator=(DownloadRun const&) = delete;

    // Cancelled on pause, stop, delete and quit; the transfer and its connections derive their
    // tokens from it. Safe from any thread.
    rt::CancelToken cancel;
    // The record's `maxConnections` through clamp_connections(); the transfer lowers it when the
    // server refuses connections, an edit of the running download changes it.
    std::atomic<std::uint32_t> connection_limit;
    // The download's own speed limit, in bytes per second (0: none).
    limiter::Limiter limiter;
    // The download's log; the end of the run copies it back into the entry.
    engine::DownloadLog log;

    mutable std::mutex progress_mutex;
    RunProgress progress;  // guarded by progress_mutex

    // The player wants the file played while it downloads (the transfer then favours the
    // positions the player reads).
    std::atomic<bool> play_while_downloading;
    // The player has the download open.
    std::atomic<bool> player_in_use{false};
    PlayFocus play_focus;
    LiveFeed live_feed;

    std::chrono::steady_clock::time_point const created;

    // A copy of the progress, taken in one hold of its lock.
    RunProgress progress_copy() const;
};

struct DownloadEntry {
    store::DownloadRecord record;  // changed in memory first, then saved by the operation that changed it
    std::deque<std::string> log;   // shown while no run exists; a run takes it over
    std::optional<std::string> started_by_queue;  // the queue whose advance started the current or last run
    std::shared_ptr<DownloadRun> run;             // present exactly while the download's task exists

    bool running() const { return run != nullptr; }
};

// Creates the entry's run: its log moves into the run, after a "—" line when it holds earlier
// lines, and the run's progress starts from the record's size and bytes done. The caller holds
// the state lock and makes sure the entry has no run yet.
std::shared_ptr<DownloadRun> begin_run(DownloadEntry& entry);

// Ends the entry's run: the entry takes back the run's log lines and is no longer running. The
// caller holds the state lock.
void end_run(DownloadEntry& entry, DownloadRun const& run);

}  // namespace zorv_core::manager
