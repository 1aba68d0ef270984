// The whole opening of the data folder, and the one place that puts the program's core together:
// the manager with its downloads, then what sits above it (the queues, the service lock, the
// stored resume lists, the tables of the adding windows), then the ticks. The manager cannot call
// up into those, so each of them is handed the faces it uses here.
#pragma once

#include "core/adds/probe.hpp"
#include "core/base/rt.hpp"
#include "core/manager/events.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/options.hpp"
#include "platform/expected.hpp"

#include <memory>

namespace zorv_core::adds {
class Intake;
class PendingTables;
class RefreshTarget;
}  // namespace zorv_core::adds
namespace zorv_core::manager {
class Manager;
}
namespace zorv_core::queues {
class Queues;
}
namespace zorv_core::restart {
class ResumeLists;
}
namespace zorv_core::status {
class Service;
}

namespace zorv_core::ipc {
struct ChannelFaces;
}

namespace zorv_core::opening {

// What an opening made, each part never null. The application hands each of its parts on to the
// code that uses it. The manager itself stays here: its faces share its ownership.
struct Opened {
    manager::Faces faces;
    manager::EventReceiver events;
    std::shared_ptr<queues::Queues> queues;
    std::shared_ptr<status::Service> service;
    std::shared_ptr<restart::ResumeLists> resume_lists;
    // The additions and link lists that wait in their windows, swept once a second.
    std::shared_ptr<adds::PendingTables> pending;
    std::shared_ptr<adds::RefreshTarget> refresh;
    // What adds downloads and fills the tables above.
    std::shared_ptr<adds::Intake> intake;
};

// Opens the data folder (Manager::load), then puts the core together over it (`compose`). Runs
// on the runtime; fails as Manager::load does.
rt::Task<zorv::Expected<Opened>> open(manager::ManagerOptions options);

// Puts the core together over a manager that `options` loaded: loads the queues and registers
// them as the manager's observer, makes the service lock, runs the `options.attach` step, settles
// the service lock of the last run, starts the backup and the ticks, and resumes what a restart
// left before the queues that start at launch. Runs on the runtime.
rt::Task<Opened> compose(manager::Manager const& manager, manager::ManagerOptions const& options);

// The faces of the browser channel from the manager's and the intake an opening made, with the
// probes its checks of captured downloads use.
std::shared_ptr<ipc::ChannelFaces const> browser_channel_faces(manager::Faces const& faces,
                                                               std::shared_ptr<adds::Intake> intake,
                                                               adds::MediaProbes media);

}  // namespace zorv_core::opening
