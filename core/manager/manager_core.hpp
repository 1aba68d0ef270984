// Everything the manager knows and does lives behind this one class, so that its locks and its
// invariants have a single owner. It is kept apart from manager.hpp because only core/manager's own
// files may see it: the opening holds a `Manager`, and the rest of the program is handed the narrow
// faces of faces.hpp, never this (docs/manager.md).
//
// Locks, in the order they may be taken: a transfer's table lock, the state lock, the store's
// lock. A run's progress and log locks come after the state lock. The settings are read through
// their own lock and never while the state lock is held.
#pragma once

#include "core/base/local_names.hpp"
#include "core/base/rt.hpp"
#include "core/base/serial_jobs.hpp"
#include "core/engine/limiter.hpp"
#include "core/engine/sink.hpp"
#include "core/engine/traffic.hpp"
#include "core/grabber/runs.hpp"
#include "core/http/clients.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/download_observer.hpp"
#include "core/manager/download_patch.hpp"
#include "core/manager/download_source.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/events.hpp"
#include "core/manager/lists.hpp"
#include "core/manager/manager_state.hpp"
#include "core/manager/options.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/session.hpp"
#include "core/manager/targets.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_service.hpp"
#include "core/store/download_record.hpp"
#include "core/store/store.hpp"
#include "platform/expected.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorv_core::settings {
class Snapshot;
}
namespace zorv_core::stats {
class Stats;
}

namespace zorv_core::manager {

// Gives the settings in force as a copy; the source takes the settings' lock, never ours.
using SettingsSource = std::function<settings::Settings()>;

// The text of a transfer's failure when its download was deleted before the first answer.
inline constexpr std::string_view DownloadRemoved = "download was removed";

struct Faces;
struct OpenedFolder;
class Completions;
class PlayerSession;
class MoveCalls;
class QueueRoom;

// One object owns the downloads and their store, so every change to a download goes through one
// lock in one order. Callers outside core/manager never hold it: each face is a small adapter
// (faces.cpp) that the core owns and `faces_of` hands out, so a holder keeps the core alive but
// reaches only the calls of its face.
class ManagerCore final : public std::enable_shared_from_this<ManagerCore> {
public:
    // Everything behind the state lock (manager_state.hpp).
    using State = ManagerState;

    // What the layer above that keeps the queues hears (download_observer.hpp).
    using DownloadObserver = manager::DownloadObserver;

    // The manager takes the store over; `settings` must outlive it.
    ManagerCore(store::Store store, SettingsSource settings);

    ManagerCore(ManagerCore const&) = delete;
    ManagerCore& operator=(ManagerCore const&) = delete;

    // ---- The session's own facts -----------------------------------------------------------------
    store::Store& store() { return store_; }
    settings::Settings settings() const { return settings_(); }
    // The settings in force without a copy, for readers that only look: a save installs a new
    // record, and the one handed out stays as it was.
    std::shared_ptr<settings::Settings const> shared_settings() const;
    // The downloads as their readers see them, and the record updates (downloads.hpp).
    Downloads& downloads() const { return downloads_; }
    void send(ManagerEvent event) const { events_.tx.send(std::move(event)); }
    clock::Clock& clock() const { return *clock_; }
    rt::RuntimeHandle runtime() const { return runtime_ ? *runtime_ : rt::RuntimeHandle::current(); }

    // Runs `f(State&)` under the state lock and gives its result. `f` may take a run's locks but
    // must not wait, read the settings or call back into the manager.
    template <class F>
    decltype(auto) with_state(F&& f)
    {
        std::lock_guard lock{state_mutex_};
        return std::forward<F>(f)(state_);
    }

    // The bytes received within `window` of the manager's now (the queues' quota check).
    std::uint64_t sum_within(clock::Clock::duration window) const { return traffic_.sum_within(clock_->now(), window); }

