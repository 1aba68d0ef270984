// What the manager's session merely holds for its neighbours: the tables of the windows that wait
// (pending additions and link lists, grabber runs, link lists being downloaded), the browser
// connections, the traffic history, the armed address refresh, the file moves and completions,
// and what the opening gave it (data folder, version, credentials, settings, queues, status,
// statistics). Reached through `Manager::parts()`; each table keeps its own lock.
#pragma once

#include "core/base/clock.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/lists.hpp"
#include "core/manager/pending.hpp"
#include "core/manager/player_link.hpp"
#include "core/manager/window_state.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zorv_core::credentials {
class CredentialStore;
}
namespace zorv_core::http {
class ClientCache;
}
namespace zorv_core::queues {
class Queues;
}
namespace zorv_core::settings {
class Snapshot;
}
namespace zorv_core::stats {
class Stats;
}
namespace zorv_core::status {
class StatusState;
}

namespace zorv_core::manager {

class Completions;
class Manager;
class MoveCalls;

// One minute of received bytes; the download quota sums them.
struct TrafficBucket {
    clock::Clock::time_point started;
    std::uint64_t bytes = 0;
};

class Parts {
public:
    explicit Parts(Manager& manager);
    Parts(Parts const&) = delete;
    Parts& operator=(Parts const&) = delete;

    // The pending additions and link lists that wait in their windows (pending.hpp).
    PendingTables& pending() { return pending_; }
    // Closing a window drops what it showed; an id that is gone already is no failure.
    void cancel_pending(std::uint64_t id) { pending_.take(id); }
    void cancel_pending_links(std::uint64_t id) { pending_.take_links(id); }
    std::optional<PendingLinks> pending_links(std::uint64_t id) const { return pending_.find_links(id); }
    // The downloads added together from one link list (lists.hpp).
    ListWatch& lists() { return lists_; }
    // The grabber runs (window_state.hpp) and the ids of new ones: 1, 2, ... never reused, taken
    // only by a run that starts.
    WindowState& window_state() { return window_state_; }
    std::uint64_t next_grabber_id() { return next_grabber_id_.fetch_add(1); }
    // The once-a-second sweep of what waits in windows: old additions, surplus link lists and
    // finished grabber runs beyond the newest five, one table's lock at a time.
    void housekeeping(clock::Clock::time_point now)
    {
        pending_.expire(now);
        window_state_.expire();
    }
    // The browser connections (core/ipc registers them).
    BrowserRegistry& browsers() { return browsers_; }

    // The received bytes by minute of the manager's steady clock; at most 720 hours of buckets
    // are kept, the longest quota period the options allow.
    std::deque<TrafficBucket> traffic() const;

    // The armed refresh target while it is in time (ten minutes, the last instant included); an
    // older one is disarmed. Reading it leaves it armed: a link that does not match the download
    // must not use up the user's request.
    std::optional<std::uint64_t> refresh_target();
    // Disarms the target when it still names `id`, and says whether it did, so that of two links
    // handed over at once only one takes the download over.
    bool clear_refresh_target(std::uint64_t id);
    static constexpr std::chrono::seconds RefreshLifetime{600};
    // Arms the target for `id` from now on (`refresh_address`).
    void arm_refresh_target(std::uint64_t id);

    // The file-system calls of every move of a download's file (finishing, edits, moves): the
    // system's unless a test set others, which must outlive the manager.
    MoveCalls& move_calls() const;
    void set_move_calls(MoveCalls* calls) { move_calls_ = calls; }
    // The batches in which finished downloads become completed (completions.hpp).
    Completions& completions() { return *completions_; }

    // ---- What the opening gave (manager_open.cpp) ----------------------------------------------
    // The credential store, when the opening was given one.
    credentials::CredentialStore* credentials() const;
    // The settings in force and their save path, when the manager was opened.
    settings::Snapshot* settings_snapshot() const;
    http::ClientCache& clients();
    // The queues of an opened manager (queue_control.hpp); none before `open` made them.
    queues::Queues* queues() const;
    // The usage statistics of an opened manager; none before `open` made them.
    std::shared_ptr<stats::Stats> stats() const;
    // The file-transfer service of the opening's options (the build's one before `open`).
    std::string transfer_domain() const;
    // The version the manager was opened with; empty before `open`.
    std::string version() const;
    // The data folder the manager was opened on; empty before `open`.
    std::filesystem::path data_dir() const;
    // What is known of the service status, and the service lock's own flag.
    status::StatusState& service_status() const;
    // What the manager asks of the player (`ManagerOptions::player`); the do-nothing link before
    // `load`.
    PlayerLink& player() const;
    // Notes an answer to the windows' list of downloads: the day's backup, which reads the whole
    // database, waits for the first one (or a minute without windows).
    void list_answered();
    // Orders the read-modify-writes of the stored resume lists (restart::change_resume_list).
    std::mutex& resume_list_mutex() { return resume_list_mutex_; }

private:
    Manager& manager_;
    PendingTables pending_;
    WindowState window_state_;
    ListWatch lists_;
    std::atomic<std::uint64_t> next_grabber_id_{1};
    BrowserRegistry browsers_;
    MoveCalls* move_calls_ = nullptr;  // set before anything runs; null: the system's calls
    std::shared_ptr<Completions> completions_;
    std::mutex refresh_mutex_;
    std::optional<std::pair<std::uint64_t, clock::Clock::time_point>> refresh_target_;  // by refresh_mutex_
    std::mutex resume_list_mutex_;
};

}  // namespace zorv_core::manager
