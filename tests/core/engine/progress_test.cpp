/*
 * Checks a download's speed figures and log without waiting on real time: samples carry made-up
 * time points, and stamped lines are compared under a fixed clock. The meter is fed running byte
 * totals, not increments.
 */
#include "core/engine/download_log.hpp"
#include "core/engine/speed_meter.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace zorv_core::engine;
using namespace std::chrono_literals;

TEST(SpeedMeterTest, needsAFifthOfASecondOfSamples)
{
    SpeedMeter::Clock::time_point const t0{};
    SpeedMeter short_span;
    short_span.push(0, t0);
    short_span.push(1000, t0 + 100ms);
    EXPECT_EQ(short_span.short_rate(), 0u);

    SpeedMeter enough;
    enough.push(0, t0);
    enough.push(1000, t0 + 200ms);
    EXPECT_EQ(enough.short_rate(), 5000u);
}

TEST(SpeedMeterTest, windowsAndTimeLeft)
{
    SpeedMeter::Clock::time_point t{};
    SpeedMeter meter;
    std::uint64_t total = 0;
    // 10 s at 1000 B/s, then 10 s at 100 B/s.
    for (int tick = 0; tick <= 80; ++tick, t += 250ms) {
        // Pushed before the total grows, so the last sample, at 20 s, holds 10000 + 1000 bytes:
        // 550 B/s over the whole span.
        meter.push(total, t);
        total += tick < 40 ? 250 : 25;
    }
    EXPECT_EQ(meter.short_rate(), 100u);
    EXPECT_NEAR(static_cast<double>(meter.long_rate()), 550.0, 1.0);
    EXPECT_EQ(time_left(meter, std::nullopt, total), std::nullopt);
    // The long rate decides: 5500 bytes at 550 B/s take 10 s, where the short rate of 100 would
    // give 55.
    EXPECT_EQ(time_left(meter, total + 5500, total), 10u);

    // At 15 bytes a second a speed shows, but no time left.
    SpeedMeter slow;
    slow.push(0, t);
    slow.push(15, t + 1s);
    EXPECT_EQ(slow.short_rate(), 15u);
    EXPECT_EQ(time_left(slow, 1000, 15), std::nullopt);
}

TEST(DownloadLogTest, keepsTheLast300LinesWithTheirTimeOfDay)
{
    auto const noon = std::chrono::system_clock::now();
    DownloadLog log{{}, [noon] { return noon; }};
    for (int i = 1; i <= 301; ++i) {
        log.push(fmt::format("line {}", i));
    }
    log.push_str("two\nlines");
    auto const lines = log.lines();
    ASSERT_EQ(lines.size(), 300u);
    auto const stamp = local_time_of_day(noon);
    EXPECT_EQ(lines.front(), stamp + " line 3");
    EXPECT_EQ(lines.back(), stamp + " two\nlines");
    EXPECT_EQ(stamp.size(), 8u);
    EXPECT_EQ(stamp[2], ':');

    // Earlier runs' lines come first and count towards the limit.
    DownloadLog resumed{std::vector<std::string>(305, "old")};
    EXPECT_EQ(resumed.lines().size(), 300u);
}

}  // namespace
