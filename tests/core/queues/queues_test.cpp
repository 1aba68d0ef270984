/*
 * Checks the queue record's JSON, loading and editing the queue list, and the schedule arithmetic,
 * all on in-memory values with no manager, database or server. Most tests are tables: each row
 * edits a default record or names an input, and the loop compares the whole result, so a change to
 * an unrelated field fails too. Wall times go through LocalNow, which reads them in the zone in
 * force, so a ScopedTimeZone must stand before any LocalNow is made. The schedule pass only
 * returns a plan; ScheduleRun carries it out between passes, and the state kept in each
 * QueueRuntime links one pass to the next.
 */
#include "core/queues/queues.hpp"
#include "core/base/json_value.hpp"

#include "platform/local_time.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/time_zone.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = zorv_core::json;
namespace store = zorv_core::store;
using namespace zorv_core::queues;
using namespace std::chrono;

// ---------------------------------------------------------------------------------------------
// The record and its JSON

constexpr std::string_view DefaultQueueText =
    R"({"id":"q-1","name":"","builtin":false,"running":false,"items":[],"filesAtOnce":4,"maxRetries":10,)"
    R"("schedule":{"startEnabled":false,"startTime":"23:00","mode":"daily","onceDate":null,)"
    R"("days":[0,1,2,3,4,5,6],"repeatEnabled":false,"repeatEveryMinutes":60,"stopEnabled":false,)"
    R"("stopTime":"07:30","wakeToStart":false},"whenDone":{"action":"none","force":false},)"
    R"("syncEveryMinutes":null,"startOnLaunch":false})";

// The text is both the saved form and the form compared here byte for byte, so reordering,
// renaming or adding a field in the record breaks this test until DefaultQueueText follows.
TEST(QueueRecordTest, anIdAloneReadsAsTheDefaultsAndWritesEveryKeyInOrder)
{
    auto const q = Queue::read(R"({"id":"q-1"})");
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->serialize(), DefaultQueueText);

    // Reading the full text back closes the circle: a key that is written under one name and read
    // under another would be skipped as unknown and would show up here only if its value differed
    // from the default, so the next tests use values that do.
    auto const again = Queue::read(DefaultQueueText);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *q);

    // Even the id may be absent and reads as the empty string. On writing it is still present, and
    // position 1, right after the opening brace, shows that it is the first key.
    auto const empty = Queue::read("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->id, "");
    EXPECT_EQ(empty->serialize().find(R"("id":"")"), 1u);
}

