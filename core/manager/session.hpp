// What a neighbour of the manager reaches: the settings in force, the event channel, the clock,
// the runtime and the store, and the downloads as their readers see them. It never reaches the
// manager's state, its opening or its observer, nor what stands beside the manager: a neighbour
// that needs more is handed that face by the opening. The manager is the one implementation; a
// neighbour that needs no more takes a `Session&` and includes this header, not manager.hpp.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/events.hpp"
#include "core/settings/settings.hpp"

#include <memory>

namespace zorv_core::clock {
class Clock;
}
namespace zorv_core::store {
class Store;
}

namespace zorv_core::manager {

class Downloads;

class Session {
public:
    Session() = default;
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    // The settings in force, as a copy; read without the state lock.
    virtual settings::Settings settings() const = 0;
    // Sends an event to the front end; never blocks, never fails. Call it without the state lock.
    virtual void send(ManagerEvent event) const = 0;
    virtual clock::Clock& clock() const = 0;
    // Where the manager's tasks run: the runtime of the opening, else the caller's.
    virtual rt::RuntimeHandle runtime() const = 0;
    virtual store::Store& store() = 0;

    virtual Downloads& downloads() const = 0;

protected:
    ~Session() = default;
};

}  // namespace zorv_core::manager
