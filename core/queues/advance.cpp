#include "core/queues/advance.hpp"

#include <algorithm>

namespace zorv_core::queues {

namespace {

using store::DownloadStatus;

bool contains(std::vector<std::uint64_t> const& items, std::uint64_t id)
{
    return std::find(items.begin(), items.end(), id) != items.end();
}

// Where a fill may begin: after the last pass's settled prefix while it still holds.
std::size_t fill_start(AdvanceView const& view, std::vector<std::uint64_t> const& items)
{
    auto const* settled = view.settled;
    if (!settled || settled->at_count != view.reopened_count || settled->items.size() > items.size() ||
        !std::equal(settled->items.begin(), settled->items.end(), items.begin())) {
        return 0;
    }
    return settled->items.size();
}

std::uint32_t running_items(AdvanceView const& view, std::vector<std::uint64_t> const& items)
{
    std::uint32_t n = 0;
    for (auto const id : view.runs) {
        auto const item = view.item(id);
        if (item && item->running && contains(items, id)) {
            ++n;
        }
    }
    return n;
}

// What one walk over the list found.
struct Walk {
    std::vector<std::uint64_t> candidates;  // items that may start, in list order
    std::uint32_t running = 0;              // running items met on the way
    bool retry_pending = false;             // a failed item waits for its retry
    std::size_t settled_end = 0;            // the end of the leading completed or gone items
    std::size_t end = 0;                    // where the walk stopped
};

Walk walk(QueueRuntime const& q, AdvanceView const& view, std::int64_t now_ms, std::size_t from,
          std::optional<std::size_t> enough)
{
    auto const& items = q.queue.items;
    Walk w{.candidates = {}, .running = 0, .retry_pending = false, .settled_end = from, .end = from};
    for (; w.end < items.size(); ++w.end) {
        if (enough && w.candidates.size() >= *enough) {
            break;
        }
        auto const id = items[w.end];
        bool const leading = w.settled_end == w.end;
        auto const item = view.item(id);
        if (!item || (!item->running && item->status == DownloadStatus::completed)) {
            w.settled_end += leading ? 1 : 0;
            continue;
        }
        if (item->running) {
            ++w.running;
            continue;
        }
        if (q.held.contains(id)) {
            continue;
        }
        if (item->status == DownloadStatus::failed) {
            if (item->queue_failures >= q.queue.max_retries) {
                continue;
            }
            if (item->last_try_at && now_ms - *item->last_try_at < RetryWait.count()) {
                w.retry_pending = true;
                continue;
            }
        }
        w.candidates.push_back(id);
    }
    return w;
}

}  // namespace

AdvancePlan plan_advance(QueueRuntime const& queue, AdvanceView const& view, std::int64_t now_ms)
{
    AdvancePlan plan;
    auto const& items = queue.queue.items;
    std::uint32_t const limit = std::max<std::uint32_t>(queue.queue.files_at_once, 1);

    // A fill knows the running items from the runs, so it can stop the walk early; a whole-list
    // walk counts them as it meets them.
    std::size_t const from = view.fill_only ? fill_start(view, items) : 0;
    std::uint32_t const running_before = view.fill_only ? running_items(view, items) : 0;
    std::optional<std::size_t> enough;
    if (view.fill_only) {
        enough = running_before < limit ? limit - running_before : 0;
    }
    auto const w = walk(queue, view, now_ms, from, enough);
    std::uint32_t active = view.fill_only ? running_before : w.running;

    if (!view.settled || w.settled_end != view.settled->items.size() || view.settled->at_count != view.reopened_count ||
        from == 0) {
        plan.settled =
            SettledPrefix{.items = {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(w.settled_end)},
                          .at_count = view.reopened_count};
    }

    if (w.end == items.size() && active == 0 && w.candidates.empty() && !w.retry_pending) {
        // The synchronisation queue's work is its periodic check: it never finishes.
        if (!queue.queue.is_sync()) {
            plan.finished = queue.held.empty() ? queue.queue.when_done : WhenDone{};
        }
        return plan;
    }
    if (view.quota_used_up) {
        return plan;
    }
    for (auto const id : w.candidates) {
        if (active < limit) {
            plan.starts.push_back(id);
            ++active;
        } else if (view.item(id)->status != DownloadStatus::queued) {
            plan.to_queue.push_back(id);
        }
    }
    return plan;
}

}  // namespace zorv_core::queues
