// The time the program runs on: the monotonic time that deadlines, holds, retry delays and stall
// limits are measured in, the wall time that stored instants and names are written in, and the
// waits. Production code uses `clock::real()`; a test hands in a clock whose time only moves when
// the test says so, which makes timed rules checkable without waiting for them.
//
// The two times are kept apart on purpose: the wall clock can be set back or jump forward by the
// user or by time synchronisation, so intervals are measured on the monotonic one only.
#pragma once

#include "core/base/rt.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace zorv_core::clock {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // Monotonic time.
    virtual time_point now() const = 0;
    // Wall time: milliseconds since the Unix epoch.
    virtual std::int64_t unix_ms() const = 0;
    // Waits `d` of monotonic time. Like rt::sleep, the wait ends with `operation_aborted` when the
    // awaiting task is cancelled, or (second form) when `token` is.
    virtual rt::Task<void> sleep(duration d) = 0;
    virtual rt::Task<void> sleep(duration d, rt::CancelToken token) = 0;
};

// std::chrono::steady_clock, std::chrono::system_clock and the runtime's timers. One object for
// the whole program.
std::shared_ptr<Clock> real();

}  // namespace zorv_core::clock
