// One HTTP(S) download of kind `http`, fetched into its partial file over several connections.
//
// The run asks the server for the file once (or resumes from saved byte ranges), prepares the
// partial file, and then serves one event loop until the file is complete, the download is
// stopped, or the transfer cannot go on. Connections are tasks of their own that fill the ranges
// of the run's segment table; the run decides how many run and which range each takes, publishes
// progress every 250 ms and saves the ranges at least 3 s apart.
//
//   auto result = co_await engine::run_http(source, sink, id, params, run, resume, false);
//
// Stopping: `run_http` stops when the DownloadRun's token is cancelled; it then stops every
// connection, saves, logs "Paused" and returns `stopped`. It ignores Asio cancellation of the
// task that awaits it (it resets that task's cancellation state), so that a stop always ends in a
// saved, consistent partial file and a result.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/clock.hpp"
#include "core/engine/segments.hpp"
#include "core/engine/sink.hpp"
#include "core/http/source.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorv_core::engine {

struct DownloadRun;

struct RunParams {
    std::chrono::seconds retry_delay{5};                    // base of the growing delay between attempts
    std::chrono::seconds request_timeout{30};               // for an answer, and for each chunk of a body
    std::uint32_t max_retries = 5;                          // failed attempts in a row that are retried
    std::shared_ptr<clock::Clock> clock = clock::steady();  // every time and wait of the run
};

// Saved byte ranges that the manager accepted for continuing.
struct ResumeState {
    std::filesystem::path part_path;
    segments::SegmentTable table;
    std::optional<std::uint64_t> size;
};

struct RunResult {
    enum class Kind {
        finished,        // every range is complete and saved: `path` holds `total` bytes
        stopped,         // the run's token was cancelled
        failed,          // `text` says why
        restart,         // the file changed on the server: start over from nothing (`text`)
        ranges_refused,  // the server would not serve ranges (`text`)
    };
    Kind kind = Kind::stopped;
    std::filesystem::path path{};
    std::uint64_t total = 0;
    std::string text{};
};

// Runs one transfer to its end. `sink` and `run` must outlive the returned task.
rt::Task<RunResult> run_http(std::shared_ptr<http_source::RangeSource> source, ProgressSink& sink, std::uint64_t id,
                             RunParams params, std::shared_ptr<engine::DownloadRun> run,
                             std::optional<ResumeState> resume, bool single_connection);

// The delay before the next attempt: min(attempts, 6) × `retry_delay`, at most 60 s.
std::chrono::seconds retry_wait(std::uint32_t attempts, std::chrono::seconds retry_delay);

}  // namespace zorv_core::engine
