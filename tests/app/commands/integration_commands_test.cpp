// The browser integration's commands over an opened manager, with the home and configuration
// folders and the program's shipped files in the test's temporary folder.
#include "app/commands/dispatcher.hpp"

#include "core/manager/browsers.hpp"
#include "platform/opener.hpp"
#include "platform/program.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zorv_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace rt = zorv_core::rt;

// Keeps the programs it is asked to start.
class FirefoxStarter final : public zorv_platform::Opener {
public:
    // Records the request as one word and the path, so a test can compare the whole list of calls
    // as plain text. No desktop program is started.
    zorv::Expected<void> open_path(fs::path const& path) override
    {
        calls.push_back("open " + path.string());
        return {};
    }
    bool opens_folders() override { return folders; }
    // Tests flip this through the pointer they keep, to play a desktop with and without a file
    // manager.
    bool folders = true;
    zorv::Expected<void> reveal(fs::path const&) override { return {}; }
    // Joins program and arguments with single spaces: `firefox-esr` with one argument `a.xpi` is
    // kept as `start firefox-esr a.xpi`. An argument that itself holds a space can't be told from
    // two arguments here.
    zorv::Expected<void> start_with(std::string const& program, std::vector<std::string> const& arguments) override
    {
        std::string call = "start " + program;
        for (auto const& argument : arguments) call += " " + argument;
        calls.push_back(std::move(call));
        return {};
    }
    std::vector<std::string> calls;
};

class IntegrationCommands : public zorv::test::OpenedManagerTest {
protected:
    // The members `env` and `commands` have their initial values before this body runs, so the
    // body may read `env` and fill `commands` last, once the registry is complete.
    IntegrationCommands()
    {
        open();
        // The host program has to be a file on disk for the status to answer `hostExists` as true;
        // its content is not run.
        zorv::test::write_file(host(), "#!/bin/sh\n");
        // These two files stand for the shipped extension. The install test looks for the text of
        // `background.js` in the data folder to see that the copy took place.
        zorv::test::write_file(temp / "program/extension/chromium/manifest.json", R"({"manifest_version":3})");
        zorv::test::write_file(temp / "program/extension/chromium/background.js", "// relay");
        auto context = std::make_shared<Registry>();
        put_opened(*context, faces, parts);
        context->put(std::make_shared<ProgramFacts const>(ProgramFacts{
            .data_dir = data_dir(), .host_program = host(), .extension_source = temp / "program/extension"}));
        // The tests change `env` after this line and expect the commands to notice, so the
        // registered environment must keep reading this map instead of a snapshot.
        context->put(environment_of(env));
        commands.emplace(context);
    }

    fs::path host() const { return temp / "program/zorv-host"; }
    // Passes `null` as arguments, since the commands called in these tests take none.
    std::string call(std::string name) { return commands->text(std::move(name), "null"); }
    // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
    // Text that doesn't parse is reported and a null value goes back to the caller.
    json::Value value_of(std::string const& text)
    {
        auto parsed = json::parse(text);
        EXPECT_TRUE(parsed.has_value()) << text;
        return parsed ? *parsed : json::Value{};
    }

    // Both folders lie inside the temporary folder, so detection and registration stay away from
    // the home of whoever runs the tests. There is no PATH at first, so no browser program can be
    // found until a test sets one.
    std::map<std::string, std::string> env{{"HOME", (temp / "home").string()},
                                           {"XDG_CONFIG_HOME", (temp / "config").string()}};
    std::optional<CommandFixture> commands;
};

