// The dispatcher's shared machinery, driven with rows made for the test: name look-up, the strict
// argument readers and their sentences, plain and asynchronous rows.
#include "app/commands/dispatcher.hpp"

#include "app/shell/acl.hpp"
#include "platform/blocking.hpp"
#include "platform/files.hpp"

#include "tests/app/commands/command_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace zorv_lib::commands {
namespace {

// Rows with the argument shapes of the real table, each answering what it read.
Table reading_rows()
{
    Table table;
    table.plain("get_download", [](Call const& call) -> zorv::Expected<std::uint64_t> {
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) return fail(id.error());
        return answer(*id);
    });
    table.plain("play_sound", [](Call const& call) -> zorv::Expected<std::string> {
        auto kind = call.args.required<std::string>("kind");
        if (!kind) return fail(kind.error());
        auto file = call.args.optional<std::string>("file");
        if (!file) return fail(file.error());
        return answer(*kind + "|" + file->value_or("<none>"));
    });
    table.plain("move_in_queue", [](Call const& call) -> zorv::Expected<std::vector<std::uint64_t>> {
        auto queue = call.args.required<std::string>("queueId");
        if (!queue) return fail(queue.error());
        auto ids = call.args.required<std::vector<std::uint64_t>>("ids");
        if (!ids) return fail(ids.error());
        return answer(*ids);
    });
    table.plain("play_subtitles", [](Call const& call) -> zorv::Expected<std::uint32_t> {
        auto stream = call.args.required<std::uint32_t>("stream");
        if (!stream) return fail(stream.error());
        return answer(*stream);
    });
    table.plain("patch_settings", [](Call const& call) -> zorv::Expected<json::Value> {
        auto patch = call.args.required<json::Value>("patch");
        if (!patch) return fail(patch.error());
        return answer(std::move(*patch));
    });
    table.plain("cancel_when_done", [](Call const&) -> zorv::Expected<void> { return null_answer(); });
    return table;
}

TEST(CommandArguments, readStrictlyWithFixedSentences)
{
    struct Case {
        char const* name;
        char const* args;
        char const* expected;  // the answer's JSON text, or the sentence
    };
    Case const cases[] = {
        {"get_download", R"({"id":7})", "7"},
        {"get_download", R"({"id":7,"other":[1,{"x":2}]})", "7"},  // keys nobody reads are ignored
        {"get_download", R"({"id":"7"})",
         "invalid args `id` for command `get_download`: invalid type: string \"7\", expected u64"},
        {"get_download", R"({"id":-1})",
         "invalid args `id` for command `get_download`: invalid value: integer `-1`, expected u64"},
        {"get_download", R"({"id":1.5})",
         "invalid args `id` for command `get_download`: invalid type: floating point `1.5`, expected u64"},
        {"get_download", R"({"id":null})",
         "invalid args `id` for command `get_download`: invalid type: null, expected u64"},
        {"get_download", R"({})", "command get_download missing required key id"},
        {"get_download", "null", "command get_download missing required key id"},
        {"get_download", R"({"id":7,"id":8})", "invalid args `id` for command `get_download`: duplicate field `id`"},
        // A repeated key that no argument reads does not matter.
        {"get_download", R"({"x":1,"id":3,"x":2})", "3"},
        {"get_download", R"({"id":7)", "invalid args `id` for command `get_download`: EOF while parsing an object"},
        {"get_download", R"({"id":7} x)", "invalid args `id` for command `get_download`: trailing characters"},
        {"play_sound", R"({"kind":"complete"})", R"("complete|<none>")"},
        {"play_sound", R"({"kind":"complete","file":null})", R"("complete|<none>")"},
        {"play_sound", R"({"kind":"complete","file":"/a.wav"})", R"("complete|/a.wav")"},
        {"play_sound", R"({"kind":"complete","file":3})",
         "invalid args `file` for command `play_sound`: invalid type: integer `3`, expected a string"},
        // Arguments are read in their order: only the first failure is reported.
        {"move_in_queue", R"({"queueId":5,"ids":"x"})",
         "invalid args `queueId` for command `move_in_queue`: invalid type: integer `5`, expected a string"},
        {"move_in_queue", R"({"queueId":"main","ids":[1,-2]})",
         "invalid args `ids` for command `move_in_queue`: invalid value: integer `-2`, expected u64"},
        {"move_in_queue", R"({"queueId":"main","ids":[1,2]})", "[1,2]"},
        {"play_subtitles", R"({"stream":4294967295})", "4294967295"},
        {"play_subtitles", R"({"stream":4294967296})",
         "invalid args `stream` for command `play_subtitles`: invalid value: integer `4294967296`, expected u32"},
        // Free JSON is kept as given, nested repeated names included (the body checks the shape).
        {"patch_settings", R"({"patch":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})"},
        {"cancel_when_done", "null", "null"},
        {"cancel_when_done", R"({"unused":1})", "null"},
    };
    CommandFixture fixture{reading_rows()};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " " + c.args);
        EXPECT_EQ(fixture.text(c.name, c.args), c.expected);
    }
}

