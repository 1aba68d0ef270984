// Work that must run again after the program restarts itself for an update, or after the
// service lock ends: the running downloads and queues kept under a key of the database and
// started again from there.
#pragma once

#include "core/base/json_record.hpp"
#include "core/store/faces.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class DownloadReads;
class RunControl;
}  // namespace zorv_core::manager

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
ResumeList load_resume_list(store::NamedTexts& store, std::string_view key);

// The stored lists of one data folder. Every read-modify-write of a stored list goes through
// `change`, under the lists' one mutex, so that a lock engaging while a resume finishes cannot
// lose what either of them stopped. `change` edits the stored list (empty when none reads) and
// answers whether to store it. The mutex is taken alone: the caller holds neither the state lock
// nor the status lock, and `change` must not take them or wait.
class ResumeLists {
public:
    // `store` must outlive the lists.
    explicit ResumeLists(store::NamedTexts& store) : store_(store) {}
    ResumeLists(ResumeLists const&) = delete;
    ResumeLists& operator=(ResumeLists const&) = delete;

    ResumeList load(std::string_view key) const;
    void change(std::string_view key, std::function<bool(ResumeList&)> const& change);

private:
    store::NamedTexts& store_;
    std::mutex mutex_;
};

// Adds the entries of `from` that `into` lacks, in their order.
void merge_resume_list(ResumeList& into, ResumeList const& from);

// What the service lock's list becomes when a resume that took `taken` ends with `kept` not
// started. With the lock still off it drops what it took and adds back what it kept, leaving
// entries added since. With the lock back on, the entries it took may stand for work that was
// stopped again, so the kept ids only join the list. Never an id twice.
ResumeList settle_kept(ResumeList stored, ResumeList const& taken, ResumeList const& kept, bool locked_again);

// Before a restart: stores the downloads the user started and the running queues under the
// restart key, then stops every download for the exit.
void save_resume_list(store::NamedTexts& store, manager::DownloadReads const& downloads, manager::RunControl& runs);

// At opening: starts what the restart key names and keeps what could not start; while the
// service lock is on, moves the list to the service lock's list instead (without duplicates).
void resume_after_start(ResumeLists& lists, store::NamedTexts& store, manager::DownloadReads const& downloads,
                        manager::RunControl& runs);

// Starts the listed stopped and failed downloads and every listed queue; gives back the
// downloads that exist but did not start, to try at the next start. `label` names the cause in
// the log line.
ResumeList resume_downloads(manager::DownloadReads const& downloads, manager::RunControl& runs, ResumeList const& list,
                            std::string_view label);

}  // namespace zorv_core::restart