    // ---- What the manager holds, handed by the opening to the neighbours that use it ----------
    // The received bytes by minute (core/engine/traffic.hpp).
    traffic::History const& traffic() const { return traffic_; }
    // The grabber runs that the grabber window polls and the service lock stops.
    grabber::runs::Registry& grabber_runs() { return grabber_runs_; }
    // The downloads added together from one link list (lists.hpp).
    ListWatch& lists() { return lists_; }
    // The browser connections (core/ipc registers them; the settings save and the service lock
    // push the configuration through them).
    BrowserRegistry& browsers() { return browsers_; }
    // Pushes the extensions' configuration with the interface language of the statistics and the
    // service lock's flag (`broadcast_config`).
    void push_config(settings::Settings const& settings);
    // Records the interface language in use (the usage statistics' slot) and, when it differs from
    // the one before, pushes the configuration with it.
    void apply_language(std::string_view code);
    // The credential store of the opening; one that keeps nothing when none was given. Never null.
    credentials::CredentialStore& credentials() const { return *credentials_; }
    std::shared_ptr<credentials::CredentialStore> const& shared_credentials() const { return credentials_; }
    // The settings in force and their save path, once `load` made them; none for a bare manager.
    settings::Snapshot* settings_snapshot() const;
    http::ClientCache& clients() { return clients_; }
    // What a download's source is opened with: the HTTP clients, the credential store and the
    // proxy scripts' loader.
    SourceContext sources();
    // The usage statistics of a loaded manager; none before `load` made them.
    std::shared_ptr<stats::Stats> stats() const;
    // What the manager was loaded with: the version and the data folder (empty before `load`),
    // the file-transfer service whose share links a run resolves first.
    std::string version() const;
    std::filesystem::path data_dir() const;
    std::string transfer_domain() const;
    // What the manager asks of the player (`ManagerOptions::player`); the do-nothing link before
    // `load`.
    PlayerLink& player() const { return *player_; }
    // The batches in which finished downloads become completed (completions.hpp).
    Completions& completions() { return *completions_; }
    // The queues' steps after downloads end (`DownloadObserver::download_ended`), one after the
    // other on the blocking pool: the downloads of one completion batch end together, and their
    // steps share a job.
    rt::SerialJobs& queue_steps() { return *queue_steps_; }
    // The file-system calls of every move of a download's file (finishing, edits, moves): the
    // system's unless a test set others, which must outlive the manager.
    MoveCalls& move_calls() const { return *move_calls_; }
    void set_move_calls(MoveCalls& calls) { move_calls_ = &calls; }

    // ---- The faces the core's own parts hand on (their adapters are in faces.cpp) -------------
    // The transfer engine's receiver: the first answer, the progress saves, the global limiter
    // and the traffic count.
    engine::ProgressSink& progress_sink();
    // The free-name test over every download; it takes the state lock itself.
    local_names::DownloadTargets const& targets() const;
    // The player's calls, as the player link's checks make them.
    PlayerSession& player_session();
    // The session's facts (settings, events, clock, runtime), for the core's own tasks that hand
    // them on.
    Session& session();

    // ---- Opening and what lasts while the process runs (manager_open.cpp) ----------------------

    // The manager's own part of the opening (core/opening does the whole of it): the data folder,
    // its lock file, the database, the settings and the downloads as found at start; nothing runs
    // yet. Runs on the runtime. Fails only when the folder cannot be made, the lock file cannot be
    // opened, the folder is held by another process (AlreadyRunning) or the database cannot be
    // opened.
    static rt::Task<zorv::Expected<std::shared_ptr<ManagerCore>>> load(ManagerOptions options);
    // Starts the day's backup and the progress and scheduler ticks; once, after the queues are
    // registered as the observer.
    void start_ticks();

    // The receiving end of the event channel, once.
    std::optional<EventReceiver> take_events() { return std::exchange(events_.rx, std::nullopt); }

    // Registers the one observer of the downloads; once, before the manager runs anything.
    void observe(std::shared_ptr<DownloadObserver> observer) { observer_ = std::move(observer); }
    DownloadObserver& observer() const { return *observer_; }

    // Grows whenever a record may leave the completed status (a reset for a new download, a
    // record put in place of another), changed under the state lock; read it under that lock.
    std::uint64_t reopened_count() const { return reopened_count_.load(); }

    // ---- Starting, pausing, stopping, editing and deleting (the `Runs` face; lifecycle.cpp,
    // edits.cpp, where runs.hpp says what each does) -------------------------------------------
    bool paused() const { return paused_.load(); }
    void set_paused(bool on) { paused_.store(on); }
    zorv::Expected<void> may_start_work() const;
    bool shutting_down() const { return shutting_down_.load(); }
    void set_shutting_down(bool on) { shutting_down_.store(on); }
    void start_download(std::uint64_t id, std::optional<std::string> start_queue = std::nullopt);
    void start(std::vector<std::uint64_t> const& ids);
    void pause(std::vector<std::uint64_t> const& ids);
    void resume_all();
    void stop_all();
    rt::Task<bool> all_ended(std::chrono::steady_clock::duration limit);
    void stop_everything();
    void start_queue(std::string const& id) { observer_->start_queue(id); }
    rt::Task<> stop_and_wait(std::uint64_t id);
    zorv::Expected<DownloadInfo> update_download(std::uint64_t id, DownloadPatch const& patch);
    zorv::Expected<DownloadInfo> move_download(std::uint64_t id, std::string const& new_path);
    rt::Task<> delete_downloads(std::vector<std::uint64_t> ids, bool delete_files);
    rt::Task<zorv::Expected<void>> download_again(std::uint64_t id, std::chrono::steady_clock::duration stop_limit);
    rt::Task<std::size_t> delete_completed();
    // The last step of every run: the entry takes back the run's log and stops running, and
    // whoever awaits the run's end wakes.
    void finish_run(std::uint64_t id, DownloadRun& run);

private:
    // One adapter per face, each holding this core (faces.cpp).
    struct Adapters;
    void make_adapters();
    friend Faces faces_of(std::shared_ptr<ManagerCore> const& core);

    // Notes an answer to the windows' list of downloads: the day's backup, which reads the whole
    // database, waits for the first one (or a minute without windows).
    void list_answered();

