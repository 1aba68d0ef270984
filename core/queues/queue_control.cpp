/*
 * Keeps the list of queues with their run state and turns edits, schedule ticks and download
 * events into starts and stops of downloads. Changes to the list happen in the manager's room;
 * what is needed afterwards is copied out, and saving, sending events and starting downloads
 * follow once the room is left. A tick runs the schedule, then an advance over the running queues,
 * while the end of a download brings a shorter advance that fills its place. A queue that finishes
 * in an advance may begin a countdown, which a later countdown replaces.
 */
#include "core/queues/queue_control.hpp"

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/notice_codes.hpp"
#include "core/manager/events.hpp"
#include "core/manager/queue_host.hpp"
#include "core/restart/restart.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace zorv_core::queues {

namespace {

spdlog::logger& queue_control_log() { return *zorv::log::logger<"zorv_core::queues">(); }

using manager::QueueHost;
using manager::QueueRoom;

// Takes the `Queue` out of each entry and leaves the held set and marks behind, so run-time state
// reaches neither the store nor the front end. The result is a value that stays usable after the
// room is left.
std::vector<Queue> copies(std::vector<QueueRuntime> const& list)
{
    std::vector<Queue> out;
    out.reserve(list.size());
    for (auto const& q : list) {
        out.push_back(q.queue);
    }
    return out;
}

// Reads the wall time through the injected clock rather than the system's, so the schedules follow
// whatever time that clock gives.
LocalNow local_now(clock::Clock const& clock)
{
    auto const ms = std::chrono::milliseconds{clock.unix_ms()};
    return LocalNow::at(std::chrono::system_clock::time_point{ms});
}

// A queue that finished by itself in one advance.
struct Finished {
    // Copied out in the room, because the events and the countdown come after it, when another
    // thread may already have changed or erased the queue.
    std::string id;
    std::string name;
    WhenDone when_done;
};

}  // namespace

Queues::Queues(QueueHost& host, manager::EventSink const& events, clock::Clock& clock, QueueWorld world)
    : host_(host), events_(events), clock_(clock), world_(std::move(world))
{
}

std::shared_ptr<Queues> Queues::attach(QueueHost& host, manager::EventSink const& events, clock::Clock& clock,
                                       QueueWorld world)
{
    auto queues = std::make_shared<Queues>(host, events, clock, std::move(world));
    // The rows are read before the room is entered; inside it, items without a download are
    // dropped first, so `list_` holds known ids from the beginning.
    auto loaded = load_list(host.load_queues());
    QueueRoom::enter(host, [&](QueueRoom& room) {
        drop_missing_items(loaded.queues, [&](std::uint64_t id) { return room.has(id); });
        queues->list_.reserve(loaded.queues.size());
        for (auto& queue : loaded.queues) {
            queues->list_.push_back(QueueRuntime{.queue = std::move(queue), .held = {}, .marks = {}});
        }
    });
    // Saving replaces the whole stored list, so after a partial load it would wipe out the rows
    // that could not be read.
    if (loaded.complete) {
        queues->save();
    }
    // Registered after the list is filled, so the first callback already finds every loaded queue.
    host.observe(queues);
    queues->rearm_wake_timer();
    return queues;
}

// A started download is no longer held by the user, whichever queue held it. The room parameter
// shows that the caller is already inside, so the list is touched without entering again.
void Queues::download_started(QueueRoom&, std::uint64_t id)
{
    for (auto& q : list_) {
        q.held.erase(id);
    }
}

void Queues::download_paused(QueueRoom&, store::DownloadRecord const& record)
{
    if (!record.queue_id) {
        return;
    }
    // The held set matters while a queue runs: it keeps the advance from starting an item again
    // that the user has just paused. For a stopped queue or an unknown queue id nothing is
    // recorded.
    if (auto* q = find(*record.queue_id); q && q->queue.running) {
        q->held.insert(record.id);
    }
}

// After a download's end only its free place needs filling; the scheduler's pass each second
// walks the whole lists and brings every waiting item's status up to date.
void Queues::download_ended(std::uint64_t, End) { advance(Pass::fill); }

bool Queues::done_action_requested(WhenDoneAction action, bool force, std::string const& file_name)
{
    start_when_done(action, force, file_name);
    return true;
}

