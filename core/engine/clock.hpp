// The time a transfer runs on: where the run, its connections and the speed limiters read the
// time and wait. Production code uses `clock::steady()`; a test hands in a clock whose time only
// moves when the test says so, which makes the scheduling rules (holds, growth steps, stalls,
// retry delays) checkable without waiting for them.
#pragma once

#include "core/base/rt.hpp"

#include <chrono>
#include <memory>

namespace zorv_core::clock {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual time_point now() const = 0;
    // Waits `d`. Like rt::sleep, the wait ends with `operation_aborted` when the awaiting task is
    // cancelled, or (second form) when `token` is.
    virtual rt::Task<void> sleep(duration d) = 0;
    virtual rt::Task<void> sleep(duration d, rt::CancelToken token) = 0;
};

// std::chrono::steady_clock and the runtime's timers. One object for the whole program.
std::shared_ptr<Clock> steady();

}  // namespace zorv_core::clock
