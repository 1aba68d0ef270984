// Opening the data folder: the lock file, the database, the settings, the downloads as the last
// run left them, then the tasks that run for the life of the process.
#include "core/manager/manager.hpp"
#include "core/manager/queue_control.hpp"
#include "core/manager/remote_status.hpp"
#include "core/manager/restart.hpp"
#include "core/stats/state.hpp"
#include "core/store/store.hpp"
#include "platform/instance_lock.hpp"
#include "platform/thread.hpp"

#include <fmt/format.h>
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

spdlog::logger& manager_log() { return *zorv::log::logger<"zorv_core::manager">(); }

// The settings' save path reports to the front end through the event channel.
class EventChangeSink final : public settings::ChangeSink {
public:
    explicit EventChangeSink(Manager& manager) : manager_(manager) {}
    void settings_changed(settings::Settings const& settings) override
    {
        manager_.send(ManagerEvent::SettingsChanged{.settings = settings});
    }
    void toast(std::string_view level, std::string message) override
    {
        manager_.send(ManagerEvent::Toast{.message = std::move(message), .level = std::string{level}});
    }

private:
    Manager& manager_;
};

// Used when the shell gives no credential store: nothing is kept.
class NoCredentials final : public credentials::CredentialStore {
public:
    std::optional<credentials::Secret> get(std::string const&) override { return std::nullopt; }
    zorv::Expected<void> set(std::string const&, credentials::Secret) override
    {
        return zorv::unexpected(std::string{"no credential store is available"});
    }
    void remove(std::string const&) override {}
};

bool was_running(store::DownloadStatus status)
{
    using enum store::DownloadStatus;
    return status == queued || status == connecting || status == downloading || status == processing;
}

}  // namespace

// What an opened manager has beyond the core of the class. Owned by the manager.
struct OpenedParts {
    std::optional<zorv_platform::InstanceLock> lock;  // held for the life of the process
    ManagerOptions options;
    std::shared_ptr<credentials::CredentialStore> credentials;
    std::unique_ptr<settings::DatabaseKeyValueStore> settings_store;
    std::unique_ptr<EventChangeSink> changes;
    std::unique_ptr<settings::Snapshot> snapshot;
    std::optional<store::BackupSchedule> backup;
    std::atomic<bool> backup_running{false};
    std::shared_ptr<queues::Queues> queues;
    std::shared_ptr<stats::Stats> stats;
};

settings::Snapshot* Manager::settings_snapshot() const { return parts_ ? parts_->snapshot.get() : nullptr; }
queues::Queues* Manager::queues() const { return parts_ ? parts_->queues.get() : nullptr; }
std::shared_ptr<stats::Stats> Manager::stats() const { return parts_ ? parts_->stats : nullptr; }
std::string Manager::transfer_domain() const
{
    return parts_ ? parts_->options.transfer_domain : std::string{zorv::build::TransferServiceDomain};
}

namespace {

using Millis = std::chrono::milliseconds;

std::int64_t elapsed_ms(Clocks const& clocks, Clocks::Steady::time_point since)
{
    return std::chrono::duration_cast<Millis>(clocks.steady() - since).count();
}

// Step of the opening that reads the database and the settings; blocks.
struct Loaded {
    store::Store store;
    settings::Settings settings;
    std::vector<store::DownloadRecord> downloads;
    std::uint64_t max_stored_id = 0;
    std::shared_ptr<stats::Stats> stats;
};

zorv::Expected<Loaded> load(fs::path const& data_dir, Clocks const& clocks, Clocks::Steady::time_point started,
                            std::string const& stats_endpoint)
{
    // Asked before the database is opened, which would make an empty one.
    bool const existing = store::has_existing_data(data_dir);
    auto opened = store::Store::open(data_dir / store::DatabaseFileName);
    if (!opened) {
        return zorv::unexpected(opened.error());
    }
    manager_log().debug("startup: database open after {} ms", elapsed_ms(clocks, started));

    settings::Settings settings = settings::Settings::defaults();
    if (auto const text = opened->kv_get(settings::StoreKey)) {
        auto parsed = settings::from_json(*text);
        if (parsed) {
            settings = std::move(*parsed);
        } else {
            manager_log().warn("settings unreadable ({}); starting with defaults, old value kept as settings.bad",
                               parsed.error());
            opened->kv_set("settings.bad", *text);
        }
    }
    settings.normalize();
    auto stats = stats::Stats::open(
        {.data_dir = data_dir, .enabled = settings.usage_stats, .existing = existing, .endpoint = stats_endpoint});

    auto downloads = opened->load_downloads();
    auto const max_id = opened->max_id();
    return Loaded{.store = std::move(*opened),
                  .settings = std::move(settings),
                  .downloads = std::move(downloads),
                  .max_stored_id = max_id > 0 ? static_cast<std::uint64_t>(max_id) : 0,
                  .stats = std::move(stats)};
}

void run_backup(store::Store& store) { store.backup(); }

// The day's backup on a thread of its own, so that the opening does not wait for it.
void start_backup_thread(std::shared_ptr<Manager> manager)
{
    try {
        std::thread thread([manager] {
            zorv_platform::name_this_thread("backup");
            run_backup(manager->store());
        });
        thread.detach();
    } catch (std::system_error const& e) {
        manager_log().warn("cannot start the backup thread ({}); backing up now", e.what());
        run_backup(manager->store());
    }
}

// Holds the keep-awake lock while any download runs and gives it back when none does. Taking it
// asks logind and may block, so it happens on the blocking pool; each job acts on the latest
// wish, so jobs that overtake each other still end in the right state.
class AwakeKeeper {
public:
    explicit AwakeKeeper(std::shared_ptr<zorv_platform::KeepAwake> lock) : lock_(std::move(lock)) {}