// Deleted downloads leave every queue's items and held set; the queues are saved only when one
// of them changed.
void Queues::downloads_removed(std::vector<std::uint64_t> const& ids)
{
    bool const changed = QueueRoom::enter(host_, [&](QueueRoom&) {
        bool any = false;
        for (auto& q : list_) {
            auto& items = q.queue.items;
            // `remove_if` moves the kept ids to the front in their order and returns where the
            // leftovers begin: items {4, 7, 9} with 7 deleted become {4, 9}, and `gone` points
            // behind the 9.
            auto const gone = std::remove_if(items.begin(), items.end(), [&](std::uint64_t id) {
                return std::find(ids.begin(), ids.end(), id) != ids.end();
            });
            // Compared before the erase, which invalidates `gone`.
            any = any || gone != items.end();
            items.erase(gone, items.end());
            // Does not count as a change, since the held set is not part of what is saved.
            for (auto const id : ids) {
                q.held.erase(id);
            }
        }
        return any;
    });
    if (changed) {
        save();
    }
}

void Queues::scheduler_tick()
{
    schedule_tick();
    advance();
}

std::vector<std::string> Queues::running_queues(QueueRoom&)
{
    std::vector<std::string> ids;
    for (auto const& q : list_) {
        if (q.queue.running) {
            ids.push_back(q.queue.id);
        }
    }
    return ids;
}

void Queues::start_queue(std::string const& id) { start(id); }
void Queues::stop_queue(std::string const& id) { stop(id); }

// The pointer leads into `list_`: it holds only inside the room and until a queue is added or
// erased. Null when no queue has the id.
QueueRuntime* Queues::find(std::string_view id)
{
    auto const it = std::find_if(list_.begin(), list_.end(), [&](QueueRuntime const& q) { return q.queue.id == id; });
    return it == list_.end() ? nullptr : &*it;
}

void Queues::save_records(std::vector<std::uint64_t> const& ids)
{
    // One transaction for the lot: a queue of thousands is otherwise thousands of commits.
    auto const records = QueueRoom::enter(host_, [&](QueueRoom& room) { return room.records(ids); });
    host_.save_downloads(records);
}

// ---- Edits ----------------------------------------------------------------------------------

std::vector<Queue> Queues::list() const
{
    return QueueRoom::enter(host_, [&](QueueRoom&) { return copies(list_); });
}

void Queues::save()
{
    // Marking and copying share one stay in the room, so the copy matches the state that was
    // marked; the store is written after leaving it.
    auto const queues = QueueRoom::enter(host_, [&](QueueRoom& room) {
        room.mark_queues_changed();
        return copies(list_);
    });
    host_.save_queues(rows_for_store(queues));
}

Queue Queues::create(std::string_view name)
{
    auto queue = new_queue(new_queue_id(), created_queue_name(name));
    QueueRoom::enter(host_,
                     [&](QueueRoom&) { list_.push_back(QueueRuntime{.queue = queue, .held = {}, .marks = {}}); });
    save();
    return queue;
}

zorv::Expected<Queue> Queues::update(Queue const& requested)
{
    auto updated = QueueRoom::enter(host_, [&](QueueRoom&) -> std::optional<Queue> {
        auto* q = find(requested.id);
        if (!q) {
            return std::nullopt;
        }
        // The caller gets the queue as it stands after the update, not its own request back.
        apply_update(q->queue, requested);
        return q->queue;
    });
    if (!updated) {
        return zorv::unexpected(std::string{NoSuchQueue});
    }
    save();
    // The edit may have changed the schedule or the wish to wake the computer.
    rearm_wake_timer();
    return std::move(*updated);
}

zorv::Expected<void> Queues::remove(std::string const& id)
{
    if (is_builtin_id(id)) {
        return zorv::unexpected(std::string{BuiltinNotDeletable});
    }
    // Stopped first, so that no run the queue began outlives it.
    stop(id);
    // Looked up afresh, because `stop` entered and left the room by itself and reports nothing
    // about an unknown id. An empty result means no such queue, while an empty vector means a
    // queue with no downloads to save.
    auto const members = QueueRoom::enter(host_, [&](QueueRoom& room) -> std::optional<std::vector<std::uint64_t>> {
        auto const it =
            std::find_if(list_.begin(), list_.end(), [&](QueueRuntime const& q) { return q.queue.id == id; });
        if (it == list_.end()) {
            return std::nullopt;
        }
        std::vector<std::uint64_t> members;
        for (auto const item : it->queue.items) {
            if (room.leave_queue(item)) {
                members.push_back(item);
            }
        }
        // Comes last, since `it` and the items just walked belong to the erased entry.
        list_.erase(it);
        return members;
    });
    if (!members) {
        return zorv::unexpected(std::string{NoSuchQueue});
    }
    save_records(*members);
    save();
    rearm_wake_timer();
    return {};
}

