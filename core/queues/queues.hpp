// Queues: the stored queue record and its JSON form, the list as it is loaded and saved, the rules
// of queue edits that need nothing but the record, and the schedule: clock times, due and next
// starts, the wake time and the once-a-second schedule pass.
//
// Everything here is pure: no lock, no clock, no store. The manager owns the list of
// `QueueRuntime` values under its state lock and calls in with the moment it has taken:
//
//     auto const now = queues::LocalNow::at(clock.system_now());   // once per pass
//     SchedulePlan plan;
//     {
//         std::lock_guard lock{state_mutex};
//         plan = queues::schedule_pass(queue_list, now, clock.steady_now(),
//                                      [&](std::uint64_t id) { return downloads.contains(id); });
//     }
//     for (auto const& id : plan.start) start_queue(id);   // takes the lock itself
//     for (auto const& id : plan.stop) stop_queue(id);
//     for (auto id : plan.sync) spawn_sync_check(id);
//     wake_timer.arm(plan.wake_due);                       // same due: left as it is
//
// Local time follows the system's zone (TZ). Schedule tests that compare with the wall clock use
// the local date, weekday, hour and minute; how long ago something happened is always measured on
// the monotonic clock, so that a change of the wall clock or of the zone cannot fire a guard early.
#pragma once

#include "core/base/json_record.hpp"
#include "core/store/download_record.hpp"
#include "core/store/store.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorv_core::queues {

// ---------------------------------------------------------------------------------------------
// The record

// The same closed set as a download's completion action.
using WhenDoneAction = store::WhenDoneAction;

// The action named exactly (lower case) by `name`; otherwise the refusal that lists the five names.
zorv::Expected<WhenDoneAction> when_done_action_from_name(std::string_view name);

inline constexpr std::string_view MainQueueId = "main";
inline constexpr std::string_view SyncQueueId = "sync";
inline constexpr std::string_view MainQueueName = "Main download queue";
inline constexpr std::string_view SyncQueueName = "Synchronization queue";
inline constexpr std::string_view NewQueueName = "New queue";  // a new queue given a blank name

inline constexpr std::uint32_t MaxFilesAtOnce = 32;
inline constexpr std::uint32_t MaxRetriesLimit = 1000;        // the most an update stores
inline constexpr std::uint32_t DefaultSyncEveryMinutes = 60;  // the synchronization queue's default

// Refusals of the queue edits.
inline constexpr std::string_view NoSuchQueue = "no such queue";
inline constexpr std::string_view BuiltinNotDeletable = "built-in queues cannot be deleted";

struct LocalNow;

// When the schedule starts, repeats and stops a queue. The default value is the schedule of every
// new queue: nothing switched on, start 23:00 daily on all days, stop 07:30. Times and the date
// are kept as written; they are read when used (`parse_clock_time`), and one that cannot be read
// switches its rule off.
struct QueueSchedule {
    bool start_enabled = false;
    std::string start_time = "23:00";
    std::string mode = "daily";                           // "once"; anything else counts as "daily"
    std::optional<std::string> once_date;                 // "YYYY-MM-DD", local
    std::vector<std::uint8_t> days{0, 1, 2, 3, 4, 5, 6};  // 0 Sunday .. 6 Saturday; empty: every day
    bool repeat_enabled = false;
    std::uint32_t repeat_every_minutes = 60;  // 0 never repeats
    bool stop_enabled = false;
    std::string stop_time = "07:30";
    bool wake_to_start = false;  // wake the computer shortly before the next start

    bool operator==(QueueSchedule const&) const = default;

    bool is_once() const { return mode == "once"; }

    // Whether the schedule starts its queue during the minute of `now` (defined below).
    bool start_due(LocalNow const& now) const;
    // The schedule's next start: for "once" the date at the start time, past or future; otherwise
    // the first start strictly after `now` within the next eight days. None when the start is off
    // or its time or date cannot be read, or when that local time does not exist.
    std::optional<std::chrono::system_clock::time_point> next_start(LocalNow const& now) const;
};

struct WhenDone {
    WhenDoneAction action = WhenDoneAction::none;
    bool force = false;  // close other programs without asking them

    bool operator==(WhenDone const&) const = default;
};

// The stored part of a queue, as saved in the `queues` table and sent to the front end.
struct Queue {
    std::string id;  // "main", "sync", or "q-" and 8 lower-case hexadecimal digits
    std::string name;
    bool builtin = false;              // exactly "main" and "sync"; set again on every load
    bool running = false;              // stored, but false for every queue after loading
    std::vector<std::uint64_t> items;  // download ids in queue order
    std::uint32_t files_at_once = 4;   // 1..32 once loaded or updated
    std::uint32_t max_retries = 10;    // failures of one item the queue accepts
    QueueSchedule schedule;
    WhenDone when_done;
    std::optional<std::uint32_t> sync_every_minutes;  // only "sync" uses it
    bool start_on_launch = false;

