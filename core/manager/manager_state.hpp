// What the manager keeps behind its state lock: the downloads by id, their targets and the marks
// the next progress tick reads. A header of its own, so that the queues' room names it without
// the whole manager.
#pragma once

#include "core/manager/download_entry.hpp"
#include "core/manager/download_table.hpp"
#include "core/manager/targets.hpp"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace zorv_core::manager {

struct ManagerState {
    DownloadTable downloads;  // ascending by id
    // The downloads by target path: whoever adds, removes or renames a download refiles it.
    TargetIndex targets;
    std::uint64_t next_id = 1;                  // the id of the next added download; never 0
    std::unordered_set<std::uint64_t> changed;  // ids whose rows the next progress tick sends
    std::unordered_set<std::uint64_t> running;  // ids whose download task exists
    std::vector<std::uint64_t> removed;         // ids deleted since the last progress tick
    bool queues_changed = false;                // the next progress tick sends the queues
};

}  // namespace zorv_core::manager