TEST(CommandArguments, aByteBodyIsRefusedForTheFirstKey)
{
    CommandFixture fixture{reading_rows()};
    std::optional<Answer> got;
    ASSERT_TRUE(fixture.dispatcher.invoke("move_in_queue", {}, Payload{std::vector<std::uint8_t>{1, 2, 3}},
                                          [&](Answer a) { got = std::move(a); }));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(),
              "command move_in_queue expected a value for key queueId but the IPC call used a bytes payload");
}

TEST(CommandLookup, namesMatchExactly)
{
    CommandFixture fixture{reading_rows()};
    for (char const* name : {"Get_download", "get_download ", "get_downloads", "get", ""}) {
        SCOPED_TRACE(name);
        bool answered = false;
        EXPECT_FALSE(fixture.dispatcher.invoke(name, {}, Payload{}, [&](Answer) { answered = true; }));
        EXPECT_FALSE(answered);
        EXPECT_EQ(fixture.text(name, "{}"), std::string{"Command "} + name + " not found");
    }
}

TEST(CommandLookup, bodyFailuresAndExceptionsBecomeSentencesAndTheNextCallWorks)
{
    Table table = reading_rows();
    table.plain("stop_all", [](Call const&) -> zorv::Expected<void> { throw std::runtime_error("disk on fire"); });
    CommandFixture fixture{std::move(table)};
    EXPECT_EQ(fixture.text("stop_all", "null"), "disk on fire");
    EXPECT_EQ(fixture.text("get_download", R"({"id":1})"), "1");
}

TEST(AsyncCommands, returnBeforeTheBodyStartsAndAnswerLater)
{
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    auto started = std::make_shared<std::atomic<bool>>(false);
    Table table;
    table.async("zip_preview", [opened, started](Call call) -> rt::Task<zorv::Expected<std::uint64_t>> {
        started->store(true);
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) co_return fail(id.error());
        auto wait = [opened] { opened.wait(); };
        co_await rt::blocking(std::move(wait));
        co_return answer(*id * 2);
    });
    CommandFixture fixture{std::move(table)};

    auto reply = std::make_shared<std::promise<Answer>>();
    auto answered = reply->get_future();
    bool const handled = fixture.dispatcher.invoke("zip_preview", {}, Payload{std::string{R"({"id":21})"}},
                                                   [reply](Answer a) { reply->set_value(std::move(a)); });
    EXPECT_TRUE(handled);
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
    gate->set_value();
    auto const got = answered.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "42");
    EXPECT_TRUE(started->load());

    // Argument failures of an asynchronous row are answered the same way.
    EXPECT_EQ(fixture.text("zip_preview", R"({"id":"1"})"),
              "invalid args `id` for command `zip_preview`: invalid type: string \"1\", expected u64");
}

TEST(AsyncCommands, withoutARuntimeTheyAnswerThatTheProgramIsStarting)
{
    Table table;
    table.async("zip_preview", [](Call) -> rt::Task<zorv::Expected<void>> { co_return null_answer(); });
    Dispatcher dispatcher{std::make_shared<Registry>(), std::move(table)};
    EXPECT_EQ(text_of(call_and_wait(dispatcher, "zip_preview", "{}")), "Zorv is still starting");
}

TEST(AsyncCommands, afterTheRuntimeStoppedTheyAreAnsweredAtOnce)
{
    Table table;
    table.async("zip_preview", [](Call) -> rt::Task<zorv::Expected<void>> { co_return null_answer(); });
    auto faces = std::make_shared<Registry>();
    {
        rt::Runtime gone;
        use_runtime(*faces, gone);
    }
    Dispatcher dispatcher{faces, std::move(table)};
    EXPECT_EQ(text_of(call_and_wait(dispatcher, "zip_preview", "{}")), "Zorv is shutting down");
}

TEST(CommandLookup, theShellHandlerAnswersUnknownNamesItself)
{
    CommandFixture fixture{reading_rows()};
    auto handler = fixture.dispatcher.shell_handler();
    std::vector<std::string> answers;
    auto reply = [&answers](zorv_platform::desktop::CommandAnswer a) { answers.push_back(a ? *a : "!" + a.error()); };
    handler({"main", true, "get_download", R"({"id":3})"}, reply);
    handler({"main", true, "List_downloads", "null"}, reply);
    EXPECT_EQ(answers, (std::vector<std::string>{"3", "!Command List_downloads not found"}));
}

