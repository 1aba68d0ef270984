// The manager's queues while the program runs: the list with each queue's run-time marks, the
// edits the front end asks for, membership of downloads, the advance that starts a running
// queue's items (within its limits and the data quota), the schedule's ticks with the wake timer,
// the start at launch and the done-action countdown of a finished queue.
//
// The list lives beside the downloads under the manager's state lock: every function below enters
// the queues' room of the manager (queue_room.hpp) only for its bookkeeping and saves, sends
// events and starts downloads after leaving it. The queues reach the manager only through its
// queue host (queue_host.hpp); the manager reaches this object as its one observer, which
// `Queues::attach` registers.
#pragma once

#include "core/base/cancel.hpp"
#include "core/manager/download_observer.hpp"
#include "core/manager/options.hpp"
#include "core/manager/queue_room.hpp"
#include "core/queues/advance.hpp"
#include "core/queues/queues.hpp"
#include "core/queues/when_done.hpp"
#include "core/restart/restart.hpp"
#include "platform/expected.hpp"
#include "platform/power.hpp"
#include "platform/wake_timer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorv_core::clock {
class Clock;
}
namespace zorv_core::manager {
class EventSink;
class QueueHost;
}  // namespace zorv_core::manager

namespace zorv_core::queues {

// The refusal of a queue start while the service lock holds the manager.
inline constexpr std::string_view PausedRefusal = manager::WorkPaused;

// What the queues reach beyond the manager. Tests put recording stand-ins in.
struct QueueWorld {
    // Never null; the defaults do nothing: every power action fails, the computer is never woken.
    std::shared_ptr<zorv_platform::PowerActions> power = std::make_shared<zorv_platform::NoPowerActions>();
    std::shared_ptr<zorv_platform::WakeTimer> wake_timer = std::make_shared<zorv_platform::NoWakeTimer>();
    manager::CountdownPace countdown{};
    // The synchronisation queue's check of one item; the default leaves its items unchecked.
    std::shared_ptr<manager::SyncCheck> sync_check = std::make_shared<manager::SyncCheck>();
    // Where the countdown runs; none: the calling thread's runtime (or the one of `rt::init`).
    std::optional<rt::RuntimeHandle> runtime;
};

// The manager's observer of the downloads: it hears of starts, pauses, ends and deletions and
// answers the manager's few questions about the queues.
class Queues final : public manager::DownloadObserver {
public:
    // Loads the stored list into `host` (items that are no downloads are dropped, nothing
    // runs), saves it back when every stored row was readable, registers itself as the manager's
    // observer and arms the wake timer. Call it once, after the downloads are loaded and before the
    // manager runs anything. The queues' events go to `events`, their schedules read `clock`; the
    // host, the events and the clock must outlive the object.
    static std::shared_ptr<Queues> attach(manager::QueueHost& host, manager::EventSink const& events,
                                          clock::Clock& clock, QueueWorld world);

    Queues(manager::QueueHost& host, manager::EventSink const& events, clock::Clock& clock, QueueWorld world);
    Queues(Queues const&) = delete;
    Queues& operator=(Queues const&) = delete;

    // ---- Edits -----------------------------------------------------------------------------

    std::vector<Queue> list() const;
    // A new user queue at the end of the list, named by the trimmed text ("New queue" if blank).
    Queue create(std::string_view name);
    // Takes the request into the queue with its id (see `apply_update`); fails with "no such queue".
    zorv::Expected<Queue> update(Queue const& requested);
    // Stops and removes a user queue; its downloads stay, in no queue. Fails with "built-in
    // queues cannot be deleted" or "no such queue".
    zorv::Expected<void> remove(std::string const& id);
    // Starts a stopped queue: its stopped and failed items wait again, failure counts start over,
    // and the advance starts the first ones. Nothing while the manager is paused.
    void start(std::string const& id);
    // Stops a running queue: waiting items become stopped and the runs it began are cancelled;
    // downloads the user started keep running.
    void stop(std::string const& id);
    void move_items(std::string const& id, std::span<std::uint64_t const> selection, std::string_view direction);
    // Marks the list for the next progress tick and replaces the stored list.
    void save();

    // Puts the downloads at the end of queue `queue_id` (taking them out of every other queue),
    // or out of every queue when it is none (a waiting one becomes stopped). A queue id that
    // names no queue changes nothing.
    void set_queue(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& queue_id);

    // ---- Running ---------------------------------------------------------------------------

    // One pass over the running queues: quota, starts up to each queue's limit, retries, and
    // the end of done queues with their done-actions. Safe from several threads at once.
    void advance();
    // The schedule's pass at the manager's current time, then the wake timer.
    void schedule_tick();
    // Arms the wake timer for the next start that asks to wake the computer, or cancels it.
    void rearm_wake_timer();
    // Why the computer cannot be woken for the next start that asks for it (the system refused
    // the timer); none while the timer is armed or nothing asks. The start itself still comes
    // whenever the computer is awake.
    std::optional<std::string> wake_refusal() const;
    // Starts the queues marked to start at launch, in list order; while the service lock is on
    // they are kept in its resume list (of `lists`) instead.
    void start_on_launch(restart::ResumeLists& lists);

    // Starts the done-action countdown, replacing a pending one; `none` does nothing.
    void start_when_done(WhenDoneAction action, bool force, std::string name);
    // Cancels the pending countdown, if any.
    void cancel_when_done();

    // ---- What the manager tells and asks ---------------------------------------------------

    void download_started(manager::QueueRoom& room, std::uint64_t id) override;
    // A download of a running queue joins that queue's held set.
    void download_paused(manager::QueueRoom& room, store::DownloadRecord const& record) override;
    void download_ended(std::uint64_t id, End end) override;
    bool done_action_requested(WhenDoneAction action, bool force, std::string const& file_name) override;
    void downloads_removed(std::vector<std::uint64_t> const& ids) override;
    // The schedule's pass, then a whole-list advance.
    void scheduler_tick() override;
    std::vector<std::string> running_queues(manager::QueueRoom& room) override;
    void start_queue(std::string const& id) override;
    void stop_queue(std::string const& id) override;

private:
    // `whole_list` walks every item of each running queue and marks the waiting ones queued;
    // `fill` only starts items up to each queue's limit, and walks the list only as far as it
    // must (the queue's end is still noticed when the walk reaches it).
    enum class Pass { whole_list, fill };
    void advance(Pass pass);
    // The quota: true while it is used up. Sends the warning and stops the queues' runs when it
    // has just become used up.
    bool quota_used_up();
    QueueRuntime* find(std::string_view id);  // in the room
    void save_records(std::vector<std::uint64_t> const& ids);

    // Where the countdown and the synchronisation checks run.
    rt::RuntimeHandle runtime() const;

    manager::QueueHost& host_;
    manager::EventSink const& events_;
    clock::Clock& clock_;
    QueueWorld world_;
    std::vector<QueueRuntime> list_;  // touched only in the room (the manager's state lock)
    // Per queue id: the settled prefix of its last pass, which lets a fill skip it. Touched only
    // in the room.
    std::unordered_map<std::string, SettledPrefix> settled_;

    std::mutex quota_mutex_;
    bool quota_reached_ = false;  // guarded by quota_mutex_

    std::mutex slot_mutex_;
    std::optional<rt::CancelToken> slot_;  // the pending countdown; guarded by slot_mutex_

    mutable std::mutex wake_mutex_;
    std::optional<std::int64_t> failed_due_;   // the due time whose arming failed and was reported
    std::optional<std::string> wake_refusal_;  // the system's reason of that failure
};

}  // namespace zorv_core::queues
