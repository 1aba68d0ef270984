// The one reader of dates in HTTP headers and of Retry-After, fed arbitrary values: whatever a
// server sends and whatever the clock says (its extremes included), no step may overflow (the
// sanitizers see signed overflow), a date must mean the moment it says, and each engine's pause
// stays within its own cap.
#include "fuzz/fuzz_target.hpp"

#include "core/ftp/client.hpp"
#include "core/http/http_date.hpp"
#include "core/http/source.hpp"

#include <fmt/format.h>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using zorv::fuzz::require;

// A moment written as an FTP modification time ("YYYYMMDDhhmmss"); none outside the years 1 to
// 9999 that both readers take.
std::optional<std::string> as_mdtm(std::int64_t seconds)
{
    using namespace std::chrono;
    sys_seconds const moment{std::chrono::seconds{seconds}};
    auto const day = floor<days>(moment);
    year_month_day const date{day};
    hh_mm_ss const time{moment - day};
    if (int{date.year()} < 1 || int{date.year()} > 9999) return std::nullopt;
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", int{date.year()}, unsigned{date.month()}, unsigned{date.day()},
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

ZORV_FUZZ_TARGET(http_date)
{
    namespace http = zorv_core::http;
    auto const value = zorv::fuzz::text_of(data);

    if (auto const when = http::parse_http_date(value)) {
        // The same moment written by the FTP side reads back as the same second.
        // (A zone's offset can move the first or last day of the years past their ends.)
        if (auto const mdtm = as_mdtm(*when)) {
            auto const written = zorv_core::ftp::mdtm_to_rfc2822(*mdtm);
            require(written.has_value(), "a date's moment can be written again");
            require(http::parse_http_date(*written) == when, "a date written again reads as the same moment");
        }
        require(http::retry_after_seconds(value, *when) == 0, "a date counted from itself has passed");
    }

    for (std::int64_t const now :
         {std::int64_t{1'700'000'000}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::int64_t>::max()}) {
        static_cast<void>(http::retry_after_seconds(value, now));
    }
    using Clock = std::chrono::system_clock;
    for (auto const now : {Clock::time_point{}, Clock::time_point{std::chrono::seconds{1'700'000'000}},
                           Clock::time_point::min(), Clock::time_point::max()}) {
        if (auto const wait = zorv_core::http_source::parse_retry_after(value, now))
            require(*wait <= 3600, "a pause is at most an hour");
    }
}