    bool operator==(Queue const&) const = default;

    bool is_sync() const { return id == SyncQueueId; }

    // The compact JSON text: every key, in declaration order.
    std::string serialize() const;
    // From JSON text (a stored row) or from a parsed value (a command argument). Object and
    // array forms; the refusal is the JSON layer's sentence, naming "struct Queue",
    // "struct QueueSchedule" or "struct WhenDone" where a record was expected.
    static zorv::Expected<Queue> read(std::string_view text);
    static zorv::Expected<Queue> from_json(json::Value const& value);
};

constexpr auto json_record(json::Tag<QueueSchedule>)
{
    using S = QueueSchedule;
    return json::record<S>(
        "QueueSchedule", json::field<&S::start_enabled>("startEnabled"), json::field<&S::start_time>("startTime"),
        json::field<&S::mode>("mode"), json::field<&S::once_date>("onceDate"), json::field<&S::days>("days"),
        json::field<&S::repeat_enabled>("repeatEnabled"), json::field<&S::repeat_every_minutes>("repeatEveryMinutes"),
        json::field<&S::stop_enabled>("stopEnabled"), json::field<&S::stop_time>("stopTime"),
        json::field<&S::wake_to_start>("wakeToStart"));
}

constexpr auto json_record(json::Tag<WhenDone>)
{
    return json::record<WhenDone>("WhenDone", json::field<&WhenDone::action>("action"),
                                  json::field<&WhenDone::force>("force"));
}

constexpr auto json_record(json::Tag<Queue>)
{
    using Q = Queue;
    return json::record<Q>(
        "Queue", json::field<&Q::id>("id"), json::field<&Q::name>("name"), json::field<&Q::builtin>("builtin"),
        json::field<&Q::running>("running"), json::field<&Q::items>("items"),
        json::field<&Q::files_at_once>("filesAtOnce"), json::field<&Q::max_retries>("maxRetries"),
        json::field<&Q::schedule>("schedule"), json::field<&Q::when_done>("whenDone"),
        json::field<&Q::sync_every_minutes>("syncEveryMinutes"), json::field<&Q::start_on_launch>("startOnLaunch"));
}

// ---------------------------------------------------------------------------------------------
// The list: loading, the built-in queues, saving

// Puts "main" first and "sync" right after it when they are missing (with their own defaults),
// then normalises every queue: `builtin` exactly for those two ids, `files_at_once` within 1..32,
// and the synchronization interval of "sync" 60 when unset. Other queues keep their order.
void builtin_queues(std::vector<Queue>& queues);

struct LoadedList {
    std::vector<Queue> queues;
    bool complete = true;  // false when some stored row could not be read: do not save over it
};

// The queue list from the store's texts: rows that cannot be read are skipped (with one warning
// for them all, unless the store already gave it), every queue is not running, and the built-in
// queues are ensured.
LoadedList load_list(store::LoadedQueues const& stored);

// Keeps only the items for which `exists` is true (the manager drops ids that are no downloads).
void drop_missing_items(std::vector<Queue>& queues, std::function<bool(std::uint64_t)> const& exists);

// The rows that replace the stored list: one per queue, in list order, with its JSON text.
std::vector<store::QueueRow> rows_for_store(std::span<Queue const> queues);

// ---------------------------------------------------------------------------------------------
// Edits that depend on the record alone

bool is_builtin_id(std::string_view id);

// 0 gives 1 and anything above 32 gives 32.
std::uint32_t clamp_files_at_once(std::uint32_t n);

// The name of a created queue: the given text trimmed, or "New queue" when nothing is left.
std::string created_queue_name(std::string_view given);

// A fresh user-queue id: "q-" and 8 lower-case hexadecimal digits from the system's random source.
std::string new_queue_id();

// A user queue with every default, named and identified as given.
Queue new_queue(std::string id, std::string name);

// Whether `proposed` holds exactly the ids of `current`, each once, in any order.
bool is_reordering(std::span<std::uint64_t const> current, std::span<std::uint64_t const> proposed);

// Takes an update request into `current`: the name when it is not blank, the limits (files at
// once within 1..32, retries at most 1000), the schedule, the done-action, start on launch and the
// synchronization interval (for "sync": 0 gives 1 and unset gives 60); the items only when they
// are a reordering of the current ones, otherwise silently kept. The id, `builtin` and `running`
// are never taken from the request.
void apply_update(Queue& current, Queue const& requested);

