// Starting, pausing and stopping single downloads, the end of a run, and the progress tick.
//
// Every operation collects under the state lock and acts after releasing it: records are saved
// and events sent with no lock held. Saving writes the database, so these functions block
// briefly; asynchronous callers run them on the blocking pool.
#include "core/manager/download_task.hpp"
#include "core/manager/manager.hpp"

#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace zorv_core::manager {

namespace {

spdlog::logger& manager_log() { return *zorv::log::logger<"zorv_core::manager">(); }

// stop_and_wait looks this often, this many times: about 10 s in all.
constexpr auto StopPollInterval = std::chrono::milliseconds{25};
constexpr int StopPollLooks = 400;

bool may_park(store::DownloadStatus status)
{
    return status == store::DownloadStatus::queued || status == store::DownloadStatus::failed;
}
}  // namespace

void Manager::start_download(std::uint64_t id, std::optional<std::string> start_queue)
{
    auto self = weak_from_this().lock();
    if (!self) {
        manager_log().error("download {} cannot start: the manager is not shared", id);
        return;
    }
    bool const user_started = !start_queue.has_value();
    std::shared_ptr<DownloadRun> run;
    store::DownloadRecord copy;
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
        run = begin_run(entry);
        entry.record.status = store::DownloadStatus::connecting;
        entry.record.error.reset();
        entry.record.last_try_at = clocks_.unix_ms();
        entry.started_by_queue = std::move(start_queue);
        copy = entry.record;
        state_.changed.insert(id);
        state_.running.insert(id);
    }
    store_.save_download(copy);
    send(ManagerEvent::DownloadStarted{.id = id, .user_started = user_started});
    auto task = download_task(std::move(self), id, std::move(run));
    runtime().spawn(std::move(task));
}

void Manager::start(std::vector<std::uint64_t> const& ids)
{
    for (auto const id : ids) {
        {
            std::lock_guard lock{state_mutex_};
            if (queue_hooks_.release) {
                queue_hooks_.release(state_, id);
            }
            if (auto const it = state_.downloads.find(id); it != state_.downloads.end()) {
                it->second.record.queue_failures = 0;
            }
        }
        start_download(id);
    }
}

void Manager::pause(std::vector<std::uint64_t> const& ids)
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
                if (queue_hooks_.hold) {
                    queue_hooks_.hold(state_, entry);
                }
            }
            state_.changed.insert(id);
        }
    }
    store_.save_downloads(parked);
}

void Manager::resume_all()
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

void Manager::stop_all()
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

void Manager::stop_everything()
{
    // Queues first, so that none starts an item again between the two steps.
    std::vector<std::string> queues;
    with_state([&](State& state) {
        if (queue_hooks_.running_queues) {
            queues = queue_hooks_.running_queues(state);
        }
    });
    if (queue_hooks_.stop_queue) {
        for (auto const& queue : queues) {
            queue_hooks_.stop_queue(*this, queue);
        }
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

void Manager::finish_run(std::uint64_t id, DownloadRun const& run)
{
    std::lock_guard lock{state_mutex_};
    if (auto const it = state_.downloads.find(id); it != state_.downloads.end() && it->second.run.get() == &run) {
        end_run(it->second, run);
    }
    state_.changed.insert(id);
    state_.running.erase(id);
}

rt::Task<> Manager::stop_and_wait(std::uint64_t id)
{
    for (int look = 0; look < StopPollLooks; ++look) {
        bool const running = with_state([&](State& state) {
            auto const it = state.downloads.find(id);
            return it != state.downloads.end() && it->second.running();
        });
        if (!running) {
            co_return;
        }
        co_await rt::sleep(StopPollInterval);
    }
}

void emit_progress(Manager& manager)
{
    std::unordered_set<std::uint64_t> ids;
    std::vector<DownloadInfo> rows;
    std::vector<std::uint64_t> removed;
    std::optional<std::vector<queues::Queue>> queues;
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
        if (state.queues_changed) {
            state.queues_changed = false;
            queues =
                manager.queue_hooks_.queue_list ? manager.queue_hooks_.queue_list(state) : std::vector<queues::Queue>{};
        }
        active = !state.running.empty();
    }
    if (!rows.empty() || !removed.empty()) {
        manager.send(ManagerEvent::DownloadsChanged{.items = std::move(rows), .removed = std::move(removed)});
    }
    if (queues) {
        manager.send(ManagerEvent::QueuesChanged{.queues = std::move(*queues)});
    }
    std::lock_guard lock{manager.activity_mutex_};
    if (active != manager.activity_sent_) {
        manager.activity_sent_ = active;
        manager.send(ManagerEvent::ActivityChanged{.active = active});
    }
}

}  // namespace zorv_core::manager
