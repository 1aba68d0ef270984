// The application, window, sound, self-test, update and waiting commands with a fake desktop.
#include "app/commands/dispatcher.hpp"

#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zorv_lib::commands {
namespace {

namespace fs = std::filesystem;

// Calls commands by name with JSON text through a real dispatcher and compares the answer text
// exactly. Side effects are then checked on the fake desktop's record, in files under a temporary
// folder, or by further calls that read the updater slots. The fixture files facts, desktop, slots
// and environment in one registry before the dispatcher is built, and keeps its own handles to
// them, so a test can change what a command finds between two calls. Successes and failures both
// come back as plain text, so only the wording, or the quotes of a JSON string, tells them apart.
std::string read_all(fs::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    // A file that could not be opened inserts no characters, so the result is an empty string and
    // the caller's comparison fails without an exception.
    out << in.rdbuf();
    return out.str();
}

// GoogleTest builds a new one for each test, so recorded calls, variables and slots never carry
// over from one test to the next.
class AppCommands : public ::testing::Test {
protected:
    AppCommands()
    {
        auto context = std::make_shared<Registry>();
        fs::create_directories(temp.path() / "data");
        context->put(
            std::make_shared<ProgramFacts const>(ProgramFacts{.data_dir = temp.path() / "data", .version = "2.0.0"}));
        // Converted to the interface type first, because entries are looked up by type and the
        // commands know only Desktop, not the fake.
        context->put(std::shared_ptr<Desktop>{desktop});
        context->put(updater);
        // Keeps a reference to `env`, not a copy: a variable set in the middle of a test is seen
        // by the next command.
        context->put(environment_of(env));
        commands.emplace(context);
    }

    std::string call(std::string name, std::string args, Caller caller = {})
    {
        return commands->text(std::move(name), std::move(args), std::move(caller));
    }
    // Uses EXPECT because the ASSERT macros work only in functions returning void; after a parse
    // failure the test goes on with a default value.
    json::Value value_of(std::string const& text)
    {
        auto parsed = json::parse(text);
        EXPECT_TRUE(parsed.has_value()) << text;
        return parsed ? *parsed : json::Value{};
    }

    zorv::test::TempFolder temp;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<UpdaterSlots> updater = std::make_shared<UpdaterSlots>();
    std::map<std::string, std::string> env;
    // Optional because the registry must be filled in the constructor body before the dispatcher
    // exists. Declared last, it is destroyed first, while the `env` it refers to is still alive.
    std::optional<CommandFixture> commands;
};

TEST_F(AppCommands, appInfoKeepsItsKeyOrder)
{
    auto const info = call("app_info", "null");
    auto const data = (temp.path() / "data").string();
    auto const prefix = R"({"name":"Zorv","version":"2.0.0","os":"linux","dataDir":")" + data + R"(","dbPath":")" +
                        data + R"(/zorv.db","ffmpegFound":)";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest depends on whether the machine has ffmpeg, and is checked only for agreeing
    // with itself.
    EXPECT_EQ(info.rfind(prefix, 0), 0U) << info;
    auto const v = value_of(info);
    EXPECT_EQ(v.at("ffmpegFound").get<bool>(), !v.at("ffmpegPath").is_null());
}

