// The session's own facts: the settings in force, the event channel (as an `EventSink`), the
// clock and the runtime.
// It reaches no downloads, no store and nothing of the manager's state: a neighbour that needs
// those is handed their faces by the opening. The manager is the one implementation; a neighbour
// that needs no more takes a `Session&` and includes this header, not manager.hpp.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/events.hpp"
#include "core/settings/settings.hpp"

namespace zorv_core::clock {
class Clock;
}

namespace zorv_core::manager {

class Session : public EventSink {
public:
    Session() = default;
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    // The settings in force, as a copy; read without the state lock.
    virtual settings::Settings settings() const = 0;
    virtual clock::Clock& clock() const = 0;
    // Where the manager's tasks run: the runtime of the opening, else the caller's.
    virtual rt::RuntimeHandle runtime() const = 0;

protected:
    ~Session() = default;
};

}  // namespace zorv_core::manager
