// Opening the data folder: the lock file, the database, the settings, the downloads as the last
// run left them, then the tasks that run for the life of the process.
#include "core/manager/completions.hpp"
#include "core/manager/download_table.hpp"
#include "core/manager/manager_core.hpp"
#include "core/media/program_answers.hpp"
#include "core/stats/state.hpp"
#include "core/store/download_record.hpp"
#include "core/store/store.hpp"
#include "platform/instance_lock.hpp"

#include <fmt/format.h>
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

spdlog::logger& manager_open_log() { return *zorv::log::logger<"zorv_core::manager">(); }

// The settings' save path reports to the front end through the event channel.
class EventChangeSink final : public settings::ChangeSink {
public:
    explicit EventChangeSink(ManagerCore& manager) : manager_(manager) {}
    void settings_changed(settings::Settings const& settings) override
    {
        manager_.send(ManagerEvent::SettingsChanged{.settings = settings});
    }
    void toast(std::string_view level, std::string message) override
    {
        manager_.send(ManagerEvent::Toast{.message = std::move(message), .level = std::string{level}});
    }
    void notice(std::string_view level, settings::Notice notice) override
    {
        manager_.send(ManagerEvent::Toast{.message = std::move(notice.message),
                                          .level = std::string{level},
                                          .code = std::move(notice.code),
                                          .args = std::move(notice.args)});
    }

private:
    ManagerCore& manager_;
};

bool was_running(store::DownloadStatus status)
{
    using enum store::DownloadStatus;
    return status == queued || status == connecting || status == downloading || status == processing;
}

}  // namespace

// What an opened manager has beyond the core of the class. Owned by the manager.
struct OpenedFolder {
    std::optional<zorv_platform::InstanceLock> lock;  // held for the life of the process
    ManagerOptions options;
    std::shared_ptr<credentials::CredentialStore> credentials;
    std::unique_ptr<settings::DatabaseKeyValueStore> settings_store;
    std::unique_ptr<EventChangeSink> changes;
    std::unique_ptr<settings::Snapshot> snapshot;
    std::optional<store::BackupSchedule> backup;
    std::atomic<bool> backup_running{false};
    // The day's first backup waits for the first list answer, so that it does not compete with
    // the opening of a long list; without windows it starts after `FirstBackupWait`.
    std::atomic<bool> listed{false};
    bool first_backup_started = false;  // read and written by the scheduler's tick only
    clock::Clock::time_point ticks_started{};
    std::shared_ptr<stats::Stats> stats;
};

void ManagerCore::push_config(settings::Settings const& settings)
{
    auto const statistics = stats();
    broadcast_config(browsers_, settings, statistics ? statistics->ui_language() : std::string{}, paused());
}
void ManagerCore::apply_language(std::string_view code)
{
    auto const statistics = stats();
    if (statistics && statistics->set_language(code)) {
        push_config(this->settings());
    }
}
settings::Snapshot* ManagerCore::settings_snapshot() const { return folder_ ? folder_->snapshot.get() : nullptr; }
void ManagerCore::list_answered()
{
    if (folder_) folder_->listed.store(true, std::memory_order_relaxed);
}
std::shared_ptr<stats::Stats> ManagerCore::stats() const { return folder_ ? folder_->stats : nullptr; }
std::string ManagerCore::version() const { return folder_ ? folder_->options.version : std::string{}; }
fs::path ManagerCore::data_dir() const { return folder_ ? folder_->options.data_dir : fs::path{}; }
std::string ManagerCore::transfer_domain() const
{
    return folder_ ? folder_->options.transfer_domain : std::string{zorv::build::TransferServiceDomain};
}