void Queues::start(std::string const& id)
{
    // A cheap early exit; the check that counts is the one repeated in the room below.
    if (host_.paused()) {
        return;
    }
    auto const steady = clock_.now();
    auto const name = QueueRoom::enter(host_, [&](QueueRoom& room) -> std::optional<std::string> {
        auto* q = find(id);
        // The lock sets its flag before it gathers the running queues under this same state lock,
        // so a queue either runs before that gathering (and is kept by it) or sees the flag here.
        if (!q || q->queue.running || host_.paused()) {
            return std::nullopt;
        }
        note_started(*q, steady);
        for (auto const item : q->queue.items) {
            room.requeue(item);
        }
        return q->queue.name;
    });
    if (!name) {
        return;
    }
    // Saved and announced before the advance, because this very advance may find the queue done
    // and send its finished event, which must come after the started one.
    save();
    events_.send(manager::ManagerEvent::QueueStarted{.id = id, .name = *name});
    advance();
}

void Queues::stop(std::string const& id)
{
    auto const began = QueueRoom::enter(host_, [&](QueueRoom& room) -> std::optional<std::vector<std::uint64_t>> {
        auto* q = find(id);
        if (!q || !q->queue.running) {
            return std::nullopt;
        }
        // Marked stopped in the same stay in the room as its items, so no advance can slip in
        // between and start one of them.
        note_stopped(*q);
        std::vector<std::uint64_t> began;
        for (auto const item : q->queue.items) {
            if (room.stop_waiting(item, id)) {
                began.push_back(item);
            }
        }
        return began;
    });
    if (!began) {
        return;
    }
    // The queue is already stopped here, so when a cancelled run ends, the advance that follows
    // passes this queue over instead of filling the free place.
    QueueRoom::enter(host_, [&](QueueRoom& room) {
        for (auto const item : *began) {
            room.cancel_run(item);
        }
    });
    save();
}

void Queues::move_items(std::string const& id, std::span<std::uint64_t const> selection, std::string_view direction)
{
    bool const found = QueueRoom::enter(host_, [&](QueueRoom&) {
        auto* q = find(id);
        if (q) {
            // The qualified name picks the free function; unqualified, the lookup would find this
            // member and stop there.
            queues::move_items(q->queue.items, selection, direction);
        }
        return q != nullptr;
    });
    if (found) {
        save();
    }
}

void Queues::set_queue(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& queue_id)
{
    std::vector<std::uint64_t> existing;
    bool const known = QueueRoom::enter(host_, [&](QueueRoom& room) {
        // The target is settled before anything is taken out, which is why an unknown queue id
        // leaves every list as it was. The pointer stays valid below, as `list_` itself neither
        // grows nor shrinks here.
        QueueRuntime* target = nullptr;
        if (queue_id) {
            target = find(*queue_id);
            if (!target) {
                return false;
            }
        }
        auto const given = [&](std::uint64_t item) { return std::find(ids.begin(), ids.end(), item) != ids.end(); };
        for (auto& q : list_) {
            // Clears the target too, so an item already in it moves to its end: {1, 2, 3} given 1
            // becomes {2, 3, 1}.
            std::erase_if(q.queue.items, given);
        }
        for (auto const id : ids) {
            // An id the room does not assign has left the lists above, but is neither put into the
            // target nor saved as a record.
            if (!room.assign_queue(id, queue_id)) {
                continue;
            }
            // Guards against an id given twice: {5, 5} adds 5 once.
            if (target &&
                std::find(target->queue.items.begin(), target->queue.items.end(), id) == target->queue.items.end()) {
                target->queue.items.push_back(id);
            }
            existing.push_back(id);
        }
        return true;
    });
    if (!known) {
        return;
    }
    save_records(existing);
    save();
}

// ---- Running --------------------------------------------------------------------------------

