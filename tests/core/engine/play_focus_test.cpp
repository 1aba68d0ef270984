#include "core/engine/play_focus.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zorv_core::play::PlayFocus;

TEST(PlayFocusTest, wantedPositionsAreNewestFirstAndForgottenAfterTenSeconds)
{
    PlayFocus focus;
    int changes = 0;
    focus.on_change([&] { ++changes; });
    PlayFocus::Clock::time_point const t0{};
    focus.touch(100, t0);
    focus.touch(200, t0 + 1s);
    focus.touch(100, t0 + 2s);  // read again: kept longer, but still set before 200
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(focus.wanted_positions(t0 + 3s), (std::vector<std::uint64_t>{200, 100}));
    EXPECT_EQ(focus.wanted_positions(t0 + 11500ms), (std::vector<std::uint64_t>{100}));
    EXPECT_TRUE(focus.wanted_positions(t0 + 13s).empty());

    // A touch that lies in the future (the clock went back) is kept.
    focus.touch(300, t0 + 100s);
    EXPECT_EQ(focus.wanted_positions(t0 + 50s), (std::vector<std::uint64_t>{300}));
}

}  // namespace
