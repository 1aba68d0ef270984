// Local (wall-clock) time in the system's time zone, both ways, thread-safe (the C library's
// localtime is not). Schedules are written in local time; these are the only conversions they use.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

namespace zorv_platform {

// Broken-down local time of an instant.
std::tm local_time(std::chrono::system_clock::time_point when);

// The instant at which the local clock reads `date` at hour:minute:second.
//  - None when the clock never shows that reading: the zone's offset jumps forward over it (the
//    hour lost in spring), or the date cannot be represented.
//  - The earlier instant when the clock shows it twice (the hour repeated in autumn).
// Every change of the zone's offset counts, not only daylight-saving ones.
std::optional<std::chrono::system_clock::time_point> instant_of_local(std::chrono::year_month_day date, int hour,
                                                                      int minute, int second);

// Reads the time-zone setting again (the TZ variable, else the system's zone file). The C library
// reads it once per process for the conversions above; tests that set TZ call this afterwards.
void reload_time_zone();

}  // namespace zorv_platform
