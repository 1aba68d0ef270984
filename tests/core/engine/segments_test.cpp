#include "core/engine/segments.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace zorv_core::segments;

Segment range(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t downloaded, std::uint32_t id,
              std::optional<std::uint32_t> connection = std::nullopt)
{
    return Segment{.end = end, .connection = connection, .start = start, .downloaded = downloaded, .id = id};
}

SegmentTable table_of(std::initializer_list<Segment> list)
{
    SegmentTable t;
    t.list = list;
    t.next_id = static_cast<std::uint32_t>(list.size());
    return t;
}

// The ranges must cover [0, size) without overlap, ordered by start, with distinct ids.
void expect_covers(SegmentTable const& t, std::uint64_t size)
{
    std::uint64_t next = 0;
    for (auto const& s : t.list) {
        EXPECT_EQ(s.start, next);
        ASSERT_TRUE(s.end.has_value());
        next = *s.end + 1;
        EXPECT_LT(s.id, t.next_id);
    }
    EXPECT_EQ(next, size);
}

TEST(SegmentsTest, firstPlanIsOneRangeOrNothing)
{
    auto empty = initial_plan(0);
    EXPECT_TRUE(empty.list.empty());
    EXPECT_TRUE(all_finished(empty));
    EXPECT_FALSE(take_largest_idle(empty, 0, true));

    auto known = initial_plan(1000);
    ASSERT_EQ(known.list.size(), 1u);
    EXPECT_EQ(known.list[0].end, 999u);
    EXPECT_EQ(known.next_id, 1u);

    // An unknown size is never split, so such a download runs on one connection.
    auto unknown = initial_plan(std::nullopt);
    ASSERT_EQ(take_largest_idle(unknown, 0, true), 0u);
    EXPECT_FALSE(steal_half(unknown, 1));
    EXPECT_FALSE(assign_work(unknown, 1, 0, 1 << 20, true));
    EXPECT_FALSE(split_at_position(unknown, 5 << 20));
    EXPECT_FALSE(all_finished(unknown));
}

