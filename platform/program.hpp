// The running program's own file.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_platform {

// The path of the running executable, links resolved; empty when the system cannot tell.
std::filesystem::path executable_path();

// The id of the running process.
std::uint32_t process_id();

// Raises the number of descriptors this process may hold open to the most the system allows it
// (the soft limit up to the hard one), so that a burst of connections to the local servers, which
// close the surplus themselves, cannot run the program out of descriptors for its own files.
// Gives the limit in force afterwards (unchanged when it cannot be raised). Children inherit it.
std::uint64_t raise_open_file_limit();
// The number of descriptors this process may hold open now (its soft limit); 0 when unknown.
std::uint64_t open_file_limit();

// The program file that the process `pid` runs, links resolved; none when no such process lives
// or this process may not look at it (a process of another user). A file replaced or deleted
// while the process runs (an upgrade) still gives the path it was started from.
std::optional<std::filesystem::path> program_of_process(std::uint32_t pid);

// Replaces the running process with `program`, started with `args` (its own path first). The
// process keeps its id; descriptors opened with close-on-exec (all of ours) are closed. Returns
// only on failure, with the reason.
zorv::Expected<void> replace_process(std::filesystem::path const& program, std::vector<std::string> const& args);

// Start reports. A program that starts another in its place (after an update) learns from it that
// it came up, so that it can go back to the previous program when the new one fails. The starter
// hands the child one end of a local socket and names its descriptor in the environment
// variable below; the child writes one line "started" once its start-up is done.
inline constexpr std::string_view StartReportVariable = "ZORV_STARTED_FD";

// Takes the report descriptor this process was given, if any: the variable leaves the
// environment and the descriptor is closed on exec, so no child inherits the duty. Call it
// first thing in `main`, before any thread or child is started.
void take_start_report();

// Says that this process is up, once; does nothing when nobody asked.
void report_started();

// Starts `program` with `args` (its own path first) as a child with a fresh signal state, and
// waits until it reports in. Fails with the reason when it cannot be started, ends or closes its
// report before reporting in, or stays silent for `limit`; in the last two cases it is killed
// first, so that nothing of it runs on. On success the child runs on by itself.
zorv::Expected<void> start_and_await_report(std::filesystem::path const& program, std::vector<std::string> const& args,
                                            std::chrono::milliseconds limit);

}  // namespace zorv_platform
