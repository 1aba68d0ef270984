// Finished downloads become completed in batches. The downloads that finish while one batch is
// being written wait for the next: their files are moved into place together, each folder they
// went to is made durable once, and all their records are committed in one transaction before
// any of them is announced. One job on the blocking pool serves a batch, so a list of short
// downloads costs one wake-up, one folder sync per folder and one transaction per batch rather
// than per file, and a download alone is served at once, without waiting for company.
//
// What a batch guarantees, in its order: the target of each file is chosen and noted in its
// record together with the ranges the transfer finished (one transaction for the batch), each
// file is in place under its final name (its bytes were made durable by the transfer), the
// folder entry of the rename is durable, and only then is the completed record committed; the
// caller announces the completion after that. When a
// folder cannot be synced or the store does not commit, the downloads concerned fail with that
// error and their files go back to their partial names, where a later run finds every byte.
#pragma once

#include "core/base/rt.hpp"
#include "core/base/serial_jobs.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/segments.hpp"
#include "core/manager/finishing.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::manager {

class ManagerCore;

// The record as read when the transfer ended, and the settings the finishing follows.
struct CompletionInputs {
    store::DownloadRecord record;
    std::shared_ptr<settings::Settings const> settings;
};

struct CompletionRequest {
    std::uint64_t id = 0;
    std::shared_ptr<CompletionInputs const> inputs;
    std::filesystem::path produced;  // the partial file, or the finished file of a stream or site video
    FinishReport report;
    std::shared_ptr<engine::DownloadRun> run;  // its stop ends an antivirus scan
    std::uint64_t total = 0;                   // the bytes of the finished file
    // The finished ranges, which the transfer left for the note before the move to save; none
    // for a road that keeps no ranges.
    std::shared_ptr<segments::SegmentTable const> ranges{};
    // Set when the file steps ran already (in the download's own job, for an antivirus scan that
    // may take long): only the folder sync and the commit remain.
    std::optional<FinishedFile> finished{};
};

struct CompletionResult {
    zorv::Expected<FinishedFile> file = zorv::unexpected(std::string{});
    // The completed record as committed; none when the download was deleted meanwhile.
    std::optional<store::DownloadRecord> record{};
};

// The record of a download completed into `file`, at `now_ms`.
void complete_record(store::DownloadRecord& record, FinishedFile const& file, std::uint64_t size, std::int64_t now_ms);

// A download whose partial file is about to be moved to `target`, with the finished ranges its
// transfer left unsaved (none: the row alone is saved).
struct FinishingNote {
    std::uint64_t id = 0;
    std::filesystem::path target;
    segments::SegmentTable const* ranges = nullptr;
};

// Notes in each download's record, in memory and in the store, that its partial file is being
// moved to its target, all in one transaction. A note's ranges are saved with it, and the
// record's byte count and size follow them, so that a move that fails leaves a download whose
// bytes are all on record. `forget_finishing` takes a note back when the move did not complete
// the download.
//
// Gives, in the order of `notes`, whether each note is on record. Where the store refused one,
// the note is taken back in memory as well, and that download's file must not move: a file moved
// under a record that does not name it would be fetched again at the next start, under a second
// name. The download fails with `UnsavedNote` instead, its file and its saved ranges as they were.
// A note of a download deleted meanwhile counts as noted: nothing of it is left to keep.
std::vector<bool> note_finishing(ManagerCore& manager, std::vector<FinishingNote> const& notes);
inline constexpr std::string_view UnsavedNote =
    "cannot move the finished file into place: the database did not take the progress";
void forget_finishing(ManagerCore& manager, std::uint64_t id);

// Whether a download whose stored record says it was being moved to its final file
// (`finishing_path`) is complete there: its partial file is gone and the final file holds all its
// bytes. Read when the downloads are loaded, before anything runs.
bool finished_before_stop(store::DownloadRecord const& record);

// A download waiting for its batch, and where its answer goes.
struct WaitingCompletion {
    CompletionRequest request;
    rt::Sender<CompletionResult> reply;
};

class Completions {
public:
    // Completes the download in the next batch and gives how it went. Runs on the runtime.
    rt::Task<CompletionResult> complete(std::shared_ptr<ManagerCore> manager, CompletionRequest request);

    // As `complete`, from a job on the blocking pool (the one that flushed the download's last
    // byte): when no batch is being served, this job serves the download's batch itself, and the
    // answer waits on the receiver when it returns; else the download joins the next batch of the
    // job that serves. `answer` awaits it on the runtime.
    rt::Receiver<CompletionResult> complete_here(std::shared_ptr<ManagerCore> const& manager,
                                                 CompletionRequest request);
    static rt::Task<CompletionResult> answer(rt::Receiver<CompletionResult> receiver);

private:
    // Serves one batch on the blocking pool; every waiter of it gets its answer.
    static void serve(ManagerCore& manager, std::vector<WaitingCompletion>& batch);

    rt::BatchQueue<WaitingCompletion> waiting_;
};

}  // namespace zorv_core::manager
