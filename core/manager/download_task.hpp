// The life of one started download, from the manager's start to its final state, as one task:
// the record turned into a request (a share link resolved first), the transfer's attempts with
// their restarts, then settling the download as stopped, failed or completed (moved into place),
// the end of the run in the manager, the events, and the queues' next step.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace zorv_core::manager {

class Manager;

// Spawned by Manager::start_download with the run it made; ends with Manager::finish_run on
// every path. Database and file work runs on the blocking pool.
rt::Task<> download_task(std::shared_ptr<Manager> manager, std::uint64_t id, std::shared_ptr<engine::DownloadRun> run);

}  // namespace zorv_core::manager