bool Queues::quota_used_up()
{
    auto const quota = host_.shared_settings()->quota;
    if (!quota.enabled || quota.mb == 0) {
        std::lock_guard lock{quota_mutex_};
        quota_reached_ = false;
        return false;
    }
    auto const window = std::chrono::hours{std::max<std::uint32_t>(quota.hours, 1)};
    {
        std::lock_guard lock{quota_mutex_};
        std::uint64_t const used = host_.sum_within(window);
        // Counts as used up at 98 percent: a quota of 1000 MB is reached at 1,027,604,480 bytes
        // rather than 1,048,576,000.
        bool const used_up = static_cast<double>(used) >= static_cast<double>(quota.mb) * 1048576.0 * 0.98;
        if (!used_up) {
            quota_reached_ = false;
            return false;
        }
        if (quota_reached_) {
            return true;
        }
        // Set under the same lock as the test, so of several threads that see the limit at once,
        // one goes on to warn and cancel.
        quota_reached_ = true;
    }
    events_.send(manager::ManagerEvent::Toast{
        .message = fmt::format("Download quota reached ({} MB in {} h): queues are paused", quota.mb, quota.hours),
        .level = "warn",
        .code = std::string{notice::QuotaReached.code},
        .args = notice::QuotaReached.args({std::to_string(quota.mb), std::to_string(quota.hours)})});
    auto const began = QueueRoom::enter(host_, [](QueueRoom& room) { return room.queue_runs(); });
    QueueRoom::enter(host_, [&](QueueRoom& room) {
        for (auto const id : began) {
            room.cancel_run(id);
        }
    });
    return true;
}

void Queues::advance() { advance(Pass::whole_list); }

// Plans in the room and acts after it: `plan_advance` decides for each running queue, state
// changes are applied at once, and starts and ends are collected for later.
void Queues::advance(Pass pass)
{
    if (host_.paused() || host_.shutting_down()) {
        return;
    }
    // Asked even when no queue runs, and before the room is entered.
    bool const quota_holds = quota_used_up();
    std::vector<std::pair<std::uint64_t, std::string>> starts;
    std::vector<Finished> finished;
    auto const now_ms = clock_.unix_ms();
    QueueRoom::enter(host_, [&](QueueRoom& room) {
        // The view holds a span over this vector, so it must live as long as the view. A
        // whole-list pass does not read it and leaves it empty.
        std::vector<std::uint64_t> const runs = pass == Pass::fill ? room.runs() : std::vector<std::uint64_t>{};
        AdvanceView view{
            .item = [&](std::uint64_t id) -> std::optional<ItemState> {
                auto const item = room.item(id);
                if (!item) {
                    return std::nullopt;
                }
                return ItemState{.running = item->running,
                                 .status = item->status,
                                 .queue_failures = item->queue_failures,
                                 .last_try_at = item->last_try_at};
            },
            .fill_only = pass == Pass::fill,
            .runs = runs,
            .settled = nullptr,
            .reopened_count = host_.reopened_count(),
            .quota_used_up = quota_holds,
        };
        for (auto& q : list_) {
            if (!q.queue.running) {
                continue;
            }
            auto const known = settled_.find(q.queue.id);
            // The view is shared by all queues of the pass; its settled prefix is the one part
            // that differs, and must be set anew for each, or a queue would be judged by its
            // predecessor's prefix.
            view.settled = known == settled_.end() ? nullptr : &known->second;
            auto plan = plan_advance(q, view, now_ms);
            if (plan.settled) {
                settled_[q.queue.id] = std::move(*plan.settled);
            }
            for (auto const id : plan.to_queue) {
                room.mark_queued(id);
            }
            for (auto const id : plan.starts) {
                starts.emplace_back(id, q.queue.id);
            }
            if (plan.finished) {
                // Cleared in the room, so a second advance running at the same time skips the
                // queue and its end is announced once.
                q.queue.running = false;
                finished.push_back({q.queue.id, q.queue.name, *plan.finished});
                room.mark_queues_changed();
            }
        }
    });
    // `start_download` takes the state lock itself, so it has to wait until the room is left.
    for (auto& [id, queue] : starts) {
        host_.start_download(id, std::move(queue));
    }
    if (!finished.empty()) {
        save();
    }
    // If two queues with a done-action finish in one pass, the later one's countdown cancels the
    // earlier one's.
    for (auto& done : finished) {
        events_.send(manager::ManagerEvent::QueueFinished{.id = done.id, .name = done.name});
        if (done.when_done.action != WhenDoneAction::none) {
            start_when_done(done.when_done.action, done.when_done.force, done.name);
        }
    }
}

