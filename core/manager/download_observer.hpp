// What the layer above the manager that keeps the queues hears of the downloads, and the few
// things the manager and the code beside it ask that layer: the manager's one observer.
#pragma once

#include "core/store/download_record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorv_core::manager {

class QueueRoom;

// Registered once (`QueueHost::observe`) before the manager runs anything; until then this silent
// one stands in, so every call is made unconditionally. The functions given the queues' room
// (queue_room.hpp) run under the state lock and must not wait; the others run without it.
class DownloadObserver {
public:
    // How a download's task ended.
    enum class End : std::uint8_t { stopped, failed, completed };

    DownloadObserver() = default;
    DownloadObserver(DownloadObserver const&) = delete;
    DownloadObserver& operator=(DownloadObserver const&) = delete;
    virtual ~DownloadObserver() = default;

    // A start by the user or a resumption: the download is no longer held back by its queue.
    virtual void download_started(QueueRoom&, std::uint64_t /*id*/) {}
    // The user paused the download.
    virtual void download_paused(QueueRoom&, store::DownloadRecord const&) {}
    // A download's task ended; on the blocking pool, since what follows may save.
    virtual void download_ended(std::uint64_t /*id*/, End /*end*/) {}
    // A completed download asks for its done-action (shut down, sleep, ...); false leaves the
    // action in the record.
    virtual bool done_action_requested(store::WhenDoneAction, bool /*force*/, std::string const& /*file_name*/)
    {
        return false;
    }
    // Downloads were deleted; on the blocking pool. Whoever keeps their ids drops them and
    // sets `queues_changed` when that changed a queue.
    virtual void downloads_removed(std::vector<std::uint64_t> const& /*ids*/) {}
    // The scheduler's pass, every second on the runtime.
    virtual void scheduler_tick() {}

    // The ids of the running queues, in list order.
    virtual std::vector<std::string> running_queues(QueueRoom&) { return {}; }
    virtual void start_queue(std::string const& /*id*/) {}
    virtual void stop_queue(std::string const& /*id*/) {}
};

}  // namespace zorv_core::manager
