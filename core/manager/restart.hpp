// Work that must run again after the program restarts itself for an update, or after the
// service lock ends: the running downloads and queues kept under a key of the database and
// started again from there.
#pragma once

#include "core/base/json_record.hpp"
#include "core/store/store.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class Manager;
}

namespace zorv_core::restart {

// The key of the work to resume after a restart, and the key of the work stopped by the
// service lock.
inline constexpr std::string_view RestartKey = "restart_resume";
inline constexpr std::string_view ServiceLockKey = "remote_status_resume";

struct ResumeList {
    std::vector<std::uint64_t> downloads;
    std::vector<std::string> queues;

    bool empty() const { return downloads.empty() && queues.empty(); }
    bool operator==(ResumeList const&) const = default;
};

constexpr auto json_record(json::Tag<ResumeList>)
{
    return json::record<ResumeList>("ResumeList", json::field<&ResumeList::downloads>("downloads"),
                                    json::field<&ResumeList::queues>("queues"));
}

// The list stored under `key`; empty when there is none or its text does not read.
ResumeList load_resume_list(store::Store& store, std::string_view key);

// Before a restart: stores the downloads the user started and the running queues under the
// restart key, then stops every download for the exit.
void save_resume_list(manager::Manager& manager);

// At opening: starts what the restart key names and keeps what could not start; while the
// service lock is on, moves the list to the service lock's list instead (without duplicates).
void resume_after_start(manager::Manager& manager);

// Starts the listed stopped and failed downloads and every listed queue; gives back the
// downloads that exist but did not start, to try at the next start. `label` names the cause in
// the log line.
ResumeList resume_downloads(manager::Manager& manager, ResumeList const& list, std::string_view label);

}  // namespace zorv_core::restart