namespace {

using Millis = std::chrono::milliseconds;

std::int64_t elapsed_ms(clock::Clock const& clock, clock::Clock::time_point since)
{
    return std::chrono::duration_cast<Millis>(clock.now() - since).count();
}

// Step of the opening that reads the database and the settings; blocks.
struct Loaded {
    store::Store store;
    settings::Settings settings;
    // Read straight into the table the manager keeps: a long list is not held twice.
    DownloadTable downloads;
    // Their index by target, built as they are read.
    TargetIndex targets;
    std::uint64_t max_stored_id = 0;
    std::shared_ptr<stats::Stats> stats;
};

zorv::Expected<Loaded> read_data(fs::path const& data_dir, std::shared_ptr<clock::Clock> const& clock,
                                 clock::Clock::time_point started, std::string const& stats_endpoint)
{
    // Asked before the database is opened, which would make an empty one.
    bool const existing = store::has_existing_data(data_dir);
    DownloadTable downloads;
    TargetIndex targets;
    // Downloads completed before their cookies and Authorization were dropped on completion
    // lose them now, before the day's backup copies the list.
    std::vector<store::DownloadRecord> cleaned;
    store::Store::LoadSink const sink{
        .rows =
            [&](std::size_t rows) {
                downloads.reserve(rows);
                targets.reserve(rows);
            },
        .take =
            [&](store::DownloadRecord&& record) {
                if (record.status == store::DownloadStatus::completed && store::drop_request_secrets(record)) {
                    cleaned.push_back(record);
                }
                auto const id = record.id;
                auto& entry = downloads.renew(id);
                entry.record = std::move(record);
                targets.file(id, entry.record);
            },
        .drop =
            [&] {
                downloads.clear();
                targets = TargetIndex{};
                cleaned.clear();
            },
    };
    auto opened =
        store::Store::open_and_load(data_dir / store::DatabaseFileName, sink, store::Environment::system(clock));
    if (!opened) {
        return zorv::unexpected(opened.error());
    }
    manager_open_log().debug("startup: database open and {} downloads read after {} ms", downloads.size(),
                             elapsed_ms(*clock, started));

    settings::Settings settings = settings::Settings::defaults();
    if (auto const text = opened->kv_get(settings::StoreKey)) {
        auto parsed = settings::from_json(*text);
        if (parsed) {
            settings = std::move(*parsed);
        } else {
            manager_open_log().warn("settings unreadable ({}); starting with defaults, old value kept as settings.bad",
                                    parsed.error());
            opened->kv_set("settings.bad", *text);
        }
    }
    settings.normalize();
    auto stats = stats::Stats::open(
        {.data_dir = data_dir, .enabled = settings.usage_stats, .existing = existing, .endpoint = stats_endpoint});

    if (!cleaned.empty()) {
        opened->save_downloads(cleaned);
        opened->forget_old_versions();
    }
    auto const max_id = opened->max_id();
    return Loaded{.store = std::move(*opened),
                  .settings = std::move(settings),
                  .downloads = std::move(downloads),
                  .targets = std::move(targets),
                  .max_stored_id = max_id > 0 ? static_cast<std::uint64_t>(max_id) : 0,
                  .stats = std::move(stats)};
}

void run_backup(store::Store& store) { store.backup(); }

// The day's backup, on the blocking pool so that the opening does not wait for it. The pool, not
// a detached thread: the runtime joins the pool when it ends, so no backup is still writing into a
// data folder that its owner has already let go (a test's temporary folder, an uninstall).
void start_backup(std::shared_ptr<ManagerCore> const& manager, std::shared_ptr<OpenedFolder> const& folder)
{
    if (folder->backup_running.exchange(true)) {
        return;
    }
    auto job = [manager, folder] {
        run_backup(manager->store());
        folder->backup_running = false;
    };
    rt::spawn_blocking(std::move(job));
}

// Holds the keep-awake lock while any download runs and gives it back when none does. Taking it
// asks logind and may block, so it happens on the blocking pool; each job acts on the latest
// wish, so jobs that overtake each other still end in the right state.
class AwakeKeeper {
public:
    explicit AwakeKeeper(std::shared_ptr<zorv_platform::KeepAwake> lock) : lock_(std::move(lock)) {}

