/*
 * Feeds made-up progress reports to a `MediaProgress` and reads back what it left in the shared
 * `DownloadRun`: speed, time left, stage text and the single segment row. The reports carry their
 * own time points, so the expected figures don't depend on how fast the test runs. Throttled bytes
 * are checked through the sink that the receiver was given, and log lines through the run. The
 * last test needs neither run nor sink: it checks what a `LiveFeed` stores and when its position
 * signal holds a permit.
 */
#include "core/engine/media_progress.hpp"

#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

namespace engine = zorv_core::engine;
namespace rt = zorv_core::rt;
using namespace std::chrono_literals;

// Answers every call with success and keeps nothing but the byte count, so a test sees exactly
// what the receiver reported as traffic.
class MediaTrafficSink final : public engine::ProgressSink {
public:
    zorv::Expected<engine::FirstAnswer> apply_first_answer(std::uint64_t, zorv_core::http_source::OpenAnswer const&,
                                                           zorv_core::segments::SegmentTable const&) override
    {
        return engine::FirstAnswer{};
    }
    zorv::Expected<void> save_progress(std::uint64_t, std::optional<std::uint64_t>,
                                       zorv_core::segments::SegmentTable const&) override
    {
        return {};
    }
    zorv_core::limiter::Limiter& global_limiter() override { return limiter; }
    void count_traffic(std::uint64_t bytes) override { traffic += bytes; }

    zorv_core::limiter::Limiter limiter;
    // Atomic because the throttle test adds to it from a task of the runtime and reads it from the
    // test body.
    std::atomic<std::uint64_t> traffic{0};
};

std::shared_ptr<engine::DownloadRun> media_run()
{
    zorv_core::store::DownloadRecord record;
    record.id = 1;
    return std::make_shared<engine::DownloadRun>(record, std::vector<std::string>{});
}

