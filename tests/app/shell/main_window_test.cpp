#include "app/shell/main_window.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MainWindowSizeTest, ninetyTwoPercentOfTheWorkAreaWithinBounds)
{
    struct Case {
        std::optional<std::pair<int, int>> area;
        std::pair<int, int> size;
    };
    Case const cases[] = {
        {std::nullopt, {1280, 800}},
        {std::pair{1920, 1040}, {1280, 800}},  // large screens stop at the upper bound
        {std::pair{1000, 700}, {920, 644}},
        {std::pair{1100, 550}, {1012, 506}},
        {std::pair{800, 480}, {760, 460}},    // small ones at the lower bound
        {std::pair{1139, 611}, {1048, 562}},  // 1047.88 and 562.12 round to the nearest
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.area ? std::to_string(c.area->first) + "x" + std::to_string(c.area->second) : "none");
        EXPECT_EQ(zorv_lib::shell::default_size(c.area), c.size);
    }
}

}  // namespace