TEST_F(IntegrationCommands, theStatusKeepsItsKeyOrderAndListsGreetedConnections)
{
    // The pointer is converted to the interface before the call, so `put` sees an `Opener` and not
    // a `FirefoxStarter`.
    commands->faces->put(
        std::shared_ptr<zorv_platform::Opener>{std::make_shared<FirefoxStarter>()});  // a desktop with a file manager
    auto const extension = data_dir().string() + "/extension";
    // Compared as raw text, because a parsed object would not show a change in the order of the
    // keys. The paths are pasted in unescaped, which works while they hold no quote or backslash.
    auto const start = R"({"extensionId":"cnmnjdpehlgjgdklkoiblcnckokbkffa","chromiumExtensionDir":")" + extension +
                       R"(/chromium","firefoxExtensionDir":")" + extension + R"(/firefox","firefoxXpiPath":")" +
                       extension + R"(/zorv-firefox.xpi","hostPath":")" + host().string() +
                       R"(","hostExists":true,"hostBuildCommand":"","browsers":[{"id":"chrome","name":"Google Chrome",)"
                       R"("detected":false,)";
    auto const quiet = call("integration_status");
    // `rfind` with position 0 tests for a prefix: it can match at the start and nowhere else.
    EXPECT_EQ(quiet.rfind(start, 0), 0U) << quiet;
    EXPECT_TRUE(quiet.ends_with(R"(],"connected":[],"extensionFound":false,"fileManager":true})")) << quiet;
    EXPECT_EQ(value_of(quiet).at("browsers").size(), 9U);

    // Two extensions said hello; a third connection has not yet and is left out.
    auto [tx1, rx1] = rt::channel<std::string>();
    auto [tx2, rx2] = rt::channel<std::string>();
    auto [tx3, rx3] = rt::channel<std::string>();
    auto& registry = mgr->browsers();
    auto const one = registry.add(tx1);
    auto const two = registry.add(tx2);
    registry.add(tx3);
    // The greetings come in the reverse order of the connections: `two` first, then `one`. The
    // answer below still lists `one` first, so its order is not that of the `set_hello` calls.
    registry.set_hello(two, {.browser = "Firefox", .version = "128.0", .ext_version = "1.0.0", .since = 1700000000000});
    registry.set_hello(one, {.browser = "browser", .version = "", .ext_version = "", .since = 0});
    auto const connected = call("integration_status");
    EXPECT_TRUE(connected.ends_with(R"(],"connected":[{"browser":"browser","version":"","extVersion":"","since":0},)"
                                    R"({"browser":"Firefox","version":"128.0","extVersion":"1.0.0",)"
                                    R"("since":1700000000000}],"extensionFound":true,"fileManager":true})"))
        << connected;

    // Without a recorded host program the status names the one beside this program; run from
    // its build folder, the program says how to build it there, in words a shell takes whole.
    auto without_host = *commands->faces->find<ProgramFacts const>();
    without_host.host_program.reset();
    // The folder holds both a space and an apostrophe, the two characters that would break an
    // unquoted or simply quoted shell word.
    without_host.build_folder = "/src/it's here/build";
    commands->faces->put(std::make_shared<ProgramFacts const>(std::move(without_host)));
    auto const status = value_of(call("integration_status"));
    EXPECT_EQ(status.at("hostPath"), (zorv_platform::executable_path().parent_path() / "zorv-host").string());
    EXPECT_EQ(status.at("hostExists"), false);
    // Inside single quotes an apostrophe is written `'\''`: close the quote, add an escaped
    // apostrophe, open the quote again. So `it's here` becomes `'it'\''s here'`.
    EXPECT_EQ(status.at("hostBuildCommand"), R"(cmake --build '/src/it'\''s here/build' --target zorv-host)");
}

