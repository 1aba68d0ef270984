// The shared state of one run of one download, made by the manager at start. The transfer and
// the download's task write to it and the views read from it. It is held jointly by
// the download's entry and its task and lives until the last holder lets go.
//
// Lock order: a run's progress lock, then its log lock. The manager may take both under its state
// lock; nothing takes the state lock while it holds one of a run's locks.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/clock.hpp"
#include "core/base/latch.hpp"
#include "core/engine/download_log.hpp"
#include "core/engine/limiter.hpp"
#include "core/engine/play_focus.hpp"
#include "core/engine/sink.hpp"
#include "core/store/download_record.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::engine {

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
    std::uint64_t speed = 0;           // bytes per second
    std::optional<std::uint64_t> eta;  // seconds left
    std::uint32_t connections = 0;     // connections in use
    std::optional<std::string> stage;  // what the download does beyond transferring
    std::optional<std::string> error;  // the run's error text; a view shows it instead of the record's
    // While the run waits to try again after `error`: when the next try comes, in Unix
    // milliseconds, so that a row can count down to it.
    std::optional<std::int64_t> next_try_at;
    std::vector<SegmentRow> segments;
};

using PlayFocus = play::PlayFocus;

// The live media of a stream or site transfer that the player reads: whether the player still
// reads it, and the work folder that holds it, which is handed out once to whoever removes it.
class LiveFeed {
public:
    void set_played(bool played);
    bool played() const;
    void set_work_folder(std::filesystem::path folder);
    std::optional<std::filesystem::path> take_work_folder();

private:
    mutable std::mutex mutex_;
    bool played_ = false;                               // guarded by mutex_
    std::optional<std::filesystem::path> work_folder_;  // guarded by mutex_
};

struct DownloadRun {
    // Starts a run of `record` with the log lines the download had so far. `clock` paces the
    // download's own speed limit.
    DownloadRun(store::DownloadRecord const& record, std::vector<std::string> earlier_log,
                std::shared_ptr<clock::Clock> clock = clock::real());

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
    // The download's log while it runs; the entry takes the lines back when the run is over.
    DownloadLog log;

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

    // Opens when the manager has ended the run (its task is done with the download), so that a
    // stop can await that instead of looking again and again.
    rt::Latch ended;

    // A copy of the progress, taken in one hold of its lock.
    RunProgress progress_copy() const;
    // The run failed to reach the server with `error` and tries again after `wait`; until then
    // its row shows both.
    void waiting_to_retry(std::string error, std::chrono::steady_clock::duration wait);
    // A try reached the server: the last error and the countdown go.
    void retry_succeeded();
};

}  // namespace zorv_core::engine
