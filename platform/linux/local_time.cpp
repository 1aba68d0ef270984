#include "platform/local_time.hpp"

#include <time.h>

#include <array>

namespace zorv_platform {

namespace {

// The zone's offset from UTC, in seconds, at an instant; none when the C library cannot say.
std::optional<long> offset_at(std::time_t t)
{
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return local.tm_gmtoff;
}

}  // namespace

std::tm local_time(std::chrono::system_clock::time_point when)
{
    std::time_t const t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::optional<std::chrono::system_clock::time_point> instant_of_local(std::chrono::year_month_day date, int hour,
                                                                      int minute, int second)
{
    using namespace std::chrono;
    if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;

    // The reading taken as if it were UTC; the instant sought is `wall - offset`, where offset is
    // the one in force at that instant. mktime with tm_isdst guesses would miss offset changes
    // that are not daylight-saving ones and picks either instant of a doubled hour, so instead
    // every offset in force near the reading is tried and checked. Offsets lie within a day of
    // UTC and a zone never changes its offset twice within two days, so the offsets a day before,
    // at and a day after the reading include every one that can apply.
    std::time_t const wall =
        sys_seconds{sys_days{date} + hours{hour} + minutes{minute} + seconds{second}}.time_since_epoch().count();
    constexpr std::time_t Day = 86400;
    std::optional<std::time_t> earliest;
    for (std::time_t const probe : std::array{wall - Day, wall, wall + Day}) {
        auto const offset = offset_at(probe);
        if (!offset) continue;
        std::time_t const candidate = wall - *offset;
        // The candidate is right only when that same offset is in force at it.
        if (offset_at(candidate) != offset) continue;
        if (!earliest || candidate < *earliest) earliest = candidate;
    }
    if (!earliest) return std::nullopt;
    return system_clock::from_time_t(*earliest);
}

void reload_time_zone() { ::tzset(); }

}  // namespace zorv_platform
