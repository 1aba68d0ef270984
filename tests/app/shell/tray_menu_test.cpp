#include "app/shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace zorv_lib::shell
