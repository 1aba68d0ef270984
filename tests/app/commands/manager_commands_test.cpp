// The settings and queue commands over an opened manager, called as the pages call them.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"

#include "core/queues/queue_control.hpp"
#include "core/settings/settings.hpp"
#include "core/status/remote_status.hpp"
#include "platform/blocking.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/recording_power.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_lib::commands {
namespace {

namespace queues = zorv_core::queues;

// Runs the commands by name and JSON text over a real manager. The desktop is a fake whose
// recorded calls the tests read, while queues and settings are also checked directly through
// `parts` and `mgr`, behind the commands' back.
class ManagerCommands : public zorv::test::OpenedManagerTest {
protected:
    ManagerCommands()
    {
        open();
        auto context = std::make_shared<Registry>();
        put_opened(*context, faces, parts);
        context->put(std::make_shared<ProgramFacts const>(ProgramFacts{.data_dir = data_dir()}));
        // Registered as the interface, while the fixture keeps the `FakeDesktop` pointer to read
        // and clear its calls.
        context->put(std::shared_ptr<Desktop>{desktop});
        commands.emplace(context);
    }

    // Arguments are raw JSON text and not a built value, so a test can send what a JSON object
    // could not hold, such as the same key twice.
    std::string call(std::string name, std::string args) { return commands->text(std::move(name), std::move(args)); }

    json::Value value_of(std::string const& text)
    {
        auto parsed = json::parse(text);
        EXPECT_TRUE(parsed.has_value()) << text;
        return parsed ? *parsed : json::Value{};
    }

    // Downloads 1..n, none in a queue.
    void add_downloads(int n)
    {
        // Ids start at 1 and the names follow them: with n = 2 the records are `file1.bin` and
        // `file2.bin`, both with the address `/file`.
        for (int id = 1; id <= n; ++id) {
            auto r = record(static_cast<std::uint64_t>(id), "/file");
            r.file_name = "file" + std::to_string(id) + ".bin";
            add(r);
        }
    }

    // Reads the queue service directly, so a membership check doesn't depend on the text of
    // `list_queues`. An unknown queue and an empty one both give an empty list.
    std::vector<std::uint64_t> items_of(std::string const& queue_id)
    {
        for (auto const& q : parts.queues->list()) {
            if (q.id == queue_id) return q.items;
        }
        return {};
    }

