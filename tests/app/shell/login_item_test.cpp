/*
 * Checks the desktop file that starts the program at login: sync brings it in line with the
 * setting, and login_item_enabled reads back whether it starts this very program. Each starting
 * state is written by hand, synced and read again, once with the setting on and once with it off.
 * The other tests fix the quoting of Exec values and the folders derived from the environment.
 * Files are written only in a temporary folder, and the environments are made up.
 */
#include "app/shell/login_item.hpp"
#include "platform/desktop/desktop_entry.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace zorv_lib::login_item {
namespace {

namespace desktop = zorv_platform::desktop;

TEST(LoginItemTest, theEntryFollowsTheSettingBothWays)
{
    zorv::test::TempFolder folder;
    auto const file = folder.path() / "autostart" / "zorv.desktop";
    std::filesystem::path const program = "/opt/zorv app/zorv";
    // The path has a space, so it needs quoting. The literal Exec line looked for further down
    // keeps a mistake in exec_line from cancelling itself out here.
    auto const ours = "Exec=" + desktop::exec_line({program.string(), "--background"}) + "\n";
    struct Case {
        char const* name;
        std::optional<std::string> before;  // none: no file
        bool on_before;
    };
    // An entry with the right Exec is still off when either of the two switch-off keys says so,
    // and one that starts another path does not count as this program's.
    Case const cases[] = {
        {"missing", std::nullopt, false},
        {"ours", "[Desktop Entry]\n" + ours, true},
        {"hidden by the user", "[Desktop Entry]\n" + ours + "Hidden=true\n", false},
        {"switched off in the session settings", "[Desktop Entry]\n" + ours + "X-GNOME-Autostart-enabled=false\n",
         false},
        {"another copy of the program", "[Desktop Entry]\nExec=/old/zorv --background\n", false},
    };
    for (bool const setting : {true, false}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string{c.name} + (setting ? ", setting on" : ", setting off"));
            // The cases share one path, so the file left by the case before must go, or "missing"
            // would find it.
            std::filesystem::remove(file);
            if (c.before) {
                std::filesystem::create_directories(file.parent_path());
                std::ofstream{file} << *c.before;
            }
            auto const on = desktop::login_item_enabled(file, program);
            // The outer result tells whether the state could be read, the inner one whether the
            // entry is on. A missing file is an answer of off, not a failure.
            ASSERT_TRUE(on);
            EXPECT_EQ(*on, c.on_before);
            // In the very first round the autostart folder does not exist yet, so sync has to
            // create it along with the file.
            sync(file, program, setting);
            auto const after = desktop::login_item_enabled(file, program);
            ASSERT_TRUE(after);
            EXPECT_EQ(*after, setting);
            if (!setting) {
                EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is left to start any copy at login";
                continue;
            }
            auto const text = zorv::test::file_bytes(file);
            EXPECT_NE(text.find(R"(Exec="/opt/zorv app/zorv" --background)"), std::string::npos) << text;
            // The handwritten entry has no TryExec and must keep its exact bytes, so only entries
            // that sync wrote are searched for that key.
            if (c.on_before) {
                EXPECT_EQ(text, *c.before) << "an entry that is on is left as it is";
            } else {
                // A removed program's entry is skipped at login.
                EXPECT_NE(text.find("\nTryExec=/opt/zorv app/zorv\n"), std::string::npos) << text;
            }
        }
    }
    // Switched on, then off, then on again by later settings changes.
    sync(file, program, true);
    sync(file, program, false);
    sync(file, program, true);
    EXPECT_TRUE(desktop::login_item_enabled(file, program).value_or(false));
}

TEST(LoginItemTest, execValuesQuoteAndEscapeAsTheFormatSays)
{
    struct Case {
        std::vector<std::string> argv;
        char const* line;
    };
    // Two layers of escaping add up. Quoting puts a backslash before a quote, a dollar or a
    // backslash, then the file's string rules double each backslash: /a\b becomes /a\\b and then
    // /a\\\\b. A percent sign starts a field code and is doubled, and an empty argument needs its
    // quotes to exist at all.
    Case const cases[] = {
        {{"/usr/bin/zorv", "--background"}, "/usr/bin/zorv --background"},
        {{"/a b/zorv"}, R"("/a b/zorv")"},
        {{R"(/a"b)"}, R"("/a\\"b")"},
        {{R"(/a\b)"}, R"("/a\\\\b")"},
        {{"/a$b"}, R"("/a\\$b")"},
        {{"/100%"}, R"("/100%%")"},
        {{""}, R"("")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(desktop::exec_line(c.argv), c.line);
    }
}

TEST(LoginItemTest, foldersFollowTheXdgVariablesElseTheHome)
{
    auto const env = [](std::map<std::string, std::string> values) {
        zorv_platform::Environment e;
        // The map is copied into the function, which lives on in the returned environment after
        // this call's parameter is gone.
        e.variable = [values](std::string_view name) -> std::optional<std::string> {
            auto found = values.find(std::string{name});
            if (found == values.end()) return std::nullopt;
            return found->second;
        };
        e.account_home = [] { return std::optional<std::string>{"/home/u"}; };
        return e;
    };
    EXPECT_EQ(desktop::autostart_file(env({{"XDG_CONFIG_HOME", "/c"}})), "/c/autostart/zorv.desktop");
    // A relative XDG path counts as unset, so HOME decides.
    EXPECT_EQ(desktop::autostart_file(env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}})),
              "/h/.config/autostart/zorv.desktop");
    // With neither variable set, the account's home folder is the last resort.
    EXPECT_EQ(desktop::data_home(env({})), "/home/u/.local/share");
}

}  // namespace
}  // namespace zorv_lib::login_item
