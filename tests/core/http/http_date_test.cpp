/*
 * Checks the reading of HTTP dates into seconds since 1970 and of Retry-After values into a number
 * of seconds to wait. Many rows spell one and the same moment in different ways, so they must
 * agree on one number; the others put a single field out of range or push the arithmetic towards
 * overflow. Time is passed in as an argument, so no result depends on the clock of the machine.
 */
#include "core/http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace http = zorv_core::http;

namespace {

constexpr std::int64_t Moment = 784'111'777;  // Sun, 06 Nov 1994 08:49:37 GMT

}  // namespace

TEST(HttpDate, readsTheThreeFormsOfServersAndRefusesFieldsOutOfRange)
{
    struct Row {
        char const* text;
        std::optional<std::int64_t> seconds;
    };
    // The first element names Row so that the type of the list can be deduced; the others are then
    // built from plain braces. Zones are taken off the clock time: 10:49:37 +0200 and 03:49:37 EST
    // both mean 08:49:37 GMT. Missing seconds count as 0, hence Moment - 37. Second 60 is accepted
    // and gives the same count as midnight of 1 January 1999, while 61 is refused. Years run from
    // 1 to 9999, and a day is checked against its month and leap year.
    for (auto const& [text, seconds] : {
             // The fixed form, and what RFC 2822 allows around it.
             Row{"Sun, 06 Nov 1994 08:49:37 GMT", Moment},
             {"sun, 06 nov 1994 08:49:37 gmt", Moment},
             {"Sun,  06   Nov 1994 08:49:37 GMT", Moment},
             {"06 Nov 1994 08:49:37 GMT", Moment},
             {"06 Nov 1994 08:49:37 UTC", Moment},
             {"06 Nov 1994 10:49:37 +0200", Moment},
             {"06 Nov 1994 03:49:37 EST", Moment},
             {"06 Nov 1994 08:49 GMT", Moment - 37},
             {"06 Nov 94 08:49:37 GMT", Moment},
             {"31 Dec 1998 23:59:60 GMT", 915'148'800},  // a leap second
             {"Mon, 29 Feb 2016 00:00:00 GMT", 1'456'704'000},
             {"01 Jan 0001 00:00:00 GMT", -62'135'596'800},
             {"31 Dec 9999 23:59:59 GMT", 253'402'300'799},
             // RFC 850, with dashes and a two-digit year.
             {"Sunday, 06-Nov-94 08:49:37 GMT", Moment},
             {"Sun, 06-Nov-1994 08:49:37 GMT", Moment},
             {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
             {"Sunday, 06-Nov-94-1 08:49:37 GMT", std::nullopt},
             // C's asctime, always UTC.
             {"Sun Nov  6 08:49:37 1994", Moment},
             {"Sun Nov 06 08:49:37 1994", Moment},
             {"Sun Nov 31 08:49:37 1994", std::nullopt},
             // Garbage and fields out of range.
             {"", std::nullopt},
             {"Sun", std::nullopt},
             {"soon", std::nullopt},
             {"Someday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
             {"Sun, 06 November 1994 08:49:37 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37 MSK", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37:01 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 08:49: GMT", std::nullopt},
             {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
             {"Sun, 05 Nov 1994 32:49:47 GMT", std::nullopt},
             {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
             {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
             {"Wed, 21 Oct 2015 07:28:61 GMT", std::nullopt},
             {"Thu, 31 Apr 2015 07:28:00 GMT", std::nullopt},
             {"Sun, 29 Feb 2015 07:28:00 GMT", std::nullopt},
             {"Wed, 00 Oct 2015 07:28:00 GMT", std::nullopt},
             {"Wed, 21 Oct 0000 07:28:00 GMT", std::nullopt},
             {"Wed, 21 Oct 10000 07:28:00 GMT", std::nullopt},
             {"Wed, 21 Oct +2015 07:28:00 GMT", std::nullopt},
             {"Wed, +21 Oct 2015 07:28:00 GMT", std::nullopt},
             {"Wed, 21 Oct 2015 07:28:00 +0260", std::nullopt},
             {"Wed, 21 Oct 2015 07:28:00 +99999", std::nullopt},
             // Numbers that would overflow a day or second count.
             {"Sun, 06 Nov 9223372036854775807 00:00:00 GMT", std::nullopt},
             {"Sun, 9223372036854775807 Nov 1994 00:00:00 GMT", std::nullopt},
             {"Sun, -9223372036854775808 Nov -9223372036854775808 00:00:00 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 9223372036854775807:00:00 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 00:00:99999999999999999999 GMT", std::nullopt},
         }) {
        EXPECT_EQ(http::parse_http_date(text), seconds) << text;
    }
    // The spaces alone fill MaxDateText, so the date behind them, which a row above accepts by
    // itself, takes the text over the limit.
    EXPECT_EQ(http::parse_http_date(std::string(http::MaxDateText, ' ') + "06 Nov 1994 08:49:37 GMT"), std::nullopt)
        << "longer than a date can be";
}

TEST(HttpDate, retryAfterCountsSecondsOrADateFromNowAndNeverOverflows)
{
    // The two ends of the signed clock are used as now, where a plain subtraction from a date
    // could overflow.
    constexpr auto Lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto Highest = std::numeric_limits<std::int64_t>::max();
    struct Row {
        char const* text;
        std::int64_t now;
        // Unsigned and wider than the date type's positive half: a plain count may reach
        // 18446744073709551615, and one more is no answer.
        std::optional<std::uint64_t> seconds;
    };
    // A date gives its distance from now: 08:50:07 less 08:49:37 is 30, and a date already passed
    // gives 0, never a negative wait. With now at Lowest, a date in 1994 lies more than the signed
    // maximum away and gives no answer, though the unsigned result could hold it. With now at
    // Lowest + 1, the year 1 is 9223372036854775807 - 62135596800 seconds ahead, which still fits.
    for (auto const& [text, now, seconds] : {
             Row{"30", Moment, 30},
             {" +7 ", Moment, 7},
             {"0", Moment, 0},
             {"18446744073709551615", Moment, std::numeric_limits<std::uint64_t>::max()},
             {"18446744073709551616", Moment, std::nullopt},
             {"-5", Moment, std::nullopt},
             {"+", Moment, std::nullopt},
             {"5 s", Moment, std::nullopt},
             {"Sun, 06 Nov 1994 08:50:07 GMT", Moment, 30},
             {"Sunday, 06-Nov-94 08:50:07 GMT", Moment, 30},
             {"Sun Nov  6 08:50:07 1994", Moment, 30},
             {"06 Nov 1994 08:50:07 GMT", Moment, 30},
             {"Sun, 06 Nov 1994 08:49:00 GMT", Moment, 0},  // passed
             {"Thu, 01 Jan 2970 00:00:00 GMT", 0, 31'556'995'200u},
             // A clock at its extremes: past dates are 0, one too far away is no answer.
             {"Sun, 06 Nov 1994 08:50:07 GMT", Highest, 0},
             {"Sun, 06 Nov 1994 08:50:07 GMT", Lowest, std::nullopt},
             {"01 Jan 0001 00:00:00 GMT", Lowest + 1, 9'223'372'036'854'775'807 - 62'135'596'800},
         }) {
        // The message names now as well, since the same date text appears with several clocks.
        EXPECT_EQ(http::retry_after_seconds(text, now), seconds) << text << " at " << now;
    }
}