TEST_F(IntegrationCommands, installCopiesTheExtensionRegistersTheHostAndAnswersTheStatus)
{
    auto const before = value_of(call("integration_status"));
    // Index 0 is Chrome, as the status text in the test above shows. The check makes sure the
    // registration seen later comes from the install.
    EXPECT_EQ(before.at("browsers").at(0).at("registered"), false);
    // Chrome has a profile, Firefox's program is on PATH; the other browsers are not there.
    zorv::test::write_file(temp / "config/google-chrome/Local State", "{}");
    zorv::test::write_file(temp / "bin/firefox-esr", "");
    // PATH names this one folder, so browsers installed on the machine running the test are not
    // found.
    env["PATH"] = (temp / "bin").string();

    auto const installed = call("install_integration");

    auto const status = value_of(installed);
    for (auto const& browser : status.at("browsers")) {
        auto const id = browser.at("id").get<std::string>();
        SCOPED_TRACE(id);
        // Checks both directions: the two browsers that are present get registered and each of the
        // others stays unregistered.
        EXPECT_EQ(browser.at("registered"), id == "chrome" || id == "firefox");
    }
    EXPECT_EQ(zorv::test::read_bytes(data_dir() / "extension/chromium/background.js"), "// relay");
    auto const manifest = json::parse(zorv::test::read_bytes(data_dir() / "native-messaging/com.zorv.host.json"));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->at("path"), host().string());
    // Firefox looks for its host manifest below HOME, Chrome below the configuration folder, so
    // the two checks cover both roots.
    EXPECT_TRUE(fs::exists(temp / "home/.mozilla/native-messaging-hosts/com.zorv.host.json"));
    EXPECT_TRUE(fs::exists(temp / "config/google-chrome/NativeMessagingHosts/com.zorv.host.json"));
    // Chromium was not detected, and installing must not leave a folder behind for it, or a later
    // look could take that folder for a profile.
    EXPECT_FALSE(fs::exists(temp / "config/chromium"));
    // The answer is the status as the status command builds it.
    EXPECT_EQ(installed, call("integration_status"));
}

// Firefox is given the built add-on to install, when both are there.
TEST_F(IntegrationCommands, theAddOnIsOpenedWithTheFirefoxProgramFound)
{
    auto const opener = std::make_shared<FirefoxStarter>();
    commands->faces->put(std::shared_ptr<zorv_platform::Opener>{opener});
    // The add-on file is missing as well at this point, so this answer shows that the browser is
    // looked for before the package.
    EXPECT_EQ(call("install_in_firefox"), "Firefox is not installed");
    zorv::test::write_file(temp / "bin/firefox-esr", "");
    env["PATH"] = (temp / "bin").string();
    auto const package = data_dir() / "extension/zorv-firefox.xpi";
    EXPECT_EQ(call("install_in_firefox"), "the add-on " + package.string() + " is missing");
    zorv::test::write_file(package, "PK");
    EXPECT_EQ(call("install_in_firefox"), "null");
    // The list has exactly one entry, so the two refused calls above started nothing.
    EXPECT_EQ(opener->calls,
              std::vector<std::string>{"start " + (temp / "bin/firefox-esr").string() + " " + package.string()});
}

// The folder for "Load unpacked" opens in the file manager, which the status says is there.
TEST_F(IntegrationCommands, theExtensionFolderOpensInTheFileManagerTheStatusNames)
{
    auto const opener = std::make_shared<FirefoxStarter>();
    commands->faces->put(std::shared_ptr<zorv_platform::Opener>{opener});
    auto const folder = data_dir() / "extension/chromium";
    // Makes sure the folder is absent whatever the fixture left; `remove_all` is no error when
    // there is nothing to remove.
    fs::remove_all(folder);
    EXPECT_EQ(call("open_extension_folder"), "the extension's folder " + folder.string() + " is missing");
    fs::create_directories(folder);
    EXPECT_EQ(call("open_extension_folder"), "null");
    EXPECT_EQ(opener->calls, std::vector<std::string>{"open " + folder.string()});

    EXPECT_EQ(value_of(call("integration_status")).at("fileManager"), true);
    // The same opener object is still registered, so the next status must ask it again; an answer
    // remembered from the call above would stay true.
    opener->folders = false;
    EXPECT_EQ(value_of(call("integration_status")).at("fileManager"), false);
}

}  // namespace
}  // namespace zorv_lib::commands
