// The session's own facts: the settings in force (a `SettingsInForce`), the event channel (an
// `EventSink`), the clock and the runtime.
// It reaches no downloads, no store and nothing of the manager's state. The manager is the one
// implementation, and the opening wires it: a neighbour is handed only the pieces it calls, each
// through its own header (events.hpp, settings_in_force.hpp, core/base/clock.hpp, a runtime
// handle), never the whole session.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/events.hpp"
#include "core/manager/settings_in_force.hpp"

namespace zorv_core::clock {
class Clock;
}

namespace zorv_core::manager {

class Session : public EventSink, public SettingsInForce {
public:
    Session() = default;
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    virtual clock::Clock& clock() const = 0;
    // Where the manager's tasks run: the runtime of the opening, else the caller's.
    virtual rt::RuntimeHandle runtime() const = 0;

protected:
    ~Session() = default;
};

}  // namespace zorv_core::manager
