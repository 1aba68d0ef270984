// The transfer of one HTTP(S) download into its partial file, over as many connections as the
// download allows and the server tolerates.
//
//   auto result = co_await engine::run_http(source, sink, id, params, run, resume, false);
//
// A fresh download costs one request whose answer both describes the file and starts its body; a
// resumed one starts from the ranges saved last time. From then on a single loop owns the
// decisions (run.cpp, with the rules in policy.hpp) while each connection is a task of its own
// (connection.cpp) that fills ranges of the shared table. The loop shows progress four times a
// second and writes the ranges out every few seconds, so a crash loses little.
//
// Stopping goes through the DownloadRun's token only. The run then ends its connections, saves
// and logs "Paused" before it returns `stopped`; cancelling the awaiting task has no effect (the
// run turns that off at its start), because a half-done stop could leave ranges on record that
// are not on disk.
#pragma once

#include "core/base/clock.hpp"
#include "core/base/rt.hpp"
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
struct RunResult;

// Whoever completes a download whose file is whole hears of it in the job on the blocking pool
// that flushed the file's last byte, before the run returns `finished`: the completion can start
// on that thread instead of after two more trips between threads. Called at most once a run; it
// may block, and must not wait for the runtime. Shared with that job, which keeps it alive.
class Finisher {
public:
    virtual ~Finisher() = default;
    virtual void file_complete(RunResult const& finished) = 0;
};

struct RunParams {
    std::chrono::seconds retry_delay{5};                  // base of the growing delay between attempts
    std::chrono::seconds request_timeout{30};             // for an answer, and for each chunk of a body
    std::uint32_t max_retries = 5;                        // failed attempts in a row that are retried
    std::shared_ptr<clock::Clock> clock = clock::real();  // every time and wait of the run
    std::shared_ptr<Finisher> finisher{};                 // none: nobody is told before the run returns
};

// Saved byte ranges that the manager accepted for continuing.
struct ResumeState {
    std::filesystem::path part_path;
    segments::SegmentTable table;
    std::optional<std::uint64_t> size;
};

struct RunResult {
    enum class Kind {
        finished,        // every range is complete and on disk: `path` holds `total` bytes
        stopped,         // the run's token was cancelled
        failed,          // `text` says why
        restart,         // the file changed on the server: start over from nothing (`text`)
        ranges_refused,  // the server would not serve ranges (`text`)
    };
    Kind kind = Kind::stopped;
    std::filesystem::path path{};
    std::uint64_t total = 0;
    std::string text{};
    // For `finished`: the complete ranges, which the run has not saved. Whoever completes the
    // download saves them with the next write of its record, so that a crash before the
    // completion finds the bytes done rather than fetching them again.
    std::optional<segments::SegmentTable> ranges{};
};

// Runs one transfer to its end. `sink` and `run` must outlive the returned task.
rt::Task<RunResult> run_http(std::shared_ptr<http_source::RangeSource> source, ProgressSink& sink, std::uint64_t id,
                             RunParams params, std::shared_ptr<engine::DownloadRun> run,
                             std::optional<ResumeState> resume, bool single_connection);

// The delay before the next attempt: min(attempts, 6) × `retry_delay`, at most 60 s.
std::chrono::seconds retry_wait(std::uint32_t attempts, std::chrono::seconds retry_delay);

}  // namespace zorv_core::engine
