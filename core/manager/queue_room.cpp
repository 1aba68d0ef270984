/*
 * Looks downloads up by id in the manager's state and edits their records in place for the queues.
 * Nothing here locks, so the caller must hold the state lock for as long as it uses the room. Ids
 * are looked up afresh on each call, so one deleted in the meantime is skipped or answered with
 * none or false.
 */
#include "core/manager/queue_room.hpp"

#include "core/manager/manager_core.hpp"

namespace zorv_core::manager {

namespace {

// The pointer leads into the table itself, so writes through it change the stored entry; don't
// keep it past the lock or the entry's removal.
DownloadEntry* find_entry(ManagerCore::State& state, std::uint64_t id)
{
    auto const it = state.downloads.find(id);
    return it == state.downloads.end() ? nullptr : &it->second;
}

}  // namespace

bool QueueRoom::has(std::uint64_t id) const { return state_.downloads.contains(id); }

std::optional<QueueItem> QueueRoom::item(std::uint64_t id) const
{
    auto const* entry = find_entry(state_, id);
    if (!entry) {
        return std::nullopt;
    }
    return QueueItem{.running = entry->running(),
                     .status = entry->record.status,
                     .queue_failures = entry->record.queue_failures,
                     .last_try_at = entry->record.last_try_at};
}

// Copied from an unordered set, so the order is unspecified.
std::vector<std::uint64_t> QueueRoom::runs() const { return {state_.running.begin(), state_.running.end()}; }

std::vector<std::uint64_t> QueueRoom::queue_runs() const
{
    std::vector<std::uint64_t> ids;
    for (auto const& [id, entry] : state_.downloads) {
        if (entry.running() && entry.started_by_queue) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<store::DownloadRecord> QueueRoom::records(std::span<std::uint64_t const> ids) const
{
    std::vector<store::DownloadRecord> copies;
    copies.reserve(ids.size());
    // Unknown ids leave no gap: for 3, 9, 4 with 9 missing, the result holds the records of 3 and
    // 4, so don't pair it with `ids` by position.
    for (auto const id : ids) {
        if (auto const* entry = find_entry(state_, id)) {
            copies.push_back(entry->record);
        }
    }
    return copies;
}

void QueueRoom::mark_queued(std::uint64_t id)
{
    if (auto* entry = find_entry(state_, id)) {
        entry->record.status = store::DownloadStatus::queued;
        state_.changed.insert(id);
    }
}

void QueueRoom::requeue(std::uint64_t id)
{
    auto* entry = find_entry(state_, id);
    if (!entry) {
        return;
    }
    entry->record.queue_failures = 0;
    // A completed download keeps its status, so restarting its queue doesn't fetch it again.
    if (!entry->running() && store::is_stopped_or_failed(entry->record.status)) {
        entry->record.status = store::DownloadStatus::queued;
    }
    state_.changed.insert(id);
}

bool QueueRoom::stop_waiting(std::uint64_t id, std::string const& queue_id)
{
    auto* entry = find_entry(state_, id);
    if (!entry) {
        return false;
    }
    if (entry->record.status == store::DownloadStatus::queued) {
        entry->record.status = store::DownloadStatus::stopped;
    }
    state_.changed.insert(id);
    // Compares the queue that began the run, not the record's present one: a run begun by queue A
    // and since filed into B gives false when B stops.
    return entry->running() && entry->started_by_queue == queue_id;
}

bool QueueRoom::leave_queue(std::uint64_t id)
{
    auto* entry = find_entry(state_, id);
    if (!entry) {
        return false;
    }
    entry->record.queue_id.reset();
    state_.changed.insert(id);
    return true;
}

bool QueueRoom::assign_queue(std::uint64_t id, std::optional<std::string> const& queue_id)
{
    auto* entry = find_entry(state_, id);
    if (!entry) {
        return false;
    }
    auto& record = entry->record;
    if (queue_id) {
        record.queue_id = *queue_id;
    } else {
        record.queue_id.reset();
        // Without a queue, nothing in the advance would pick up a waiting download; other statuses
        // stay.
        if (record.status == store::DownloadStatus::queued) {
            record.status = store::DownloadStatus::stopped;
        }
    }
    state_.changed.insert(id);
    return true;
}

void QueueRoom::cancel_run(std::uint64_t id)
{
    if (auto const* entry = find_entry(state_, id); entry && entry->run) {
        // Only signals the run; the entry still counts as it did until the task ends.
        entry->run->cancel.cancel();
    }
}

}  // namespace zorv_core::manager