// Moves the selected items ("up", "down", "top", "bottom"); ids of the selection that are not
// items are ignored, and any other direction changes nothing.
void move_items(std::vector<std::uint64_t>& items, std::span<std::uint64_t const> selection,
                std::string_view direction);

// ---------------------------------------------------------------------------------------------
// Run-time state beside each queue (never stored)

using SteadyTime = std::chrono::steady_clock::time_point;

// What the schedule pass remembers of one queue.
struct ScheduleMarks {
    std::optional<SteadyTime> started_at;                     // the last start, by any means
    std::optional<SteadyTime> last_scheduled_start;           // the last start the schedule made
    std::optional<SteadyTime> last_scheduled_stop;            // the last stop the schedule made
    bool started_by_schedule = false;                         // the current run began by the schedule
    std::unordered_map<std::uint64_t, SteadyTime> last_sync;  // "sync" only: the last check of each item
};

struct QueueRuntime {
    Queue queue;
    std::unordered_set<std::uint64_t> held;  // items the user paused while the queue ran
    ScheduleMarks marks;
};

// The bookkeeping of a queue start by any means: running, nothing held, started now. The item
// changes (failure counts, statuses) are the manager's.
void note_started(QueueRuntime& q, SteadyTime now);
// The bookkeeping of a stop by the user, the schedule or stop-everything: not running, and the
// schedule's run is over, which ends its repeating. A queue that finishes by itself only turns
// `running` off and keeps the mark, so that the schedule repeats it.
void note_stopped(QueueRuntime& q);

// ---------------------------------------------------------------------------------------------
// Schedules

struct ClockTime {
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59

    bool operator==(ClockTime const&) const = default;
    int minute_of_day() const { return hour * 60 + minute; }
};

// "H:M" with white space around it allowed: both parts unsigned decimal numbers (one leading '+'
// allowed), hour 0..23 and minute 0..59. So "7:5" means 07:05, and seconds ("12:30:00") or a
// missing minute ("12") are refused.
std::optional<ClockTime> parse_clock_time(std::string_view text);

// The current moment, taken once per pass, with its local reading.
struct LocalNow {
    std::chrono::system_clock::time_point instant;
    std::chrono::year_month_day date;
    int weekday = 0;  // 0 Sunday .. 6 Saturday
    int hour = 0;
    int minute = 0;
    int second = 0;

    // The local reading of `instant` in the system's zone.
    static LocalNow at(std::chrono::system_clock::time_point instant);

    ClockTime clock() const { return {hour, minute}; }
    // "%Y-%m-%d" of the local date.
    std::string date_text() const;
};

// The daily start on day today + k: none when the day's weekday is not allowed (an empty `days`
// allows all), when the local time does not exist that day, or when it is not strictly after
// `now`; of a local time shown twice, the earlier instant.
std::optional<std::chrono::system_clock::time_point> next_start_on_day(int start_second_of_day,
                                                                       std::span<std::uint8_t const> days,
                                                                       std::chrono::year_month_day today, int k,
                                                                       std::chrono::system_clock::time_point now);

// When to wake the computer, in Unix milliseconds: over the queues that ask for it, the earliest
// next start strictly after now, 30 s earlier but no earlier than a second after now (whole
// seconds); none when no queue needs it, which cancels the timer.
std::optional<std::int64_t> wake_time(std::span<QueueRuntime const> queues, LocalNow const& now);

// Two schedule events of one kind closer than this are one event. The pass runs every second and
// a scheduled minute matches for sixty of them; the guard turns those into a single start (or
// stop), and a user who stops the queue within that minute is not overruled.
inline constexpr std::chrono::seconds ScheduleGuard{61};

// What one schedule pass asks of the manager, to be done after it releases its lock, in this order.
struct SchedulePlan {
    std::vector<std::string> start;        // queue ids to start
    std::vector<std::string> stop;         // queue ids to stop
    std::vector<std::uint64_t> sync;       // items of "sync" to hand to a check
    std::optional<std::int64_t> wake_due;  // the wake timer's due time (Unix ms), or none to cancel it

    bool operator==(SchedulePlan const&) const = default;
};

// One pass over the queue list (in list order) at the local moment `now` and the monotonic
// moment `steady`: scheduled starts of stopped queues, scheduled stops of running ones (whoever
// started them), repeats of schedule-started queues that have finished (inside the start-stop
// window when the stop is on), and the items of a running "sync" queue whose check is due. The
// marks are updated as the events are planned. The caller holds the lock that guards `queues`;
// `download_exists` is asked under it.
SchedulePlan schedule_pass(std::span<QueueRuntime> queues, LocalNow const& now, SteadyTime steady,
                           std::function<bool(std::uint64_t)> const& download_exists);

}  // namespace zorv_core::queues
