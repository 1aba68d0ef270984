/*
 * Checks that a folder's turn depends on the folder rather than its spelling, and that a Turn
 * object keeps other threads out of that folder for as long as it lives.
 */
#include "core/base/folder_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace folder_turn = zorv_core::folder_turn;

// One folder under its different spellings takes one turn.
TEST(FolderTurn, oneFolderIsOneTurnHoweverItIsWritten)
{
    auto const turn = folder_turn::turn_of("/home/u/Downloads");
    for (auto const* spelling : {"/home/u/Downloads/", "/home/u/./Downloads", "/home/u/x/../Downloads"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(folder_turn::turn_of(spelling), turn);
    }
}

// Threads that change names in one folder do it one at a time.
TEST(FolderTurn, oneThreadAtATimeInAFolder)
{
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                folder_turn::Turn const turn{"/tmp/one-folder"};
                int const now = ++inside;
                int seen = most.load();
                // A failed exchange reloads seen, so the loop ends once most is at least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Yielding while counted as inside gives the other threads a chance to overlap if
                // the turn failed to hold them.
                std::this_thread::yield();
                --inside;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
