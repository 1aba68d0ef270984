// Crash capture: a defect is logged and, while the user allows usage statistics, kept as a
// scrubbed crash record in the data folder's "crashes", which the usage reports send later. A
// defect that ends the program (std::terminate, the runtime's fatal stop, a fatal signal) and an
// exception that ends one task (caught at the task's boundary, where the program goes on) are
// recorded alike.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::crash {

// Reads one environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(char const* name)>;

// Installs the capture for this run. Once, right after logging has started.
void install(std::filesystem::path data_dir, std::string version);
// The part of `install` for exceptions that end a task ("panic: {message}" at error level, then
// the record); it leaves the terminate and signal handling alone, so tests can call it.
void record_task_failures(std::filesystem::path data_dir, std::string version);

// Writes the crash record of `message` unless the run is opted out of usage statistics
// (ZORV_NO_STATS or ZORV_SELFTEST set), the statistics file is missing (the user switched
// statistics off), or the clock stands before 1970-01-01 00:00:01 UTC.
void record(std::filesystem::path const& data_dir, std::string const& version, std::string_view message,
            std::optional<std::string> const& thread, std::int64_t now_seconds, Environment const& environment);

// The message of an exception: its what() for a std::exception, else a fixed text saying that
// the payload is no text.
std::string payload_text(std::exception_ptr const& error);

}  // namespace zorv_lib::crash
