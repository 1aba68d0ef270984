// The site grabber's five commands through the dispatcher, as the grabber window calls them.
#include "app/commands/dispatcher.hpp"
#include "core/base/json_value.hpp"
#include "core/manager/grabber_task.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace zorv_lib::commands {
namespace {

namespace fs = std::filesystem;

class GrabberCommands : public zorv::test::OpenedManagerTest {
protected:
    GrabberCommands()
    {
        open();
        auto context = std::make_shared<Registry>();
        put_opened(*context, faces, parts);
        commands.emplace(context);
        server.route("/", [](zorv::test::ReceivedRequest const&) {
            auto page = zorv::test::Reply::text(200, R"(<a href="/f.zip">f</a>)");
            page.headers = {{"content-type", "text/html"}};
            return page;
        });
    }

    std::string call(std::string name, std::string args) { return commands->text(std::move(name), std::move(args)); }
    std::string quoted(std::string const& text) const { return json::to_text(text); }

    std::optional<CommandFixture> commands;
};

// Saving writes the file with the extension added and no secrets, answers the path written, and
// reads its project argument as a free object first, so the last of two equal keys counts;
// loading answers all fourteen keys in order, the file's cookies included.
TEST_F(GrabberCommands, projectsAreSavedAndLoadedThroughTheirFiles)
{
    auto const path = (temp / "site").string();
    auto const saved = call(
        "grabber_save_project",
        R"({"path":)" + quoted(path) +
            R"(,"project":{"startUrl":"https://a/","startUrl":"https://b/","depth":2,"password":"pw","cookies":"c=1"}})");
    EXPECT_EQ(saved, quoted(path + ".zorvgrab"));
    auto const text = zorv::test::file_bytes(path + ".zorvgrab");
    EXPECT_NE(text.find(R"("startUrl": "https://b/")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("password": null)"), std::string::npos) << text;

    EXPECT_EQ(call("grabber_load_project", R"({"path":)" + quoted(path + ".zorvgrab") + "}"),
              R"({"startUrl":"https://b/","depth":2,"otherSitesDepth":0,"sameSiteOnly":false,"includePatterns":[],)"
              R"("excludePatterns":[],"fileTypes":[],"minSizeKb":0,"maxSizeKb":0,"maxPages":0,"concurrency":0,)"
              R"("user":null,"password":null,"cookies":null})");
    zorv::test::write_file(temp / "hand.zorvgrab", R"({"startUrl":"x","cookies":"sid=9"})");
    auto const hand = call("grabber_load_project", R"({"path":)" + quoted((temp / "hand.zorvgrab").string()) + "}");
    EXPECT_NE(hand.find(R"("cookies":"sid=9")"), std::string::npos) << hand;

    EXPECT_EQ(call("grabber_load_project", R"({"path":)" + quoted(temp.path().string()) + "}"),
              "cannot read " + temp.path().string() + ": not a regular file");
    auto const folder = temp / "taken.zorvgrab";
    fs::create_directory(folder);
    auto const refused =
        call("grabber_save_project", R"({"path":)" + quoted(folder.string()) + R"(,"project":{"startUrl":"x"}})");
    EXPECT_EQ(refused.rfind("cannot write " + folder.string() + ": ", 0), 0u) << refused;
}

// A project argument that is not an object, or holds a value of the wrong type, is the shell's
// argument error naming the key and the command.
TEST_F(GrabberCommands, aProjectThatCannotBeReadIsAnArgumentError)
{
    EXPECT_EQ(call("grabber_start", R"({"project":[1]})"),
              "invalid args `project` for command `grabber_start`: invalid type: sequence, expected a map");
    EXPECT_EQ(call("grabber_start", R"({"project":{"startUrl":"https://h/","depth":-1}})"),
              "invalid args `project` for command `grabber_start`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(call("grabber_save_project", R"({"path":"/tmp/x","project":{"user":3}})"),
              "invalid args `project` for command `grabber_save_project`: invalid type: integer `3`, expected a "
              "string");
}

// A run started by command is read, stopped and gone by id; unknown ids answer as the window
// expects.
TEST_F(GrabberCommands, runsAreStartedReadAndStoppedById)
{
    EXPECT_EQ(call("grabber_start", R"({"project":{"startUrl":"example.com"}})"),
              "enter a valid start address (http:// or https://)");
    auto const id = call("grabber_start", R"({"project":{"startUrl":)" + quoted(server.url("/")) + "}}");
    EXPECT_EQ(id, "1");
    ASSERT_TRUE(zorv::test::eventually([&] {
        auto const state = json::parse(call("grabber_state", R"({"id":1})"));
        return state && state->is_object() && state->at("done") == true;
    }));
    auto const state = call("grabber_state", R"({"id":1})");
    EXPECT_NE(state.find(R"("url":")" + server.url("/f.zip") + R"(")"), std::string::npos) << state;
    EXPECT_EQ(state.rfind(R"({"id":1,"running":false,"pagesExplored":1,"pagesQueued":0,"files":[)", 0), 0u) << state;
    EXPECT_EQ(call("grabber_stop", R"({"id":1})"), "null");
    EXPECT_EQ(call("grabber_stop", R"({"id":99})"), "null");
    EXPECT_EQ(call("grabber_state", R"({"id":99})"), "no such grabber run");
}

}  // namespace
}  // namespace zorv_lib::commands
