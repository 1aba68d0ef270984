// The advance of one running queue as a plan: which items start now, which wait marked "queued",
// and whether the queue is done. Pure: the caller gathers the inputs under the manager's state
// lock, calls `plan_advance`, and carries the plan out:
//
//     AdvancePlan plan;
//     {
//         std::lock_guard lock{state_mutex};
//         plan = queues::plan_advance(queue, view, clock.unix_ms());
//         apply to_queue, the settled prefix and the end of the queue to the state
//     }
//     for (auto id : plan.starts) start_download(id, queue id);   // takes the lock itself
//     if (plan.finished) save, send the event, start the done-action
#pragma once

#include "core/queues/queues.hpp"
#include "core/store/download_record.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zorv_core::queues {

// A failed item is started again by its queue no sooner than this after its last start.
inline constexpr std::chrono::milliseconds RetryWait{30'000};

// What the advance reads of one item's download.
struct ItemState {
    bool running = false;
    store::DownloadStatus status = store::DownloadStatus::queued;
    std::uint32_t queue_failures = 0;
    std::optional<std::int64_t> last_try_at;  // Unix ms of its last start
};

// The leading items of a queue found completed (or gone) by a pass, and the manager's
// `reopened_count` then. While the list still begins with them and that count is unchanged, none
// of them can start again, so a fill pass begins after them.
struct SettledPrefix {
    std::vector<std::uint64_t> items;
    std::uint64_t at_count = 0;

    bool operator==(SettledPrefix const&) const = default;
};

struct AdvanceView {
    // An item's download; none when the id is no download any more.
    std::function<std::optional<ItemState>(std::uint64_t)> item;
    // After a run ended only its free place needs filling: the walk begins after the settled
    // prefix, counts the running items from `runs` and stops as soon as it has enough to start.
    // Otherwise every item is walked and those beyond the limit are marked "queued".
    bool fill_only = false;
    std::span<std::uint64_t const> runs;     // the ids of the manager's runs (read by a fill only)
    SettledPrefix const* settled = nullptr;  // the queue's prefix from the last pass, if any
    std::uint64_t reopened_count = 0;        // the manager's count now
    bool quota_used_up = false;              // nothing starts, but the queue may still end
};

struct AdvancePlan {
    std::vector<std::uint64_t> starts;    // in list order
    std::vector<std::uint64_t> to_queue;  // waiting beyond the limit and not yet "queued"
    // The queue is done and stops running, with the done-action to carry out (none when the user
    // holds some of its items).
    std::optional<WhenDone> finished;
    std::optional<SettledPrefix> settled;  // replaces the queue's prefix when set

    bool operator==(AdvancePlan const&) const = default;
};

// The plan of one pass over the running queue `queue` at `now_ms` (Unix ms). Items held by the
// user, failed too often or failed less than `RetryWait` ago do not start; one waiting for its
// retry keeps the queue running. The synchronisation queue never ends.
AdvancePlan plan_advance(QueueRuntime const& queue, AdvanceView const& view, std::int64_t now_ms);

}  // namespace zorv_core::queues