TEST(CommandTable, everyNameIsAValidLengthAndRegisteredOnce)
{
    auto const names = command_names();
    EXPECT_EQ(names.size(), 90U);
    std::set<std::string_view> seen;
    for (auto name : names) {
        SCOPED_TRACE(name);
        EXPECT_GE(name.size(), 8U);
        EXPECT_LE(name.size(), 21U);
        EXPECT_TRUE(seen.insert(name).second);
    }
    // The registered rows are exactly the names of the list: every command has a body, even one
    // that only says its part of the program is not there yet.
    Dispatcher dispatcher{std::make_shared<Registry>()};
    auto const rows = dispatcher.table().names();
    std::set<std::string_view> const registered{rows.begin(), rows.end()};
    EXPECT_EQ(registered, seen);
}

// The rows left on the window thread, and why each may stay there: it reads the manager's or the
// updater's memory, or asks the desktop for something that must happen on that thread. Every
// other row waits on something (the store, files, the credential store, D-Bus, the network, a
// task) and must not be plain; a plain row of that kind would stall every window while it runs.
std::set<std::string_view> const& plain_rows()
{
    static std::set<std::string_view> const rows{
        // The manager's and the pending tables' memory.
        "list_downloads", "refresh_address", "new_pending_from_url", "get_pending", "cancel_pending",
        "new_pending_links", "get_pending_links", "cancel_pending_links", "list_queues", "wake_timer_state",
        "cancel_when_done", "get_settings", "service_lock", "grabber_stop", "grabber_state",
        // Pure computation on the arguments.
        "batch_expand",
        // The updater's slots.
        "pending_update", "cancel_update",
        // The desktop, whose windows live on this thread.
        "release_main_window", "set_ui_language", "selftest_eval"};
    return rows;
}

TEST(CommandTable, onlyRowsThatReadMemoryRunOnTheWindowThread)
{
    Dispatcher dispatcher{std::make_shared<Registry>()};
    for (auto const& name : dispatcher.table().names()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dispatcher.table().find(name)->kind == RowKind::plain, plain_rows().contains(name));
        EXPECT_EQ(dispatcher.table().find(name)->is_async(), !plain_rows().contains(name));
    }
}

// A plain row that reaches the disk is caught the first time it runs, however fast the disk; the
// same work on the blocking pool is not.
TEST(CommandTable, aPlainRowThatWritesAFileIsCaught)
{
    auto const folder = std::filesystem::temp_directory_path() / ("zorv-guard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto const file = folder / "written";
    auto write = [file](Call const&, NoArgs) -> zorv::Expected<void> {
        if (auto done = zorv_platform::write_file_atomically(file, "x"); !done) return fail(done.error());
        return null_answer();
    };
    auto const ran_on = std::make_shared<std::atomic<std::thread::id>>();
    Table table;
    table.plain("stop_all", write);
    table.blocking("resume_all", [write, ran_on](Call const& call, NoArgs none) -> zorv::Expected<void> {
        ran_on->store(std::this_thread::get_id());
        return write(call, none);
    });
    CommandFixture fixture{std::move(table)};

    auto const before = zorv_platform::blocking_violations();
    EXPECT_EQ(fixture.text("resume_all", "null"), "null");
    EXPECT_NE(ran_on->load(), std::this_thread::get_id());
    EXPECT_EQ(zorv_platform::blocking_violations(), before);
    EXPECT_EQ(fixture.text("stop_all", "null"), "null");
    EXPECT_EQ(zorv_platform::blocking_violations(), before + 1);
    EXPECT_STREQ(zorv_platform::last_blocking_violation(), "use a file");
    // Outside a row the same call is no fault.
    (void)zorv_platform::write_file_atomically(file, "y");
    EXPECT_EQ(zorv_platform::blocking_violations(), before + 1);
    std::filesystem::remove_all(folder);
}

// The permission table and the command table name the same commands: a command no window may
// call is dead, and a grant of a name that is no command hides a typo in one of them.
TEST(CommandTable, thePermissionTableGrantsExactlyTheCommands)
{
    std::set<std::string_view> const names{command_names().begin(), command_names().end()};
    std::set<std::string_view> granted;
    for (auto const& [name, patterns] : acl::grants()) {
        if (name.starts_with("plugin:")) continue;
        SCOPED_TRACE(name);
        EXPECT_TRUE(names.contains(name));
        EXPECT_FALSE(patterns.empty());
        granted.insert(name);
    }
    for (auto name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(granted.contains(name));
    }
}

}  // namespace
}  // namespace zorv_lib::commands
