// What the parts of the player benchmark's driver share: the failure of one step, which ends the
// case with "FAIL: <step>: <reason>", the clock its figures are read on, and the window over which
// a playback rate is taken.
#pragma once

#include <chrono>
#include <string>

namespace zorv_bench::player {

using Clock = std::chrono::steady_clock;

struct BenchFailure {
    std::string step;
    std::string reason;
};

// The playback rate's window, after the first second of playing.
inline constexpr int RateWindowMs = 20000;

}  // namespace zorv_bench::player
