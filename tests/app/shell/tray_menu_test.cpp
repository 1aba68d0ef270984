#include "app/shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zorv_lib::shell {
namespace {

TEST(TrayMenuTest, aBuildThatCannotUpdateOffersNoUpdateCheck)
{
    auto const has_check = [](bool can_update) {
        auto const items = tray_items(false, false, can_update);
        return std::any_of(items.begin(), items.end(), [](auto const& item) { return item.id == "check-updates"; });
    };
    EXPECT_TRUE(has_check(true));
    EXPECT_FALSE(has_check(false));
}

TEST(QuitChoiceTest, withoutATrayQuittingIsRealAndAsksOnlyWhileDownloadsRun)
{
    struct Case {
        char const* name;
        bool tray;
        std::size_t running;
        bool confirmed;
        QuitChoice choice;
    };
    Case const cases[] = {
        {"a tray keeps the program in it", true, 0, false, QuitChoice::HideToTray},
        {"a tray keeps it even with downloads running", true, 3, false, QuitChoice::HideToTray},
        {"a tray wins over an earlier yes", true, 3, true, QuitChoice::HideToTray},
        {"no tray, nothing running: quit at once", false, 0, false, QuitChoice::Quit},
        {"no tray, downloads running: ask", false, 2, false, QuitChoice::AskFirst},
        {"no tray, the user said yes", false, 2, true, QuitChoice::Quit},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quit_choice(c.tray, c.running, c.confirmed), c.choice);
    }
}

}  // namespace
}  // namespace zorv_lib::shell
