#include "core/engine/limiter.hpp"

#include "core/engine/download_run.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using zorv::test::eventually;
using zorv::test::FakeClock;
using zorv_core::limiter::Limiter;
using namespace std::chrono_literals;

TEST(LimiterTest, unlimitedNeverWaits)
{
    auto clock = std::make_shared<FakeClock>();
    Limiter bucket{0, clock};
    EXPECT_EQ(bucket.refill(1 << 30), Limiter::Clock::duration::zero());
}

TEST(LimiterTest, capacityIsAQuarterSecondButAtLeast16KiB)
{
    struct Case {
        std::uint64_t rate;
        std::uint64_t burst;  // what passes at once after a long idle time
    };
    constexpr Case cases[] = {
        {.rate = 1024, .burst = 16384},
        {.rate = 8 << 20, .burst = 2 << 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rate);
        auto clock = std::make_shared<FakeClock>();
        Limiter bucket{c.rate, clock};
        clock->advance(1h);
        EXPECT_EQ(bucket.refill(c.burst), Limiter::Clock::duration::zero());
        EXPECT_GT(bucket.refill(1), Limiter::Clock::duration::zero());
    }
}

TEST(LimiterTest, aLargeChunkLeavesADebtOthersWaitFor)
{
    auto clock = std::make_shared<FakeClock>();
    Limiter bucket{1024, clock};
    clock->advance(1h);
    // 16 KiB are in the bucket; a 64 KiB chunk owes 48 KiB at 1 KiB/s.
    EXPECT_EQ(bucket.refill(64 * 1024), 48s);
    EXPECT_EQ(bucket.refill(1024), 49s);
    clock->advance(49s);
    EXPECT_EQ(bucket.refill(0), Limiter::Clock::duration::zero());
}

TEST(LimiterTest, changingTheRateEmptiesTheBucketAndReleasesWaitersAtTheirNextLook)
{
    zorv_core::rt::Runtime runtime;
    auto clock = std::make_shared<FakeClock>();
    Limiter bucket{1024, clock};
    (void)bucket.refill(64 * 1024);
    std::atomic<bool> released{false};
    auto waiter = [&]() -> zorv_core::rt::Task<void> {
        co_await bucket.acquire(64 * 1024);  // owes about two minutes
        released = true;
    };
    runtime.spawn(waiter);
    auto const look = [&] {
        eventually([&] { return clock->sleepers() > 0; }, 10s);
        return clock->sleepers();
    };
    ASSERT_EQ(look(), 1u);
    clock->advance(1s);  // one look: the debt is still there
    ASSERT_EQ(look(), 1u);
    EXPECT_FALSE(released);

    auto const generation = bucket.generation();
    bucket.set_rate(1024);  // unchanged: nothing happens
    EXPECT_EQ(bucket.generation(), generation);
    bucket.set_rate(0);
    EXPECT_FALSE(released);  // a change wakes no one; the waiter sees it at its next look
    clock->advance(Limiter::MaxSleepStep);
    EXPECT_TRUE(eventually([&] { return released.load(); }, 10s));
}

TEST(LimiterTest, aLimitTooLargeToCountInBytesIsNoLimit)
{
    struct Case {
        std::uint64_t kib;
        std::uint64_t bytes;
    };
    constexpr Case cases[] = {
        {0, 0},
        {1, 1024},
        {UINT64_MAX / 1024, UINT64_MAX / 1024 * 1024},
        // Multiplied as it came, this wrapped around to a limit of 1 KiB/s.
        {(UINT64_MAX / 1024) + 2, 0},
        {UINT64_MAX, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kib);
        EXPECT_EQ(zorv_core::limiter::kib_per_second(c.kib), c.bytes);
        zorv_core::store::DownloadRecord record;
        record.speed_limit = c.kib;
        zorv_core::engine::DownloadRun const run{record, {}};
        // A stored limit of 0 still limits a run, to the smallest rate.
        EXPECT_EQ(run.limiter.rate(), c.kib == 0 ? 1024 : c.bytes);
    }
}

}  // namespace