    void want(bool awake)
    {
        if (!lock_ || awake == wanted_->exchange(awake)) {
            return;
        }
        auto job = [lock = lock_, wanted = wanted_, mutex = mutex_] {
            std::lock_guard guard{*mutex};
            if (!wanted->load()) {
                lock->release();
            } else if (!lock->held()) {
                if (auto const held = lock->hold(); !held) {
                    manager_log().warn("cannot keep the computer awake: {}", held.error());
                }
            }
        };
        rt::spawn_blocking(std::move(job));
    }

private:
    std::shared_ptr<zorv_platform::KeepAwake> lock_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<bool>> wanted_ = std::make_shared<std::atomic<bool>>(false);
};

rt::Task<> progress_tick(std::shared_ptr<Manager> manager, Millis interval,
                         std::shared_ptr<zorv_platform::KeepAwake> keep_awake)
{
    auto keeper = std::make_shared<AwakeKeeper>(std::move(keep_awake));
    while (true) {
        co_await rt::sleep(interval);
        emit_progress(*manager);
        auto const active = manager->with_state([](Manager::State& state) { return !state.running.empty(); });
        keeper->want(active);
    }
}

// The scheduler's pass every second: the queue schedules with their advance, then what waits
// in windows, then the hourly backup.
void scheduler_tick(std::shared_ptr<Manager> const& manager, std::shared_ptr<OpenedParts> const& parts)
{
    if (auto const& schedule = manager->queue_hooks().schedule) {
        schedule(*manager);
    }
    manager->housekeeping();
    if (parts->backup && parts->backup->due(manager->clocks().steady()) && !parts->backup_running.exchange(true)) {
        auto job = [manager, parts] {
            run_backup(manager->store());
            parts->backup_running = false;
        };
        rt::spawn_blocking(std::move(job));
    }
}

rt::Task<> scheduler_loop(std::shared_ptr<Manager> manager, std::shared_ptr<OpenedParts> parts, Millis interval)
{
    while (true) {
        co_await rt::sleep(interval);
        scheduler_tick(manager, parts);
    }
}

}  // namespace

