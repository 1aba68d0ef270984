/*
 * Checks how a local date and time becomes an instant and how an instant is read as local time, in
 * several time zones. Each zone is set for one scope only, and the expected instants are computed
 * in UTC, independent of the zone in force.
 */
#include "platform/local_time.hpp"

#include "tests/support/time_zone.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>

namespace {

using namespace std::chrono;

struct Reading {
    char const* zone;
    year_month_day date;
    int hour;
    int minute;
    std::optional<sys_seconds> instant;  // none: the clock skips the reading
    char const* why;
};

// Meant for real dates only: sys_days would turn 29 February 2026 into 1 March, so that case
// expects nullopt instead.
constexpr sys_seconds utc(year_month_day d, int h, int m) { return sys_days{d} + hours{h} + minutes{m}; }

// On 25 October 2026 Berlin reads 02:30 twice, at 00:30 UTC (+2) and at 01:30 UTC (+1); the
// earlier is expected.
TEST(LocalTimeTest, instantOfLocalSkipsGapsAndTakesTheEarlierOfDoubledReadings)
{
    auto const cases = std::array{
        Reading{"Europe/Berlin", 2026y / 1 / 15, 12, 0, utc(2026y / 1 / 15, 11, 0), "winter, UTC+1"},
        Reading{"Europe/Berlin", 2026y / 7 / 15, 12, 0, utc(2026y / 7 / 15, 10, 0), "summer, UTC+2"},
        Reading{"Europe/Berlin", 2026y / 3 / 29, 2, 30, std::nullopt, "spring gap 02:00-03:00"},
        Reading{"Europe/Berlin", 2026y / 3 / 29, 1, 59, utc(2026y / 3 / 29, 0, 59), "just before the gap"},
        Reading{"Europe/Berlin", 2026y / 3 / 29, 3, 0, utc(2026y / 3 / 29, 1, 0), "first minute after the gap"},
        Reading{"Europe/Berlin", 2026y / 10 / 25, 2, 30, utc(2026y / 10 / 25, 0, 30), "autumn: 02:30 CEST, not CET"},
        Reading{"Europe/Berlin", 2026y / 10 / 25, 3, 0, utc(2026y / 10 / 25, 2, 0), "after the doubled hour"},
        Reading{"America/New_York", 2026y / 3 / 8, 2, 15, std::nullopt, "spring gap"},
        Reading{"America/New_York", 2026y / 11 / 1, 1, 30, utc(2026y / 11 / 1, 5, 30), "autumn: EDT, not EST"},
        Reading{"America/New_York", 2026y / 11 / 1, 0, 59, utc(2026y / 11 / 1, 4, 59), "before the doubled hour"},
        // Half-hour daylight saving.
        Reading{"Australia/Lord_Howe", 2026y / 10 / 4, 2, 15, std::nullopt, "gap of 30 minutes"},
        Reading{"Australia/Lord_Howe", 2026y / 4 / 5, 1, 45, utc(2026y / 4 / 4, 14, 45), "doubled half hour"},
        // The clock was turned back without any daylight-saving flag changing (+4 to +3): the
        // reading is doubled although both instants are standard time.
        Reading{"Europe/Moscow", 2014y / 10 / 26, 1, 30, utc(2014y / 10 / 25, 21, 30), "offset change, not DST"},
        Reading{"Asia/Tokyo", 2026y / 3 / 29, 2, 30, utc(2026y / 3 / 28, 17, 30), "no daylight saving"},
        Reading{"UTC", 2026y / 2 / 29, 0, 0, std::nullopt, "no such date"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.zone} + ": " + c.why);
        // Has to stay alive during the conversion, which reads the zone in force.
        zorv::test::ScopedTimeZone const zone{c.zone};
        auto const got = zorv_platform::instant_of_local(c.date, c.hour, c.minute, 0);
        // Stops the test on a mismatch, so *got below is never read when empty.
        ASSERT_EQ(got.has_value(), c.instant.has_value());
        if (c.instant) {
            EXPECT_EQ(time_point_cast<seconds>(*got), *c.instant);
        }
    }
}

// The same 10:00 UTC must read 12 in Berlin (+2) and then 6 in New York (-4). A zone remembered
// from the first call would give 12 again.
TEST(LocalTimeTest, localTimeReadsTheZoneSetAfterStart)
{
    auto const instant = system_clock::time_point{utc(2026y / 7 / 15, 10, 0)};
    {
        zorv::test::ScopedTimeZone const zone{"Europe/Berlin"};
        EXPECT_EQ(zorv_platform::local_time(instant).tm_hour, 12);
    }
    {
        zorv::test::ScopedTimeZone const zone{"America/New_York"};
        EXPECT_EQ(zorv_platform::local_time(instant).tm_hour, 6);
    }
}

}  // namespace
