/*
 * Checks where the user's folders are found: the downloads, music and video folders, the data
 * folder and the config folder. Tables of cases put variables and an account home into a
 * FakeEnvironment, pass its view to the lookup and compare the path that comes back. The cases for
 * known folders also write a user-dirs.dirs file into a temporary folder, since the answer depends
 * on that file as well as on the variables. The last test differs: it sets a real variable of the
 * process, because data_folder() without an argument takes no view.
 */
#include "platform/folders.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using zorv_platform::Environment;
using zorv_platform::UserFolder;

// An environment made of a table of variables and an optional account home.
struct FakeEnvironment {
    // The transparent comparator std::less<> lets find() take a string_view without building a
    // std::string first.
    std::map<std::string, std::string, std::less<>> variables{};
    std::optional<std::string> account{};

    // Both functions capture this, so the view must not outlive the FakeEnvironment. A temporary
    // is good enough when the view is used within the same full expression. The table is read at
    // each call, not copied here.
    Environment view() const
    {
        return Environment{
            .variable = [this](std::string_view name) -> std::optional<std::string> {
                // A name that is not in the table gives nullopt, while a variable set to "" gives
                // an optional holding an empty string. The case "empty HOME counts as unset" needs
                // that difference to reach the code under test.
                auto const found = variables.find(name);
                return found == variables.end() ? std::nullopt : std::optional{found->second};
            },
            .account_home = [this] { return account; },
        };
    }
};

