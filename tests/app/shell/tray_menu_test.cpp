/*
 * Checks two decisions of the shell by plain calls: whether the tray menu offers an update check,
 * and what a wish to quit leads to. The quit rules are a table of inputs with the expected choice,
 * so a new rule needs only a new row.
 */
#include "app/shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zorv_lib::shell {
namespace {

TEST(TrayMenuTest, aBuildThatCannotUpdateOffersNoUpdateCheck)
{
    // The first two flags stay false in both calls, so a different answer can come only from the
    // third one.
    auto const has_check = [](bool can_update) {
        auto const items = tray_items(false, false, can_update);
        return std::any_of(items.begin(), items.end(), [](auto const& item) { return item.id == "check-updates"; });
    };
    EXPECT_TRUE(has_check(true));
    EXPECT_FALSE(has_check(false));
}

TEST(QuitChoiceTest, quittingForRealAsksWhileDownloadsRunAndOnlyTheQuitItemHides)
{
    struct Case {
        char const* name;
        bool tray;
        std::size_t running;
        bool confirmed;
        bool exit;
        QuitChoice choice;
    };
    // A tray hides the program whatever runs, unless the exit flag is set: 3 running without it
    // gives HideToTray, 1 running with it gives AskFirst. Without a tray the number of running
    // downloads decides.
    Case const cases[] = {
        {"a tray keeps the program in it", true, 0, false, false, QuitChoice::HideToTray},
        {"a tray keeps it even with downloads running", true, 3, false, false, QuitChoice::HideToTray},
        {"no tray, nothing running: quit at once", false, 0, false, false, QuitChoice::Quit},
        {"no tray, downloads running: ask", false, 2, false, false, QuitChoice::AskFirst},
        {"no tray, the user said yes", false, 2, true, false, QuitChoice::Quit},
        {"the tray's exit with downloads running asks", true, 1, false, true, QuitChoice::AskFirst},
        {"the tray's exit with nothing running quits", true, 0, false, true, QuitChoice::Quit},
        // The question is only asked before a real quit: its yes never ends in the tray.
        {"the yes to the tray's exit question quits", true, 1, true, false, QuitChoice::Quit},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quit_choice(c.tray, c.running, c.confirmed, c.exit), c.choice);
    }
}

}  // namespace
}  // namespace zorv_lib::shell
