// The whole opening of the data folder: the manager with its downloads, then the parts that sit
// above it (the queues, the service status and lock, the work a restart left), then the ticks.
// The manager cannot call up into those parts, so they are put together here.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/options.hpp"
#include "platform/expected.hpp"

namespace zorv_core::opening {

// Opens the data folder (Manager::load), loads the queues and gives them with the service
// status to the manager, runs the `options.attach` step, settles the service lock of the last run, starts
// the backup and the ticks, and resumes what a restart left before the queues that start at
// launch. Runs on the runtime; fails as Manager::load does.
rt::Task<zorv::Expected<manager::Manager::Opened>> open(manager::ManagerOptions options);

}  // namespace zorv_core::opening