TEST(QueueRecordTest, acceptedForms)
{
    struct Case {
        char const* why;
        char const* text;
        // The row describes only the difference from a default Queue. Since the comparison covers
        // the whole record, a key that also disturbed some other field would fail its row.
        void (*expect)(Queue&);  // applied to a default queue
    };
    Case const cases[] = {
        {"unknown keys are skipped whatever they hold", R"({"id":"a","x":{"y":[1,{"z":null}]},"w":-5.5})",
         [](Queue& q) { q.id = "a"; }},
        {"the array form fills from the front", R"(["a","b"])",
         [](Queue& q) {
             // The array form has no keys, so position decides: the elements follow the key order
             // of DefaultQueueText, here id and then name. Fields past the end of the array keep
             // their defaults.
             q.id = "a";
             q.name = "b";
         }},
        {"the action as a one-key object", R"({"whenDone":{"action":{"sleep":null},"force":true}})",
         [](Queue& q) {
             q.when_done = {WhenDoneAction::sleep, true};
         }},
        {"a done-action in the array form", R"({"whenDone":["hibernate"]})",
         [](Queue& q) { q.when_done.action = WhenDoneAction::hibernate; }},
        {"a schedule holding only startEnabled keeps its other defaults", R"({"schedule":{"startEnabled":true}})",
         [](Queue& q) { q.schedule.start_enabled = true; }},
        {"days may be empty, or above 6", R"({"schedule":{"days":[]}, "items":[18446744073709551615]})",
         [](Queue& q) {
             q.schedule.days.clear();
             // 18446744073709551615 is the largest 64-bit unsigned value. A reader that passed
             // numbers through a double would round it, so this row also guards the exactness of
             // large ids.
             q.items = {UINT64_MAX};
         }},
        {"limits are read as stored, not clamped", R"({"filesAtOnce":4294967295,"maxRetries":0})",
         [](Queue& q) {
             // 4294967295 is the top of the 32-bit range and passes unchanged. Clamping happens
             // later, in load_list and apply_update, so code that takes a freshly read queue must
             // not assume that files_at_once lies in 1 to 32.
             q.files_at_once = UINT32_MAX;
             q.max_retries = 0;
         }},
        {"optional values", R"({"syncEveryMinutes":0,"schedule":{"onceDate":"2026-12-24","days":[9]}})",
         [](Queue& q) {
             // A stored 0 is a present value and stays distinct from null, which means no
             // interval. Likewise day 9 is kept although no weekday has that number; the schedule
             // simply never matches it.
             q.sync_every_minutes = 0;
             q.schedule.once_date = "2026-12-24";
             q.schedule.days = {9};
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        Queue expected;
        c.expect(expected);
        auto const q = Queue::read(c.text);
        ASSERT_TRUE(q) << q.error();
        EXPECT_EQ(*q, expected);
        // The same through a parsed value, as a command argument arrives.
        auto const value = json::parse(c.text);
        ASSERT_TRUE(value);
        // Both entry points must accept the same forms and agree on the result, so each row runs
        // through the text reader and the value reader against one expectation.
        auto const from_value = Queue::from_json(*value);
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, expected);
    }
}

TEST(QueueRecordTest, refusalsNameTheRecordThatWasExpected)
{
    struct Case {
        char const* text;
        char const* error;
    };
    // The column counts from 1 and points at the last character of the offending token. In the
    // first row the second "name" key takes columns 22 to 27, so the error says 27. In the last
    // row the record's eleven fields are filled and the twelfth element, at column 47, is one too
    // many.
    Case const cases[] = {
        {R"({"id":"a","name":"x","name":"y"})", "duplicate field `name` at line 1 column 27"},
        {R"({"filesAtOnce":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
        {R"({"filesAtOnce":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
        {R"({"whenDone":{"action":"Sleep"}})",
         "unknown variant `Sleep`, expected one of `none`, `exit`, `shutdown`, `sleep`, `hibernate` at line 1 "
         "column 29"},
        {"5", "invalid type: integer `5`, expected struct Queue at line 1 column 1"},
        {R"({"schedule":"x"})", "invalid type: string \"x\", expected struct QueueSchedule at line 1 column 15"},
        {R"({"whenDone":true})", "invalid type: boolean `true`, expected struct WhenDone at line 1 column 16"},
        {R"({"schedule":{"days":[256]}})", "invalid value: integer `256`, expected u8 at line 1 column 24"},
        {R"({"items":[-1]})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {R"({"running":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {R"({"syncEveryMinutes":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        {R"(["a","b",false,false,[],4,10,{},{},null,false,1])", "trailing characters at line 1 column 47"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const q = Queue::read(c.text);
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error(), c.error);
    }
}

TEST(QueueRecordTest, refusalsOfParsedValuesCarryNoPosition)
{
    struct Case {
        char const* text;
        char const* error;
    };
    // A parsed value no longer knows where it stood in a text, so the messages end without line
    // and column. Surplus elements read differently as well: a schedule has ten fields, and an
    // array of eleven is reported by its length instead of as trailing characters.
    Case const cases[] = {
        {"5", "invalid type: integer `5`, expected struct Queue"},
        {R"({"whenDone":{"action":"Exit"}})",
         "unknown variant `Exit`, expected one of `none`, `exit`, `shutdown`, `sleep`, `hibernate`"},
        {R"({"schedule":[true,"23:00","daily",null,[],false,60,false,"07:30",false,1]})",
         "invalid length 11, expected fewer elements in array"},
        {R"({"maxRetries":-3})", "invalid value: integer `-3`, expected u32"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const value = json::parse(c.text);
        ASSERT_TRUE(value);
        auto const q = Queue::from_json(*value);
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error(), c.error);
    }
}

TEST(QueueRecordTest, actionNamesAreExactAndLowerCase)
{
    EXPECT_EQ(when_done_action_from_name("shutdown").value(), WhenDoneAction::shutdown);
    EXPECT_EQ(when_done_action_from_name("none").value(), WhenDoneAction::none);
    // Nothing is folded or trimmed: a capital letter, an empty name and a trailing blank are
    // refused just like a word that is no action. The message quotes the name exactly as given.
    for (auto const* bad : {"Sleep", "", "exit ", "reboot"}) {
        SCOPED_TRACE(bad);
        auto const action = when_done_action_from_name(bad);
        ASSERT_FALSE(action);
        EXPECT_EQ(action.error(), fmt::format("unknown variant `{}`, expected one of `none`, `exit`, `shutdown`, "
                                              "`sleep`, `hibernate`",
                                              bad));
    }
}

// ---------------------------------------------------------------------------------------------
// Loading and saving the list

std::vector<std::string> ids_of(std::vector<Queue> const& queues)
{
    std::vector<std::string> ids;
    for (auto const& q : queues) ids.push_back(q.id);
    return ids;
}

TEST(QueueListTest, loadingPutsTheBuiltInQueuesFirstAndNormalises)
{
    zorv::test::LogCapture const log{"zorv_core::queues"};
    // Five rows, of which two cannot be read: "{" breaks off, and q-c has a number for its name.
    // The other three carry values that loading has to correct: a false builtin and running flag,
    // and counts outside 1 to 32.
    store::LoadedQueues const stored{
        .texts = {R"({"id":"q-a","builtin":true,"running":true,"filesAtOnce":99})", "{",
                  R"(["sync","",false,false,[],0])", R"({"id":"q-b","filesAtOnce":0,"syncEveryMinutes":null})",
                  R"({"id":"q-c","name":5})"},
        .complete = true,
    };
    auto const list = load_list(stored);

    // "sync" was stored, so only "main" is added, at the front; the rest keep their order.
    EXPECT_EQ(ids_of(list.queues), (std::vector<std::string>{"main", "q-a", "sync", "q-b"}));
    // The store reported its rows as complete, yet two of them failed to parse, so the loaded list
    // is marked incomplete. The flag tells the caller that the list in memory lacks something that
    // is still stored.
    EXPECT_FALSE(list.complete);
    auto const lines = log.lines();
    // Two rows failed but the warning is expected once: it is given per load, not per row.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "some saved queues could not be read; keeping them stored as they are"),
        1);

    auto const& main = list.queues[0];
    EXPECT_EQ(main.name, "Main download queue");
    EXPECT_TRUE(main.builtin);
    EXPECT_EQ(main.files_at_once, 4u);

    auto const& a = list.queues[1];
    // The stored flags lose here: builtin follows from the id, so "q-a" cannot claim it, and
    // running is cleared because nothing runs right after loading. The 99 files at once come down
    // to the upper limit of 32.
    EXPECT_FALSE(a.builtin);
    EXPECT_FALSE(a.running);
    EXPECT_EQ(a.files_at_once, 32u);

    auto const& sync = list.queues[2];
    // The reverse correction: the row said builtin false, but the id "sync" makes it built in. Its
    // 0 files at once rise to 1, and because the array ended before the interval, the default of
    // 60 minutes is filled in.
    EXPECT_TRUE(sync.builtin);
    EXPECT_EQ(sync.files_at_once, 1u);
    EXPECT_EQ(sync.sync_every_minutes, 60u);
    EXPECT_EQ(sync.name, "");  // a stored built-in queue keeps its stored fields

    auto const& b = list.queues[3];
    EXPECT_EQ(b.files_at_once, 1u);
    EXPECT_EQ(b.sync_every_minutes, std::nullopt);  // only "sync" gets a default interval
}

TEST(QueueListTest, missingBuiltInsComeFirstInTheirOrder)
{
    std::vector<Queue> queues{new_queue("q-1", "One"), new_queue("q-2", "Two")};
    // Both built-in queues are missing, so "main" goes to the very front and "sync" directly
    // behind it, ahead of the user's queues. Their settings differ: "sync" takes one file at a
    // time and has an interval.
    builtin_queues(queues);
    EXPECT_EQ(ids_of(queues), (std::vector<std::string>{"main", "sync", "q-1", "q-2"}));
    EXPECT_EQ(queues[1].name, "Synchronization queue");
    EXPECT_EQ(queues[1].files_at_once, 1u);
    EXPECT_EQ(queues[1].sync_every_minutes, 60u);
    EXPECT_EQ(queues[1].max_retries, 10u);

    // A list whose "main" stands elsewhere gets "sync" right after it.
    std::vector<Queue> moved{new_queue("q-1", "One"), new_queue("main", "Mine")};
    // Only "sync" is added. An existing "main" is neither moved to the front nor renamed, so the
    // user's order and the name "Mine" survive.
    builtin_queues(moved);
    EXPECT_EQ(ids_of(moved), (std::vector<std::string>{"q-1", "main", "sync"}));
    EXPECT_EQ(moved[1].name, "Mine");

    // Ids are compared exactly.
    std::vector<Queue> upper{new_queue("MAIN", "")};
    builtin_queues(upper);
    EXPECT_EQ(ids_of(upper), (std::vector<std::string>{"main", "sync", "MAIN"}));
    EXPECT_FALSE(upper[2].builtin);
}

TEST(QueueListTest, savedRowsLoadBackAsTheSameList)
{
    std::vector<Queue> queues;
    builtin_queues(queues);
    auto q = new_queue("q-0123abcd", "Nightly");
    // The ids are deliberately unsorted, because their order is the order of the queue and must
    // survive saving. The round trip gives an equal list only because the values are already
    // normal: a running queue, or one with 99 files at once, would come back changed by load_list.
    q.items = {7, 3, 5};
    q.schedule.start_enabled = true;
    q.schedule.mode = "once";
    q.schedule.once_date = "2027-01-02";
    q.when_done = {WhenDoneAction::shutdown, true};
    queues.push_back(q);

    auto const rows = rows_for_store(queues);
    ASSERT_EQ(rows.size(), 3u);
    store::LoadedQueues stored;
    for (auto const& row : rows) stored.texts.push_back(row.data);
    // The row carries the id next to the JSON text, and the rows keep the order of the list: two
    // built-in queues first, then this one at index 2.
    EXPECT_EQ(rows[2].id, "q-0123abcd");

    auto const list = load_list(stored);
    EXPECT_TRUE(list.complete);
    EXPECT_EQ(list.queues, queues);
}

TEST(QueueListTest, itemsThatAreNoDownloadsAreDropped)
{
    std::vector<Queue> queues{new_queue("q-1", "")};
    queues[0].items = {1, 2, 3, 4};
    // The predicate answers whether an id still is a download. Ids it denies are removed and the
    // rest keep their relative order, so 1, 2, 3, 4 becomes 2, 4.
    drop_missing_items(queues, [](std::uint64_t id) { return id % 2 == 0; });
    EXPECT_EQ(queues[0].items, (std::vector<std::uint64_t>{2, 4}));
}

// ---------------------------------------------------------------------------------------------
// Edits

TEST(QueueEditTest, createdQueuesGetATrimmedNameAndARandomId)
{
    EXPECT_EQ(created_queue_name("  "), "New queue");
    EXPECT_EQ(created_queue_name(""), "New queue");
    EXPECT_EQ(created_queue_name(" Films\t"), "Films");
    // U+3000 and U+00A0 are blanks outside ASCII, so trimming has to work on Unicode white space
    // and not on single bytes.
    EXPECT_EQ(created_queue_name("\u3000Films\u00a0"), "Films");

    // Eight hexadecimal digits give 32 bits, about 4.3 billion ids, so two draws in a row
    // practically never coincide and the inequality below is a fair test of randomness.
    std::regex const form{"q-[0-9a-f]{8}"};
    auto const a = new_queue_id();
    auto const b = new_queue_id();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);

    auto const q = new_queue(a, "Films");
    EXPECT_FALSE(q.builtin);
    EXPECT_EQ(q.schedule, QueueSchedule{});
    EXPECT_EQ(q.files_at_once, 4u);
}

TEST(QueueEditTest, updateTakesWhatItMayAndNormalises)
{
    struct Case {
        char const* why;
        char const* id;           // the queue updated
        void (*request)(Queue&);  // the change asked for, on a copy of the current queue
        void (*expect)(Queue&);   // the change that results
    };
    Case const cases[] = {
        {"files at once 0 gives 1", "q-1", [](Queue& q) { q.files_at_once = 0; },
         [](Queue& q) { q.files_at_once = 1; }},
        {"files at once 50 gives 32", "q-1", [](Queue& q) { q.files_at_once = 50; },
         [](Queue& q) { q.files_at_once = 32; }},
        {"retries are capped at 1000", "q-1", [](Queue& q) { q.max_retries = 5000; },
         [](Queue& q) { q.max_retries = 1000; }},
        {"sync: no interval gives 60", "sync", [](Queue& q) { q.sync_every_minutes.reset(); },
         [](Queue& q) { q.sync_every_minutes = 60; }},
        {"sync: 0 gives 1", "sync", [](Queue& q) { q.sync_every_minutes = 0; },
         [](Queue& q) { q.sync_every_minutes = 1; }},
        {"another queue keeps 0", "q-1", [](Queue& q) { q.sync_every_minutes = 0; },
         [](Queue& q) { q.sync_every_minutes = 0; }},
        {"a reordering is taken", "q-1",
         [](Queue& q) {
             // A new item order is accepted only when it holds exactly the ids the queue already
             // has. Membership is changed elsewhere, so an edit made on an outdated copy cannot
             // add or drop a download.
             q.items = {3, 1, 2};
         },
         [](Queue& q) {
             q.items = {3, 1, 2};
         }},
        {"an added item keeps the list, other fields still apply", "q-1",
         [](Queue& q) {
             // Item 4 is not in the queue, so the requested list is ignored as a whole, not
             // merged. The refusal covers the list alone: start_on_launch from the same request
             // still takes effect.
             q.items = {1, 2, 3, 4};
             q.start_on_launch = true;
         },
         [](Queue& q) { q.start_on_launch = true; }},
        {"a removed item keeps the list", "q-1",
         [](Queue& q) {
             q.items = {1, 2};
         },
         [](Queue&) {}},
        {"a repeated item keeps the list", "q-1",
         [](Queue& q) {
             // This list has the right length, 3, and each id in it belongs to the queue, yet 3 is
             // missing and 1 stands twice. Neither a length check nor a membership check alone
             // would notice.
             q.items = {1, 1, 2};
         },
         [](Queue&) {}},
        {"running, builtin and id are never taken", "q-1",
         [](Queue& q) {
             // These fields are not the editor's to set: the id names the record, builtin follows
             // from it, and running changes through starting and stopping. Copying running from an
             // outdated request could otherwise revive a stopped queue.
             q.running = true;
             q.builtin = true;
             q.id = "q-2";
         },
         [](Queue&) {}},
        {"a blank name keeps the old one", "q-1", [](Queue& q) { q.name = " \t"; }, [](Queue&) {}},
        {"a name is trimmed", "main", [](Queue& q) { q.name = "  Daytime "; }, [](Queue& q) { q.name = "Daytime"; }},
        {"schedule and done-action are taken whole", "q-1",
         [](Queue& q) {
             // The update does not check clock times; the text is kept as it is. An unreadable
             // time merely means that its rule does not apply when the schedule is evaluated.
             q.schedule.start_time = "not a time";
             q.schedule.days.clear();
             q.when_done = {WhenDoneAction::exit, true};
         },
         [](Queue& q) {
             q.schedule.start_time = "not a time";
             q.schedule.days.clear();
             q.when_done = {WhenDoneAction::exit, true};
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        Queue current = new_queue(c.id, "Old");
        current.builtin = is_builtin_id(c.id);
        current.items = {1, 2, 3};
        // An interval of 15 differs from the default of 60, so the row that resets it on "sync"
        // can tell "the default is filled in" from "the old value is kept".
        current.sync_every_minutes = 15;
        Queue requested = current;
        c.request(requested);
        // The expectation is copied from the queue before the update runs, because apply_update
        // changes current in place.
        Queue expected = current;
        c.expect(expected);

        apply_update(current, requested);
        EXPECT_EQ(current, expected);
    }
}

TEST(QueueEditTest, moveItems)
{
    using Ids = std::vector<std::uint64_t>;
    constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4;
    struct Case {
        Ids selection;
        char const* direction;
        Ids expected;
    };
    // Up and down move each selected item by one place, and a block at the edge stays put. With A
    // and C selected, up leaves A at the front and lifts C over B, giving A, C, B, D. The
    // selection is a set: {D, A} to the bottom gives A, D, in list order. An id that is not in the
    // list, here 9, is ignored, and a direction that is not spelled exactly changes nothing.
    Case const cases[] = {
        {{B, C}, "up", {B, C, A, D}},     {{B, C}, "down", {A, D, B, C}},  {{B, C}, "top", {B, C, A, D}},
        {{B, C}, "bottom", {A, D, B, C}}, {{A}, "up", {A, B, C, D}},       {{D}, "down", {A, B, C, D}},
        {{A, C}, "up", {A, C, B, D}},     {{B, D}, "down", {A, C, B, D}},  {{D, A}, "bottom", {B, C, A, D}},
        {{C, 9}, "top", {C, A, B, D}},    {{B}, "sideways", {A, B, C, D}}, {{B}, "Up", {A, B, C, D}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.direction, fmt::join(c.selection, ",")));
        Ids items{A, B, C, D};
        move_items(items, c.selection, c.direction);
        EXPECT_EQ(items, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Clock times and due starts

TEST(ScheduleTest, clockTimes)
{
    struct Case {
        char const* text;
        std::optional<ClockTime> expected;
    };
    // Blanks around the whole text are dropped, but not those inside it. Each part may have one
    // plus sign and any number of leading zeros, and must end up in 0 to 23 or 0 to 59. The
    // twenty-digit hour must be refused as too large, not wrapped into a valid number.
    Case const cases[] = {
        {"23:00", ClockTime{23, 0}},
        {"7:5", ClockTime{7, 5}},
        {" 07:05\t", ClockTime{7, 5}},
        {"\u00a007:05", ClockTime{7, 5}},
        {"+7:+05", ClockTime{7, 5}},
        {"0000000000007:05", ClockTime{7, 5}},
        {"0:0", ClockTime{0, 0}},
        {"23:59", ClockTime{23, 59}},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"12", std::nullopt},
        {"12:30:00", std::nullopt},
        {"07:05 am", std::nullopt},
        {":30", std::nullopt},
        {"12:", std::nullopt},
        {"-1:00", std::nullopt},
        {"++1:00", std::nullopt},
        {"1 :00", std::nullopt},
        {"99999999999999999999:00", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_clock_time(c.text), c.expected);
    }
}

// A local reading in the zone in force; the reading must exist.
LocalNow local(year_month_day date, int h, int m, int s = 0)
{
    // A local time may not exist: the hour skipped in spring gives no instant. The expectation
    // then fails, and the epoch stands in so that the test can go on without reading an empty
    // result.
    auto const at = zorv_platform::instant_of_local(date, h, m, s);
    EXPECT_TRUE(at) << "no such local time";
    return LocalNow::at(at.value_or(system_clock::time_point{}));
}

TEST(ScheduleTest, startDue)
{
    zorv::test::ScopedTimeZone const zone{"Europe/Berlin"};
    // Weekdays count from 0 for Sunday, so this Thursday is 4. The rows use 23:00 because that is
    // the default start time of a schedule.
    constexpr auto Thursday = 2026y / 12 / 24;
    constexpr auto Sunday = 2026y / 12 / 27;
    struct Case {
        char const* why;
        void (*edit)(QueueSchedule&);
        year_month_day date;
        int hour;
        int minute;
        int second;
        bool due;
    };
    Case const cases[] = {
        {"the whole start minute", [](QueueSchedule&) {}, Thursday, 23, 0, 30, true},
        {"not the minute before", [](QueueSchedule&) {}, Thursday, 22, 59, 59, false},
        {"not the minute after", [](QueueSchedule&) {}, Thursday, 23, 1, 0, false},
        {"start switched off", [](QueueSchedule& s) { s.start_enabled = false; }, Thursday, 23, 0, 0, false},
        {"no days: every day", [](QueueSchedule& s) { s.days.clear(); }, Thursday, 23, 0, 0, true},
        {"Sundays only, on a Sunday", [](QueueSchedule& s) { s.days = {0}; }, Sunday, 23, 0, 0, true},
        {"Sundays only, on a Thursday", [](QueueSchedule& s) { s.days = {0}; }, Thursday, 23, 0, 0, false},
        {"a day above 6 matches none",
         [](QueueSchedule& s) {
             // Days are compared as they stand and not reduced modulo 7: 7 is no second Sunday,
             // and 11, which would leave 4, does not match this Thursday.
             s.days = {7, 11};
         },
         Thursday, 23, 0, 0, false},
        {"blank before the time", [](QueueSchedule& s) { s.start_time = " 7:05"; }, Thursday, 7, 5, 0, true},
        {"words after the time", [](QueueSchedule& s) { s.start_time = "07:05 am"; }, Thursday, 7, 5, 0, false},
        {"any mode but once is daily", [](QueueSchedule& s) { s.mode = "weekly"; }, Thursday, 23, 0, 0, true},
        {"once, on its date",
         [](QueueSchedule& s) {
             s.mode = "once";
             s.once_date = "2026-12-24";
             s.days = {};
         },
         Thursday, 23, 0, 0, true},
        {"once, another date",
         [](QueueSchedule& s) {
             s.mode = "once";
             s.once_date = "2026-12-27";
         },
         Thursday, 23, 0, 0, false},
        {"once ignores the days",
         [](QueueSchedule& s) {
             s.mode = "once";
             s.once_date = "2026-12-24";
             // The list names Sunday only while the date is a Thursday, yet the start is due: in
             // "once" mode the date alone decides.
             s.days = {0};
         },
         Thursday, 23, 0, 0, true},
        {"once without a date", [](QueueSchedule& s) { s.mode = "once"; }, Thursday, 23, 0, 0, false},
        {"once, date without leading zeros",
         [](QueueSchedule& s) {
             s.mode = "once";
             // The tested moment is that very day at noon, so the missing leading zeros are the
             // one thing that can keep the start from being due.
             s.once_date = "2026-3-5";
             s.start_time = "12:00";
         },
         2026y / 3 / 5, 12, 0, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        QueueSchedule s;
        // Starting is off by default, so it is switched on before the edit, which lets a row
        // switch it off again.
        s.start_enabled = true;
        c.edit(s);
        EXPECT_EQ(s.start_due(local(c.date, c.hour, c.minute, c.second)), c.due);
    }
}

// ---------------------------------------------------------------------------------------------
// Next starts and the wake time, in zones that change their clocks

system_clock::time_point utc(year_month_day d, int h, int m, int s = 0)
{
    return system_clock::time_point{sys_days{d} + hours{h} + minutes{m} + seconds{s}};
}

QueueSchedule daily(char const* time, std::vector<std::uint8_t> days = {0, 1, 2, 3, 4, 5, 6})
{
    // The mode is left at its default, "daily". Here start_enabled is set, since a schedule
    // without it has no next start at all.
    QueueSchedule s;
    s.start_enabled = true;
    s.start_time = time;
    s.days = std::move(days);
    return s;
}

QueueSchedule once(char const* date, char const* time)
{
    QueueSchedule s;
    s.start_enabled = true;
    s.mode = "once";
    s.once_date = date;
    s.start_time = time;
    return s;
}

TEST(ScheduleTest, nextStartAcrossClockChanges)
{
    struct Case {
        char const* zone;
        char const* why;
        QueueSchedule schedule;
        system_clock::time_point now;
        std::optional<system_clock::time_point> expected;
    };
    // Berlin is at UTC+2 in summer, so 23:00 there is 21:00 UTC. On 29 March 02:30 does not exist,
    // and the daily start moves on to the 30th at 00:30 UTC. On 25 October 02:30 comes twice, at
    // 00:30 and 01:30 UTC, and only the first counts: from 01:00 UTC the answer is the next day.
    // The search reaches a week ahead, which finds the same weekday again, but not 5 April from 27
    // March, nine days on.
    Case const cases[] = {
        {"Europe/Berlin", "later today", daily("23:00"), utc(2026y / 7 / 1, 10, 0), utc(2026y / 7 / 1, 21, 0)},
        {"Europe/Berlin", "at the start itself: tomorrow", daily("23:00"), utc(2026y / 7 / 1, 21, 0),
         utc(2026y / 7 / 2, 21, 0)},
        {"Europe/Berlin", "half a second after the start: tomorrow", daily("23:00"),
         utc(2026y / 7 / 1, 21, 0) + milliseconds{500}, utc(2026y / 7 / 2, 21, 0)},
        {"Europe/Berlin", "the skipped 02:30 is passed over", daily("02:30"), utc(2026y / 3 / 28, 11, 0),
         utc(2026y / 3 / 30, 0, 30)},
        {"Europe/Berlin", "the doubled 02:30 is its first one", daily("02:30"), utc(2026y / 10 / 24, 11, 0),
         utc(2026y / 10 / 25, 0, 30)},
        {"Europe/Berlin", "between the two 02:30s: not the second", daily("02:30"), utc(2026y / 10 / 25, 1, 0),
         utc(2026y / 10 / 26, 1, 30)},
        {"Europe/Berlin", "a start over the change keeps local time", daily("23:00"), utc(2026y / 3 / 29, 0, 0),
         utc(2026y / 3 / 29, 21, 0)},
        {"Europe/Berlin", "only today's weekday, passed: a week later", daily("09:00", {3}), utc(2026y / 7 / 1, 10, 0),
         utc(2026y / 7 / 8, 7, 0)},
        {"Europe/Berlin", "only Sundays, on the Sunday of the gap: a week later", daily("02:30", {0}),
         utc(2026y / 3 / 29, 10, 0), utc(2026y / 4 / 5, 0, 30)},
        {"Europe/Berlin", "only Sundays, before the gap: nothing within eight days", daily("02:30", {0}),
         utc(2026y / 3 / 27, 12, 0), std::nullopt},
        {"Europe/Berlin", "no weekday in range", daily("09:00", {7}), utc(2026y / 7 / 1, 10, 0), std::nullopt},
        {"Europe/Berlin", "start switched off",
         [] {
             auto s = daily("09:00");
             s.start_enabled = false;
             return s;
         }(),
         utc(2026y / 7 / 1, 0, 0), std::nullopt},
        {"Europe/Berlin", "no clock time", daily("9"), utc(2026y / 7 / 1, 0, 0), std::nullopt},
        {"Europe/Berlin", "once, in the past as well", once("2026-01-05", "08:15"), utc(2026y / 7 / 1, 0, 0),
         utc(2026y / 1 / 5, 7, 15)},
        {"Europe/Berlin", "once, in the skipped hour", once("2026-03-29", "02:30"), utc(2026y / 3 / 1, 0, 0),
         std::nullopt},
        {"Europe/Berlin", "once, in the doubled hour", once("2026-10-25", "02:30"), utc(2026y / 10 / 1, 0, 0),
         utc(2026y / 10 / 25, 0, 30)},
        {"Europe/Berlin", "once, unreadable date", once("25.10.2026", "02:30"), utc(2026y / 10 / 1, 0, 0),
         std::nullopt},
        {"Europe/Berlin", "once, no such date", once("2026-02-30", "02:30"), utc(2026y / 1 / 1, 0, 0), std::nullopt},
        {"America/New_York", "the skipped 02:15", daily("02:15"), utc(2026y / 3 / 7, 17, 0), utc(2026y / 3 / 9, 6, 15)},
        {"America/New_York", "the doubled 01:30", daily("01:30"), utc(2026y / 10 / 31, 17, 0),
         utc(2026y / 11 / 1, 5, 30)},
        {"America/New_York", "the day after the change is EST", daily("01:30"), utc(2026y / 11 / 1, 5, 30),
         utc(2026y / 11 / 2, 6, 30)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{}: {}", c.zone, c.why));
        // The zone changes from row to row and must be set before LocalNow::at, which turns the
        // instant into a local reading. The expected values are in UTC and do not depend on it.
        zorv::test::ScopedTimeZone const zone{c.zone};
        EXPECT_EQ(c.schedule.next_start(LocalNow::at(c.now)), c.expected);
    }
}

TEST(ScheduleTest, nextStartOnDayLooksOnlyAtThatDay)
{
    zorv::test::ScopedTimeZone const zone{"Europe/Berlin"};
    constexpr auto Wednesday = 2026y / 7 / 1;
    auto const now = utc(Wednesday, 10, 0);  // 12:00 local
    std::vector<std::uint8_t> const all{0, 1, 2, 3, 4, 5, 6};
    // The arguments are the start as seconds since local midnight, the allowed days, today's date,
    // how many days ahead to look, and now. 13:00 in Berlin is 11:00 UTC, an hour after now.
    EXPECT_EQ(next_start_on_day(13 * 3600, all, Wednesday, 0, now), utc(Wednesday, 11, 0));
    EXPECT_EQ(next_start_on_day(12 * 3600, all, Wednesday, 0, now), std::nullopt);  // not after now
    EXPECT_EQ(next_start_on_day(12 * 3600, all, Wednesday, 1, now), utc(2026y / 7 / 2, 10, 0));
    // One day after Wednesday is Thursday, day 4, which the list does not contain. The function
    // does not go on to Friday; trying further days is the caller's task.
    EXPECT_EQ(next_start_on_day(12 * 3600, std::vector<std::uint8_t>{5}, Wednesday, 1, now), std::nullopt);
    // An empty list of days means every day, just as it does in start_due.
    EXPECT_EQ(next_start_on_day(12 * 3600, {}, Wednesday, 1, now), utc(2026y / 7 / 2, 10, 0));
    // The day offset has to carry into the next month and year. In January Berlin is at UTC+1, so
    // noon is 11:00 UTC and not 10:00.
    EXPECT_EQ(next_start_on_day(12 * 3600, all, 2026y / 12 / 31, 1, now), utc(2027y / 1 / 1, 11, 0));
}

std::vector<QueueRuntime> with_schedules(std::vector<QueueSchedule> schedules)
{
    std::vector<QueueRuntime> queues;
    for (auto& s : schedules) {
        QueueRuntime q;
        // The number is the count of queues so far, so the ids are q-0, q-1 and so on in the order
        // of the schedules; the expected events below rely on that.
        q.queue = new_queue(fmt::format("q-{}", queues.size()), "");
        q.queue.schedule = std::move(s);
        queues.push_back(std::move(q));
    }
    return queues;
}

QueueSchedule waking(QueueSchedule s)
{
    s.wake_to_start = true;
    return s;
}

TEST(ScheduleTest, wakeTime)
{
    constexpr auto Day = 2026y / 7 / 1;  // a Wednesday, UTC+2
    struct Case {
        char const* why;
        std::vector<QueueSchedule> schedules;
        system_clock::time_point now;
        std::optional<system_clock::time_point> due;
    };
    auto off = waking(daily("23:00"));
    off.start_enabled = false;
    // The timer is due 30 s before the start: 23:00 in Berlin is 21:00 UTC, giving 20:59:30. If
    // that moment has passed but the start has not, it is one second after now in whole seconds,
    // so 20:59:40.7 gives 20:59:41. next_start also returns a "once" start in the past, so
    // wake_time has to leave such a start out itself.
    Case const cases[] = {
        {"no queue wakes", {daily("23:00")}, utc(Day, 12, 0), std::nullopt},
        {"start switched off", {off}, utc(Day, 12, 0), std::nullopt},
        {"30 s before the start", {waking(daily("23:00"))}, utc(Day, 12, 0), utc(Day, 20, 59, 30)},
        {"never before now + 1 s", {waking(daily("23:00"))}, utc(Day, 20, 59, 40), utc(Day, 20, 59, 41)},
        {"now's fraction is dropped",
         {waking(daily("23:00"))},
         utc(Day, 20, 59, 40) + milliseconds{700},
         utc(Day, 20, 59, 41)},
        {"at the start: the next day's", {waking(daily("23:00"))}, utc(Day, 21, 0), utc(2026y / 7 / 2, 20, 59, 30)},
        {"today's weekday only, passed", {waking(daily("09:00", {3}))}, utc(Day, 12, 0), utc(2026y / 7 / 8, 6, 59, 30)},
        {"the earliest of several",
         {waking(daily("06:00")), waking(daily("05:00")), daily("04:00")},
         utc(Day, 0, 0),
         utc(Day, 2, 59, 30)},
        {"a future once start", {waking(once("2026-07-03", "08:00"))}, utc(Day, 12, 0), utc(2026y / 7 / 3, 5, 59, 30)},
        // A passed "once" start must not keep waking the computer a second after every suspend.
        {"a passed once start", {waking(once("2026-06-30", "08:00"))}, utc(Day, 12, 0), std::nullopt},
        {"once, just started", {waking(once("2026-07-01", "14:00"))}, utc(Day, 12, 0), std::nullopt},
        {"a passed once start beside a daily one",
         {waking(once("2026-06-30", "08:00")), waking(daily("23:00"))},
         utc(Day, 12, 0),
         utc(Day, 20, 59, 30)},
        {"over the spring gap", {waking(daily("02:30"))}, utc(2026y / 3 / 28, 11, 0), utc(2026y / 3 / 30, 0, 29, 30)},
        {"into the doubled hour",
         {waking(daily("02:30"))},
         utc(2026y / 10 / 24, 11, 0),
         utc(2026y / 10 / 25, 0, 29, 30)},
    };
    zorv::test::ScopedTimeZone const zone{"Europe/Berlin"};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto const queues = with_schedules(c.schedules);
        std::optional<std::int64_t> expected;
        // wake_time answers in milliseconds since the Unix epoch, so the expected instant is
        // converted before comparing. An empty one stays empty and means that no timer is wanted.
        if (c.due) expected = duration_cast<milliseconds>(c.due->time_since_epoch()).count();
        EXPECT_EQ(wake_time(queues, LocalNow::at(c.now)), expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The schedule pass, driven the way the manager drives it

// Runs passes and does what each plan asks, as the manager does after releasing its lock. The
// monotonic clock moves with the wall clock.
class ScheduleRun {
public:
    explicit ScheduleRun(system_clock::time_point begin) : begin_{begin} {}

    std::vector<QueueRuntime> queues;
    // The ids that still are downloads. Each pass asks this set through a predicate, so a test can
    // make an item vanish without touching the queue's list.
    std::set<std::uint64_t> downloads;
    std::vector<std::string> events;  // "HH:MM:SS start q-0", "... stop q-0", "... sync 7"
    // One entry per pass, empty ones included, so the index is the number of the pass.
    std::vector<std::optional<std::int64_t>> wake_dues;

    // The first moment reads as 1000 h, well away from the clock's zero. The result depends only
    // on the wall time given, so a test can pass the same function's value to note_started and
    // have it agree with the readings that the passes use.
    SteadyTime steady_at(system_clock::time_point t) const { return SteadyTime{} + hours{1000} + (t - begin_); }

    QueueRuntime& queue(std::string_view id)
    {
        auto const found = std::find_if(queues.begin(), queues.end(), [&](auto const& q) { return q.queue.id == id; });
        EXPECT_NE(found, queues.end());
        return *found;
    }

    void pass(system_clock::time_point t)
    {
        // Both readings come from one instant. The rules for minutes and dates need the local wall
        // time, while intervals between runs are measured on the steady clock.
        auto const now = LocalNow::at(t);
        auto const steady = steady_at(t);
        auto const plan =
            schedule_pass(queues, now, steady, [this](std::uint64_t id) { return downloads.contains(id); });
        auto const stamp = fmt::format("{:02}:{:02}:{:02}", now.hour, now.minute, now.second);
        for (auto const& id : plan.start) {
            events.push_back(stamp + " start " + id);
            // The start is recorded as an event even for a queue that already runs, but then its
            // start time must stay as it is, or the repeat interval would begin anew.
            if (!queue(id).queue.running) note_started(queue(id), steady);
        }
        for (auto const& id : plan.stop) {
            events.push_back(stamp + " stop " + id);
            note_stopped(queue(id));
        }
        for (auto const id : plan.sync) events.push_back(fmt::format("{} sync {}", stamp, id));
        wake_dues.push_back(plan.wake_due);
    }

    // Passes every `step` from `from` up to (not including) `to`; `between` runs before each.
    template <class F>
    void run(system_clock::time_point from, system_clock::time_point to, seconds step, F&& between)
    {
        for (auto t = from; t < to; t += step) {
            // The callback runs first, so whatever it changes at t, such as a queue finishing, is
            // already visible to the pass at the same t. This is what allows a finish and a new
            // start to carry the same timestamp.
            between(t);
            pass(t);
        }
    }
    void run(system_clock::time_point from, system_clock::time_point to, seconds step)
    {
        run(from, to, step, [](system_clock::time_point) {});
    }

private:
    system_clock::time_point begin_;
};

class SchedulePassTest : public ::testing::Test {
protected:
    // As a member of the fixture the zone is in force before the test body begins and until it
    // ends, which covers the local reading that each pass takes.
    zorv::test::ScopedTimeZone zone_{"Europe/Berlin"};
    // A summer evening in Berlin (UTC+2): local = UTC + 2 h.
    static system_clock::time_point at(int day, int h, int m, int s = 0) { return utc(2026y / 7 / day, h - 2, m, s); }
};

TEST_F(SchedulePassTest, startsAndStopsOncePerScheduledMinute)
{
    ScheduleRun r{at(1, 22, 0)};
    r.queues = with_schedules({daily("23:00")});
    auto& s = r.queues[0].queue.schedule;
    s.stop_enabled = true;
    s.stop_time = "07:30";

    // One pass a second from 22:58:00 to 23:02:59, of which 60 fall into the start minute. Exactly
    // one of them may start the queue.
    r.run(at(1, 22, 58), at(1, 23, 3), seconds{1});
    EXPECT_EQ(r.events, (std::vector<std::string>{"23:00:00 start q-0"}));

    // The queue finishes by itself; the stop minute does nothing to a stopped queue.
    r.queues[0].queue.running = false;
    r.events.clear();
    r.run(at(2, 7, 29), at(2, 7, 32), seconds{1});
    EXPECT_TRUE(r.events.empty());

    // A queue the user started is stopped by the schedule all the same, once.
    note_started(r.queues[0], r.steady_at(at(2, 7, 0)));
    r.run(at(2, 7, 29), at(2, 7, 32), seconds{1});
    EXPECT_EQ(r.events, (std::vector<std::string>{"07:30:00 stop q-0"}));
}

TEST_F(SchedulePassTest, aQueueStoppedInItsStartMinuteStaysStopped)
{
    ScheduleRun r{at(1, 22, 0)};
    r.queues = with_schedules({daily("23:00")});
    r.run(at(1, 22, 59), at(1, 23, 2), seconds{1}, [&](system_clock::time_point t) {
        // The stop comes before the pass of 23:00:20, so 40 more passes of the start minute see a
        // queue that is due and not running. The record that this minute was already used must
        // therefore outlive the stop.
        if (t == at(1, 23, 0, 20)) note_stopped(r.queues[0]);  // the user stops it
    });
    EXPECT_EQ(r.events, (std::vector<std::string>{"23:00:00 start q-0"}));
    EXPECT_FALSE(r.queues[0].queue.running);

    // The next day's minute starts it again.
    r.events.clear();
    r.run(at(2, 22, 59, 50), at(2, 23, 0, 10), seconds{1});
    EXPECT_EQ(r.events, (std::vector<std::string>{"23:00:00 start q-0"}));
}

TEST_F(SchedulePassTest, unreadableTimesSwitchTheirRuleOff)
{
    ScheduleRun r{at(1, 22, 0)};
    // The first queue has an unreadable start and must not start at all. The second has a good
    // start but an unreadable stop, "23:01:00", so it starts and then runs on past 23:01. A bad
    // time disables its own rule and leaves the other alone.
    r.queues = with_schedules({daily("23:00 h"), daily("23:00")});
    r.queues[1].queue.schedule.stop_enabled = true;
    r.queues[1].queue.schedule.stop_time = "23:01:00";
    r.run(at(1, 22, 59), at(1, 23, 5), seconds{10});
    EXPECT_EQ(r.events, (std::vector<std::string>{"23:00:00 start q-1"}));
}

// A queue that runs `minutes` after each start and then finishes by itself.
struct FinishAfter {
    // A reference, because the callback must read and change the queue of the very ScheduleRun
    // that is calling it.
    ScheduleRun& run;
    minutes minutes_running;
    void operator()(system_clock::time_point t) const
    {
        auto& q = run.queues[0];
        // The running flag is tested first because started_at is optional: it holds a value once
        // note_started has run, and a queue that was never started has none. The run ends as soon
        // as the given time is reached, not after it.
        if (q.queue.running && run.steady_at(t) - *q.marks.started_at >= minutes_running) q.queue.running = false;
    }
};

TEST_F(SchedulePassTest, repeatsInsideTheWindowUntilTheStop)
{
    ScheduleRun r{at(1, 21, 0)};
    r.queues = with_schedules({daily("22:00")});
    auto& s = r.queues[0].queue.schedule;
    s.repeat_enabled = true;
    s.repeat_every_minutes = 30;
    s.stop_enabled = true;
    s.stop_time = "02:00";

    // The interval counts from start to start: a run from 22:00 ends at 22:10, and the next begins
    // at 22:30. The last one is at 01:30, since 02:00 is the stop and lies outside the window.
    // Steps of 20 s hit each full minute exactly.
    r.run(at(1, 21, 59), at(2, 3, 0), seconds{20}, FinishAfter{r, minutes{10}});
    EXPECT_EQ(r.events, (std::vector<std::string>{"22:00:00 start q-0", "22:30:00 start q-0", "23:00:00 start q-0",
                                                  "23:30:00 start q-0", "00:00:00 start q-0", "00:30:00 start q-0",
                                                  "01:00:00 start q-0", "01:30:00 start q-0"}));

    // A run still going at the stop time is stopped, and nothing repeats after the stop.
    r.events.clear();
    // A run of 200 minutes from 22:00 ends at 01:20. The 30 minutes have long passed by then, so
    // the next run begins in the same pass. It is still going at 02:00 and is stopped, and no
    // repeat follows up to 03:00.
    r.run(at(2, 21, 59), at(3, 3, 0), seconds{20}, FinishAfter{r, minutes{200}});
    EXPECT_EQ(r.events, (std::vector<std::string>{"22:00:00 start q-0", "01:20:00 start q-0", "02:00:00 stop q-0"}));
}

TEST_F(SchedulePassTest, repeatRules)
{
    struct Case {
        char const* why;
        void (*edit)(QueueSchedule&);
        bool started_by_user;
        std::size_t starts;  // between 21:59 and 05:00 with runs of 10 minutes
    };
    // The counts follow from one start every 30 minutes. Up to the stop at 04:00 the starts are
    // 22:00 to 03:30, which makes 12. Without a usable stop they go on to 04:30, the last before
    // the end of the run at 05:00, which makes 14. With a stop at 01:00 they end at 00:30, which
    // makes 6.
    Case const cases[] = {
        {"the stop ends the repeats", [](QueueSchedule&) {}, false, 12},
        {"no stop: around the clock", [](QueueSchedule& s) { s.stop_enabled = false; }, false, 14},
        {"stop equal to start: never", [](QueueSchedule& s) { s.stop_time = "22:00"; }, false, 1},
        {"window across midnight", [](QueueSchedule& s) { s.stop_time = "01:00"; }, false, 6},
        {"unreadable stop: no window, no stop", [](QueueSchedule& s) { s.stop_time = "1am"; }, false, 14},
        {"repeat of 0 minutes never repeats", [](QueueSchedule& s) { s.repeat_every_minutes = 0; }, false, 1},
        {"repeat switched off", [](QueueSchedule& s) { s.repeat_enabled = false; }, false, 1},
        {"a queue the user started never repeats", [](QueueSchedule& s) { s.start_enabled = false; }, true, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        ScheduleRun r{at(1, 21, 0)};
        r.queues = with_schedules({daily("22:00")});
        auto& s = r.queues[0].queue.schedule;
        s.repeat_enabled = true;
        s.repeat_every_minutes = 30;
        s.stop_enabled = true;
        s.stop_time = "04:00";
        // The row's edit comes after the common settings, so it overrides them; placed earlier,
        // its changes to the repeat and the stop would be overwritten.
        c.edit(s);
        // The hand-made start lies an hour before the scheduled time and the run lasts ten
        // minutes, so the queue is idle with its interval long over. Still nothing starts it, as
        // its schedule's start is off.
        if (c.started_by_user) note_started(r.queues[0], r.steady_at(at(1, 21, 0)));
        r.run(at(1, 21, 59), at(2, 5, 0), seconds{30}, FinishAfter{r, minutes{10}});
        auto const starts = std::count_if(r.events.begin(), r.events.end(),
                                          [](std::string const& e) { return e.ends_with("start q-0"); });
        EXPECT_EQ(static_cast<std::size_t>(starts), c.starts) << fmt::format("{}", fmt::join(r.events, "\n"));
    }
}

TEST_F(SchedulePassTest, aRepeatedQueueStillRunningStartsAgainWhenItFinishes)
{
    ScheduleRun r{at(1, 21, 0)};
    r.queues = with_schedules({daily("22:00")});
    auto& s = r.queues[0].queue.schedule;
    s.repeat_enabled = true;
    s.repeat_every_minutes = 30;
    // At 22:30 the interval is over but the queue still runs, so nothing is asked for. The run
    // ends at 22:45 and the pass of that minute starts it again. That second run would end at
    // 23:30, where the loop stops.
    r.run(at(1, 21, 59), at(1, 23, 30), seconds{60}, FinishAfter{r, minutes{45}});
    EXPECT_EQ(r.events, (std::vector<std::string>{"22:00:00 start q-0", "22:45:00 start q-0"}));
}

TEST_F(SchedulePassTest, syncChecksEachItemOncePerInterval)
{
    ScheduleRun r{at(1, 12, 0)};
    std::vector<Queue> list;
    builtin_queues(list);
    // The built-in queues become runtime entries with fresh, empty state, as if just loaded.
    for (auto& q : list) r.queues.push_back({q, {}, {}});
    auto& sync = r.queue("sync");
    sync.queue.items = {5, 6, 7};
    r.downloads = {5, 7};  // 6 is no download any more
    // Set directly, past load_list and apply_update, which would raise it to 1. The pass must cope
    // with 0 by itself: it treats it as one minute, so the items are due at 12:00, 12:01 and 12:02
    // and not on each pass.
    sync.queue.sync_every_minutes = 0;
    note_started(sync, r.steady_at(at(1, 12, 0)));

    r.run(at(1, 12, 0), at(1, 12, 2, 30), seconds{1});
    EXPECT_EQ(r.events, (std::vector<std::string>{"12:00:00 sync 5", "12:00:00 sync 7", "12:01:00 sync 5",
                                                  "12:01:00 sync 7", "12:02:00 sync 5", "12:02:00 sync 7"}));

    // Stopping and starting again does not make the items due earlier.
    r.events.clear();
    // The items were last checked at 12:02:00. The queue stops at 12:02:30 and starts again at
    // 12:02:40, and the next check is still at 12:03:00. The times of the checks belong to the
    // items and are not cleared by a restart.
    note_stopped(r.queue("sync"));
    r.run(at(1, 12, 2, 30), at(1, 12, 2, 40), seconds{1});
    note_started(r.queue("sync"), r.steady_at(at(1, 12, 2, 40)));
    r.run(at(1, 12, 2, 40), at(1, 12, 3, 1), seconds{1});
    EXPECT_EQ(r.events, (std::vector<std::string>{"12:03:00 sync 5", "12:03:00 sync 7"}));

    // Without an interval: hourly.
    r.events.clear();
    // A missing interval falls back to 60 minutes. It counts from the last check at 12:03, which
    // gives 13:03 and 14:03, and is applied to times already recorded under the shorter interval.
    r.queue("sync").queue.sync_every_minutes.reset();
    r.run(at(1, 12, 4), at(1, 14, 10), seconds{60});
    EXPECT_EQ(r.events,
              (std::vector<std::string>{"13:03:00 sync 5", "13:03:00 sync 7", "14:03:00 sync 5", "14:03:00 sync 7"}));
}

TEST_F(SchedulePassTest, planCarriesTheWakeTimersDueTime)
{
    ScheduleRun r{at(1, 12, 0)};
    r.queues = with_schedules({waking(daily("23:00"))});
    r.pass(at(1, 12, 0));
    ASSERT_EQ(r.wake_dues.size(), 1u);
    // 23:00 less 30 s. The due time is part of each plan, so the caller learns it on every pass
    // and not only when a queue starts.
    EXPECT_EQ(r.wake_dues[0], duration_cast<milliseconds>(at(1, 22, 59, 30).time_since_epoch()).count());

    r.queues[0].queue.schedule.wake_to_start = false;
    r.pass(at(1, 12, 0, 1));
    // The due time is worked out anew from the present schedules, so switching the option off
    // gives an empty value on the very next pass, which tells the caller that no timer is wanted
    // any more.
    EXPECT_EQ(r.wake_dues[1], std::nullopt);
}

TEST(SchedulePassDstTest, noStartOnTheDayItsMinuteIsSkipped)
{
    zorv::test::ScopedTimeZone const zone{"Europe/Berlin"};
    // In local time the run goes from 01:00 on Saturday to 02:00 on Tuesday, so it covers 02:30 on
    // Saturday and on Monday but ends before Tuesday's. The events carry no date, so their number
    // is what shows that Sunday was passed over.
    auto const from = utc(2026y / 3 / 28, 0, 0);
    ScheduleRun r{from};
    r.queues = with_schedules({daily("02:30")});
    r.run(from, utc(2026y / 3 / 31, 0, 0), seconds{60}, [&](system_clock::time_point) {
        // Clearing the flag before each pass keeps a run that is still going from hiding a start,
        // so an unwanted one on Sunday could not go unnoticed.
        r.queues[0].queue.running = false;  // each run finishes at once
    });
    // Saturday and Monday; Sunday has no 02:30.
    EXPECT_EQ(r.events, (std::vector<std::string>{"02:30:00 start q-0", "02:30:00 start q-0"}));
}

}  // namespace
