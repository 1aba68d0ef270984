// Starting, pausing and stopping single downloads, the end of a run, and the progress tick.
//
// Every operation collects under the state lock and acts after releasing it: records are saved
// and events sent with no lock held. Saving writes the database, so these functions block
// briefly; asynchronous callers run them on the blocking pool.
#include "core/base/json_value.hpp"
#include "core/manager/download_task.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/queue_room.hpp"

#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace zorv_core::manager {

namespace {

spdlog::logger& lifecycle_log() { return *zorv::log::logger<"zorv_core::manager">(); }

bool may_park(store::DownloadStatus status)
{
    return status == store::DownloadStatus::queued || status == store::DownloadStatus::failed;
}

// Awaits the end of the run that `next` names under the state lock, then asks again, until it
// names none (true) or `limit` has passed (false), so that a run started meanwhile is awaited
// too, within the same limit.
template <typename Next>
rt::Task<bool> await_runs(ManagerCore& manager, std::chrono::steady_clock::duration limit, Next next)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto const run = manager.with_state(next);
        if (!run) {
            co_return true;
        }
        auto const left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        if (!co_await run->ended.wait_for(left)) {
            co_return false;
        }
    }
}

}  // namespace

void ManagerCore::start_download(std::uint64_t id, std::optional<std::string> start_queue)
{
    auto self = weak_from_this().lock();
    if (!self) {
        lifecycle_log().error("download {} cannot start: the manager is not shared", id);
        return;
    }
    bool const user_started = !start_queue.has_value();
    std::shared_ptr<DownloadRun> run;
    store::DownloadRecord copy;
    bool save = true;
    {
        std::lock_guard lock{state_mutex_};
        auto const it = state_.downloads.find(id);
        if (it == state_.downloads.end()) {
            return;
        }
        auto& entry = it->second;
        if (entry.running() || entry.editing || entry.record.status == store::DownloadStatus::completed || paused() ||
            shutting_down()) {
            return;
        }
        // A queue's download that waited without an error reads at a reopen as a started one does
        // (stopped, no error), and the run saves its row a moment later (with the first answer,
        // the ranges it resumes from, or its end): the start rides on that save, one transaction
        // fewer for each small download. A crash in between loses only the time of this try.
        using enum store::DownloadStatus;
        save = user_started || entry.record.error || (entry.record.status != queued && entry.record.status != stopped);
        run = begin_run(entry);
        entry.record.status = store::DownloadStatus::connecting;
        entry.record.error.reset();
        entry.record.last_try_at = clock_->unix_ms();
        entry.started_by_queue = std::move(start_queue);
        copy = entry.record;
        state_.changed.insert(id);
        state_.running.insert(id);
    }
    // Asked after the state lock is let go: the player's session table is never locked with it.
    // A player window opened or closed meanwhile sets the mark itself.
    run->live_feed.set_played(player().has_session(id));
    if (save) store_.save_download(copy);
    bool const in_list = lists_.started(id);
    send(ManagerEvent::DownloadStarted{.id = id, .user_started = user_started, .in_list = in_list});
    // Off the runtime's workers the caller may wait on the disk (see above): the first attempt's
    // saved ranges and source are made here, and the task starts with its first request instead
    // of a job for them. When that fails in an unforeseen way, the task makes them itself and
    // meets the failure there.
    std::optional<FirstAttempt> first;
    if (!rt::on_worker()) {
        try {
            first = first_attempt(self, std::move(copy));
        } catch (std::exception const& e) {
            lifecycle_log().warn("download {}: the first attempt is left to the run: {}", id, e.what());
        }
    }
    auto task = download_task(std::move(self), id, std::move(run), std::move(first));
    runtime().spawn(std::move(task));
}

void ManagerCore::start(std::vector<std::uint64_t> const& ids)
{
    for (auto const id : ids) {
        {
            std::lock_guard lock{state_mutex_};
            QueueRoom room{state_};
            observer_->download_started(room, id);
            if (auto const it = state_.downloads.find(id); it != state_.downloads.end()) {
                it->second.record.queue_failures = 0;
            }
        }
        start_download(id);
    }
}

void ManagerCore::pause(std::vector<std::uint64_t> const& ids)
{
    std::vector<store::DownloadRecord> parked;
    {
        std::lock_guard lock{state_mutex_};
        for (auto const id : ids) {
            auto const it = state_.downloads.find(id);
            if (it != state_.downloads.end()) {
                auto& entry = it->second;
                if (entry.running()) {
                    // Finishing the run is left to the download task: it stores progress and status.
                    entry.run->cancel.cancel();
                } else if (may_park(entry.record.status)) {
                    entry.record.status = store::DownloadStatus::stopped;
                    parked.push_back(entry.record);
                }
                QueueRoom room{state_};
                observer_->download_paused(room, entry.record);
            }
            state_.changed.insert(id);
        }
    }
    store_.save_downloads(parked);
}