    // The transfer engine's receiver, reached through `progress_sink()`. apply_first_answer is
    // on_response().
    zorv::Expected<engine::FirstAnswer> apply_first_answer(std::uint64_t id, http_source::OpenAnswer const& answer,
                                                           segments::SegmentTable const& start);
    // Writes the record and its ranges in one store transaction, without the state lock held
    // meanwhile. When the download was deleted while the transaction ran, its rows are deleted
    // again, so that nothing of it stays stored.
    zorv::Expected<void> save_progress(std::uint64_t id, std::optional<std::uint64_t> size,
                                       segments::SegmentTable const& table);
    // Counts received bytes into the traffic history, one bucket per minute of the manager's
    // steady clock.
    void count_traffic(std::uint64_t bytes);
    // Whether a download other than `leave_out` that is not completed targets `path`, compared
    // component by component with the letter case significant. Takes the state lock itself; it
    // is reached through `targets()`.
    bool path_in_use(std::uint64_t leave_out, std::filesystem::path const& path) const;

    mutable std::mutex state_mutex_;
    State state_;
    store::Store store_;
    SettingsSource settings_;
    limiter::Limiter global_limiter_;
    traffic::History traffic_;
    grabber::runs::Registry grabber_runs_;
    ListWatch lists_;
    BrowserRegistry browsers_;
    std::shared_ptr<Completions> completions_;
    std::shared_ptr<rt::SerialJobs> queue_steps_ = std::make_shared<rt::SerialJobs>();
    MoveCalls* move_calls_;  // never null: the system's calls unless a test set others

    friend void emit_progress(ManagerCore& manager);
    friend class Downloads;
    mutable Downloads downloads_{*this};
    // Changes one record under the state lock, marks it and saves it (through `save`, given the
    // copy, when one is passed); false when it is missing.
    template <class F>
    bool update_record(std::uint64_t id, F&& change);
    template <class F, class Save>
    bool update_record(std::uint64_t id, F&& change, Save&& save);

    EventChannel events_;
    std::shared_ptr<clock::Clock> clock_;
    std::shared_ptr<credentials::CredentialStore> credentials_;  // never null
    std::shared_ptr<OpenedFolder> folder_;                       // what only an opened manager has (manager_open.cpp)
    // Where download tasks run: the runtime of the opening, else the caller's.
    std::optional<rt::RuntimeHandle> runtime_;
    http::ClientCache clients_;
    std::shared_ptr<DownloadObserver> observer_ = std::make_shared<DownloadObserver>();  // never null
    std::shared_ptr<PlayerLink> player_ = std::make_shared<PlayerLink>();                // never null
    // Whether the download runs no more, once its run has ended or `limit` has passed. Asks
    // nothing to stop.
    rt::Task<bool> run_ended(std::uint64_t id, std::chrono::steady_clock::duration limit);
    // An edit; with `refuse_running` (a move) a running download is refused instead of keeping
    // its name and folder.
    zorv::Expected<DownloadInfo> edit(std::uint64_t id, DownloadPatch const& patch, bool refuse_running);
    std::atomic<bool> paused_{false};
    std::atomic<std::uint64_t> reopened_count_{0};
    std::atomic<bool> shutting_down_{false};
    std::mutex activity_mutex_;
    bool activity_sent_ = false;  // guarded by activity_mutex_
    // Declared last: the adapters hold the members above. Shared, so that this header needs no
    // complete type for them.
    std::shared_ptr<Adapters> adapters_;
};

// Whether a download other than `leave_out` that is not completed targets `path`, for a caller
// that holds the state lock (`ManagerCore::targets()` answers the same and takes the lock itself).
bool path_in_use(ManagerCore::State const& state, std::uint64_t leave_out, std::filesystem::path const& path);

// One progress tick: sends the rows of the marked and running downloads with the ids deleted
// since the last tick, the queues when they changed, and whether anything runs when that changed.
void emit_progress(ManagerCore& manager);

// Adopts a server's first answer for download `id`: unless the record's name is locked, the
// answer names the file and may move the download to another category and its folder; a target
// that another download uses or that exists on disk gets a free name (an existing file is taken
// over when the settings say "overwrite"); then the record takes the answer's final address,
// size, resumability, type and validators, the partial file as `tempPath` and 0 bytes done, and
// is saved with the ranges `start` in one transaction. Gives the partial file's path with how
// the save went, or fails with "download was removed" when the download is gone at any point
// before the saved record is confirmed, so that the engine never makes a partial file for a
// deleted download.
//
// The free name is tested on disk without any lock; it is written into the record only after a
// new test under the state lock, so two downloads answered at once never take the same name.
zorv::Expected<engine::FirstAnswer> on_response(ManagerCore& manager, std::uint64_t id,
                                                http_source::OpenAnswer const& answer,
                                                segments::SegmentTable const& start);

// The manager's downloads as a shared read-only face: the handle keeps the manager alive.
inline std::shared_ptr<DownloadReads const> shared_reads(std::shared_ptr<ManagerCore> const& manager)
{
    return {manager, &manager->downloads()};
}

}  // namespace zorv_core::manager
