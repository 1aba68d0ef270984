// The download manager's core: the downloads by id under the state lock, the store, and the
// operations through which a running transfer changes a download (its first answer, its
// progress) and the front end reads it (rows and detail).
//
// This is the part of the manager that the records, the views and the transfer engine need; the
// opening, starting and stopping, queues, events and ticks build on it (docs/manager.md).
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
#include "core/manager/download_views.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/events.hpp"
#include "core/manager/lists.hpp"
#include "core/manager/manager_state.hpp"
#include "core/manager/options.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/queue_host.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/session.hpp"
#include "core/manager/site_probe_host.hpp"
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

struct OpenedFolder;
class Completions;
class MoveCalls;
class QueueRoom;

class Manager final : public Session,
                      public PlayerSession,
                      public Runs,
                      public engine::ProgressSink,
                      public local_names::DownloadTargets,
                      public ConfigPush,
                      public QueueHost,
                      public SiteProbeHost,
                      public std::enable_shared_from_this<Manager> {
public:
    // Everything behind the state lock (manager_state.hpp).
    using State = ManagerState;

    // What the layer above that keeps the queues hears (download_observer.hpp).
    using DownloadObserver = manager::DownloadObserver;

    // The manager takes the store over; `settings` must outlive it.
    Manager(store::Store store, SettingsSource settings);

    Manager(Manager const&) = delete;
    Manager& operator=(Manager const&) = delete;

    // ---- The session's own facts (session.hpp) ---------------------------------------------------
    store::Store& store() { return store_; }
    settings::Settings settings() const override { return settings_(); }
    // The settings in force without a copy, for readers that only look: a save installs a new
    // record, and the one handed out stays as it was.
    std::shared_ptr<settings::Settings const> shared_settings() const override;
    // The downloads as their readers see them, and the record updates (downloads.hpp).
    Downloads& downloads() const { return downloads_; }
    void send(ManagerEvent event) const override { events_.tx.send(std::move(event)); }
    clock::Clock& clock() const override { return *clock_; }
    rt::RuntimeHandle runtime() const override { return runtime_ ? *runtime_ : rt::RuntimeHandle::current(); }

    // Runs `f(State&)` under the state lock and gives its result. `f` may take a run's locks but
    // must not wait, read the settings or call back into the manager.
    template <class F>
    decltype(auto) with_state(F&& f)
    {
        std::lock_guard lock{state_mutex_};
        return std::forward<F>(f)(state_);
    }

    // The bytes received within `window` of the manager's now (the queues' quota check).
    std::uint64_t sum_within(clock::Clock::duration window) const override
    {
        return traffic_.sum_within(clock_->now(), window);
    }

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
    void push_config(settings::Settings const& settings) override;
    // Records the interface language in use (the usage statistics' slot) and, when it differs from
    // the one before, pushes the configuration with it.
    void apply_language(std::string_view code);
    // The credential store of the opening; one that keeps nothing when none was given. Never null.
    credentials::CredentialStore& credentials() const { return *credentials_; }
    // The settings in force and their save path, once `load` made them; none for a bare manager.
    settings::Snapshot* settings_snapshot() const;
    http::ClientCache& clients() { return clients_; }
    // The usage statistics of a loaded manager; none before `load` made them.
    std::shared_ptr<stats::Stats> stats() const;
    // What the manager was loaded with: the version and the data folder (empty before `load`),
    // the file-transfer service whose share links a run resolves first.
    std::string version() const;
    std::filesystem::path data_dir() const override;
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

    // ---- Opening and what lasts while the process runs (manager_open.cpp) ----------------------

    // The manager's own part of the opening (core/opening does the whole of it): the data folder,
    // its lock file, the database, the settings and the downloads as found at start; nothing runs
    // yet. Runs on the runtime. Fails only when the folder cannot be made, the lock file cannot be
    // opened, the folder is held by another process (AlreadyRunning) or the database cannot be
    // opened.
    static rt::Task<zorv::Expected<std::shared_ptr<Manager>>> load(ManagerOptions options);
    // Starts the day's backup and the progress and scheduler ticks; once, after the queues are
    // registered as the observer.
    void start_ticks();

    // The receiving end of the event channel, once.
    std::optional<EventReceiver> take_events() { return std::exchange(events_.rx, std::nullopt); }

    // Registers the one observer of the downloads; once, before the manager runs anything.
    void observe(std::shared_ptr<DownloadObserver> observer) override { observer_ = std::move(observer); }
    DownloadObserver& observer() const { return *observer_; }

    // Grows whenever a record may leave the completed status (a reset for a new download, a
    // record put in place of another), changed under the state lock; read it under that lock.
    std::uint64_t reopened_count() const override { return reopened_count_.load(); }

    // ---- The queues' and the site probes' faces (queue_host.hpp, site_probe_host.hpp; faces.cpp) -
    void enter_queue_room(EntryCall<QueueRoom> call) override;
    store::LoadedQueues load_queues() override { return store_.load_queues(); }
    void save_queues(std::vector<store::QueueRow> const& queues) override { store_.save_queues(queues); }
    void save_downloads(std::vector<store::DownloadRecord> const& records) override { store_.save_downloads(records); }
    std::shared_ptr<QueueHost> shared_host() override { return shared_from_this(); }
    std::shared_ptr<SettingsInForce const> settings_in_force() override { return shared_from_this(); }
    std::shared_ptr<DownloadReads const> shared_downloads() override;
    SourceContext sources() override;
    std::weak_ptr<SiteProbeHost> site_probe_host() override { return weak_from_this(); }
    std::shared_ptr<media::tools::ToolHost> tools() override;

    // ---- Starting, pausing, stopping, editing and deleting (runs.hpp; lifecycle.cpp, edits.cpp) -
    bool paused() const override { return paused_.load(); }
    void set_paused(bool on) override { paused_.store(on); }
    zorv::Expected<void> may_start_work() const override;
    bool shutting_down() const override { return shutting_down_.load(); }
    void set_shutting_down(bool on) override { shutting_down_.store(on); }
    void start_download(std::uint64_t id, std::optional<std::string> start_queue = std::nullopt) override;
    void start(std::vector<std::uint64_t> const& ids) override;
    void pause(std::vector<std::uint64_t> const& ids) override;
    void resume_all() override;
    void stop_all() override;
    rt::Task<bool> all_ended(std::chrono::steady_clock::duration limit) override;
    void stop_everything() override;
    rt::Task<> stop_and_wait(std::uint64_t id) override;
    zorv::Expected<DownloadInfo> update_download(std::uint64_t id, DownloadPatch const& patch) override;
    zorv::Expected<DownloadInfo> move_download(std::uint64_t id, std::string const& new_path) override;
    rt::Task<> delete_downloads(std::vector<std::uint64_t> ids, bool delete_files) override;
    rt::Task<zorv::Expected<void>> download_again(std::uint64_t id,
                                                  std::chrono::steady_clock::duration stop_limit) override;
    rt::Task<std::size_t> delete_completed() override;
    // The last step of every run: the entry takes back the run's log and stops running, and
    // whoever awaits the run's end wakes.
    void finish_run(std::uint64_t id, DownloadRun& run);

private:
    // ---- The player's calls (player_session.hpp), reached only through that face -------------------
    std::optional<Watching> mark_for_watching(std::uint64_t id) override { return downloads_.mark_for_watching(id); }
    std::shared_ptr<engine::LiveFeed> live_feed(std::uint64_t id) const override { return downloads_.live_feed(id); }
    std::shared_ptr<engine::LiveFeed> end_player_use(std::uint64_t id) override
    {
        return downloads_.end_player_use(id);
    }
    std::vector<store::SavedSegment> saved_ranges(std::uint64_t id) override
    {
        return store_.load_segments(static_cast<std::int64_t>(id));
    }
    void ready_to_play(std::uint64_t id) const override { send(ManagerEvent::ReadyToPlay{id}); }
    bool visit_entry(std::uint64_t id, EntryCall<DownloadEntry const> call) const override
    {
        return downloads_.with_entry(id, [&](DownloadEntry const& entry) { call(entry); });
    }
    void visit_entries(EntryCall<DownloadEntry const> call) const override
    {
        downloads_.for_each_entry([&](DownloadEntry const& entry) { call(entry); });
    }

    // Notes an answer to the windows' list of downloads: the day's backup, which reads the whole
    // database, waits for the first one (or a minute without windows).
    void list_answered();
    // Reached through the session and the runs only: who holds the whole manager calls its own
    // members and its observer.
    void start_queue(std::string const& id) override { observer_->start_queue(id); }

    // The transfer engine's receiver (reached as an `engine::ProgressSink`) and the free-name test
    // (as a `local_names::DownloadTargets`). apply_first_answer is on_response().
    zorv::Expected<engine::FirstAnswer> apply_first_answer(std::uint64_t id, http_source::OpenAnswer const& answer,
                                                           segments::SegmentTable const& start) override;
    // Writes the record and its ranges in one store transaction, without the state lock held
    // meanwhile. When the download was deleted while the transaction ran, its rows are deleted
    // again, so that nothing of it stays stored.
    zorv::Expected<void> save_progress(std::uint64_t id, std::optional<std::uint64_t> size,
                                       segments::SegmentTable const& table) override;
    limiter::Limiter& global_limiter() override { return global_limiter_; }
    // Counts received bytes into the traffic history, one bucket per minute of the manager's
    // steady clock.
    void count_traffic(std::uint64_t bytes) override;
    // Whether a download other than `leave_out` that is not completed targets `path`, compared
    // component by component with the letter case significant. Takes the state lock itself.
    bool path_in_use(std::uint64_t leave_out, std::filesystem::path const& path) const override;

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

    friend void emit_progress(Manager& manager);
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
};

// Whether a download other than `leave_out` that is not completed targets `path`, for a caller
// that holds the state lock (`Manager` answers the same as a `local_names::DownloadTargets`).
bool path_in_use(Manager::State const& state, std::uint64_t leave_out, std::filesystem::path const& path);

// One progress tick: sends the rows of the marked and running downloads with the ids deleted
// since the last tick, the queues when they changed, and whether anything runs when that changed.
void emit_progress(Manager& manager);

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
zorv::Expected<engine::FirstAnswer> on_response(Manager& manager, std::uint64_t id,
                                                http_source::OpenAnswer const& answer,
                                                segments::SegmentTable const& start);

// The manager's downloads as a shared read-only face: the handle keeps the manager alive.
inline std::shared_ptr<DownloadReads const> shared_reads(std::shared_ptr<Manager> const& manager)
{
    return {manager, &manager->downloads()};
}

}  // namespace zorv_core::manager
