// Asking the system to power off, suspend or hibernate, for the done-actions of queues and
// downloads. On Linux each request is one run of `systemctl` (systemd decides through polkit
// whether this user may do it), started with an explicit argument list and no shell.
//
// Every call blocks until systemctl has ended; call it where blocking is allowed (the blocking
// pool). A request that systemd accepted returns at once: a suspend returns before the computer
// sleeps, not after it wakes.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace zorv_platform {

class PowerActions {
public:
    virtual ~PowerActions() = default;

    // Powers the computer off. With `force`, programs that asked to delay or block a power-off
    // are overruled (their inhibitor locks are not checked). Fails with "systemctl exited with
    // {code}" when systemctl refuses, or with the system's text when it cannot be started.
    virtual zorv::Expected<void> shutdown(bool force) = 0;
    // Puts the computer to sleep, or into hibernation with `hibernate`. Fails with "the system
    // refused to suspend" when systemctl refuses, or with the system's text when it cannot be
    // started.
    virtual zorv::Expected<void> suspend(bool hibernate) = 0;
};

struct PowerOptions {
    // The systemctl program; a name without "/" is looked up in PATH. Tests point it elsewhere.
    std::string systemctl = "systemctl";
    // How long systemctl may take before its run is ended and counted as a refusal.
    std::chrono::milliseconds limit = std::chrono::minutes{2};
};

std::unique_ptr<PowerActions> system_power_actions(PowerOptions options = {});

// Where the computer may not be powered off or put to sleep: every request fails.
class NoPowerActions final : public PowerActions {
public:
    zorv::Expected<void> shutdown(bool) override { return refusal(); }
    zorv::Expected<void> suspend(bool) override { return refusal(); }

private:
    static zorv::Expected<void> refusal() { return zorv::unexpected(std::string{"no power actions are available"}); }
};

}  // namespace zorv_platform
