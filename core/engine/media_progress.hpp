// Where a segment-based transfer reports, so that it obeys the same speed limits and quota as a
// plain download and shows in the list like one: bytes are throttled and counted here, and the
// transfer's segment counters become speed, time left and a single "{} of {} segments" row.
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

    // Global limiter, own limiter, then traffic: waiting on the shared limiter first keeps one
    // slow download from holding global tokens while it sits on its own limit.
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
