// The fake clock the tests run on: its sleepers must wake exactly when time passes their deadline,
// a cancelled sleeper must end as a real one does, and setting the wall time must leave the
// monotonic time and the sleepers alone.
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using zorv::test::eventually;

using namespace std::chrono_literals;
namespace rt = zorv_core::rt;
using zorv::test::FakeClock;

TEST(FakeClockTest, sleepersWakeWhenTimePassesTheirDeadline)
{
    // The runtime stands first, so it is destroyed last, after the clock pointer and the counter
    // declared below it.
    rt::Runtime runtime;
    auto clock = std::make_shared<FakeClock>();
    auto const start = clock->now();
    std::atomic<int> woke{0};
    auto sleeper = [clock, &woke](std::chrono::seconds d) -> rt::Task<void> {
        co_await clock->sleep(d);
        // Adding the seconds shows which sleepers woke: 5 means the first alone, 25 means both.
        woke += static_cast<int>(d.count());
    };
    runtime.spawn(sleeper(5s));
    runtime.spawn(sleeper(20s));
    // Time must not move until both sleeps are registered, because a sleep begun after an advance
    // would count from the later time.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
    EXPECT_EQ(clock->next_deadline(), start + 5s);

    // One millisecond short of the first deadline nobody may wake; the next step lands exactly on
    // it, so a deadline that is reached counts as passed.
    clock->advance(4999ms);
    EXPECT_EQ(clock->sleepers(), 2u);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return woke == 5; }));
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1h);
    ASSERT_TRUE(eventually([&] { return woke == 25; }));
    // The clock holds the sum of the steps: 4999 ms + 1 ms + 1 h.
    EXPECT_EQ(clock->now(), start + 1h + 5s);
}

TEST(FakeClockTest, cancelledSleeperEndsAndLeaves)
{
    rt::Runtime runtime;
    auto clock = std::make_shared<FakeClock>();
    rt::CancelToken token;
    std::atomic<bool> aborted{false};
    auto sleeper = [clock, token, &aborted]() -> rt::Task<void> {
        try {
            co_await clock->sleep(1h, token);
        } catch (boost::system::system_error const&) {
            // Set only when the sleep ends by throwing; a normal return would leave it false.
            aborted = true;
        }
    };
    runtime.spawn(sleeper);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    // Time never advances in this test, so the token alone can end the one-hour sleep.
    token.cancel();
    ASSERT_TRUE(eventually([&] { return aborted.load(); }));
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
}

TEST(FakeClockTest, wallTimeFollowsAdvanceAndJumpsAloneWhenSet)
{
    rt::Runtime runtime;
    auto clock = std::make_shared<FakeClock>(1'000'000);
    auto const start = clock->now();
    std::atomic<bool> woke{false};
    runtime.spawn([clock, &woke]() -> rt::Task<void> {
        co_await clock->sleep(10s);
        woke = true;
    });
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));

    clock->advance(1500ms);
    EXPECT_EQ(clock->unix_ms(), 1'001'500);
    clock->set_unix_ms(5'000);  // set back by hand: nothing monotonic moves
    EXPECT_EQ(clock->now(), start + 1500ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    // 1500 + 8500 ms reaches the 10 s deadline, while the wall time counts on from the value set:
    // 5000 + 8500 = 13500.
    clock->advance(8500ms);
    EXPECT_EQ(clock->unix_ms(), 13'500);
    EXPECT_TRUE(eventually([&] { return woke.load(); }));
}

}  // namespace