// Walks through the order of sources. An accepted value in user-dirs.dirs wins: HOME "/home/u"
// with "$HOME/Dl" gives "/home/u/Dl". A value that is relative, unterminated or built on another
// variable falls back to the usual name below the home, "/home/u/Downloads". Without any home the
// result starts at ".".
TEST(FoldersTest, userFolderFollowsUserDirsThenHomeThenCurrentFolder)
{
    zorv::test::TempFolder temp;
    // "@" stands for the temporary folder in every path below.
    auto const at = [&](std::string_view text) {
        std::string result{text};
        // Replaces the first "@" only, which is enough as no text in the table has two. With a
        // temporary folder /tmp/x, "@/config" becomes "/tmp/x/config"; text without "@" comes back
        // unchanged.
        if (auto pos = result.find('@'); pos != std::string::npos) {
            result.replace(pos, 1, temp.path().string());
        }
        return result;
    };
    struct Case {
        char const* name;
        std::map<std::string, std::string, std::less<>> variables;
        std::optional<std::string> account;
        // The text is written as it stands: "@" is expanded in the variables and in expected, but
        // not here.
        char const* user_dirs;  // written to "@/config/user-dirs.dirs" when set
        UserFolder folder;
        char const* expected;
    };
    // A trailing slash counts when paths are compared, so "/home/u/" and "/home/u" are different
    // results. The file line "$HOME/My \"Dl\"/" must lose both its backslashes and its last slash,
    // whereas "$HOME/" yields HOME exactly as it was set, slash included.
    Case const cases[] = {
        {"home expanded",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
         UserFolder::downloads,
         "/home/u/Dl"},
        {"absolute value",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"/srv/files\"\n",
         UserFolder::downloads,
         "/srv/files"},
        {"comments, other keys, blanks around =",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "# written by a tool\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n  XDG_DOWNLOAD_DIR = \"$HOME/Get\"\n",
         UserFolder::downloads,
         "/home/u/Get"},
        {"last assignment wins",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOME/One\"\nXDG_DOWNLOAD_DIR=\"$HOME/Two\"\n",
         UserFolder::downloads,
         "/home/u/Two"},
        {"escaped quote and trailing slash",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Dl\\\"/\"\n",
         UserFolder::downloads,
         "/home/u/My \"Dl\""},
        {"$HOME alone is the home folder",
         {{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOME/\"\n",
         UserFolder::downloads,
         "/home/u/"},
        {"root home joins without a double slash",
         {{"HOME", "/"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
         UserFolder::downloads,
         "/Dl"},
        {"relative value ignored",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"Dl\"\n",
         UserFolder::downloads,
         "/home/u/Downloads"},
        {"another variable ignored",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOMEPATH/Dl\"\n",
         UserFolder::downloads,
         "/home/u/Downloads"},
        {"unterminated value ignored",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"/srv/files\n",
         UserFolder::downloads,
         "/home/u/Downloads"},
        {"no file",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         nullptr,
         UserFolder::downloads,
         "/home/u/Downloads"},
        {"config folder defaults to ~/.config", {{"HOME", "@"}}, {}, nullptr, UserFolder::downloads, "@/Downloads"},
        {"relative XDG_CONFIG_HOME ignored",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"/srv/files\"\n",
         UserFolder::downloads,
         "/home/u/Downloads"},
        {"home from the account database",
         {{"XDG_CONFIG_HOME", "@/config"}},
         "/home/acct",
         "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
         UserFolder::downloads,
         "/home/acct/Dl"},
        {"empty HOME counts as unset",
         {{"HOME", ""}},
         "/home/acct",
         nullptr,
         UserFolder::downloads,
         "/home/acct/Downloads"},
        {"no home at all", {}, {}, nullptr, UserFolder::downloads, "./Downloads"},
        {"no home keeps an absolute choice",
         {{"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"/srv/files\"\n",
         UserFolder::downloads,
         "/srv/files"},
        {"no home drops a $HOME choice",
         {{"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
         UserFolder::downloads,
         "./Downloads"},
        {"other known folder",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
         UserFolder::music,
         "/home/u/Tunes"},
        {"other known folder's usual name",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "@/config"}},
         {},
         "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
         UserFolder::videos,
         "/home/u/Videos"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one temporary folder, so a file left by the case before would be read by
        // a case that wants none. On the first pass there is nothing to remove, which is no error.
        fs::remove_all(temp / "config");
        if (c.user_dirs != nullptr) {
            // The file goes to "@/config" whatever XDG_CONFIG_HOME says. That is how the case with
            // the relative "config" shows that the file is not picked up.
            zorv::test::write_file(temp / "config" / "user-dirs.dirs", c.user_dirs);
        }
        // Starts with no variables because each value has to pass through at() before it is
        // stored.
        FakeEnvironment env{.variables = {}, .account = c.account};
        for (auto const& [name, value] : c.variables) {
            env.variables[name] = at(value);
        }
        EXPECT_EQ(zorv_platform::user_folder(c.folder, env.view()), fs::path{at(c.expected)});
    }
}

// Without XDG_CONFIG_HOME the file is looked for in .config below HOME, and "$HOME/Incoming" is
// then resolved against that same HOME.
TEST(FoldersTest, downloadsFolderFromTheFileBelowHome)
{
    zorv::test::TempFolder temp;
    zorv::test::write_file(temp / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    FakeEnvironment env{.variables = {{"HOME", temp.path().string()}}, .account = {}};
    EXPECT_EQ(zorv_platform::downloads_folder(env.view()), temp / "Incoming");
}

TEST(FoldersTest, dataFolderRules)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string, std::less<>> variables;
        std::optional<std::string> account;
        char const* expected;
    };
    // The program's own "zorv" is added below the chosen base: "/data" gives "/data/zorv". A
    // relative or empty XDG_DATA_HOME is passed over for .local/share in the home.
    Case const cases[] = {
        {"XDG_DATA_HOME", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, {}, "/data/zorv"},
        {"relative XDG_DATA_HOME ignored",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}},
         {},
         "/home/u/.local/share/zorv"},
        {"empty XDG_DATA_HOME ignored", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, {}, "/home/u/.local/share/zorv"},
        {"account home", {}, "/home/acct", "/home/acct/.local/share/zorv"},
        {"no home at all", {}, {}, "./.local/share/zorv"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment env{.variables = c.variables, .account = c.account};
        EXPECT_EQ(zorv_platform::data_folder(env.view()), fs::path{c.expected});
        // Testing for the mere presence of HOME is enough here, as no case in this table sets it
        // to an empty string.
        EXPECT_EQ(zorv_platform::home_folder(env.view()).has_value(),
                  c.variables.contains("HOME") || c.account.has_value());
    }
}

TEST(FoldersTest, configFolderIsXdgConfigHomeElseInTheHome)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string, std::less<>> variables;
        std::optional<std::string> account;
        char const* expected;
    };
    // Unlike the data folder, the config folder is the base itself, with no "zorv" added.
    Case const cases[] = {
        {"XDG_CONFIG_HOME", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/conf"}}, {}, "/conf"},
        {"relative XDG_CONFIG_HOME ignored", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "conf"}}, {}, "/home/u/.config"},
        {"account home", {}, "/home/acct", "/home/acct/.config"},
        {"no home at all", {}, {}, "./.config"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment env{.variables = c.variables, .account = c.account};
        EXPECT_EQ(zorv_platform::config_folder(env.view()), fs::path{c.expected});
    }
}

TEST(FoldersTest, dataFolderIsCreatedPrivate)
{
    zorv::test::TempFolder temp;
    // Neither "new" nor "share" exists yet, so the call has to create three levels, not just the
    // last.
    auto const data_home = temp / "new" / "share";
    char const* saved = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional
    // records that the variable was unset, so that it can be removed again afterwards instead of
    // being left set to "".
    std::optional<std::string> const previous = saved ? std::optional<std::string>{saved} : std::nullopt;
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);

    auto const folder = zorv_platform::data_folder();

    // Restored before the first check, so a failing ASSERT cannot leave later tests with a changed
    // environment.
    if (previous) {
        ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(folder, data_home / "zorv");
    // The parents made on the way must be private too: exactly 0700, with no bits for group or
    // others.
    for (auto const& made : {temp / "new", data_home, data_home / "zorv"}) {
        SCOPED_TRACE(made.string());
        ASSERT_TRUE(fs::is_directory(made));
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
    }
    // A second call finds it and leaves it alone.
    EXPECT_EQ(zorv_platform::data_folder(FakeEnvironment{.variables = {{"XDG_DATA_HOME", data_home.string()}}}.view()),
              folder);
}

}  // namespace
