/*
 * Passes a segmented transfer's bytes through two speed limits and turns its counters into the
 * figures of the run's progress. Each report feeds the speed meter, whose rate then gives the time
 * left, and replaces the shown figures in one hold of the progress lock. The meter's lock is taken
 * first and kept to the end, so concurrent reports are shown in the order the meter took them.
 */
#include "core/engine/media_progress.hpp"

#include "core/engine/limiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zorv_core::engine {

namespace {

std::uint64_t media_saturating_u64(double value)
{
    // Written as a negation so that NaN gives 0 too. The limit below rounds to 2^64 as a double,
    // and casting a value that large would be undefined.
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

MediaProgress::MediaProgress(std::shared_ptr<DownloadRun> run, ProgressSink& sink) : run_(std::move(run)), sink_(sink)
{
}

boost::asio::awaitable<void> MediaProgress::throttle(std::uint64_t bytes)
{
    co_await sink_.global_limiter().acquire(bytes);
    co_await run_->limiter.acquire(bytes);
    // Counted after both waits, so a chunk whose wait is cancelled stays out of the traffic.
    sink_.count_traffic(bytes);
}

void MediaProgress::progress(StreamProgressSnapshot const& report) { progress_at(report, SpeedMeter::Clock::now()); }

void MediaProgress::progress_at(StreamProgressSnapshot const& report, SpeedMeter::Clock::time_point now)
{
    std::lock_guard meter_lock{meter_mutex_};
    meter_.push(report.downloaded, now);
    auto const rate = meter_.short_rate();
    auto const bytes = report.downloaded;
    std::optional<std::uint64_t> size;
    // A reported size that proves too small grows with the bytes received.
    if (report.size) size = std::max(*report.size, bytes);

    std::optional<std::uint64_t> eta;
    auto const done = report.segments_done;
    auto const total = report.segments_total;
    if (total > 0 && done > 0 && done < total) {
        // Pieces left times the average piece, in floating point: the product may pass 2^64.
        double const average = static_cast<double>(bytes) / static_cast<double>(done);
        // With 4 of 10 segments done in 1000000 bytes at 500000 bytes per second, 6 segments of
        // 250000 are left: 3 seconds. A rate of 0 counts as 1 to keep the division defined.
        eta = media_saturating_u64(static_cast<double>(total - done) * average /
                                   static_cast<double>(std::max<std::uint64_t>(rate, 1)));
    } else if (total == 0 && !report.stage && size && *size > bytes && rate != 0) {
        eta = (*size - bytes) / rate;
    }

    std::optional<std::string> stage = report.stage;
    if (!stage && total > 0) stage = fmt::format("{} / {} segments", done, total);

    // Apart from its speed the row counts segments, not bytes: with 3 of 10 done, its end is 9,
    // the last index, and its downloaded figure is 3.
    SegmentRow row{.end = total > 0 ? std::optional<std::uint64_t>{total - 1} : std::nullopt,
                   .state = fmt::format("{} of {} segments", done, total),
                   .start = 0,
                   .downloaded = done,
                   .speed = rate,
                   .index = 0,
                   .active = report.active != 0,
                   .code = SegmentCode::pieces,
                   .wait_until = {},
                   .message = {},
                   .message_code = {},
                   .message_args = {}};

    std::lock_guard progress_lock{run_->progress_mutex};
    auto& shown = run_->progress;
    shown.downloaded = bytes;
    shown.size = size;
    shown.speed = rate;
    shown.eta = eta;
    shown.connections = report.active;
    // Asks the report rather than the local text, which may be a mere segment count and would then
    // mark a transfer as processing.
    shown.status = report.stage ? store::DownloadStatus::processing : store::DownloadStatus::downloading;
    shown.stage = std::move(stage);
    shown.segments.clear();
    shown.segments.push_back(std::move(row));
}

void MediaProgress::log(std::string line) { run_->log.push(line); }

}  // namespace zorv_core::engine
