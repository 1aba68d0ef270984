// How a run of a download goes on from what it has: the saved ranges it may continue, and the
// restarts from the first byte when the server's file changed or ranges are refused.
#pragma once

#include "core/engine/run.hpp"
#include "core/engine/segments.hpp"
#include "core/store/download_record.hpp"
#include "core/store/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {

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

// The ranges as the store keeps them, in list order.
std::vector<store::SavedSegment> saved_rows(segments::SegmentTable const& table);

// The stored ranges sorted by start, each an idle range numbered from 0 in that order. Negative
// stored numbers count as 0.
std::vector<segments::Segment> sorted_segment_rows(std::vector<store::SavedSegment> const& rows);

// Whether the saved ranges of `record` can be continued: the record says the server serves
// ranges, its partial file exists, and the stored ranges fit the known size (or, without a
// size, are one open range from 0). None: start over. Reads the store and the disk.
std::optional<engine::ResumeState> saved_progress(store::Store& store, store::DownloadRecord const& record);

}  // namespace zorv_core::manager