rt::Task<zorv::Expected<Manager::Opened>> Manager::open(ManagerOptions options)
{
    auto const clocks = options.clocks;
    auto const started = clocks.steady();
    rt::init();

    auto parts = std::make_shared<OpenedParts>();
    auto const data_dir = options.data_dir;
    bool const single_instance = options.single_instance;
    auto const stats_endpoint = options.stats_endpoint;
    auto prepare = [data_dir, single_instance, clocks, started, parts, stats_endpoint]() -> zorv::Expected<Loaded> {
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec) {
            return zorv::unexpected(
                fmt::format("cannot create the data folder {}: {}", data_dir.string(), ec.message()));
        }
        if (single_instance) {
            auto lock = zorv_platform::InstanceLock::take(data_dir);
            if (lock) {
                parts->lock = std::move(*lock);
            } else if (lock.error().kind == zorv_platform::LockFailure::already_running) {
                return zorv::unexpected(std::string{AlreadyRunning});
            } else if (lock.error().kind == zorv_platform::LockFailure::cannot_open) {
                return zorv::unexpected(fmt::format("cannot open {}: {}",
                                                    (data_dir / zorv_platform::InstanceLockFileName).string(),
                                                    lock.error().message));
            } else {
                manager_log().warn("cannot lock the data folder: {}", lock.error().message);
            }
        }
        return load(data_dir, clocks, started, stats_endpoint);
    };
    auto loaded = co_await rt::blocking(std::move(prepare));
    if (!loaded) {
        co_return zorv::unexpected(loaded.error());
    }

    SettingsSource source = [p = parts.get()] {
        return p->snapshot ? p->snapshot->copy() : settings::Settings::defaults();
    };
    auto manager = std::make_shared<Manager>(std::move(loaded->store), std::move(source));
    manager->clocks_ = clocks;
    manager->runtime_ = rt::RuntimeHandle::current();
    manager->credentials_ =
        options.credentials ? options.credentials : std::shared_ptr<credentials::CredentialStore>(new NoCredentials);
    manager->parts_ = parts;
    parts->credentials = manager->credentials_;
    parts->settings_store = std::make_unique<settings::DatabaseKeyValueStore>(manager->store());
    parts->changes = std::make_unique<EventChangeSink>(*manager);
    auto const& initial = loaded->settings;
    manager->global_limiter_.set_rate(initial.speed_limit_enabled ? limiter::kib_per_second(initial.speed_limit) : 0);
    Manager* raw = manager.get();
    parts->stats = std::move(loaded->stats);
    settings::SaveTargets targets{.store = *parts->settings_store,
                                  .credentials = *manager->credentials_,
                                  .changes = *parts->changes,
                                  .set_speed_limit = [raw](std::uint64_t rate) { raw->global_limiter_.set_rate(rate); },
                                  .set_usage_stats = [s = parts->stats](bool on) { return s->set_enabled(on); },
                                  .wake_usage_stats = [s = parts->stats] { s->wake(); },
                                  .clear_client_cache = [raw] { raw->clients_.clear(); }};
    parts->snapshot = std::make_unique<settings::Snapshot>(std::move(loaded->settings), std::move(targets));

    std::uint64_t largest = 0;
    for (auto& record : loaded->downloads) {
        if (was_running(record.status)) {
            // In memory only: the stored row keeps its status until the record is next saved.
            record.status = store::DownloadStatus::stopped;
        }
        largest = std::max(largest, record.id);
        manager->insert(std::move(record));
    }
    auto const next_id = std::max({loaded->max_stored_id + 1, largest + 1, std::uint64_t{1}});
    auto const count = manager->with_state([&](State& state) {
        state.next_id = next_id;
        return state.downloads.size();
    });
    manager_log().info("loaded {} downloads, next id {}", count, next_id);
    manager_log().debug("startup: downloads loaded after {} ms", elapsed_ms(clocks, started));

    // The queues: loaded (only ids of existing downloads kept, none running), saved back when
    // every stored row was readable, their hooks filled and the wake timer armed.
    // The job owns what it uses: an opening stopped meanwhile stops waiting for it, not the job.
    auto load_queues = [manager, world = queues::QueueWorld{.power = options.power,
                                                            .wake_timer = options.wake_timer,
                                                            .countdown = options.countdown,
                                                            .sync_check = options.sync_check,
                                                            .runtime = rt::RuntimeHandle::current()}] {
        return queues::Queues::attach(*manager, world);
    };
    parts->queues = co_await rt::blocking(std::move(load_queues));
    if (options.attach) {
        options.attach(*manager);
    }
    start_backup_thread(manager);
    parts->backup.emplace(clocks.steady());
    parts->options = options;

    // The service lock of the last run is settled before any tick or resumption may start work.
    auto restore_lock = [manager, version = options.version] { remote_status::restore_at_start(*manager, version); };
    co_await rt::blocking(std::move(restore_lock));

    auto progress = progress_tick(manager, options.progress_interval, options.keep_awake);
    rt::spawn(std::move(progress));
    auto scheduler = scheduler_loop(manager, parts, options.scheduler_interval);
    rt::spawn(std::move(scheduler));

    // What a restart left runs first; the queues that start at launch come after it.
    auto resume = [manager] {
        restart::resume_after_start(*manager);
        manager->queues()->start_on_launch();
    };
    co_await rt::blocking(std::move(resume));

    manager_log().debug("startup: manager ready after {} ms", elapsed_ms(clocks, started));
    auto events = manager->take_events();
    co_return Opened{.manager = std::move(manager), .events = std::move(*events)};
}

}  // namespace zorv_core::manager
