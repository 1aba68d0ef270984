// The receiver that a stream or site transfer reports to: it passes fetched bytes through the
// program's and the download's speed limits and into the traffic count, and turns the
// transfer's counters into the figures of the download's row (speed, time left, one row
// "{} of {} segments").
//
//   auto host = std::make_shared<engine::MediaProgress>(run, manager);  // manager: ProgressSink
//   co_await host->throttle(chunk.size());
//   host->progress({.segments_done = 3, .segments_total = 10, .downloaded = 4096});
#pragma once

#include "core/engine/download_run.hpp"
#include "core/engine/sink.hpp"
#include "core/engine/speed_meter.hpp"

#include <memory>
#include <mutex>

namespace zorv_core::engine {

class MediaProgress final : public MediaHost {
public:
    // `sink` must outlive the receiver (the manager outlives every run).
    MediaProgress(std::shared_ptr<DownloadRun> run, ProgressSink& sink);

    // The program-wide limit first, then the download's own, then the traffic count: a download
    // held back by its own limit has already been charged by the global one.
    boost::asio::awaitable<void> throttle(std::uint64_t bytes) override;
    void progress(StreamProgressSnapshot const& report) override;
    void log(std::string line) override;

    // The same report at a given instant (for tests with their own clock).
    void progress_at(StreamProgressSnapshot const& report, SpeedMeter::Clock::time_point now);

private:
    std::shared_ptr<DownloadRun> run_;
    ProgressSink& sink_;
    std::mutex meter_mutex_;
    SpeedMeter meter_;  // guarded by meter_mutex_
};

}  // namespace zorv_core::engine
