#include "core/engine/play_focus.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zorv_core::engine::PlayFocus;

constexpr std::uint64_t FocusMiB = 1024 * 1024;

// A read near a known position moves that entry and tells nobody; a distant one is a new position,
// announced, and the fourth distant position pushes out the one read least recently.
TEST(PlayFocusTest, nearReadsMoveAnEntryAndDistantOnesAddUpToThree)
{
    PlayFocus focus;
    int changes = 0;
    focus.on_change([&] { ++changes; });
    PlayFocus::Clock::time_point const t0{};
    focus.touch(0, t0);
    focus.touch(4 * FocusMiB, t0 + 1s);  // within 8 MiB of 0: that entry moves
    focus.touch(20 * FocusMiB, t0 + 2s);
    focus.touch(40 * FocusMiB, t0 + 3s);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(focus.wanted_positions(t0 + 3s),
              (std::vector<std::uint64_t>{40 * FocusMiB, 20 * FocusMiB, 4 * FocusMiB}));

    focus.touch(60 * FocusMiB, t0 + 4s);
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(focus.wanted_positions(t0 + 4s),
              (std::vector<std::uint64_t>{60 * FocusMiB, 40 * FocusMiB, 20 * FocusMiB}));

    // A read that keeps an older entry alive makes another one the least recently read.
    focus.touch(20 * FocusMiB + 100, t0 + 5s);
    focus.touch(80 * FocusMiB, t0 + 6s);
    EXPECT_EQ(focus.wanted_positions(t0 + 6s),
              (std::vector<std::uint64_t>{80 * FocusMiB, 20 * FocusMiB + 100, 60 * FocusMiB}));
}

TEST(PlayFocusTest, theMergeDistanceIsEightMiBEitherWay)
{
    struct FocusMergeRow {
        std::uint64_t second;
        std::size_t entries;
    };
    constexpr std::uint64_t Base = 100 * FocusMiB;
    FocusMergeRow const rows[] = {
        {Base + PlayFocus::MergeDistance, 1},
        {Base - PlayFocus::MergeDistance, 1},
        {Base + PlayFocus::MergeDistance + 1, 2},
        {Base - PlayFocus::MergeDistance - 1, 2},
        {Base, 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.second);
        PlayFocus focus;
        int changes = 0;
        focus.on_change([&] { ++changes; });
        PlayFocus::Clock::time_point const t0{};
        focus.touch(Base, t0);
        focus.touch(row.second, t0 + 1s);
        EXPECT_EQ(focus.wanted_positions(t0 + 1s).size(), row.entries);
        EXPECT_EQ(changes, static_cast<int>(row.entries));
    }
}

// Ten seconds without a read near it forget a position, at the next read of the list or the next
// new position; a read near it keeps it, and an entry read "later than now" stays.
TEST(PlayFocusTest, positionsNotReadForTenSecondsAreForgotten)
{
    PlayFocus focus;
    PlayFocus::Clock::time_point const t0{};
    focus.touch(100, t0);
    focus.touch(200, t0 + 1s);  // the same place: the entry moves to 200
    focus.touch(50 * FocusMiB, t0 + 2s);
    EXPECT_EQ(focus.wanted_positions(t0 + 10999ms), (std::vector<std::uint64_t>{50 * FocusMiB, 200}));
    EXPECT_EQ(focus.wanted_positions(t0 + 11s), (std::vector<std::uint64_t>{50 * FocusMiB}));
    EXPECT_TRUE(focus.wanted_positions(t0 + 12s).empty());

    // Stale entries go before the three are counted: the new one pushes nothing fresh out.
    focus.touch(0, t0 + 20s);
    focus.touch(20 * FocusMiB, t0 + 20s);
    focus.touch(40 * FocusMiB, t0 + 25s);
    focus.touch(60 * FocusMiB, t0 + 30s);
    EXPECT_EQ(focus.wanted_positions(t0 + 30s), (std::vector<std::uint64_t>{60 * FocusMiB, 40 * FocusMiB}));

    focus.touch(300, t0 + 100s);
    EXPECT_EQ(focus.wanted_positions(t0 + 50s), (std::vector<std::uint64_t>{300}));
}

// A reader that waits for bytes asks again and again at the same place, so its entry keeps the
// time it was taken up; reads elsewhere afterwards (a probe of the index at the end, a second
// request of the web view) must not push it back: playback stands still until its bytes come.
// A reader counts as waiting for a second after its last read that found nothing.
TEST(PlayFocusTest, aPositionWhereAReaderWaitsComesFirst)
{
    PlayFocus focus;
    PlayFocus::Clock::time_point const t0{};
    using Read = PlayFocus::Read;
    focus.touch(6 * FocusMiB, Read::Waiting, t0);
    focus.touch(30 * FocusMiB, t0 + 100ms);  // served at once
    focus.touch(6 * FocusMiB, Read::Waiting, t0 + 160ms);
    focus.touch(90 * FocusMiB, Read::Served, t0 + 200ms);
    focus.touch(6 * FocusMiB, Read::Waiting, t0 + 240ms);
    EXPECT_EQ(focus.wanted_positions(t0 + 300ms),
              (std::vector<std::uint64_t>{6 * FocusMiB, 90 * FocusMiB, 30 * FocusMiB}));

    // Its bytes came: a second after its last wait it is one position among the others, newest
    // first.
    focus.touch(6 * FocusMiB + 4096, Read::Served, t0 + 400ms);
    focus.touch(90 * FocusMiB + 100, Read::Served, t0 + 500ms);
    EXPECT_EQ(focus.wanted_positions(t0 + 1239ms),
              (std::vector<std::uint64_t>{6 * FocusMiB + 4096, 90 * FocusMiB + 100, 30 * FocusMiB}));
    EXPECT_EQ(focus.wanted_positions(t0 + 1240ms),
              (std::vector<std::uint64_t>{90 * FocusMiB + 100, 6 * FocusMiB + 4096, 30 * FocusMiB}));

    // Two waiting readers: the place taken up more recently (a seek) first.
    focus.touch(90 * FocusMiB + 8192, Read::Waiting, t0 + 2s);
    focus.touch(6 * FocusMiB + 8192, Read::Waiting, t0 + 2100ms);
    EXPECT_EQ(focus.wanted_positions(t0 + 2200ms),
              (std::vector<std::uint64_t>{6 * FocusMiB + 8192, 90 * FocusMiB + 8192, 30 * FocusMiB}));
}

// Opening the player on a running download raises its flag without a position; the transfer
// hears of it all the same. Closing the player forgets the positions but keeps the transfer's
// table, which a player opened again reads.
TEST(PlayFocusTest, notifyReachesTheListenerAndClearKeepsTheTable)
{
    PlayFocus focus;
    int changes = 0;
    focus.notify();  // nobody listens: nothing happens
    focus.on_change([&] { ++changes; });
    focus.notify();
    EXPECT_EQ(changes, 1);

    auto const table = std::make_shared<zorv_core::segments::SharedSegmentTable>();
    focus.set_table(table);
    focus.touch(5);
    focus.clear();
    EXPECT_TRUE(focus.wanted_positions().empty());
    EXPECT_EQ(focus.table(), table);
}

}  // namespace
