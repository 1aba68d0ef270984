// Starting, pausing, stopping, editing and deleting downloads: the faces of the manager for the
// code that acts on downloads (the commands, the player, the service lock, the restart) without
// reading the manager's state, each concern its own, and `Runs` all three. The manager is the one
// implementation.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/download_patch.hpp"
#include "core/manager/download_views.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {

// The refusals of a fresh fetch (`Runs::download_again`).
inline constexpr std::string_view NoSuchDownload = "no such download";
inline constexpr std::string_view StillStopping = "the download is still stopping; try again in a moment";

// Starting, pausing and stopping downloads and queues, and whether work may start now.
class RunControl {
public:
    RunControl() = default;
    RunControl(RunControl const&) = delete;
    RunControl& operator=(RunControl const&) = delete;

    // The service lock is on: nothing starts.
    virtual bool paused() const = 0;
    // Refuses with `WorkPaused` under the service lock. Every user-requested start (downloads,
    // queues, additions, a new download) goes through here so none can slip past the lock.
    virtual zorv::Expected<void> may_start_work() const = 0;
    // Set by stop_all before an exit, a restart or a done-action; nothing starts while it is.
    virtual bool shutting_down() const = 0;

    // Starts the download unless it is missing, running or completed, or the manager is paused
    // or shutting down; then it reports nothing. `start_queue` names the queue whose advance
    // starts it. The manager must be shared (made by `open` or `std::make_shared`).
    virtual void start_download(std::uint64_t id, std::optional<std::string> start_queue = std::nullopt) = 0;
    // The public start: each id leaves the queues' held sets, its queue failures are forgotten,
    // and it is started.
    virtual void start(std::vector<std::uint64_t> const& ids) = 0;
    // Asks running downloads to stop; parks queued and failed ones as stopped.
    virtual void pause(std::vector<std::uint64_t> const& ids) = 0;
    // Starts every download without a run that is stopped or failed.
    virtual void resume_all() = 0;
    // Before an exit: cancels every run and refuses every later start.
    virtual void stop_all() = 0;
    // Whether every download's run has ended, once the last has or `limit` has passed; what an
    // exit awaits after stop_all. Asks nothing to stop. The ending task of a download deleted
    // meanwhile is not waited for: its files are already gone.
    virtual rt::Task<bool> all_ended(std::chrono::steady_clock::duration limit) = 0;
    // The user's stop-all: stops the running queues, then pauses every running download.
    virtual void stop_everything() = 0;
    // Starts the queue unless the service lock is on or it runs already (the queues, above the
    // manager, do it); an unknown id is no failure.
    virtual void start_queue(std::string const& id) = 0;
    // How long a stop is waited for before the waiter gives up.
    static constexpr std::chrono::seconds StopWaitLimit{10};
    // Returns once the download runs no more, or after `StopWaitLimit`. Asks nothing to stop.
    virtual rt::Task<> stop_and_wait(std::uint64_t id) = 0;

protected:
    ~RunControl() = default;
};

// The two switches the starts look at: the service lock's pause and the exit's stop.
class RunSwitches {
public:
    RunSwitches() = default;
    RunSwitches(RunSwitches const&) = delete;
    RunSwitches& operator=(RunSwitches const&) = delete;

    virtual void set_paused(bool on) = 0;
    virtual void set_shutting_down(bool on) = 0;

protected:
    ~RunSwitches() = default;
};

// Editing, moving and deleting downloads, and fetching one again. These block on file work (a
// move across file systems copies the whole file) and on the database: asynchronous callers run
// them on the blocking pool. The state lock is never held during file work; an entry whose files
// move is marked `editing`, so that no run starts.
class DownloadEdits {
public:
    DownloadEdits() = default;
    DownloadEdits(DownloadEdits const&) = delete;
    DownloadEdits& operator=(DownloadEdits const&) = delete;

    // Applies `patch` and gives the download's new row. A running download keeps its name, folder
    // and partial file; its speed limit and connection count apply at once. An unfinished one that
    // does not run has its partial file moved to the new target first. It refuses an unknown id, a
    // target taken by a file or another download (see check_new_target), a failed move of the
    // partial file, and an entry whose files another edit is still moving.
    virtual zorv::Expected<DownloadInfo> update_download(std::uint64_t id, DownloadPatch const& patch) = 0;
    // Moves the download's file (a completed download's finished file, else its partial file) to
    // `new_path` and records the new folder and name. It refuses an unknown id, a download that is
    // still running, a path that is not valid, a target already in use, and a failed move; the
    // texts of these refusals are in edits.cpp. A finished file never replaces anything: what
    // appears at the target between the check and the move (a copy's rename included, when the
    // target lies on another file system) stays, and the move is refused as a target in use.
    virtual zorv::Expected<DownloadInfo> move_download(std::uint64_t id, std::string const& new_path) = 0;
    // Deletes the downloads (missing ids are skipped): a running one is stopped and waited for
    // first; then each goes from the map, the store, the queues and the credential store, with
    // its partial file and work folder, and with `delete_files` a completed one's file. Never
    // fails. Runs on the runtime; the file work on the blocking pool.
    virtual rt::Task<> delete_downloads(std::vector<std::uint64_t> ids, bool delete_files) = 0;
    // Fetches the download again from its first byte: pauses it, waits up to `stop_limit` for its
    // run to end, deletes its partial file, its completed file and its saved ranges, resets the
    // record and starts it. Refused under the service lock (`WorkPaused`), for an unknown id
    // (`NoSuchDownload`), and when the run has not ended in time (`StillStopping`: the download
    // then stays paused). Runs on the runtime; the file and database work on the blocking pool.
    virtual rt::Task<zorv::Expected<void>> download_again(std::uint64_t id,
                                                          std::chrono::steady_clock::duration stop_limit) = 0;
    // Deletes every completed download, leaving their files; gives how many.
    virtual rt::Task<std::size_t> delete_completed() = 0;

protected:
    ~DownloadEdits() = default;
};

// All three, for the code that does all of it (the service lock, the adding code).
class Runs : public RunControl, public RunSwitches, public DownloadEdits {
protected:
    ~Runs() = default;
};

}  // namespace zorv_core::manager
