// The queues' face of the manager: what the layer that keeps the queues may read and change of
// the downloads while it holds the state lock.
//
// The queues keep their list beside the downloads under that same lock. A queue operation
// enters the room (`QueueRoom::enter`), does its own bookkeeping together with the few download
// changes below, and leaves before it saves, sends events or starts downloads; the manager hands
// its observer a room when it tells of a start or a pause under the lock. Every change marks the
// download for the next progress tick; none saves the record (the queues save the copies they
// take with `records` after leaving). Nothing here waits.
#pragma once

#include "core/manager/downloads.hpp"
#include "core/manager/manager_state.hpp"
#include "core/manager/queue_host.hpp"
#include "core/store/download_record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorv_core::manager {

// What the queues read of one download to plan their advance.
struct QueueItem {
    bool running = false;
    store::DownloadStatus status = store::DownloadStatus::queued;
    std::uint32_t queue_failures = 0;
    std::optional<std::int64_t> last_try_at;  // Unix ms of its last start
};

class QueueRoom {
public:
    // Made only by a holder of the state lock: the manager, or `enter`.
    explicit QueueRoom(ManagerState& state) : state_(state) {}

    QueueRoom(QueueRoom const&) = delete;
    QueueRoom& operator=(QueueRoom const&) = delete;

    // Runs `f(QueueRoom&)` under the manager's state lock and gives its result. `f` must not
    // wait, read the settings or call back into the manager.
    template <class F>
    static std::invoke_result_t<F&, QueueRoom&> enter(QueueHost& host, F&& f)
    {
        using R = std::invoke_result_t<F&, QueueRoom&>;
        if constexpr (std::is_void_v<R>) {
            auto call = [&](QueueRoom& room) { f(room); };
            host.enter_queue_room(EntryCall<QueueRoom>{call});
        } else {
            std::optional<R> out;
            auto call = [&](QueueRoom& room) { out.emplace(f(room)); };
            host.enter_queue_room(EntryCall<QueueRoom>{call});
            return std::move(*out);
        }
    }

    // ---- Reading ---------------------------------------------------------------------------

    bool has(std::uint64_t id) const;
    // None when no download has the id.
    std::optional<QueueItem> item(std::uint64_t id) const;
    // The ids of the downloads whose task exists.
    std::vector<std::uint64_t> runs() const;
    // The running downloads whose latest run a queue began, in ascending id order.
    std::vector<std::uint64_t> queue_runs() const;
    // Copies of the records of those ids that are downloads, in the order given.
    std::vector<store::DownloadRecord> records(std::span<std::uint64_t const> ids) const;

    // ---- Changing --------------------------------------------------------------------------
    // An id that is no download changes nothing and marks nothing.

    // The next progress tick sends the queue list.
    void mark_queues_changed() { state_.queues_changed = true; }
    // A running queue plans the download to wait: it becomes "queued".
    void mark_queued(std::uint64_t id);
    // Its queue starts: the download's queue failures start over and, unless it runs, a stopped
    // or failed one waits ("queued") again.
    void requeue(std::uint64_t id);
    // Its queue `queue_id` stops: a waiting download becomes stopped. Gives whether its run is
    // one that queue began (the caller cancels those after leaving).
    bool stop_waiting(std::uint64_t id, std::string const& queue_id);
    // The download's queue is deleted: it belongs to no queue, its status kept. False for an id
    // that is no download.
    bool leave_queue(std::uint64_t id);
    // The user files the download into queue `queue_id`, or into none, where a waiting download
    // becomes stopped. False for an id that is no download.
    bool assign_queue(std::uint64_t id, std::optional<std::string> const& queue_id);
    // Asks the download's run, if it has one, to stop.
    void cancel_run(std::uint64_t id);

private:
    ManagerState& state_;
};

}  // namespace zorv_core::manager
