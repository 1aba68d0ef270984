// The Retry-After reader of segment fetches, fed arbitrary header values: seconds and dates from a
// server must never overflow its arithmetic (the sanitizers see signed overflow), whatever the
// clock says, the extremes included.
#include "fuzz/fuzz_target.hpp"

#include "media/streams.hpp"

#include <cstdint>
#include <limits>

ZORV_FUZZ_TARGET(retry_after)
{
    auto const value = zorv::fuzz::text_of(data);
    for (std::int64_t const now :
         {std::int64_t{1'700'000'000}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::int64_t>::max()}) {
        static_cast<void>(zorv_media::streams::parse_retry_after(value, now));
    }
}
