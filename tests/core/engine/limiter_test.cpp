#include "core/engine/limiter.hpp"

#include "core/engine/download_run.hpp"
#include "tests/support/fake_clock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace {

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

TEST(LimiterTest, changingTheRateEmptiesTheBucketAndReleasesWaiters)
{
    Limiter bucket{1024};
    bucket.refill(64 * 1024);
    boost::asio::io_context io;
    bool released = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await bucket.acquire(64 * 1024);  // owes about two minutes
            released = true;
        },
        boost::asio::detached);
    io.run_for(50ms);
    EXPECT_FALSE(released);
    auto const generation = bucket.generation();
    bucket.set_rate(1024);  // unchanged: nothing happens
    EXPECT_EQ(bucket.generation(), generation);
    bucket.set_rate(0);
    // A waiter notices within one sleep step of at most a second.
    io.run_for(1500ms);
    EXPECT_TRUE(released);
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
        EXPECT_EQ(run.limiter.rate(), c.bytes);
    }
}

}  // namespace