TEST(SegmentsTest, stealHalfNeedsAtLeast128KiBAndTakesTheEarlierOnTies)
{
    struct Case {
        std::uint64_t left;
        bool stolen;
        std::uint64_t taker_gets;
    };
    constexpr std::array cases{
        Case{.left = 131'072, .stolen = true, .taker_gets = 65'536},
        Case{.left = 131'071, .stolen = false, .taker_gets = 0},
        Case{.left = 131'073, .stolen = true, .taker_gets = 65'537},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.left);
        auto t = table_of({range(0, 99 + c.left, 100, 0, 7u)});
        auto const id = steal_half(t, 9);
        ASSERT_EQ(id.has_value(), c.stolen);
        if (!c.stolen) {
            continue;
        }
        auto const* taken = t.find(*id);
        EXPECT_EQ(taken->connection, 9u);
        EXPECT_EQ(taken->remaining(), c.taker_gets);
        EXPECT_EQ(t.list[0].connection, 7u);  // the owner keeps the lower half
        EXPECT_EQ(t.list[0].remaining(), c.left - c.taker_gets);
        expect_covers(t, 100 + c.left);
    }

    auto ties = table_of({range(0, 299'999, 0, 0, 1u), range(300'000, 599'999, 0, 1, 2u)});
    auto const id = steal_half(ties, 3);
    ASSERT_TRUE(id);
    EXPECT_EQ(ties.list[0].end, 149'999u);  // the earlier of two equal ranges is halved
    EXPECT_EQ(ties.list[1].id, *id);
    expect_covers(ties, 600'000);
}

TEST(SegmentsTest, cutsNeverFallInsideBytesAConnectionHolds)
{
    // Connection 7 has written 100 bytes of its range and holds a read of 300,000 more that waits
    // on a speed limit: each way of cutting the range leaves those bytes to it.
    auto holding = [] {
        auto s = range(0, 999'999, 100, 0, 7u);
        s.held = 300'000;
        return table_of({s});
    };
    auto halved = holding();
    auto const stolen = steal_half(halved, 9);
    ASSERT_TRUE(stolen);
    EXPECT_EQ(halved.find(*stolen)->start, 300'100u + (1'000'000u - 300'100u) / 2);
    expect_covers(halved, 1'000'000);

    auto blocked = holding();
    auto const block = assign_work(blocked, 9, 0, 200'000, true);
    ASSERT_TRUE(block);
    EXPECT_EQ(blocked.find(*block)->start, 500'100u);  // after the held bytes and one block

    // A range whose unheld rest is below the least worth taking is left alone.
    auto nearly = table_of({range(0, 399'999, 100, 0, 7u)});
    nearly.list[0].held = 300'000;
    EXPECT_FALSE(steal_half(nearly, 9));

    // Writing the held bytes, or losing the connection, frees them for cutting again.
    auto released = holding();
    release_connection(released, 7);
    EXPECT_EQ(released.list[0].held, 0u);
    EXPECT_EQ(released.list[0].unclaimed(), 999'900u);
}

TEST(SegmentsTest, takeLargestIdlePrefersMostLeftThenSteals)
{
    auto t = table_of({range(0, 999, 900, 0), range(1000, 1999, 0, 1), range(2000, 2999, 1000, 2)});
    EXPECT_EQ(take_largest_idle(t, 4, false), 1u);
    EXPECT_EQ(take_largest_idle(t, 5, false), 0u);
    EXPECT_FALSE(take_largest_idle(t, 6, false));  // the last range is finished
    release_connection(t, 4);
    EXPECT_TRUE(t.find(1)->idle());
    release_all(t);
    EXPECT_TRUE(t.find(0)->idle());
    EXPECT_EQ(downloaded_total(t), 1900u);
    EXPECT_EQ(largest_remaining(t), 1000u);
}

TEST(SegmentsTest, assignWorkCompactsAndSplitsTheFirstRangeAfterTheFloor)
{
    auto t = table_of({
        range(0, 99, 100, 0),
        range(100, 199, 100, 1),
        range(200, 4'999'999, 0, 2, 1u),
        range(5'000'000, 9'999'999, 0, 3, 2u),
    });
    auto const id = assign_work(t, 3, 1'000'000, 1 << 20, true);
    ASSERT_TRUE(id);
    // The two finished idle ranges became one with the sum of their bytes.
    EXPECT_EQ(t.list[0].end, 199u);
    EXPECT_EQ(t.list[0].downloaded, 200u);
    // The first qualifying range (not the largest) keeps one block; the rest is the new range.
    EXPECT_EQ(*t.find(2)->end, 200u + (1 << 20) - 1);
    EXPECT_EQ(t.find(*id)->start, 200u + (1 << 20));
    EXPECT_EQ(t.find(*id)->connection, 3u);
    expect_covers(t, 10'000'000);

    auto busy = table_of({range(0, 999, 0, 0, 1u)});
    EXPECT_FALSE(assign_work(busy, 2, 0, 1 << 20, false));
}

TEST(SegmentsTest, splitAtPositionKeepsNearRangesAndGivesUpFarBehind)
{
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        char const* name;
        std::uint64_t frontier;
        std::uint64_t position;
        bool active;
        bool returned;  // an id comes back at all
        bool split;     // and it is a new range starting at the position
    };
    constexpr std::array cases{
        Case{"exactly 1 MiB ahead of an idle frontier", 0, MiB, false, true, false},
        Case{"1 MiB + 1 ahead splits", 0, MiB + 1, false, true, true},
        Case{"near an active frontier: its connection delivers", 0, 1000, true, false, false},
        Case{"far ahead of an active frontier splits", 0, 10 * MiB, true, true, true},
        Case{"frontier 32 MiB beyond the position", 40 * MiB, 8 * MiB, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = table_of({range(0, 100 * MiB - 1, c.frontier, 0, c.active ? std::optional{1u} : std::nullopt)});
        auto const id = split_at_position(t, c.position);
        ASSERT_EQ(id.has_value(), c.returned);
        if (!id) {
            continue;
        }
        EXPECT_TRUE(t.find(*id)->idle());
        EXPECT_EQ(t.find(*id)->start == c.position, c.split);
        expect_covers(t, 100 * MiB);
    }
}

TEST(SegmentsTest, farthestConnectionPrefersWorkBehindThePositionAndLaterOnTies)
{
    auto t = table_of({
        range(0, 999'999, 100, 0, 1u),
        range(1'000'000, 1'999'999, 100, 1, 2u),
        range(2'000'000, 2'999'999, 100, 2, 3u),
    });
    std::array<std::uint64_t, 1> const wanted{1'000'100};
    auto behind = farthest_connection(t, 1'500'000, wanted);
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->connection, 1u);  // its frontier lies behind; range 1 serves `wanted`
    EXPECT_GT(behind->distance, std::uint64_t{1} << 62);

    auto ties = table_of({range(0, 999, 500, 0, 1u), range(1000, 1999, 0, 1, 2u)});
    ties.list[0].downloaded = 999;  // both frontiers at 999: the same distance
    ties.list[1].start = 999;
    auto const later = farthest_connection(ties, 0, {});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->connection, 2u);
}

TEST(SegmentsTest, storableOnlyWhilePositionsFitSigned64Bits)
{
    constexpr std::uint64_t Max = INT64_MAX;
    struct Case {
        char const* name;
        SegmentTable table;
        bool storable;
    };
    Case const cases[] = {
        {"ordinary ranges", table_of({range(0, 99, 50, 0), range(100, 199, 0, 1)}), true},
        {"last byte at 2^63 - 1", table_of({range(0, Max, 10, 0)}), true},
        // A claimed size near 2^64 gives ends that the database would read back as negative.
        {"end past 2^63 - 1", table_of({range(0, Max + 1, 10, 0)}), false},
        {"end at 2^64 - 1", table_of({range(0, UINT64_MAX, 0, 0)}), false},
        {"start past 2^63 - 1", table_of({range(0, Max, 0, 0), range(Max + 1, UINT64_MAX, 0, 1)}), false},
        {"frontier past 2^63 - 1 without an end", table_of({range(Max - 5, std::nullopt, 6, 0)}), false},
        {"frontier at 2^63 - 1 without an end", table_of({range(Max - 5, std::nullopt, 5, 0)}), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storable(c.table), c.storable);
    }
}

}  // namespace

TEST(SegmentsTest, readAheadWindowIsCutIntoPiecesAtTheReadersFirstMissingByte)
{
    constexpr std::uint64_t MiB = 1 << 20;
    constexpr std::uint64_t Piece = 128 * 1024;
    constexpr std::uint64_t Length = 4 * MiB;
    struct Case {
        char const* name;
        SegmentTable table;
        std::uint64_t size;
        std::uint64_t position;
        std::optional<std::uint64_t> window_begin;  // none: no window
        std::uint64_t free = 0;                     // bytes of the window nobody fetches
        std::uint64_t piece_start = 0;              // where the taken piece begins
    };
    Case const cases[] = {
        {"an idle range around the position is cut there", table_of({range(0, 16 * MiB - 1, MiB, 0)}), 16 * MiB,
         5 * MiB, 5 * MiB, Length, 5 * MiB},
        {"the connection at the reader's byte keeps one piece", table_of({range(0, 16 * MiB - 1, 5 * MiB, 0, 0)}),
         16 * MiB, 5 * MiB, 5 * MiB, Length - Piece, 5 * MiB + Piece},
        {"a connection far behind gives the position up", table_of({range(0, 16 * MiB - 1, MiB, 0, 0)}), 16 * MiB,
         5 * MiB, 5 * MiB, Length, 5 * MiB},
        {"a connection just behind reaches into the window", table_of({range(0, 16 * MiB - 1, 5 * MiB - 4096, 0, 0)}),
         16 * MiB, 5 * MiB, 5 * MiB, Length - Piece + 4096, 5 * MiB - 4096 + Piece},
        {"the window starts where the bytes on disk end",
         table_of({range(0, 8 * MiB - 1, 8 * MiB, 0), range(8 * MiB, 16 * MiB - 1, 0, 1)}), 16 * MiB, 2 * MiB, 8 * MiB,
         Length, 8 * MiB},
        {"the window ends with the file", table_of({range(0, 16 * MiB - 1, 0, 0)}), 16 * MiB, 15 * MiB, 15 * MiB, MiB,
         15 * MiB},
        {"bytes on disk 32 MiB past the position: the reader needs nothing yet",
         table_of({range(0, 40 * MiB - 1, 40 * MiB, 0), range(40 * MiB, 64 * MiB - 1, 0, 1)}), 64 * MiB, 8 * MiB,
         std::nullopt},
        {"nothing missing after the position", table_of({range(0, 16 * MiB - 1, 16 * MiB, 0)}), 16 * MiB, MiB,
         std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = c.table;
        auto const window = read_ahead_window(table, c.position, Length);
        ASSERT_EQ(window.has_value(), c.window_begin.has_value());
        if (!window) {
            continue;
        }
        EXPECT_EQ(window->begin, *c.window_begin);
        EXPECT_EQ(window->end, *c.window_begin + Length);
        EXPECT_EQ(window_free_bytes(table, *window, Piece), c.free);
        auto const id = take_window_piece(table, 7, *window, Piece);
        ASSERT_TRUE(id.has_value());
        auto const* taken = table.find(*id);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->connection, 7u);
        EXPECT_EQ(taken->frontier(), c.piece_start);
        EXPECT_EQ(*taken->end + 1 - taken->start, std::min(Piece, c.size - c.piece_start));
        EXPECT_EQ(window_free_bytes(table, *window, Piece), c.free - (*taken->end + 1 - taken->start));
        expect_covers(table, c.size);
    }
}
