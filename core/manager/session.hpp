// What a neighbour of the manager reaches: the settings in force, the event channel, the clock,
// the runtime and the store, and the manager's faces (the downloads, the parts it holds, the
// runs). It never reaches the manager's state, its opening or its observer. The manager is the
// one implementation; a neighbour that needs no more takes a `Session&` and includes this header,
// not manager.hpp.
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
class Parts;
class Runs;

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
    virtual Parts& parts() const = 0;
    virtual Runs& runs() = 0;
    // The session shared, for a task that outlives the call.
    virtual std::shared_ptr<Session> share() = 0;

protected:
    ~Session() = default;
};

}  // namespace zorv_core::manager
