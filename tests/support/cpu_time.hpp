// The processor time this test program has used, all its threads together: a bound on the work of
// a reader of hostile input that a busy machine does not stretch, as it stretches wall time.
//
//   auto const started = zorv::test::cpu_time();
//   read(huge_input);
//   EXPECT_LT(zorv::test::cpu_time() - started, std::chrono::seconds{10});  // linear, not quadratic
#pragma once

#include <chrono>
#include <ctime>

namespace zorv::test {

inline std::chrono::nanoseconds cpu_time()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

}  // namespace zorv::test