TEST(MediaProgressReceiver, piecesGiveTheTimeLeftTheStageAndTheOneRow)
{
    MediaTrafficSink sink;
    auto run = media_run();
    engine::MediaProgress receiver{run, sink};
    auto const t0 = engine::SpeedMeter::Clock::now();
    // The first report only sets the baseline: the speed needs two byte counts and the time
    // between them.
    receiver.progress_at(
        {.size = {}, .stage = {}, .segments_done = 9, .segments_total = 40, .downloaded = 4'800'000, .active = 2}, t0);
    // The claimed size of 1,000 is deliberately smaller than the bytes already here, to show that
    // the larger figure wins.
    receiver.progress_at(
        {.size = 1'000, .stage = {}, .segments_done = 10, .segments_total = 40, .downloaded = 5'000'000, .active = 2},
        t0 + 2s);
    auto shown = run->progress_copy();
    // (5,000,000 - 4,800,000) bytes over 2 s.
    EXPECT_EQ(shown.speed, 100'000u);
    // The 500,000 is the average so far: 5,000,000 bytes in 10 finished pieces.
    EXPECT_EQ(shown.eta, 150u);         // 30 pieces × 500,000 bytes at 100,000 bytes per second
    EXPECT_EQ(shown.size, 5'000'000u);  // never below the bytes
    EXPECT_EQ(shown.downloaded, 5'000'000u);
    EXPECT_EQ(shown.connections, 2u);
    EXPECT_EQ(shown.status, zorv_core::store::DownloadStatus::downloading);
    EXPECT_EQ(shown.stage, "10 / 40 segments");
    ASSERT_EQ(shown.segments.size(), 1u);
    // The row counts pieces, not bytes: 40 pieces run from 0 to 39, the end included, and 10 of
    // them are done. Its speed is still in bytes per second.
    EXPECT_EQ(shown.segments[0], (engine::SegmentRow{.end = 39,
                                                     .state = "10 of 40 segments",
                                                     .start = 0,
                                                     .downloaded = 10,
                                                     .speed = 100'000,
                                                     .index = 0,
                                                     .active = true,
                                                     .code = engine::SegmentCode::pieces,
                                                     .wait_until = {},
                                                     .message = {},
                                                     .message_code = {},
                                                     .message_args = {}}));

    // A stage: the download is processing, and shows the stage's own text.
    receiver.progress_at(
        {.size = {}, .stage = "Joining segments", .segments_done = 40, .segments_total = 40, .downloaded = 5'000'000},
        t0 + 3s);
    // `shown` is a copy, so it has to be taken again to see the last report.
    shown = run->progress_copy();
    EXPECT_EQ(shown.status, zorv_core::store::DownloadStatus::processing);
    EXPECT_EQ(shown.stage, "Joining segments");
    EXPECT_EQ(shown.eta, std::nullopt);
    EXPECT_FALSE(shown.segments[0].active);
}

TEST(MediaProgressReceiver, withoutPiecesTheTimeLeftComesFromTheSize)
{
    MediaTrafficSink sink;
    auto run = media_run();
    engine::MediaProgress receiver{run, sink};
    auto const t0 = engine::SpeedMeter::Clock::now();
    receiver.progress_at({.size = 1'000'000, .stage = {}, .downloaded = 0}, t0);
    receiver.progress_at({.size = 1'000'000, .stage = {}, .downloaded = 200'000}, t0 + 2s);
    auto const shown = run->progress_copy();
    // 200,000 bytes in 2 s make 100,000 per second; the 800,000 still to come take 8 s.
    EXPECT_EQ(shown.eta, 8u);
    EXPECT_EQ(shown.stage, std::nullopt);
    // With a total of 0 pieces there is no last index to show, so the end stays empty.
    EXPECT_EQ(shown.segments.at(0).end, std::nullopt);
    EXPECT_EQ(shown.segments.at(0).state, "0 of 0 segments");
}

TEST(MediaProgressReceiver, throttleCountsTrafficAndLogGoesToTheDownloadsLog)
{
    rt::Runtime runtime;
    MediaTrafficSink sink;
    auto run = media_run();
    auto receiver = std::make_shared<engine::MediaProgress>(run, sink);
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
    // closure itself is moved into `spawn`. Its shared pointer keeps the receiver alive meanwhile.
    auto task = [receiver]() -> rt::Task<> {
        co_await receiver->throttle(4096);
        co_await receiver->throttle(100);
    };
    // Waiting for the task's end ensures both amounts, 4096 + 100, are counted before the total is
    // read.
    runtime.spawn(std::move(task)).wait();
    EXPECT_EQ(sink.traffic.load(), 4196u);
    receiver->log("Selected 720p");
    EXPECT_NE(run->log.lines().back().find("Selected 720p"), std::string::npos);
}

TEST(LiveFeedWriter, publishesTracksAndRaisesOnePermitPerPositionChange)
{
    rt::Runtime runtime;
    engine::LiveFeed feed;
    feed.set_duration(12.0);
    feed.publish({engine::StreamTrack{.kind = "audio", .bandwidth = {}, .codecs = {}, .segments = {}}}, std::nullopt);
    EXPECT_EQ(feed.duration(), 12.0);
    ASSERT_EQ(feed.tracks().size(), 1u);
    EXPECT_EQ(feed.tracks()[0].kind, "audio");
    // A publish replaces the whole track list, so an empty one clears it. The duration changes
    // only when one is given: the publish without it left 12.0 standing.
    feed.publish({}, 30.0);
    EXPECT_TRUE(feed.tracks().empty());
    EXPECT_EQ(feed.duration(), 30.0);

    // Publishing tracks and durations raises no permit; only the wanted position does.
    EXPECT_FALSE(feed.position_signal.try_take());
    feed.set_wanted_position(8.0);
    feed.set_wanted_position(12.0);
    feed.set_wanted_position(12.0);
    EXPECT_EQ(feed.wanted_position(), 12.0);
    EXPECT_TRUE(feed.position_signal.try_take());  // several raises leave one permit
    EXPECT_FALSE(feed.position_signal.try_take());
    feed.set_wanted_position(12.0);  // unchanged: no permit
    EXPECT_FALSE(feed.position_signal.try_take());

    // A waiter is woken by a later raise.
    std::atomic<bool> woke{false};
    // No permit is left at this point, so only the move to 16.0 can wake the task. A permit is
    // kept until taken, so it doesn't matter whether the raise comes before or after the task
    // starts to wait.
    auto wait = [&feed, &woke]() -> rt::Task<> {
        co_await feed.position_signal.wait();
        woke = true;
    };
    auto handle = runtime.spawn(std::move(wait));
    feed.set_wanted_position(16.0);
    // The task refers to `feed` and `woke` on this stack, so it must end before they go out of
    // scope.
    handle.wait();
    EXPECT_TRUE(woke.load());

    EXPECT_FALSE(feed.live_refused());
    feed.set_live_refused();
    EXPECT_TRUE(feed.live_refused());
}

}  // namespace
