// Keeping the computer from sleeping while downloads run.
//
// On Linux this is an inhibitor lock of logind ("idle", mode "block"): the idle actions (suspend
// or blank after inactivity) wait for as long as the program holds the lock's descriptor. It does
// not take "sleep": that would also refuse the suspend a queue's done-action asks for. Where
// logind or the system bus is missing, `hold` fails and the computer may sleep as usual; callers
// warn and go on.
//
// `hold` makes a D-Bus round trip to logind and blocks until it answers (up to `limit`); call it
// where blocking is allowed.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace zorv_platform {

class KeepAwake {
public:
    virtual ~KeepAwake() = default;

    // Takes the lock when none is held; holding one already is success and changes nothing.
    virtual zorv::Expected<void> hold() = 0;
    // Gives the lock back; nothing when none is held.
    virtual void release() = 0;
    virtual bool held() const = 0;
};

struct KeepAwakeOptions {
    // The D-Bus address of the bus where logind is asked; empty means the system bus.
    std::string bus_address{};
    // How long logind may take to answer.
    std::chrono::milliseconds limit = std::chrono::seconds{10};
    // The reason logind shows to the user, in the interface language.
    std::string why = "Downloads in progress";
};

// The system's keep-awake lock. The lock it holds is given back when the object goes. Safe to
// use from several threads.
std::unique_ptr<KeepAwake> system_keep_awake(KeepAwakeOptions options = {});

// Where the computer is never kept awake: holding succeeds and holds nothing.
class NoKeepAwake final : public KeepAwake {
public:
    zorv::Expected<void> hold() override { return {}; }
    void release() override {}
    bool held() const override { return false; }
};

}  // namespace zorv_platform