    void want(bool awake)
    {
        if (awake == wanted_->exchange(awake)) {
            return;
        }
        auto job = [lock = lock_, wanted = wanted_, mutex = mutex_] {
            std::lock_guard guard{*mutex};
            if (!wanted->load()) {
                lock->release();
            } else if (!lock->held()) {
                if (auto const held = lock->hold(); !held) {
                    manager_open_log().warn("cannot keep the computer awake: {}", held.error());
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

rt::Task<> progress_tick(std::shared_ptr<ManagerCore> manager, Millis interval,
                         std::shared_ptr<zorv_platform::KeepAwake> keep_awake)
{
    auto keeper = std::make_shared<AwakeKeeper>(std::move(keep_awake));
    while (true) {
        co_await rt::sleep(interval);
        emit_progress(*manager);
        keeper->want(!manager->downloads().idle());
    }
}

// How long the day's first backup waits for a window's first list answer.
constexpr std::chrono::seconds FirstBackupWait{60};

// The scheduler's pass every second: the queue schedules with their advance, then the finished
// grabber runs beyond the newest few, then the player's ready check, then the day's first backup and the hourly one.
void scheduler_tick(std::shared_ptr<ManagerCore> const& manager, std::shared_ptr<OpenedFolder> const& folder)
{
    manager->observer().scheduler_tick();
    manager->grabber_runs().expire();
    manager->player().ready_check(manager->player_session());
    auto const now = manager->clock().now();
    if (!folder->first_backup_started) {
        if (folder->listed.load(std::memory_order_relaxed) || now - folder->ticks_started >= FirstBackupWait) {
            folder->first_backup_started = true;
            start_backup(manager, folder);
        }
    } else if (folder->backup && folder->backup->due(now)) {
        start_backup(manager, folder);
    }
}

rt::Task<> scheduler_loop(std::shared_ptr<ManagerCore> manager, std::shared_ptr<OpenedFolder> folder, Millis interval)
{
    while (true) {
        co_await rt::sleep(interval);
        scheduler_tick(manager, folder);
    }
}

}  // namespace

rt::Task<zorv::Expected<std::shared_ptr<ManagerCore>>> ManagerCore::load(ManagerOptions options)
{
    auto const clock = options.clock ? options.clock : clock::real();
    auto const started = clock->now();
    rt::init();

    auto folder = std::make_shared<OpenedFolder>();
    auto const data_dir = options.data_dir;
    bool const single_instance = options.single_instance;
    auto const stats_endpoint = options.stats_endpoint;
    auto prepare = [data_dir, single_instance, clock, started, folder, stats_endpoint]() -> zorv::Expected<Loaded> {
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec) {
            return zorv::unexpected(
                fmt::format("cannot create the data folder {}: {}", data_dir.string(), ec.message()));
        }
        if (single_instance) {
            auto lock = zorv_platform::InstanceLock::take(data_dir);
            if (lock) {
                folder->lock = std::move(*lock);
            } else if (lock.error().kind == zorv_platform::LockFailure::already_running) {
                return zorv::unexpected(std::string{AlreadyRunning});
            } else if (lock.error().kind == zorv_platform::LockFailure::cannot_open) {
                return zorv::unexpected(fmt::format("cannot open {}: {}",
                                                    (data_dir / zorv_platform::InstanceLockFileName).string(),
                                                    lock.error().message));
            } else {
                manager_open_log().warn("cannot lock the data folder: {}", lock.error().message);
            }
        }
        // What the outside programs said about themselves in an earlier session is not asked again.
        media::program_answers::shared().keep_in(data_dir / media::program_answers::FileName);
        return read_data(data_dir, clock, started, stats_endpoint);
    };
    auto loaded = co_await rt::blocking(std::move(prepare));
    if (!loaded) {
        co_return zorv::unexpected(loaded.error());
    }

    SettingsSource source = [p = folder.get()] {
        return p->snapshot ? p->snapshot->copy() : settings::Settings::defaults();
    };
    auto manager = std::make_shared<ManagerCore>(std::move(loaded->store), std::move(source));
    manager->clock_ = clock;
    manager->runtime_ = rt::RuntimeHandle::current();
    manager->credentials_ = options.credentials;
    manager->folder_ = folder;
    folder->credentials = manager->credentials_;
    folder->settings_store = std::make_unique<settings::DatabaseKeyValueStore>(manager->store());
    folder->changes = std::make_unique<EventChangeSink>(*manager);
    auto const& initial = loaded->settings;
    manager->global_limiter_.set_rate(initial.speed_limit_enabled ? limiter::kib_per_second(initial.speed_limit) : 0);
    ManagerCore* raw = manager.get();
    folder->stats = std::move(loaded->stats);
    settings::SaveTargets targets{
        .store = *folder->settings_store,
        .credentials = *manager->credentials_,
        .changes = *folder->changes,
        .set_speed_limit = [raw](std::uint64_t rate) { raw->global_limiter_.set_rate(rate); },
        .set_usage_stats = [s = folder->stats](bool on) { return s->set_enabled(on); },
        .wake_usage_stats = [s = folder->stats] { s->wake(); },
        .clear_client_cache = [raw] { raw->clients_.clear(); },
        .broadcast_capture = [raw](settings::Settings const& applied) { raw->push_config(applied); }};
    folder->snapshot = std::make_unique<settings::Snapshot>(std::move(loaded->settings), std::move(targets));

    std::uint64_t largest = 0;
    for (auto& [id, entry] : loaded->downloads) {
        auto& record = entry.record;
        if (finished_before_stop(record)) {
            // Stopped after its file was moved into place and before the completed record was
            // written: the file is all there, so the download is complete rather than fetched
            // again under a second name.
            fs::path const target{record.finishing_path};
            FinishedFile const file{
                .path = target, .file_name = target.filename().string(), .save_dir = target.parent_path().string()};
            complete_record(record, file, *record.size, clock->unix_ms());
            loaded->targets.file(id, record);  // its name or folder may have changed
            if (!manager->store().commit_completed(record)) {
                manager_open_log().warn("download {}: cannot save its completion found at start", record.id);
            }
            manager_open_log().info("download {}: found complete at {}", record.id, target.string());
        } else if (!record.finishing_path.empty()) {
            record.finishing_path.clear();  // the move had not happened: the partial file goes on
        }
        if (was_running(record.status)) {
            // In memory only: the stored row keeps its status until the record is next saved.
            record.status = store::DownloadStatus::stopped;
        }
        largest = std::max(largest, id);
    }
    manager->downloads().adopt(std::move(loaded->downloads), std::move(loaded->targets));
    auto const next_id = std::max({loaded->max_stored_id + 1, largest + 1, std::uint64_t{1}});
    auto const count = manager->with_state([&](State& state) {
        state.next_id = next_id;
        return state.downloads.size();
    });
    manager_open_log().info("loaded {} downloads, next id {}", count, next_id);
    manager_open_log().debug("startup: downloads loaded after {} ms", elapsed_ms(*clock, started));

    if (options.player) {
        manager->player_ = options.player;
    }
    folder->options = std::move(options);
    co_return manager;
}

void ManagerCore::start_ticks()
{
    auto const& options = folder_->options;
    folder_->ticks_started = clock_->now();
    folder_->backup.emplace(clock_->now());
    auto progress = progress_tick(shared_from_this(), options.progress_interval, options.keep_awake);
    rt::spawn(std::move(progress));
    auto scheduler = scheduler_loop(shared_from_this(), folder_, options.scheduler_interval);
    rt::spawn(std::move(scheduler));
}

}  // namespace zorv_core::manager
