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
#include <string_view>
#include <utility>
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
// The wall-clock instant `wait` from now, in Unix milliseconds: a window counts down to it against
// the user's clock.
std::int64_t unix_ms_after(std::chrono::steady_clock::duration wait);

struct RunProgress {
    store::DownloadStatus status = store::DownloadStatus::connecting;
    std::optional<std::uint64_t> size;
    std::uint64_t downloaded = 0;
    std::uint64_t speed = 0;           // bytes per second
    std::optional<std::uint64_t> eta;  // seconds left
    std::uint32_t connections = 0;     // connections that receive the body now
    std::optional<std::string> stage;  // what the download does beyond transferring
    std::optional<std::string> error;  // the run's error text; a view shows it instead of the record's
    // While the run waits to try again after `error`: when the next try comes, in Unix
    // milliseconds, so that a row can count down to it.
    std::optional<std::int64_t> next_try_at;
    std::vector<SegmentRow> segments;
};

// One segment the player can ask for: a file of its own in the work folder (which may not exist
// yet), or a byte range (offset, length) of a site download's output file.
struct StreamSegment {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    std::filesystem::path path;  // empty for a range
    double start = 0;            // seconds on the track's timeline; -1 for an initialisation segment
    double duration = 0;         // seconds; 0 for an initialisation segment
    bool init = false;

    bool operator==(StreamSegment const&) const = default;
};

// One track the player can play as HLS.
struct StreamTrack {
    std::string_view kind = "video";  // "video" or "audio"
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::string> codecs;
    std::vector<StreamSegment> segments;  // playback order, initialisation segments included

    bool operator==(StreamTrack const&) const = default;
};

// One output format of a site download, as the tool reports it.
struct SiteStreamFile {
    std::optional<std::uint64_t> size;  // expected bytes, once reported
    std::string format_id;              // also part of the output's file name
    std::string_view kind = "video";    // "video" or "audio"
    bool finished = false;

    bool operator==(SiteStreamFile const&) const = default;
};

// Where a site download's outputs appear: the folder the tool writes into and the stem every
// output's name begins with.
struct SiteOutputPlace {
    std::filesystem::path folder;
    std::string stem;

    bool operator==(SiteOutputPlace const&) const = default;
};

// A wake-up for one waiting task that keeps a single permit: a raise with nobody waiting lets the
// next wait return at once, and several such raises still leave one permit.
class PermitSignal {
public:
    void raise();
    // Returns once a permit is there, taking it. One waiter at a time; cancelled with its task.
    rt::Task<> wait();
    // Takes a stored permit without waiting; false when there is none.
    bool try_take();

private:
    std::mutex mutex_;
    bool stored_ = false;  // guarded by mutex_: a permit sits in the channel
    std::pair<rt::Sender<bool>, rt::Receiver<bool>> channel_ = rt::channel<bool>();
};

// The live media of a stream or site transfer, where the transfer and the player meet: the
// transfer publishes the tracks it fetches, the player says which position it plays so that the
// transfer fetches that first. Each field has a lock of its own; readers copy and let go.
class LiveFeed {
public:
    // Whether a player has the download open (the transfer then leaves its files for it).
    void set_played(bool played);
    bool played() const;
    // A work folder left for the player, handed out once to whoever removes it.
    void set_work_folder(std::filesystem::path folder);
    std::optional<std::filesystem::path> take_work_folder();

    // Replaces the tracks; then stores the duration when one is given.
    void publish(std::vector<StreamTrack> tracks, std::optional<double> duration);
    std::vector<StreamTrack> tracks() const;
    void set_duration(double seconds);
    std::optional<double> duration() const;
    // The transfer cannot be played while it downloads.
    void set_live_refused();
    bool live_refused() const;

    // A site download's outputs, one per format it fetches, and where they appear. Set together
    // (files first, each under its own lock) whenever the tool names its formats.
    void set_site_files(std::vector<SiteStreamFile> files, SiteOutputPlace place);
    std::vector<SiteStreamFile> site_files() const;
    std::optional<SiteOutputPlace> output() const;
    // The first output of `format_id`: a known size replaces its size, `finished` sets its mark
    // (it never clears). An unknown id changes nothing.
    void update_site_file(std::string_view format_id, std::optional<std::uint64_t> size, bool finished);
    // The finished file of a site download; every output counts as finished from then on.
    void finish_site_files(std::filesystem::path final_file);
    std::optional<std::filesystem::path> final_file() const;

    // The start of the segment the player asked for last; raises `position_signal` when it changed.
    void set_wanted_position(double seconds);
    std::optional<double> wanted_position() const;
    PermitSignal position_signal;

private:
    std::atomic<bool> played_{false};
    std::atomic<bool> live_refused_{false};
    mutable std::mutex folder_mutex_;
    std::optional<std::filesystem::path> work_folder_;  // guarded by folder_mutex_
    mutable std::mutex tracks_mutex_;
    std::vector<StreamTrack> tracks_;  // guarded by tracks_mutex_
    mutable std::mutex duration_mutex_;
    std::optional<double> duration_;  // guarded by duration_mutex_
    mutable std::mutex site_files_mutex_;
    std::vector<SiteStreamFile> site_files_;  // guarded by site_files_mutex_
    mutable std::mutex output_mutex_;
    std::optional<SiteOutputPlace> output_;  // guarded by output_mutex_
    mutable std::mutex final_file_mutex_;
    std::optional<std::filesystem::path> final_file_;  // guarded by final_file_mutex_
    mutable std::mutex position_mutex_;
    std::optional<double> wanted_position_;  // guarded by position_mutex_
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
    PlayFocus play_focus;
    // Its `played()` is the one mark that a player has the download open.
    LiveFeed live_feed;

    std::chrono::steady_clock::time_point const created;

    // Opens when the manager has ended the run (its task is done with the download), so that a
    // stop can await that instead of looking again and again.
    rt::Latch ended;

    // A copy of the progress, taken in one hold of its lock.
    RunProgress progress_copy() const;
    // The run failed to reach the server with `error` and tries again after `wait`; until then
    // its row shows both. Gives the instant of the next try, in Unix milliseconds, which the
    // connection that waits shows too.
    std::int64_t waiting_to_retry(std::string error, std::chrono::steady_clock::duration wait);
    // A try reached the server: the last error and the countdown go.
    void retry_succeeded();
};

}  // namespace zorv_core::engine