void Queues::schedule_tick()
{
    auto const now = local_now(clock_);
    auto const steady = clock_.now();
    // Only decides; `start` and `stop` enter the room themselves and therefore run after it.
    auto const plan = QueueRoom::enter(host_, [&](QueueRoom& room) {
        return schedule_pass(list_, now, steady, [&](std::uint64_t id) { return room.has(id); });
    });
    for (auto const& id : plan.start) {
        start(id);
    }
    for (auto const& id : plan.stop) {
        stop(id);
    }
    for (auto const id : plan.sync) {
        world_.sync_check->check(host_, runtime(), id);
    }
    rearm_wake_timer();
}

void Queues::rearm_wake_timer()
{
    auto const now = local_now(clock_);
    // Worked out before `wake_mutex_` is taken, so the room is not entered while that mutex is
    // held.
    auto const due = QueueRoom::enter(host_, [&](QueueRoom&) { return wake_time(list_, now); });
    std::lock_guard lock{wake_mutex_};
    if (!due) {
        world_.wake_timer->cancel();
        failed_due_.reset();
        wake_refusal_.reset();
        return;
    }
    auto const armed = world_.wake_timer->arm(zorv_platform::WakeTime{std::chrono::milliseconds{*due}});
    if (armed) {
        // A success forgets the earlier failure, so the same reason is reported again if it
        // returns.
        failed_due_.reset();
        wake_refusal_.reset();
    } else if (failed_due_ != due) {
        // The timer fails the same way every second: one warning per due time, and the
        // Scheduler hears of a reason only when it is new.
        failed_due_ = due;
        queue_control_log().warn("cannot arm the wake timer: {}", armed.error());
        if (wake_refusal_ != armed.error()) {
            wake_refusal_ = armed.error();
            events_.send(manager::ManagerEvent::WakeTimerRefused{armed.error()});
        }
    }
}

std::optional<std::string> Queues::wake_refusal() const
{
    std::lock_guard lock{wake_mutex_};
    return wake_refusal_;
}

void Queues::start_on_launch(restart::ResumeLists& lists)
{
    // Ids are copied out because `start` enters the room itself.
    auto const ids = QueueRoom::enter(host_, [&](QueueRoom&) {
        std::vector<std::string> ids;
        for (auto const& q : list_) {
            if (q.queue.start_on_launch) {
                ids.push_back(q.queue.id);
            }
        }
        return ids;
    });
    for (auto const& id : ids) {
        if (!host_.paused()) {
            queue_control_log().info("starting queue {} on launch", id);
            start(id);
        }
        // Asked again after the start: a lock that came in between has either kept the queue
        // already or refused its start, and in both cases the unlock must bring it back.
        if (host_.paused()) {
            lists.change(restart::ServiceLockKey, [&](restart::ResumeList& list) {
                // A queue the lock has already kept is not listed twice.
                if (std::find(list.queues.begin(), list.queues.end(), id) != list.queues.end()) {
                    return false;
                }
                list.queues.push_back(id);
                return true;
            });
        }
    }
}

void Queues::start_when_done(WhenDoneAction action, bool force, std::string name)
{
    if (action == WhenDoneAction::none) {
        return;
    }
    // The slot and the task get the same token, so cancelling through the slot reaches this
    // countdown.
    rt::CancelToken token;
    {
        std::lock_guard lock{slot_mutex_};
        // Done under the same lock as the replacement, so two calls at once cannot leave both
        // countdowns pending.
        if (slot_) {
            slot_->cancel();
        }
        slot_ = token;
    }
    auto host = host_.shared_host();
    // The events are the host's: held through its ownership, they last as long as the task.
    std::shared_ptr<manager::EventSink const> events{host, &events_};
    // `host` is moved from here, which is why `events` had to take its share of the ownership
    // first.
    auto task = when_done_task(std::move(host), std::move(events), world_.power, action, force, std::move(name), token,
                               world_.countdown);
    runtime().spawn(std::move(task));
}

rt::RuntimeHandle Queues::runtime() const { return world_.runtime ? *world_.runtime : rt::RuntimeHandle::current(); }

void Queues::cancel_when_done()
{
    std::optional<rt::CancelToken> token;
    {
        std::lock_guard lock{slot_mutex_};
        // Emptying the slot under the lock hands the token to a single caller; a second call finds
        // nothing to cancel.
        token = std::exchange(slot_, std::nullopt);
    }
    if (token) {
        token->cancel();
    }
}

}  // namespace zorv_core::queues