// The pages offer the update check and the statistics prompt only when the build can keep their
// promise; they learn it from these two keys, last in the answer.
TEST_F(AppCommands, appInfoSaysWhetherTheBuildCanUpdateAndReport)
{
    struct Case {
        bool can_update;
        bool sends_usage_reports;
        char const* ending;
    };
    Case const cases[] = {
        {false, false, R"("canUpdate":false,"sendsUsageReports":false})"},
        {true, false, R"("canUpdate":true,"sendsUsageReports":false})"},
        {false, true, R"("canUpdate":false,"sendsUsageReports":true})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ending);
        // The filed facts are const, so a copy is changed and put back in place of the old entry;
        // the next call has to read the new one.
        auto facts = *commands->faces->find<ProgramFacts const>();
        facts.can_update = c.can_update;
        facts.sends_usage_reports = c.sends_usage_reports;
        commands->faces->put(std::make_shared<ProgramFacts const>(std::move(facts)));
        auto const info = call("app_info", "null");
        EXPECT_TRUE(info.ends_with(c.ending)) << info;
    }
}

TEST_F(AppCommands, playSoundChoosesTheGivenOrTheConfiguredFile)
{
    // Without settings the defaults hold: no file configured for any kind.
    struct Case {
        char const* args;
        // The fake adds a space and the file only when a file was passed. An empty file therefore
        // gives "sound queueStop " with a trailing space, while null or no file gives no space at
        // all.
        char const* played;
    };
    Case const cases[] = {
        {R"({"kind":"complete"})", "sound complete"},
        {R"({"kind":"complete","file":null})", "sound complete"},
        {R"({"kind":"failed","file":"/x/y.wav"})", "sound failed /x/y.wav"},
        // An empty file given is passed on as it is: the system sound plays, not a configured one.
        {R"({"kind":"queueStop","file":""})", "sound queueStop "},
        {R"({"kind":"other"})", "sound other"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // The comparison below is against the whole record, so calls left from the previous case
        // would make it fail.
        desktop->calls.clear();
        EXPECT_EQ(call("play_sound", c.args), "null");
        EXPECT_EQ(desktop->calls, std::vector<std::string>{c.played});
    }
    EXPECT_EQ(call("play_sound", R"({"file":"a"})"), "command play_sound missing required key kind");
    EXPECT_EQ(call("play_sound", R"({"kind":"complete","file":true})"),
              "invalid args `file` for command `play_sound`: invalid type: boolean `true`, expected a string");
}

TEST_F(AppCommands, windowsAndClipboardGoThroughTheDesktop)
{
    struct Case {
        char const* name;
        char const* args;
        char const* answer;
        char const* desktop_call;  // "" when the desktop is not asked
    };
    // A null id counts as no id, and a null argument object as no arguments. Rows with a badly
    // typed value expect no desktop call: reading the arguments fails before the desktop is
    // reached.
    Case const cases[] = {
        {"open_window", R"({"kind":"progress","id":7})", "null", "open_window progress 7"},
        {"open_window", R"({"kind":"batch","id":null})", "null", "open_window batch"},
        {"open_window", R"({"kind":"batch"})", "null", "open_window batch"},
        {"open_window", R"({"kind":"progress","id":-7})",
         "invalid args `id` for command `open_window`: invalid value: integer `-7`, expected u64", ""},
        {"close_window", R"({"label":"progress-9"})", "null", "close_window progress-9"},
        {"quit_app", "null", "null", "quit_app"},
        {"quit_app", R"({"confirmed":true})", "null", "quit_app confirmed"},
        {"quit_app", R"({"confirmed":"yes"})",
         "invalid args `confirmed` for command `quit_app`: invalid type: string \"yes\", expected a boolean", ""},
        {"release_main_window", "null", "null", "release_main_window"},
        {"set_ui_language", R"({"code":"pt-BR"})", "null", "language pt-BR"},
        {"read_clipboard_text", "null", R"("")", "clipboard"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " " + c.args);
        desktop->calls.clear();
        EXPECT_EQ(call(c.name, c.args), c.answer);
        // An empty text has to become an empty list; a list holding one empty string would expect
        // a call that was never made.
        std::vector<std::string> const expected = std::string_view{c.desktop_call}.empty()
                                                      ? std::vector<std::string>{}
                                                      : std::vector<std::string>{c.desktop_call};
        EXPECT_EQ(desktop->calls, expected);
    }

    desktop->clipboard = "https://example.test/a b\"c";
    EXPECT_EQ(call("read_clipboard_text", "null"), R"("https://example.test/a b\"c")");
    // The fake still records the call but returns this error, whose sentence must arrive unchanged
    // as the answer.
    desktop->open_error = "unknown window kind nope";
    EXPECT_EQ(call("open_window", R"({"kind":"nope"})"), "unknown window kind nope");
}

// The sound's file checks and preroll and the tray question may wait for seconds: they run on the
// blocking pool, on neither the window thread nor a runtime worker (both guarded here); the hide
// or quit itself takes the answer to the window thread.
TEST_F(AppCommands, theSoundAndTheTrayQuestionWaitOnTheBlockingPool)
{
    // Taken before the calls and compared afterwards, so that violations counted earlier in the
    // process do not matter here.
    auto const before = zorv_platform::blocking_violations_anywhere();
    EXPECT_EQ(call("play_sound", R"({"kind":"complete"})"), "null");
    desktop->tray = false;
    EXPECT_EQ(call("quit_app", R"({"confirmed":true})"), "null");
    EXPECT_EQ(zorv_platform::blocking_violations_anywhere(), before);
    // The record is not cleared between the two calls, so it shows both in order. The "without
    // tray" ending shows that the tray's answer reached quit_app.
    EXPECT_EQ(desktop->calls, (std::vector<std::string>{"sound complete", "quit_app confirmed without tray"}));
}

TEST_F(AppCommands, selftestCommandsNeedTheModeExceptTheReport)
{
    EXPECT_EQ(call("selftest_eval", R"({"label":"main","js":"1"})"), "self-test only");
    EXPECT_EQ(call("selftest_plant_orphan", R"({"name":"a"})"), "self-test only");
    // A value that is not text does not switch the mode on.
    env["ZORV_SELFTEST"] = "dir=\xff";
    EXPECT_EQ(call("selftest_plant_orphan", R"({"name":"a"})"), "self-test only");

    // The report reads in its record's order whatever order the page sent: the counts before the
    // results, each result's name first, the page's additions after the fields they extend.
    auto const written = call("selftest_report", R"({"report":{"skipped":1,"results":[{"z":1,"skipped":true,"ms":3,
        "detail":"v2.0.0","ok":true,"name":"appInfo"},[2]],"passed":2,"failed":0,"extra":null,"when":"2026-12-17T12:00:00.000Z"}})");
    auto const report = temp.path() / "data" / "selftest.json";
    EXPECT_EQ(written, "\"" + report.string() + "\"");
    // The page sent "skipped" first and "z" first within its result; both land after the known
    // fields. A result that is not an object, here [2], is kept as it is, and so is the null
    // "extra".
    EXPECT_EQ(read_all(report), R"({
  "when": "2026-12-17T12:00:00.000Z",
  "passed": 2,
  "failed": 0,
  "results": [
    {
      "name": "appInfo",
      "ok": true,
      "detail": "v2.0.0",
      "ms": 3,
      "skipped": true,
      "z": 1
    },
    [
      2
    ]
  ],
  "skipped": 1,
  "extra": null
})");
    // A report that is not an object is written without reordering, and replaces the earlier file
    // at the same path.
    EXPECT_EQ(call("selftest_report", R"({"report":[1]})"), written);
    EXPECT_EQ(read_all(report), "[\n  1\n]");

    env["ZORV_SELFTEST"] = "base=http://127.0.0.1:1";
    // The raw string needs the delimiter x because the script's own `)"` would otherwise end the
    // literal.
    EXPECT_EQ(call("selftest_eval", R"x({"label":"main","js":"go()"})x"), "null");
    EXPECT_EQ(desktop->calls.back(), "eval main go()");
    // The fake knows only the window "main", so its false answer for "player-3" becomes this
    // sentence.
    EXPECT_EQ(call("selftest_eval", R"x({"label":"player-3","js":"go()"})x"), "no such window");
}

