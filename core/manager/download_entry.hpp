// What the manager keeps for each download while the program runs. The entry lives under the
// manager's state lock; while the download runs it shares the run's state with the download's task.
#pragma once

#include "core/engine/download_run.hpp"
#include "core/store/download_record.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::manager {

using engine::DownloadRun;

struct DownloadEntry {
    store::DownloadRecord record;  // changed in memory first, then saved by the operation that changed it
    // Shown while no run exists; a run takes it over. A vector: an empty one holds no memory,
    // and most of a long list never ran in this session.
    std::vector<std::string> log;
    std::optional<std::string> started_by_queue;  // set when a queue, not the user, began the latest run
    std::shared_ptr<DownloadRun> run;             // present exactly while the download's task exists
    // Set while an edit moves the download's files or a deletion waits for its run to end: no
    // run may start meanwhile, since it would write to the place being moved or deleted.
    bool editing = false;
    // The user chose, when adding it, to replace a file of the same name. Kept for this run of the
    // program only: after a restart the settings decide again, which at worst keeps both files.
    bool replace_existing = false;

    bool running() const { return run != nullptr; }
};

// Creates the entry's run: its log moves into the run, after a "—" line when it holds earlier
// lines, and the run's progress starts from the record's size and bytes done. The caller holds
// the state lock and makes sure the entry has no run yet.
std::shared_ptr<DownloadRun> begin_run(DownloadEntry& entry);

// Ends the entry's run: the entry takes back the run's log lines and is no longer running. The
// caller holds the state lock.
void end_run(DownloadEntry& entry, DownloadRun const& run);

// What `mark_for_watching` found of a download.
struct Watching {
    bool completed = false;
    // The record already asked to be played while it downloads, before this call.
    bool was_watched = false;
    store::DownloadKind kind = store::DownloadKind::http;
    std::shared_ptr<DownloadRun> run;  // null when it does not run
    bool raised = false;               // the flag was raised and the record saved
};

}  // namespace zorv_core::manager
