// The watch over a link list's downloads: when it tells the list's end, and with which counts.
#include "core/manager/lists.hpp"

#include <gtest/gtest.h>

namespace {

using zorv_core::manager::ListWatch;
using End = ListWatch::End;

TEST(ListWatchTest, theEndComesOnceWhenTheLastDownloadOfASealedListEnds)
{
    ListWatch watch;
    auto const list = watch.begin();
    watch.join(list, 1);
    // Ended before the list is sealed (a small file on a fast server): no end yet.
    EXPECT_EQ(watch.ended(1, true), std::nullopt);
    watch.join(list, 2);
    watch.join(list, 3);
    EXPECT_EQ(watch.seal(list), std::nullopt);
    EXPECT_TRUE(watch.watched(2));
    EXPECT_EQ(watch.ended(2, false), std::nullopt);
    // The failed one runs again and completes: it counts as completed.
    EXPECT_TRUE(watch.started(2));
    EXPECT_EQ(watch.ended(3, true), std::nullopt);
    EXPECT_EQ(watch.ended(2, true), (End{.list = list, .completed = 3, .failed = 0}));
    // Forgotten afterwards: single downloads again.
    EXPECT_FALSE(watch.watched(1));
    EXPECT_FALSE(watch.started(2));
    EXPECT_EQ(watch.ended(2, false), std::nullopt);
}

TEST(ListWatchTest, sealingDeletingAndEmptyListsEndAsTheirDownloadsLeaveThem)
{
    ListWatch watch;
    // Every download ended while the list was being added: the seal gives the end.
    auto const quick = watch.begin();
    watch.join(quick, 1);
    watch.join(quick, 2);
    watch.ended(1, true);
    watch.ended(2, false);
    EXPECT_EQ(watch.seal(quick), (End{.list = quick, .completed = 1, .failed = 1}));

    // Deleting the last open download ends the list with what had ended.
    auto const deleted = watch.begin();
    for (std::uint64_t id : {3, 4, 5}) watch.join(deleted, id);
    watch.seal(deleted);
    watch.ended(3, true);
    EXPECT_EQ(watch.removed({4, 99}), std::vector<End>{});
    EXPECT_EQ(watch.removed({5}), (std::vector<End>{{.list = deleted, .completed = 1, .failed = 0}}));

    // A list that nothing was added from, or whose downloads were all deleted, says nothing.
    auto const empty = watch.begin();
    EXPECT_EQ(watch.seal(empty), std::nullopt);
    auto const gone = watch.begin();
    watch.join(gone, 6);
    watch.seal(gone);
    EXPECT_EQ(watch.removed({6}), std::vector<End>{});
    EXPECT_FALSE(watch.watched(6));

    // A download added again from a newer list belongs to that one only.
    auto const older = watch.begin();
    auto const newer = watch.begin();
    watch.join(older, 7);
    watch.join(older, 8);
    watch.join(newer, 7);
    watch.seal(older);
    watch.seal(newer);
    EXPECT_EQ(watch.ended(7, true), (End{.list = newer, .completed = 1, .failed = 0}));
    EXPECT_EQ(watch.ended(8, true), (End{.list = older, .completed = 1, .failed = 0}));
}

}  // namespace