TEST_F(AppCommands, plantedLeftoverGoesToTheSelftestFolder)
{
    auto const folder = temp.path() / "new" / "deeper";
    // The parts are separated by "&". The bare "dir" has no value and is passed over, the first
    // "dir=" with a value wins, and "/elsewhere" is ignored.
    env["ZORV_SELFTEST"] = "base=x&dir&dir=" + folder.string() + "&dir=/elsewhere";
    auto const expected = folder / "orphan-test.bin.zorvpart";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);  // a second plant replaces the file and answers the same path
        EXPECT_EQ(call("selftest_plant_orphan", R"({"name":"orphan-test.bin"})"), "\"" + expected.string() + "\"");
        auto const bytes = read_all(expected);
        EXPECT_EQ(bytes, std::string(65536, '\0'));
    }
    // The folder and its parent did not exist before, so the command created them. The mask leaves
    // out bits beyond the nine permission bits, such as an inherited set-group-ID.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    struct Name {
        char const* name;
        bool accepted;
    };
    // These names are pasted into JSON text as they stand: the literal "a\\\\b" is a, two
    // backslashes, b, which JSON reads as a single backslash.
    Name const names[] = {{"", false},       {".hidden", false}, {"a/b", false},
                          {"a\\\\b", false}, {"a b+c,d!", true}, {"x.", true}};
    for (auto const& n : names) {
        SCOPED_TRACE(n.name);
        auto const got = call("selftest_plant_orphan", std::string{R"({"name":")"} + n.name + R"("})");
        if (n.accepted) {
            EXPECT_EQ(got.front(), '"') << got;
        } else {
            // The message carries the decoded name, so the expected text goes through the same
            // JSON decoding.
            auto parsed = json::parse(std::string{"\""} + n.name + "\"");
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(got, "bad name " + parsed->get<std::string>());
        }
    }

    // A self-test folder that is a symbolic link is refused.
    auto const link = temp.path() / "link";
    // The target is the folder accepted above, so only the link itself can be the reason for the
    // refusal.
    fs::create_directory_symlink(folder, link);
    env["ZORV_SELFTEST"] = "dir=" + link.string();
    EXPECT_EQ(call("selftest_plant_orphan", R"({"name":"x"})"), "Too many levels of symbolic links (os error 40)");

    // So is one that others may enter, which another user could have made before us.
    auto const open = temp.path() / "open";
    fs::create_directory(open);
    // Sets the mode outright, since the one given at creation is narrowed by the process's umask
    // and might not be 0777.
    fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    env["ZORV_SELFTEST"] = "dir=" + open.string();
    EXPECT_EQ(call("selftest_plant_orphan", R"({"name":"x"})"), open.string() + " is open to other users (mode 0777)");
    // The refusal has to come before anything is written into the folder.
    EXPECT_FALSE(fs::exists(open / "x.zorvpart"));
}