    // Initialised before the constructor body, which registers it.
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::optional<CommandFixture> commands;
};

// The rows share one manager and run from top to bottom. The row that patches `b` relies on `a`
// from the row before it to show that a patch merges into `ui`, and the last successful save has
// to leave `maxConnections` at 5 for the check after the loop.
TEST_F(ManagerCommands, settingsCommandsInstallThroughTheSettingsService)
{
    struct Case {
        char const* name;
        char const* args;
        char const* expected;  // the whole sentence, or a piece of the answered settings
        // Chooses the comparison: a failure must match the whole sentence, while a success answers
        // all the settings and is searched for one piece.
        bool failure;
    };
    Case const cases[] = {
        // The install step normalises: an out-of-range value comes back clamped.
        {"patch_settings", R"({"patch":{"maxConnections":99}})", R"("maxConnections":32)", false},
        {"patch_settings", R"({"patch":{"ui":{"a":1}}})", R"("ui":{"a":1})", false},
        {"patch_settings", R"({"patch":{"ui":{"b":2}}})", R"("ui":{"a":1,"b":2})", false},
        {"patch_settings", R"({"patch":[1]})", "settings patch must be an object", true},
        {"patch_settings", R"({"patch":null})", "settings patch must be an object", true},
        {"patch_settings", R"({})", "command patch_settings missing required key patch", true},
        {"patch_settings", R"({"patch":{"maxConnections":"8"}})",
         "invalid settings: invalid type: string \"8\", expected u32", true},
        {"save_settings", R"({"settings":{"maxConnections":5,"maxConnections":6}})",
         "invalid args `settings` for command `save_settings`: duplicate field `maxConnections`", true},
        {"save_settings", R"({"settings":7})",
         "invalid args `settings` for command `save_settings`: invalid type: integer `7`, expected struct Settings",
         true},
        {"save_settings", R"({"settings":{"maxConnections":5}})", R"("maxConnections":5)", false},
        {"export_settings", R"({"path":7})",
         "invalid args `path` for command `export_settings`: invalid type: integer `7`, expected a string", true},
        {"import_settings", R"({"path":"/nonexistent/zorv/settings.json"})", "No such file or directory (os error 2)",
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " " + c.args);
        auto const got = call(c.name, c.args);
        // An exact match for failures also shows that nothing is put before or after the sentence.
        if (c.failure) {
            EXPECT_EQ(got, c.expected);
        } else {
            EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        }
    }
    // Failures changed nothing: the last good save holds.
    EXPECT_EQ(mgr->settings().max_connections, 5U);
}

TEST_F(ManagerCommands, settingsRoundTripThroughAFileAndBackToTheDefaults)
{
    // The complete answer is kept as text. The later comparisons with it cover each setting, not
    // just the two patched here.
    auto const patched = call("patch_settings", R"({"patch":{"maxConnections":7,"ui":{"theme":"dark"}}})");
    auto const file = (temp / "exported.json").string();
    EXPECT_EQ(call("export_settings", R"({"path":")" + file + R"("})"), "null");
    // The file is the indented form.
    EXPECT_EQ(zorv::test::read_bytes(file).substr(0, 4), "{\n  ");

    // Moves the settings away from the exported ones first, so that the import below has something
    // to restore.
    auto const reset = call("reset_settings", "null");
    // Compares the answer of the reset with a fresh read, so the test needs no copy of the default
    // value; the next line merely requires that it isn't the patched 7.
    EXPECT_EQ(value_of(reset).at("maxConnections"), value_of(call("get_settings", "null")).at("maxConnections"));
    EXPECT_NE(value_of(reset).at("maxConnections"), 7);

    // Import answers the settings it installed, and they must be the same text as before the
    // export, including the free-form `ui` member.
    EXPECT_EQ(call("import_settings", R"({"path":")" + file + R"("})"), patched);
    EXPECT_EQ(call("get_settings", "{}"), patched);

    // The file stops right after the colon, where a value should follow. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before the import reads
    // the file.
    std::ofstream{temp / "broken.json"} << "{\"maxConnections\":";
    // Checks the start of the sentence, up to the line number; what follows is left open.
    auto const refused = call("import_settings", R"({"path":")" + (temp / "broken.json").string() + R"("})");
    EXPECT_EQ(refused.rfind("not a Zorv settings file: EOF while parsing a value at line 1", 0), 0U) << refused;
    // The refused file must leave the settings from the good import in place.
    EXPECT_EQ(call("get_settings", "{}"), patched);
}

TEST_F(ManagerCommands, queueEditsAndMembership)
{
    add_downloads(4);
    // The blanks around the name are sent on purpose: the stored name comes back trimmed.
    auto const created = value_of(call("create_queue", R"({"name":"  Nightly  "})"));
    std::string const id = created.at("id");
    EXPECT_EQ(created.at("name"), "Nightly");
    EXPECT_EQ(created.at("builtin"), false);

    // Id 99 belongs to no download. It is left out of the queue without an error, and the others
    // keep the order they were given in.
    EXPECT_EQ(call("set_queue", R"({"ids":[1,2,3,4,99],"queueId":")" + id + R"("})"), "null");
    EXPECT_EQ(items_of(id), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // The selected downloads move together and don't pass each other. From {1,2,3,4}, `down` with
    // 2 and 3 carries 4 over both and gives {1,4,2,3}. From {1,4,2,3}, `up` with 1 and 2 leaves 1
    // at the front and swaps 2 with 4, giving {1,2,4,3}. A direction that isn't known, such as
    // `sideways`, answers null and changes nothing.
    struct Move {
        char const* direction;
        char const* ids;
        std::vector<std::uint64_t> after;
    };
    // Each row starts from the order the row before left.
    Move const moves[] = {
        {"up", "[2,3]", {2, 3, 1, 4}},   {"down", "[2,3]", {1, 2, 3, 4}},
        {"down", "[3,2]", {1, 4, 2, 3}},  // the ids are a set: their order does not matter
        {"top", "[2,3]", {2, 3, 1, 4}},  {"bottom", "[2,3]", {1, 4, 2, 3}},
        {"up", "[1]", {1, 4, 2, 3}},  // already first
        {"up", "[1,2]", {1, 2, 4, 3}},   {"sideways", "[2]", {1, 2, 4, 3}},
    };
    // Because each row builds on the last, one wrong move makes the rows after it fail too; the
    // first failing trace is the one to look at.
    for (auto const& m : moves) {
        SCOPED_TRACE(std::string{m.direction} + " " + m.ids);
        EXPECT_EQ(call("move_in_queue",
                       R"({"queueId":")" + id + R"(","ids":)" + m.ids + R"(,"direction":")" + m.direction + R"("})"),
                  "null");
        EXPECT_EQ(items_of(id), m.after);
    }

    // A null queue id takes the download out of its queue. The moves ended at {1,2,4,3}, so
    // without 4 the order is {1,2,3}.
    EXPECT_EQ(call("set_queue", R"({"ids":[4],"queueId":null})"), "null");
    EXPECT_EQ(items_of(id), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(call("set_queue", R"({"ids":[3]})"), "null");  // a left-out queue id is null
    EXPECT_EQ(items_of(id), (std::vector<std::uint64_t>{1, 2}));

    // `update_queue` takes a whole queue and not a patch, so the test edits a copy of the object
    // that `create_queue` answered and sends it back complete.
    auto stored = created;
    stored["name"] = "Renamed";
    stored["items"] = json::Value::array({2, 1});
    auto const updated = value_of(call("update_queue", R"({"queue":)" + json::dump(stored) + "}"));
    EXPECT_EQ(updated.at("name"), "Renamed");

    auto const list = value_of(call("list_queues", "null"));
    ASSERT_TRUE(list.is_array());
    // The built-in queue is at the front of the list, which the pause test below also relies on
    // when it reads index 0.
    EXPECT_EQ(list.at(0).at("id"), "main");

    EXPECT_EQ(call("delete_queue", R"({"id":"main"})"), "built-in queues cannot be deleted");
    EXPECT_EQ(call("delete_queue", R"({"id":")" + id + R"("})"), "null");
    // The same key twice is refused while the arguments are read, so it doesn't matter that no
    // queue has either id.
    EXPECT_EQ(call("update_queue", R"({"queue":{"id":"q-x","id":"q-y"}})"),
              "invalid args `queue` for command `update_queue`: duplicate field `id`");
    // Arguments are read in order: a bad queue id is reported before bad ids.
    EXPECT_EQ(call("move_in_queue", R"({"queueId":1,"ids":"x","direction":"up"})"),
              "invalid args `queueId` for command `move_in_queue`: invalid type: integer `1`, expected a string");
}

TEST_F(ManagerCommands, startQueueIsRefusedWhileTheServiceLockHoldsTheManager)
{
    add_downloads(1);
    // Gives the queue something to run, so the refusal below can't be put down to an empty queue.
    EXPECT_EQ(call("set_queue", R"({"ids":[1],"queueId":"main"})"), "null");
    mgr->set_paused(true);
    EXPECT_EQ(call("start_queue", R"({"id":"main"})"), "Zorv is paused: work is in progress");
    // Being refused has to mean that nothing was switched on, so the queue is also read back as
    // not running.
    EXPECT_FALSE(value_of(call("list_queues", "null")).at(0).at("running").get<bool>());
    // No status address is set in this test: the pause alone is enough for the lock to be
    // reported.
    EXPECT_EQ(value_of(call("service_lock", "null")).at("locked"), true);

    mgr->set_paused(false);
    // With the pause lifted, starting an unknown queue, stopping one that doesn't run and
    // cancelling with nothing planned all answer null and not an error.
    EXPECT_EQ(call("start_queue", R"({"id":"no-such-queue"})"), "null");
    EXPECT_EQ(call("stop_queue", R"({"id":"main"})"), "null");
    EXPECT_EQ(call("cancel_when_done", "null"), "null");
    EXPECT_EQ(value_of(call("service_lock", "null")).at("locked"), false);
}

// `check_service_status` fetches the watched document and answers the snapshot after it, which
// `service_lock` then repeats; a minimum version above the running one locks for an update.
TEST_F(ManagerCommands, serviceLockCommandsAnswerTheWatchedDocument)
{
    // The document says `ok`, so the lock can't come from its status. It comes from the minimum
    // version: 9.0 is above the running 1.0.0.
    server.route("/status", [](auto const&) {
        return zorv::test::Reply::text(200,
                                       R"({"status":"ok","minVersion":"9.0","updateUrl":"https://z.example/get"})");
    });
    // The address has to be set before the check, as it is what the check fetches. It also turns
    // `enabled` to true, which is false in the snapshot without an address.
    parts.service->state().set_url(server.url("/status"));
    auto const checked = call("check_service_status", "null");
    auto const lock = value_of(checked);
    EXPECT_EQ(lock.at("locked"), true);
    EXPECT_EQ(lock.at("reason"), "update");
    EXPECT_EQ(lock.at("minVersion"), "9.0");
    EXPECT_EQ(lock.at("updateUrl"), "https://z.example/get");
    EXPECT_EQ(lock.at("appVersion"), "1.0.0");
    EXPECT_EQ(lock.at("enabled"), true);
    // The time differs from run to run, so just its type is checked.
    EXPECT_TRUE(lock.at("checkedAt").is_number());
    // Equal text includes `checkedAt`, so `service_lock` has to repeat the stored snapshot and
    // must not check again.
    EXPECT_EQ(call("service_lock", "null"), checked);
    // A lock from the document holds the queues just as a pause does, with the same sentence.
    EXPECT_EQ(call("start_queue", R"({"id":"main"})"), "Zorv is paused: work is in progress");
}

TEST_F(ManagerCommands, leftoverDeletionCountsWhatWentAway)
{
    // The answer is the count as a bare number; an empty list is valid and gives 0.
    EXPECT_EQ(call("delete_orphan_parts", R"({"paths":[]})"), "0");
    EXPECT_EQ(call("delete_orphan_parts", R"({"paths":[1]})"),
              "invalid args `paths` for command `delete_orphan_parts`: invalid type: integer `1`, expected a string");
}

TEST_F(ManagerCommands, playSoundTakesTheConfiguredFileOfTheKindUnlessOneIsGiven)
{
    // Sounds switched off still play: the options dialog plays them on demand.
    ASSERT_EQ(call("patch_settings",
                   R"({"patch":{"sounds":{"enabled":false,"complete":false,)"
                   R"("completeFile":"  /s/done.wav\t","failedFile":"   ","queueStopFile":"/s/stop.ogg"}}})")
                  .front(),
              '{');
    struct Case {
        char const* args;
        char const* played;
    };
    // A file in the arguments wins over the configured one even when it is empty: `"file":""`
    // gives `sound complete ` with a trailing space, while no file at all gives `sound failed`
    // without one. The configured `  /s/done.wav\t` is trimmed to `/s/done.wav`. A kind that isn't
    // known falls to the file for `queueStop`.
    Case const cases[] = {
        {R"({"kind":"complete"})", "sound complete /s/done.wav"},
        {R"({"kind":"complete","file":""})", "sound complete "},
        {R"({"kind":"complete","file":"/given.wav"})", "sound complete /given.wav"},
        {R"({"kind":"failed"})", "sound failed"},  // blanks only: the system sound
        {R"({"kind":"queueStart"})", "sound queueStart"},
        {R"({"kind":"queueStop"})", "sound queueStop /s/stop.ogg"},
        {R"({"kind":"anything"})", "sound anything /s/stop.ogg"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // Cleared for each row, so the comparison below also shows that one command plays exactly
        // one sound.
        desktop->calls.clear();
        EXPECT_EQ(call("play_sound", c.args), "null");
        EXPECT_EQ(desktop->calls, std::vector<std::string>{c.played});
    }
}

TEST_F(ManagerCommands, appInfoFindsTheConfiguredFfmpegFirst)
{
    // A plain text file is enough here, so the lookup goes by the file being there and the test
    // needs no real ffmpeg.
    auto const fake = temp / "tools" / "ffmpeg";
    std::filesystem::create_directories(fake.parent_path());
    std::ofstream{fake} << "#!/bin/sh\n";
    // Sets the path and then asks for the information, so each use covers both commands. The first
    // character tells success from failure: settings start with a brace, an error sentence
    // doesn't.
    auto const with = [&](std::string const& configured) {
        json::Value patch{{"patch", {{"ffmpegPath", configured}}}};
        EXPECT_EQ(call("patch_settings", json::dump(patch)).front(), '{');
        return value_of(call("app_info", "null"));
    };
    // The blanks around the path must be gone in the answer, which is compared with the clean path
    // below.
    auto const configured = with("  " + fake.string() + " ");
    EXPECT_EQ(configured.at("ffmpegFound"), true);
    EXPECT_EQ(configured.at("ffmpegPath"), fake.string());
    EXPECT_EQ(configured.at("dbPath"), (data_dir() / "zorv.db").string());
    // A folder is looked into for the program.
    EXPECT_EQ(with(fake.parent_path().string()).at("ffmpegPath"), fake.string());
    // Blanks are no path: the search runs as without one.
    EXPECT_EQ(with("   "), with(""));
    // Whether the machine has an ffmpeg of its own is unknown, so the fallback is compared with
    // the answer for an empty setting and not with a fixed value. A path that leads nowhere is
    // treated the same way.
    EXPECT_EQ(with((temp / "missing").string()), with(""));
}

// The Scheduler asks why the computer cannot be woken: the system's refusal while a schedule asks
// for a wake-up, nothing once none does.
class WakeTimerCommand : public zorv::test::OpenedManagerTest {};

TEST_F(WakeTimerCommand, answersTheSystemsRefusalWhileAScheduleAsksForAWakeUp)
{
    auto const reason = std::string{"timerfd_create failed: Operation not permitted (os error 1)"};
    auto wake = std::make_shared<zorv::test::RecordingWakeTimer>();
    // The timer is told to fail before the manager opens, so that the refusal is in place for
    // whatever the manager asks of it.
    wake->fail_with(reason);
    auto o = options();
    o.wake_timer = wake;
    // Opens by hand instead of through the fixture's `open()`, because the wake timer has to go in
    // with the options. For that reason `mgr` and the parts are also stored by hand below.
    auto opened = try_open(std::move(o));
    ASSERT_TRUE(opened.has_value());
    mgr = opened->manager;
    keep_parts(*opened);
    auto context = std::make_shared<Registry>();
    put_opened(*context, faces, parts);
    CommandFixture commands{context};
    // The timer would already fail here, but no schedule asks for a wake-up, so there is nothing
    // to report.
    EXPECT_EQ(commands.text("wake_timer_state", "null"), R"({"refused":null})");

    // This is a copy: a change to the schedule takes effect when `update` hands the queue back.
    auto queue = parts.queues->list().at(0);
    queue.schedule.start_enabled = true;
    // Both flags are set: a start time that is in use, and the wish to wake the computer for it.
    // Taking back the second one alone clears the refusal further down.
    queue.schedule.wake_to_start = true;
    ASSERT_TRUE(parts.queues->update(queue));
    EXPECT_EQ(commands.text("wake_timer_state", "null"), R"({"refused":")" + reason + R"("})");

    queue.schedule.wake_to_start = false;
    ASSERT_TRUE(parts.queues->update(queue));
    EXPECT_EQ(commands.text("wake_timer_state", "null"), R"({"refused":null})");
}

TEST(CommandsWithoutManager, answerThatTheManagerIsNotRunning)
{
    // Built without a registry from an opened manager, so the commands find none of its services.
    CommandFixture commands;
    for (auto const* name : {"get_settings", "list_queues", "cancel_when_done", "wake_timer_state"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(commands.text(name, "null"), ManagerMissing);
    }
    // Arguments are still read first.
    EXPECT_EQ(commands.text("start_queue", "{}"), "command start_queue missing required key id");
    // The arguments are valid, so the command gets past reading them and is refused for the
    // missing manager.
    EXPECT_EQ(commands.text("delete_orphan_parts", R"({"paths":[]})"), ManagerMissing);
    // The rows that take a face of the manager are refused the same way: the session, the runs,
    // and the shared session of a task.
    for (auto const& [name, args] :
         {std::pair{"list_downloads", "null"}, std::pair{"pause_downloads", R"({"ids":[1]})"},
          std::pair{"delete_completed", "null"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(commands.text(name, args), ManagerMissing);
    }
}

// Every plain row runs here with arguments that reach its real work (an existing download, a
// pending entry, a link list) over a manager with its store and settings file; none may touch
// the store, a file, the credential store or D-Bus while it holds the window thread.
TEST_F(ManagerCommands, plainRowsNeverWaitOnTheWindowThread)
{
    add_downloads(2);
    // Both calls answer the new id as a bare number, which the table below pastes into the
    // arguments of the rows that need an existing entry.
    auto const pending = call("new_pending_from_url", R"({"url":"https://example.test/a.bin"})");
    auto const links = call("new_pending_links", R"({"urls":["https://example.test/b.bin"],"source":"clipboard"})");
    struct Case {
        char const* name;
        std::string args;
    };
    // The order matters for the pending entries: each is read before it is cancelled, since a
    // cancelled one would no longer lead the read to its real work.
    Case const cases[] = {
        {"list_downloads", "null"},
        {"refresh_address", R"({"id":1})"},
        {"new_pending_from_url", R"({"url":"https://example.test/c.bin","extra":{"user":"u","password":"p"}})"},
        {"get_pending", R"({"id":)" + pending + "}"},
        {"cancel_pending", R"({"id":)" + pending + "}"},
        {"new_pending_links", R"({"urls":["https://example.test/d.bin"],"source":"clipboard"})"},
        {"get_pending_links", R"({"id":)" + links + "}"},
        {"cancel_pending_links", R"({"id":)" + links + "}"},
        {"list_queues", "null"},
        {"wake_timer_state", "null"},
        {"cancel_when_done", "null"},
        {"get_settings", "null"},
        {"service_lock", "null"},
        {"batch_expand", R"({"req":{"pattern":"https://example.test/[1-3].bin"}})"},
        {"pending_update", "null"},
        {"cancel_update", "null"},
        {"release_main_window", "null"},
        {"set_ui_language", R"({"code":"de"})"},
        {"selftest_eval", R"({"label":"main","js":"1"})"},
        {"play_status", R"({"id":1})"},
        {"play_subtitles", R"({"id":1,"run":1,"stream":0,"from":0})"},
        {"media_players", "null"},
        {"grabber_start", R"({"project":{}})"},
        {"grabber_stop", R"({"id":1})"},
        {"grabber_state", R"({"id":1})"},
        {"grabber_save_project", R"({"path":"/nonexistent/p.json","project":{}})"},
        {"grabber_load_project", R"({"path":"/nonexistent/p.json"})"},
    };
    std::set<std::string> covered;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        covered.insert(c.name);
        // The counter is a running total, so it is read anew for each row; a violation is then
        // charged to the row that caused it.
        auto const before = zorv_platform::blocking_violations();
        // The answer is not checked, as some rows may well be refused; it is kept to explain a
        // failure.
        auto const got = call(c.name, c.args);
        EXPECT_EQ(zorv_platform::blocking_violations(), before)
            << "had to " << zorv_platform::last_blocking_violation() << "; answered " << got;
    }
    // A new plain row is walked here too.
    for (auto const& name : commands->dispatcher.table().names()) {
        // Rows of another kind are not bound to the window thread by this rule and need no case
        // here.
        if (commands->dispatcher.table().find(name)->kind != RowKind::plain) continue;
        // EXPECT lets the loop go on, so one run names each row that lacks a case.
        EXPECT_TRUE(covered.contains(name)) << name << " has no case";
    }
}

// The walk above would pass with a guard that sees nothing: the store's statements are seen.
TEST_F(ManagerCommands, aPlainRowThatWritesTheStoreIsCaught)
{
    add_downloads(1);
    // A table of its own with a single row, so the offending command never joins the real ones.
    Table table;
    table.plain("update_download",
                [](Call const&, IdArgs const& a, zorv_core::manager::DownloadReads const& downloads,
                   zorv_core::store::NamedTexts& texts) -> zorv::Expected<void> {
                    // Reading the download is allowed on the window thread. The count below rises
                    // by exactly one, which leaves the `kv_set` as the statement that was caught.
                    auto record = downloads.get_download(a.id);
                    if (!record) return fail("no such download");
                    (void)texts.kv_set("last-edited", std::to_string(a.id));
                    return null_answer();
                });
    auto context = std::make_shared<Registry>();
    put_opened(*context, faces, parts);
    CommandFixture fixture{std::move(table), context};
    auto const before = zorv_platform::blocking_violations();
    // The row still answers normally: a violation is counted, it doesn't make the command fail.
    EXPECT_EQ(fixture.text("update_download", R"({"id":1})"), "null");
    EXPECT_EQ(zorv_platform::blocking_violations(), before + 1);
    EXPECT_STREQ(zorv_platform::last_blocking_violation(), "run a database statement");
}

// Every `from` in `text` as `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again: `a` to `aa` turns `aba` into `aabaa`. `from` must not be empty, since an
    // empty text is found at each position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The pages read the answers' text as it always was: member names, their order, null for what is
// absent, numbers as bare numbers. The rows answer typed values that the table writes, so a row
// whose type or writer changed shows up here as a different text.
TEST_F(ManagerCommands, answersKeepTheTextThePagesRead)
{
    add_downloads(2);
    // The members that `get_download` and `update_download` have in common, written once. The
    // server address and the folder differ from run to run, so they are marked here and filled in
    // just before the comparison.
    std::string const row =
        R"("url":"<server>/file","finalUrl":null,"fileName":"file2.bin","saveDir":"<dir>","savePath":"<dir>/file2.bin",)"
        R"("size":null,"downloaded":0,"status":"stopped","error":null,"speed":0,"eta":null,"resumable":null,)"
        R"("connections":0,"maxConnections":4,"category":"general","queueId":null,"description":"","referer":null,)"
        R"("kind":"http","mime":null,"addedAt":0,"lastTryAt":null,"completedAt":null,"speedLimit":null,"stage":null,)"
        R"("nextTryAt":null,"errorCode":null,"errorArgs":null)";
    struct Case {
        char const* name;
        char const* args;
        std::string text;
    };
    // The rows run in order over one manager. The rename comes after the first read, and it shows
    // in both `fileName` and `savePath`. Link lists and single entries draw on the same ids: the
    // list gets 1, so the next entry gets 2, which is the one cancelled.
    Case const cases[] = {
        {"get_download", R"({"id":2})",
         R"({"id":2,)" + row +
             R"(,"segments":[],"log":[],"userAgent":null,"hasCookies":false,"hasPostData":false,"user":null,)"
             R"("completion":{"showCompleteDialog":true,"action":"none","force":false},"mediaLabel":null})"},
        {"update_download", R"({"id":2,"patch":{"fileName":"renamed.bin"}})",
         R"({"id":2,)" + replaced(row, "file2.bin", "renamed.bin") + "}"},
        {"new_pending_links",
         R"({"urls":["https://a.example/x.zip","https://a.example/y.zip"],"source":"clipboard","sizes":[5,null]})",
         "1"},
        {"get_pending_links", R"({"id":1})",
         R"({"id":1,"source":"clipboard","pageUrl":null,"referer":null,"links":[)"
         R"({"url":"https://a.example/x.zip","text":"","fileName":"x.zip","ext":"zip","size":5},)"
         R"({"url":"https://a.example/y.zip","text":"","fileName":"y.zip","ext":"zip","size":null}]})"},
        {"new_pending_from_url", R"({"url":"https://a.example/z.zip"})", "2"},
        {"cancel_pending", R"({"id":2})", "null"},
        {"wake_timer_state", "null", R"({"refused":null})"},
        {"service_lock", "null",
         R"({"locked":false,"reason":null,"title":null,"message":null,"updateUrl":null,"minVersion":null,)"
         R"("appVersion":"1.0.0","enabled":false,"checkedAt":null,"lastError":null})"},
        {"cancel_update", "null", "false"},
        {"pending_update", "null", "null"},
        {"delete_completed", "null", "0"},
        {"grabber_state", R"({"id":3})", "no such grabber run"},
    };
    // Cuts the path off a complete address, which leaves the scheme, host and port that the marker
    // stands for.
    auto const server_address = replaced(server.url("/file"), "/file", "");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const expected = replaced(replaced(c.text, "<server>", server_address), "<dir>", download_dir().string());
        // The whole text has to match, so a member that is added, dropped or moved fails here even
        // when its value is right.
        EXPECT_EQ(call(c.name, c.args), expected);
    }
}

}  // namespace
}  // namespace zorv_lib::commands
