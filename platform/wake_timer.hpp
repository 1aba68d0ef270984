// A timer that wakes the computer from sleep at a given moment, so that a scheduled queue can
// start on time. It only wakes the computer; nothing in the program waits for it.
//
// Waking the computer is a privilege: on Linux the process needs CAP_WAKE_ALARM, and without it
// every arm fails ("timerfd_create failed: Operation not permitted (os error 1)"). Such a
// failure is reported on every call, so a caller that re-arms often remembers which due time
// failed and warns once for it.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace zorv_platform {

using WakeTime = std::chrono::sys_time<std::chrono::milliseconds>;

class WakeTimer {
public:
    virtual ~WakeTimer() = default;

    // Arms the timer for `due`. A timer armed for `due` already is left untouched, so re-arming
    // with an unchanged answer costs nothing; one armed for another time is cancelled first (and
    // stays cancelled when arming for `due` fails). A `due` in the past wakes at once.
    virtual zorv::Expected<void> arm(WakeTime due) = 0;
    // Cancels the armed timer; nothing when none is armed.
    virtual void cancel() = 0;
    // The due time the timer is armed for, if any.
    virtual std::optional<WakeTime> armed() const = 0;
};

// The system's wake timer; one per process is enough. Safe to use from several threads.
std::unique_ptr<WakeTimer> system_wake_timer();

// Where the computer is never woken: arming succeeds and nothing is armed, so no refusal is shown.
class NoWakeTimer final : public WakeTimer {
public:
    zorv::Expected<void> arm(WakeTime) override { return {}; }
    void cancel() override {}
    std::optional<WakeTime> armed() const override { return std::nullopt; }
};

}  // namespace zorv_platform
