// The download manager as the opening holds it: it opens the data folder, starts the ticks once
// the queues are its observer, hands over its event channel and hands out its faces. The work
// and the state behind it are core/manager's own (manager_core.hpp); nobody above the manager
// reaches more of it than a face (faces.hpp).
//
//   auto manager = co_await Manager::load(options);   // the folder, the database, the downloads
//   ... hand manager->faces() to the queues, the service lock, the intake ...
//   manager->start_ticks();
//   auto events = manager->take_events();
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/events.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/options.hpp"
#include "platform/expected.hpp"

#include <memory>
#include <optional>

namespace zorv_core::manager {

class ManagerCore;

class Manager {
public:
    // Over a core that `ManagerCore::load` opened (or a test made).
    explicit Manager(std::shared_ptr<ManagerCore> core);

    // The data folder, its lock file, the database, the settings and the downloads as found at
    // start; nothing runs yet. Runs on the runtime. Fails only when the folder cannot be made,
    // the lock file cannot be opened, the folder is held by another process (AlreadyRunning) or
    // the database cannot be opened.
    static rt::Task<zorv::Expected<Manager>> load(ManagerOptions options);

    // The faces the opening hands on; each shares the manager's ownership.
    Faces const& faces() const { return faces_; }
    // Starts the day's backup and the progress and scheduler ticks; once, after the queues are
    // registered as the observer.
    void start_ticks() const;
    // The receiving end of the event channel, once.
    std::optional<EventReceiver> take_events() const;

private:
    std::shared_ptr<ManagerCore> core_;
    Faces faces_;
};

}  // namespace zorv_core::manager
