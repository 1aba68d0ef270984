// The transfer of one started download: the record turned into a request, handed to the
// transfer path of its kind, and whatever that path reports reduced to one outcome for the
// download task.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/run.hpp"
#include "core/engine/segments.hpp"
#include "core/store/download_record.hpp"
#include "core/store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {

class Manager;
using engine::DownloadRun;

struct RunOutcome {
    enum class Kind {
        finished,  // `path` holds the produced file (a partial file, or the final file itself)
        stopped,   // the download was stopped; its progress stays saved
        failed,    // `text` says why
    };
    Kind kind = Kind::stopped;
    std::filesystem::path path{};
    std::uint64_t bytes = 0;
    std::string text{};

    static RunOutcome failure(std::string text) { return {.kind = Kind::failed, .text = std::move(text)}; }
};

// Restarts of one run that begin the file again from its first byte; the next end of that kind
// fails the run.
inline constexpr std::uint32_t MaxRestarts = 3;

inline constexpr std::string_view CannotResumeLine = "Previous progress cannot be resumed; starting over";
inline constexpr std::string_view SingleConnectionPrefix = "Restarting with a single connection: ";
inline constexpr std::string_view FromTheBeginningPrefix = "Restarting from the beginning: ";

// How a run goes on after the transfer ended asking for a fresh start. Once set, the single
// connection stays for the rest of the run.
struct RestartState {
    std::uint32_t restarts = 0;
    bool single_connection = false;
};
// The log line for this restart, or none when the restarts are used up (the run then fails with
// the reason). `ranges_refused` tells the two kinds of fresh start apart.
std::optional<std::string> next_restart(RestartState& state, bool ranges_refused, std::string_view reason);

// The stored ranges sorted by start, each an idle range numbered from 0 in that order. Negative
// stored numbers count as 0.
std::vector<segments::Segment> sorted_segment_rows(std::vector<store::SavedSegment> const& rows);

// Whether the saved ranges of `record` can be continued: the record says the server serves
// ranges, its partial file exists, and the stored ranges fit the known size (or, without a
// size, are one open range from 0). None: start over. Reads the store and the disk.
std::optional<engine::ResumeState> saved_progress(store::Store& store, store::DownloadRecord const& record);

// Runs the download `id` to one outcome. Started by the download task only; `run` is the run
// the manager made at the start.
rt::Task<RunOutcome> run_download(std::shared_ptr<Manager> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run);

}  // namespace zorv_core::manager
