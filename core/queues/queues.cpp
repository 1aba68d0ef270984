/*
 * Turns stored rows into a usable queue list, applies edits to it, and decides on each pass which
 * queues start, stop or repeat, which items get a sync check and when the computer should wake.
 * Rows pass through load_list, which restores the built-in queues, and go back out through
 * rows_for_store. schedule_pass only plans: it leaves `running` untouched and relies on the caller
 * to carry out the plan and report back through note_started and note_stopped. Those calls and the
 * pass share the ScheduleMarks of each queue, so a start that is not reported leaves the repeat
 * logic working from old times.
 */
#include "core/queues/queues.hpp"
#include "core/base/json_codecs.hpp"

#include "core/base/text.hpp"
#include "platform/local_time.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace zorv_core::queues {

namespace {

spdlog::logger& queues_log() { return *zorv::log::logger<"zorv_core::queues">(); }

bool contains(std::span<std::uint8_t const> days, int weekday)
{
    return std::find(days.begin(), days.end(), weekday) != days.end();
}

// An unsigned decimal number standing alone in `text`: at least one digit and at most
// `max_digits` (leading zeros count), with one leading '+' when `plus` allows it. Values too
// large for the callers' ranges come out as UINT32_MAX rather than wrapping.
std::optional<std::uint32_t> whole_number(std::string_view text, std::size_t max_digits, bool plus)
{
    // The sign is dropped before the digits are counted, so "+" alone is refused as empty and
    // "++7" fails the digit test.
    if (plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Digits only, so the one refusal left is a value past 32 bits.
    return text::parse_digits<std::uint32_t>(text).value_or(UINT32_MAX);
}

// A date written year-month-day with hyphens: 1 to 4 digits of year, 1 or 2 each of month and
// day, forming a real date.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text)
{
    auto const first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    // Only the first two hyphens split the text. A third one ends up in the day part and is
    // refused there, and a leading hyphen leaves an empty year, which is refused too.
    auto const second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto const y = whole_number(text.substr(0, first), 4, false);
    auto const m = whole_number(text.substr(first + 1, second - first - 1), 2, false);
    auto const d = whole_number(text.substr(second + 1), 2, false);
    if (!y || !m || !d) return std::nullopt;
    std::chrono::year_month_day const date{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m},
                                           std::chrono::day{*d}};
    // The digit limits still let through month 13 or 30 February; this check turns them away.
    if (!date.ok()) return std::nullopt;
    return date;
}

int weekday_of(std::chrono::year_month_day date)
{
    // Counts from 0 for Sunday, the same numbering as LocalNow::weekday and the schedule's `days`,
    // so the three can be compared directly.
    return static_cast<int>(std::chrono::weekday{std::chrono::sys_days{date}}.c_encoding());
}

// Any id other than "main" gets the synchronization defaults, so call this with the two built-in
// ids only.
Queue builtin_queue(std::string_view id)
{
    Queue q;
    q.id = id;
    q.builtin = true;
    if (id == MainQueueId) {
        q.name = MainQueueName;
    } else {
        q.name = SyncQueueName;
        q.files_at_once = 1;
        q.sync_every_minutes = DefaultSyncEveryMinutes;
    }
    return q;
}

// An unset mark counts as no: without a recorded start there is no interval to measure, so nothing
// repeats.
bool at_least_ago(std::optional<SteadyTime> const& mark, SteadyTime now, std::chrono::seconds span)
{
    return mark && now - *mark >= span;
}

// An unset mark counts as yes, so the guard cannot hold back the first scheduled start or stop.
bool unset_or_at_least_ago(std::optional<SteadyTime> const& mark, SteadyTime now, std::chrono::seconds span)
{
    return !mark || now - *mark >= span;
}

// Whether the minute of the day `w` lies in the window from start `s` up to (not including) stop
// `t`, which may run across midnight; an empty window (s == t) holds nothing.
bool in_window(int s, int t, int w)
{
    if (s < t) return s <= w && w < t;
    // With 23:00 to 07:30, s is 1380 and t is 450: 23:30 (1410) passes the first test, 02:00 (120)
    // passes the second, and 07:30 itself (450) fails both.
    if (t < s) return w >= s || w < t;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record

zorv::Expected<WhenDoneAction> when_done_action_from_name(std::string_view name)
{
    if (auto const action = json::from_name<WhenDoneAction>(name)) return *action;
    static constexpr auto Names = json::names_of<WhenDoneAction>();
    return zorv::unexpected(json::unknown_variant(name, Names));
}

std::string Queue::serialize() const { return json::to_text(*this); }

zorv::Expected<Queue> Queue::read(std::string_view text) { return json::from_text<Queue>(text); }

zorv::Expected<Queue> Queue::from_json(json::Value const& value) { return json::from_value<Queue>(value); }

// ---------------------------------------------------------------------------------------------
// The list

void builtin_queues(std::vector<Queue>& queues)
{
    // Searches afresh on every call, because an insertion into the vector invalidates iterators
    // found earlier.
    auto const find = [&](std::string_view id) {
        return std::find_if(queues.begin(), queues.end(), [&](Queue const& q) { return q.id == id; });
    };
    if (find(MainQueueId) == queues.end()) queues.insert(queues.begin(), builtin_queue(MainQueueId));
    // Adding 1 is valid only because the line before guarantees that "main" is present; swapping
    // the two steps could step past the end.
    if (find(SyncQueueId) == queues.end()) queues.insert(find(MainQueueId) + 1, builtin_queue(SyncQueueId));
    for (auto& q : queues) {
        q.builtin = is_builtin_id(q.id);
        q.files_at_once = clamp_files_at_once(q.files_at_once);
        // Fills in an unset interval only. A stored 0 stays as it is, and schedule_pass reads it
        // as one minute.
        if (q.is_sync() && !q.sync_every_minutes) q.sync_every_minutes = DefaultSyncEveryMinutes;
    }
}

LoadedList load_list(store::LoadedQueues const& stored)
{
    LoadedList list;
    list.complete = stored.complete;
    bool unreadable = false;
    for (auto const& text : stored.texts) {
        auto q = Queue::read(text);
        if (!q) {
            queues_log().debug("skipping a saved queue: {}", q.error());
            unreadable = true;
            continue;
        }
        // The flag may have been saved while the queue ran. Left true, it would make schedule_pass
        // treat the queue as running and never plan its start.
        q->running = false;
        list.queues.push_back(std::move(*q));
    }
    if (unreadable) {
        // The store warns about rows it could not fetch; one warning covers both kinds.
        if (stored.complete) queues_log().warn("some saved queues could not be read; keeping them stored as they are");
        // A skipped row is absent from the list, and a skipped "main" or "sync" is replaced below
        // by a default one, so saving this list would lose the stored row.
        list.complete = false;
    }
    // Runs after the loop so that it sees which built-in queues were really read; an empty store
    // still yields both.
    builtin_queues(list.queues);
    return list;
}

void drop_missing_items(std::vector<Queue>& queues, std::function<bool(std::uint64_t)> const& exists)
{
    for (auto& q : queues) std::erase_if(q.items, [&](std::uint64_t id) { return !exists(id); });
}

std::vector<store::QueueRow> rows_for_store(std::span<Queue const> queues)
{
    std::vector<store::QueueRow> rows;
    rows.reserve(queues.size());
    for (auto const& q : queues) rows.push_back({q.id, q.serialize()});
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Edits

bool is_builtin_id(std::string_view id) { return id == MainQueueId || id == SyncQueueId; }

std::uint32_t clamp_files_at_once(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, MaxFilesAtOnce); }

std::string created_queue_name(std::string_view given)
{
    auto const trimmed = text::trim_white_space(given);
    return std::string{trimmed.empty() ? NewQueueName : trimmed};
}

std::string new_queue_id() { return "q-" + text::random_hex(4); }

Queue new_queue(std::string id, std::string name)
{
    Queue q;
    q.id = std::move(id);
    q.name = std::move(name);
    return q;
}

// Compares sorted copies, so the order does not matter but the count of each id does. [3,1,2]
// against [1,2,3] is accepted; [1,1,2] is refused even against itself, because of the repeated id.
// Two empty lists are accepted.
bool is_reordering(std::span<std::uint64_t const> current, std::span<std::uint64_t const> proposed)
{
    if (current.size() != proposed.size()) return false;
    std::vector<std::uint64_t> a(current.begin(), current.end());
    std::vector<std::uint64_t> b(proposed.begin(), proposed.end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b && std::adjacent_find(b.begin(), b.end()) == b.end();
}

void apply_update(Queue& current, Queue const& requested)
{
    if (auto const name = text::trim_white_space(requested.name); !name.empty()) current.name = name;
    current.files_at_once = clamp_files_at_once(requested.files_at_once);
    // Only the upper end is limited: 5000 becomes 1000, while 0 stays 0.
    current.max_retries = std::min(requested.max_retries, MaxRetriesLimit);
    current.schedule = requested.schedule;
    current.when_done = requested.when_done;
    current.start_on_launch = requested.start_on_launch;
    if (current.is_sync())
        current.sync_every_minutes = requested.sync_every_minutes
                                         ? std::max<std::uint32_t>(*requested.sync_every_minutes, 1)
                                         : DefaultSyncEveryMinutes;
    else
        current.sync_every_minutes = requested.sync_every_minutes;
    // Guards against a request built from an older list: if items were added or removed meanwhile,
    // the sets differ and the current items stay.
    if (is_reordering(current.items, requested.items)) current.items = requested.items;
}

void move_items(std::vector<std::uint64_t>& items, std::span<std::uint64_t const> selection, std::string_view direction)
{
    std::unordered_set<std::uint64_t> const chosen(selection.begin(), selection.end());
    auto const selected = [&](std::uint64_t id) { return chosen.contains(id); };
    if (direction == "up") {
        // Front to back, so that a block of selected items climbs past one item together.
        for (std::size_t i = 1; i < items.size(); ++i)
            if (selected(items[i]) && !selected(items[i - 1])) std::swap(items[i], items[i - 1]);
    } else if (direction == "down") {
        // Back to front, the mirror of "up". With 2 and 3 selected in [1,2,3,4], 3 passes 4 first
        // and then 2 does, giving [1,4,2,3]. The loop condition tests before decrementing, so an
        // empty list never enters the body.
        for (std::size_t i = items.size(); i-- > 1;)
            if (selected(items[i - 1]) && !selected(items[i])) std::swap(items[i - 1], items[i]);
    } else if (direction == "top") {
        // The stable form keeps the relative order inside both the selected and the unselected
        // group.
        std::stable_partition(items.begin(), items.end(), selected);
    } else if (direction == "bottom") {
        std::stable_partition(items.begin(), items.end(), [&](std::uint64_t id) { return !selected(id); });
    }
}

// Leaves started_by_schedule alone, because schedule_pass has already set it when the start came
// from the schedule; clearing it here would end the repeats. Moving started_at restarts the repeat
// interval.
void note_started(QueueRuntime& q, SteadyTime now)
{
    q.queue.running = true;
    q.held.clear();
    q.marks.started_at = now;
}

// Keeps last_scheduled_start, so a queue stopped within its start minute is still covered by the
// guard and is not started again.
void note_stopped(QueueRuntime& q)
{
    q.queue.running = false;
    q.marks.started_by_schedule = false;
}

// ---------------------------------------------------------------------------------------------
// Schedules

std::optional<ClockTime> parse_clock_time(std::string_view text)
{
    text = text::trim_white_space(text);
    auto const colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // No digit limit is needed: leading zeros are harmless, and a value too large for 32 bits
    // comes back as UINT32_MAX, which the range check below refuses.
    auto const h = whole_number(text.substr(0, colon), std::string_view::npos, true);
    auto const m = whole_number(text.substr(colon + 1), std::string_view::npos, true);
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return ClockTime{static_cast<int>(*h), static_cast<int>(*m)};
}

LocalNow LocalNow::at(std::chrono::system_clock::time_point instant)
{
    std::tm const local = zorv_platform::local_time(instant);
    LocalNow now;
    now.instant = instant;
    // std::tm counts years from 1900 and months from 0, hence the two corrections.
    now.date = std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                           std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                           std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    now.weekday = local.tm_wday;
    now.hour = local.tm_hour;
    now.minute = local.tm_min;
    now.second = local.tm_sec;
    return now;
}

std::string LocalNow::date_text() const
{
    // The zero padding matters: start_due compares this text with once_date character by
    // character.
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// True throughout the matching minute, since seconds are ignored; the caller has to keep it from
// firing repeatedly.
bool QueueSchedule::start_due(LocalNow const& now) const
{
    if (!start_enabled) return false;
    auto const start = parse_clock_time(start_time);
    if (!start || *start != now.clock()) return false;
    // A "once" date must be written exactly as the date is printed: "2026-3-5" never matches.
    if (is_once()) return once_date && *once_date == now.date_text();
    return days.empty() || contains(days, now.weekday);
}

std::optional<std::chrono::system_clock::time_point> QueueSchedule::next_start(LocalNow const& now) const
{
    if (!start_enabled) return std::nullopt;
    auto const start = parse_clock_time(start_time);
    if (!start) return std::nullopt;
    if (is_once()) {
        if (!once_date) return std::nullopt;
        auto const date = parse_date(*once_date);
        if (!date) return std::nullopt;
        // Not compared with `now`, so a date already past is returned as well; wake_time filters
        // those out.
        return zorv_platform::instant_of_local(*date, start->hour, start->minute, 0);
    }
    // Day 7 is needed when today is the only weekday allowed. With Mondays at 23:00 and now Monday
    // 23:30, k = 0 has passed, 1 to 6 are other weekdays, and k = 7 gives next Monday.
    for (int k = 0; k <= 7; ++k) {
        if (auto const at = next_start_on_day(start->minute_of_day() * 60, days, now.date, k, now.instant)) return at;
    }
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> next_start_on_day(int start_second_of_day,
                                                                       std::span<std::uint8_t const> days,
                                                                       std::chrono::year_month_day today, int k,
                                                                       std::chrono::system_clock::time_point now)
{
    if (!today.ok()) return std::nullopt;
    // Adding on sys_days carries over month and year ends, so 31 January plus 1 is 1 February.
    std::chrono::year_month_day const day{std::chrono::sys_days{today} + std::chrono::days{k}};
    if (!day.ok()) return std::nullopt;
    if (!days.empty() && !contains(days, weekday_of(day))) return std::nullopt;
    // Splits the second of the day back into clock parts: 27000 gives hour 7, minute 450 % 60 = 30
    // and second 0.
    auto const at = zorv_platform::instant_of_local(day, start_second_of_day / 3600, start_second_of_day / 60 % 60,
                                                    start_second_of_day % 60);
    if (!at || *at <= now) return std::nullopt;
    return at;
}

std::optional<std::int64_t> wake_time(std::span<QueueRuntime const> queues, LocalNow const& now)
{
    using namespace std::chrono;
    std::optional<system_clock::time_point> earliest;
    for (auto const& q : queues) {
        // Whether the queue is running plays no part here; its next start counts either way.
        if (!q.queue.schedule.wake_to_start) continue;
        auto const start = q.queue.schedule.next_start(now);
        // A "once" start that has passed must not wake the computer any more.
        if (!start || *start <= now.instant) continue;
        if (!earliest || *start < *earliest) earliest = start;
    }
    if (!earliest) return std::nullopt;
    auto const soonest = floor<seconds>(now.instant) + seconds{1};
    // For a start at 23:00:00, the result is 22:59:30 when asked at 22:00. Asked at 22:59:45.4,
    // that moment has passed, so `soonest`, 22:59:46, is used instead.
    auto const due = std::max(floor<seconds>(*earliest) - seconds{30}, soonest);
    return duration_cast<milliseconds>(due.time_since_epoch()).count();
}

SchedulePlan schedule_pass(std::span<QueueRuntime> queues, LocalNow const& now, SteadyTime steady,
                           std::function<bool(std::uint64_t)> const& download_exists)
{
    SchedulePlan plan;
    for (auto& rt : queues) {
        auto const& q = rt.queue;
        auto const& s = q.schedule;
        auto& marks = rt.marks;

        if (!q.running) {
            // When the guard blocks a start, control falls through to the repeat test. A repeat is
            // timed from the last start, not from the finish: with 60 minutes and a start at
            // 23:00, a run that ends at 23:20 repeats at 00:00, and one that ends at 00:10 repeats
            // on the next pass.
            if (s.start_due(now) && unset_or_at_least_ago(marks.last_scheduled_start, steady, ScheduleGuard)) {
                marks.last_scheduled_start = steady;
                marks.started_by_schedule = true;
                plan.start.push_back(q.id);
            } else if (s.repeat_enabled && s.repeat_every_minutes > 0 && marks.started_by_schedule &&
                       at_least_ago(marks.started_at, steady, std::chrono::minutes{s.repeat_every_minutes})) {
                // Stays true when the stop is off or either time cannot be read, so the repeat is
                // then not limited to a window.
                bool inside = true;
                if (s.stop_enabled) {
                    auto const start = parse_clock_time(s.start_time);
                    auto const stop = parse_clock_time(s.stop_time);
                    if (start && stop)
                        inside = in_window(start->minute_of_day(), stop->minute_of_day(), now.clock().minute_of_day());
                }
                // Sets no mark of its own; the interval begins again when note_started moves
                // started_at.
                if (inside) plan.start.push_back(q.id);
            }
        } else if (s.stop_enabled) {
            auto const stop = parse_clock_time(s.stop_time);
            if (stop && *stop == now.clock() &&
                unset_or_at_least_ago(marks.last_scheduled_stop, steady, ScheduleGuard)) {
                // Marking the stop now lets a user restart the queue in the same minute: stopped
                // at 07:30:00 and restarted at 07:30:20, it is not stopped again at 07:30:40, as
                // only 40 of the 61 seconds have gone by.
                marks.last_scheduled_stop = steady;
                plan.stop.push_back(q.id);
            }
        }

        // Looks at `running` as it was when the pass began, so a "sync" queue planned to start
        // above gets its checks on a later pass, and one planned to stop still has its due items
        // listed.
        if (q.is_sync() && q.running) {
            auto const every =
                q.sync_every_minutes
                    ? std::chrono::seconds{std::chrono::minutes{std::max<std::uint32_t>(*q.sync_every_minutes, 1)}}
                    : std::chrono::seconds{3600};
            for (auto const id : q.items) {
                if (!download_exists(id)) continue;
                auto const last = marks.last_sync.find(id);
                // An item with no entry has not been checked yet and is due at once.
                if (last != marks.last_sync.end() && steady - last->second < every) continue;
                // Recorded when the check is planned, not when it ends; otherwise the next pass
                // would plan the same item again while its check is still going on.
                marks.last_sync[id] = steady;
                plan.sync.push_back(id);
            }
        }
    }
    plan.wake_due = wake_time(queues, now);
    return plan;
}

}  // namespace zorv_core::queues