void ManagerCore::resume_all()
{
    std::vector<std::uint64_t> ids;
    with_state([&](State& state) {
        for (auto const& [id, entry] : state.downloads) {
            if (!entry.running() && store::is_stopped_or_failed(entry.record.status)) {
                ids.push_back(id);
            }
        }
    });
    start(ids);
}

zorv::Expected<void> ManagerCore::may_start_work() const
{
    if (paused()) return zorv::unexpected(std::string{WorkPaused});
    return {};
}

void ManagerCore::stop_all()
{
    set_shutting_down(true);
    with_state([](State& state) {
        for (auto& [id, entry] : state.downloads) {
            if (entry.run) {
                entry.run->cancel.cancel();
            }
        }
    });
}

void ManagerCore::stop_everything()
{
    // Queues first, so that none starts an item again between the two steps.
    std::vector<std::string> queues;
    with_state([&](State& state) {
        QueueRoom room{state};
        queues = observer_->running_queues(room);
    });
    for (auto const& queue : queues) {
        observer_->stop_queue(queue);
    }
    std::vector<std::uint64_t> running;
    with_state([&](State& state) {
        for (auto const& [id, entry] : state.downloads) {
            if (entry.running()) {
                running.push_back(id);
            }
        }
    });
    pause(running);
}

void ManagerCore::finish_run(std::uint64_t id, DownloadRun& run)
{
    // A player window still open on the download keeps reading the run's tracks and segments. The
    // feed goes to its session before the run leaves the entry, so that a reader finds it in one
    // place or the other at every moment; the session table is not locked with the state lock.
    std::shared_ptr<DownloadRun> current;
    {
        std::lock_guard lock{state_mutex_};
        if (auto const it = state_.downloads.find(id); it != state_.downloads.end() && it->second.run.get() == &run) {
            current = it->second.run;
        }
    }
    if (current) {
        player().hand_feed(id, std::shared_ptr<engine::LiveFeed>{current, &current->live_feed});
    }
    {
        std::lock_guard lock{state_mutex_};
        if (auto const it = state_.downloads.find(id); it != state_.downloads.end() && it->second.run.get() == &run) {
            end_run(it->second, run);
        }
        state_.changed.insert(id);
        state_.running.erase(id);
    }
    run.ended.open();
}

rt::Task<> ManagerCore::stop_and_wait(std::uint64_t id) { (void)co_await run_ended(id, Runs::StopWaitLimit); }

rt::Task<bool> ManagerCore::run_ended(std::uint64_t id, std::chrono::steady_clock::duration limit)
{
    // A run that ends may already have been followed by another one: that one is awaited too.
    co_return co_await await_runs(*this, limit, [id](State& state) -> std::shared_ptr<DownloadRun> {
        auto const it = state.downloads.find(id);
        return it == state.downloads.end() ? nullptr : it->second.run;
    });
}

rt::Task<bool> ManagerCore::all_ended(std::chrono::steady_clock::duration limit)
{
    co_return co_await await_runs(*this, limit, [](State& state) -> std::shared_ptr<DownloadRun> {
        auto const it = std::find_if(state.downloads.begin(), state.downloads.end(),
                                     [](auto const& item) { return item.second.running(); });
        return it == state.downloads.end() ? nullptr : it->second.run;
    });
}

void emit_progress(ManagerCore& manager)
{
    std::unordered_set<std::uint64_t> ids;
    std::vector<DownloadInfo> rows;
    std::vector<std::uint64_t> removed;
    bool queues_changed = false;
    bool active = false;
    {
        std::lock_guard lock{manager.state_mutex_};
        auto& state = manager.state_;
        ids = std::exchange(state.changed, {});
        std::erase_if(state.running, [&](std::uint64_t id) {
            auto const it = state.downloads.find(id);
            return it == state.downloads.end() || !it->second.running();
        });
        ids.insert(state.running.begin(), state.running.end());
        rows.reserve(ids.size());
        for (auto const id : ids) {
            if (auto const it = state.downloads.find(id); it != state.downloads.end()) {
                rows.push_back(download_info(it->second));
            }
        }
        removed = std::exchange(state.removed, {});
        queues_changed = std::exchange(state.queues_changed, false);
        active = !state.running.empty();
    }
    if (!rows.empty() || !removed.empty()) {
        manager.send(ManagerEvent::DownloadsChanged{.items = std::move(rows), .removed = std::move(removed)});
    }
    if (queues_changed) {
        manager.send(ManagerEvent::QueuesChanged{});
    }
    std::lock_guard lock{manager.activity_mutex_};
    if (active != manager.activity_sent_) {
        manager.activity_sent_ = active;
        manager.send(ManagerEvent::ActivityChanged{.active = active});
    }
}

}  // namespace zorv_core::manager
