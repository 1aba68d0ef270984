// The yt-dlp commands over an opened manager, with the stand-in yt-dlp as the program found.
#include "app/commands/dispatcher.hpp"

#include "core/media/tools.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/fake_ytdlp.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zorv_lib::commands {
namespace {

// Each test gets an opened manager and a dispatcher over it, so commands are called by name with
// JSON text and their answers compared as text.
class ToolCommands : public zorv::test::OpenedManagerTest {
protected:
    ToolCommands()
    {
        // The flag belongs to the whole process, so a value left by an earlier test would make
        // installs and updates refuse here.
        zorv_core::media::tools::BUSY.store(false);
        open();
        auto context = std::make_shared<Registry>();
        put_opened(*context, faces, parts);
        context->put(std::make_shared<ProgramFacts const>(ProgramFacts{.data_dir = data_dir()}));
        commands.emplace(context);
    }

    // The JSON text null stands for a call without arguments.
    std::string call(std::string name) { return commands->text(std::move(name), "null"); }

    void set_ytdlp_path(std::string const& path)
    {
        json::Value patch{{"patch", {{"ytdlpPath", path}}}};
        // A command that succeeds answers with a JSON object, a refusal is plain text, so the
        // first character tells them apart. A failed ASSERT leaves only this helper, and the test
        // itself goes on.
        ASSERT_EQ(commands->text("patch_settings", json::dump(patch)).front(), '{');
    }

    std::optional<CommandFixture> commands;
};

// A yt-dlp named by the setting is reported and never updated; our copy in the data folder is
// updated with "-U", and the update's time goes into the manager's store.
TEST_F(ToolCommands, statusAndUpdateOfTheCopyInUse)
{
    std::filesystem::create_directories(temp / "tools");
    auto elsewhere = zorv::test::FakeYtdlp::make(temp / "tools");
    ASSERT_TRUE(elsewhere) << "python3 is needed";
    // The raw string keeps \n as a JSON escape, so the program prints a line end, which the
    // version in the status below no longer has.
    elsewhere->scenario(R"({"version": {"stdout": "2023.03.04\n"}})");
    set_ytdlp_path(elsewhere->program().string());

    auto const path = elsewhere->program().string();
    EXPECT_EQ(call("tool_status"), R"({"name":"yt-dlp","found":true,"path":")" + path +
                                       R"(","version":"2023.03.04","managed":false,"installable":true,"busy":false})");
    EXPECT_EQ(call("update_tool"), path +
                                       " was not installed by Zorv; update it the way it was installed (for "
                                       "Homebrew: brew upgrade yt-dlp)");

    std::filesystem::create_directories(data_dir() / "bin");
    auto ours = zorv::test::FakeYtdlp::make(data_dir() / "bin");
    ours->scenario(R"({"version": {"stdout": "2026.02.02\n"}, "update": {"stdout": "Updated\n"}})");
    set_ytdlp_path("");
    auto const managed = (data_dir() / "bin" / "yt-dlp").string();
    auto const expected = R"({"name":"yt-dlp","found":true,"path":")" + managed +
                          R"(","version":"2026.02.02","managed":true,"installable":true,"busy":false})";
    EXPECT_EQ(call("tool_status"), expected);
    // Nothing is stored before the first update, so the time read further down can only come from
    // the update_tool call.
    EXPECT_FALSE(mgr->store().kv_get("ytdlp_updated_at"));
    auto const before = mgr->clock().unix_ms();
    // The update answers with the same status text as tool_status, and already with busy false.
    EXPECT_EQ(call("update_tool"), expected);
    auto const stored = mgr->store().kv_get("ytdlp_updated_at");
    ASSERT_TRUE(stored);
    // The time is kept as decimal text in milliseconds. The clock may move during the update, so
    // the value is held between two readings instead of compared with one.
    EXPECT_GE(std::stoll(*stored), before);
    EXPECT_LE(std::stoll(*stored), mgr->clock().unix_ms());
    EXPECT_EQ(elsewhere->calls().size(), 1U);  // its version only
}

TEST_F(ToolCommands, installAndUpdateAreRefusedWhileOneRuns)
{
    std::filesystem::create_directories(data_dir() / "bin");
    auto ours = zorv::test::FakeYtdlp::make(data_dir() / "bin");
    ASSERT_TRUE(ours) << "python3 is needed";
    // The local keeps the mark to the end of the test, so all three calls meet it. Only the two
    // that change the program refuse; the status still answers.
    auto mark = zorv_core::media::tools::BusyMark::take();
    ASSERT_TRUE(mark);
    EXPECT_EQ(call("install_tool"), "yt-dlp is already being installed or updated");
    EXPECT_EQ(call("update_tool"), "yt-dlp is already being installed or updated");
    EXPECT_NE(call("tool_status").find(R"("busy":true)"), std::string::npos);
}

}  // namespace
}  // namespace zorv_lib::commands