TEST_F(AppCommands, updaterSlotsAnswerWhatTheUpdaterLeftThere)
{
    EXPECT_EQ(call("pending_update", "null"), "null");
    EXPECT_EQ(call("cancel_update", "null"), "false");
    // Without the updater behind them, the check and the install say so.
    EXPECT_EQ(call("check_for_update", "null"), "the updater is not running");
    EXPECT_EQ(call("install_update", "null"), "the updater is not running");
    {
        // Held only for this block: the calls below wait for commands that use the same slots, and
        // must not find the mutex still taken by the test.
        std::lock_guard const hold{updater->mutex};
        updater->pending = zorv_lib::updater::UpdateInfo{
            .current = "2.0.0", .version = "2.1.0", .notes = "", .changelog = "", .date = std::nullopt};
        updater->cancel = [] { return true; };
    }
    auto const stored = R"({"current":"2.0.0","version":"2.1.0","notes":"","changelog":"","date":null})";
    EXPECT_EQ(call("pending_update", "null"), stored);
    EXPECT_EQ(call("pending_update", "null"), stored);  // reading leaves the slot as it was
    EXPECT_EQ(call("cancel_update", "null"), "true");
    // The first cancel used up the stored function, so there is nothing left to cancel, although
    // the pending update was readable twice.
    EXPECT_EQ(call("cancel_update", "null"), "false");
    updater->installing = true;
    // No updater is running here either, so the check for a running install must come before the
    // one for a missing updater.
    EXPECT_EQ(call("install_update", "null"), "An update is already being installed.");

    auto const lock = call("check_service_status", "null");
    EXPECT_EQ(lock, R"({"locked":false,"reason":null,"title":null,"message":null,"updateUrl":null,"minVersion":null,)"
                    R"("appVersion":"2.0.0","enabled":false,"checkedAt":null,"lastError":null})");
    // No service status was filed in this registry, so both commands give the same unlocked
    // answer, with the version taken from the program facts.
    EXPECT_EQ(call("service_lock", "null"), lock);
}

TEST_F(AppCommands, commandsWaitingForTheirSubsystemReadArgumentsFirst)
{
    struct Case {
        char const* name;
        char const* args;
        char const* answer;
    };
    // No run was started, so id 5 is unknown to both: stopping it still succeeds, while asking for
    // its state is an error.
    Case const cases[] = {
        {"grabber_stop", R"({"id":5})", "null"},
        {"grabber_state", R"({"id":5})", "no such grabber run"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " " + c.args);
        EXPECT_EQ(call(c.name, c.args), c.answer);
    }
}

}  // namespace
}  // namespace zorv_lib::commands
