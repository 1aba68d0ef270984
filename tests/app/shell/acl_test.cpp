/*
 * Checks which window may call which command. The table gives each command a list of label
 * patterns, label_matches compares one pattern with one window's label, and allowed joins the two
 * with whether the page is local. The exact counts make a change of the table show up here even
 * when no row below names the command.
 */
#include "app/shell/acl.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace acl = zorv_lib::acl;

TEST(AclTest, tableHoldsEveryCommandOnceWithItsGrants)
{
    // The prefix plugin: parts the shell's commands from the program's own. A new program command
    // with three patterns raises program by one and total by three.
    std::size_t program = 0;
    std::size_t shell = 0;
    std::size_t total = 0;
    for (auto const& [name, patterns] : acl::grants()) {
        (name.starts_with("plugin:") ? shell : program) += 1;
        total += patterns.size();
        // A set drops repeats, so equal sizes mean that no pattern stands twice for one command.
        EXPECT_EQ(std::set<std::string>(patterns.begin(), patterns.end()).size(), patterns.size()) << name;
    }
    EXPECT_EQ(program, 90u);
    EXPECT_EQ(shell, 45u);
    EXPECT_EQ(total, 556u);
}

TEST(AclTest, labelPatterns)
{
    struct Case {
        char const* pattern;
        char const* label;
        bool matches;
    };
    // A star takes any run of characters, also an empty one, so links-* matches links- but not
    // links. The pattern must cover the whole label: a*b*c fails on axxbyy because nothing is left
    // for the c. Letter case counts.
    Case const cases[] = {
        {"links-*", "links-7", true},    {"links-*", "links-", true},
        {"links-*", "links", false},     {"links-*", "Links-7", false},
        {"main", "main", true},          {"main", "main-2", false},
        {"main", "Main", false},         {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},      {"*", "", true},
        {"player-*", "player-12", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.pattern} + " ~ " + c.label);
        EXPECT_EQ(acl::label_matches(c.pattern, c.label), c.matches);
    }
}

TEST(AclTest, whoMayCallWhat)
{
    struct Case {
        char const* name;
        char const* label;
        bool local;
        bool allowed;
    };
    // Many commands appear with a window that holds the grant and one that does not. The main
    // window has no special standing: close_window is refused there and allowed for links-3.
    Case const cases[] = {
        {"close_window", "main", true, false},
        {"close_window", "selftest", true, true},
        {"close_window", "links-3", true, true},
        {"probe_url", "links-3", true, true},
        {"probe_url", "main", true, true},
        {"probe_url", "progress-3", true, false},
        {"probe_pending", "links-3", true, false},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:window|set_size", "selftest", true, false},
        {"plugin:window|set_title", "progress-4", true, true},
        {"start_downloads", "player-1", true, true},
        {"pause_downloads", "player-1", true, false},
        {"get_download", "player-1", true, false},
        {"pause_downloads", "progress-1", true, true},
        {"get_download", "progress-1", true, true},
        {"add_download", "selftest", true, true},
        {"add_download", "main", true, false},
        {"tool_status", "selftest", true, true},
        {"install_tool", "selftest", true, false},
        {"confirm_pending", "main", true, false},
        {"confirm_pending", "fileinfo-9", true, true},
        // Ctrl+Q quits from every window, not only from the main window's menu.
        {"quit_app", "progress-2", true, true},
        {"quit_app", "fileinfo-9", true, true},
        {"check_folder", "fileinfo-9", true, true},
        {"check_folder", "main", true, false},
        {"plugin:dialog|open", "complete-2", true, true},
        {"plugin:dialog|save", "complete-2", true, false},
        {"plugin:dialog|save", "fileinfo-2", true, true},
        {"plugin:window|toggle_maximize", "main", true, true},
        {"plugin:window|toggle_maximize", "progress-2", true, false},
        {"plugin:window|internal_toggle_maximize", "progress-2", true, true},
        {"plugin:window|show", "main", true, false},
        {"app_info", "main", true, true},
        // A page from anywhere else may call nothing, in any window.
        {"app_info", "main", false, false},
        {"get_settings", "selftest", false, false},
        {"no_such_command", "main", true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " from " + c.label);
        // An unknown command is refused just like a known one without a matching pattern. A page
        // that is not local is refused even where the label has the grant, as the two app_info
        // rows for main show.
        EXPECT_EQ(acl::allowed(c.name, c.label, c.local), c.allowed);
    }
    EXPECT_EQ(acl::refusal("plugin:window|show"), "Command plugin:window|show not allowed by ACL");
}

}  // namespace
