// The ready check as the opened manager runs it, and the restart that a player opened on a running
// download asks for.
#include "core/play/ready.hpp"

#include "core/play/session_link.hpp"
#include "core/play/state.hpp"
#include "platform/process.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/programs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

namespace manager = zorv_core::manager;

// Adds to the opened-manager fixture one way to look at a download's current run, which the
// restart test uses to tell the old run from the new one.
class ReadyTick : public zorv::test::OpenedManagerTest {
protected:
    // Reads the pointer inside with_state and hands back a shared_ptr by value, so the caller
    // keeps the run alive after the manager has let go of it. The result may be null while the
    // download has no run, so callers poll for a value first.
    std::shared_ptr<manager::DownloadRun> run_of(std::uint64_t id)
    {
        return mgr->with_state([&](manager::ManagerCore::State& s) { return s.downloads.at(id).run; });
    }
};

TEST_F(ReadyTick, theSchedulerTickRunsTheCheck)
{
    struct CountingLink final : manager::PlayerLink {
        // The counter lives in its own shared_ptr and is atomic because the scheduler raises it
        // while the test body reads it.
        std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
        void ready_check(manager::PlayerSession&) override { ++*calls; }
    };
    auto const link = std::make_shared<CountingLink>();
    auto const calls = link->calls;
    auto o = options();
    // A 5 ms interval lets several ticks pass well within the polling time.
    o.scheduler_interval = std::chrono::milliseconds{5};
    o.player = link;
    open(std::move(o));
    // Three calls rather than one show that the check is repeated on later ticks and is not just
    // run once at opening.
    EXPECT_TRUE(zorv::test::eventually([&] { return calls->load() >= 3; }));
}

// Restarting must finish with the old run ended, and a different run must then take its place
// under the same id.
TEST_F(ReadyTick, aRestartEndsTheRunAndStartsANewOne)
{
    // The server's handler may still run after the test's body, so it owns what it serves.
    auto const file = std::make_shared<zorv::test::Resource>(zorv::test::Resource::generated(4 << 20));
    server.route("/file", [file](auto const& request) {
        auto reply = zorv::test::serve_resource(request, *file);
        // At 64 KiB per second, one reply carrying the whole 4 MiB takes 64 seconds, so the
        // transfer is still under way when the restart is asked for.
        reply.bytes_per_second = 64 << 10;
        return reply;
    });
    open(options());
    add(record(1, "/file"));
    mgr->start({1});
    ASSERT_TRUE(zorv::test::eventually([&] { return run_of(1) != nullptr; }));
    // Holding the first run also keeps its address in use, so the later pointer comparison cannot
    // mistake a new run for the old one.
    auto const first = run_of(1);

    // Waiting for the restart task matters: the next line checks the ended gate at once, without
    // polling.
    runtime.spawn(zorv_core::play::restart_download(faces.runs, 1)).wait();
    EXPECT_TRUE(first->ended.is_open()) << "the first run ended before the start";
    // The new run may appear some time after the restart task returns, so null and the old pointer
    // both count as "not yet".
    EXPECT_TRUE(zorv::test::eventually([&] {
        auto const now = run_of(1);
        return now != nullptr && now != first;
    }));
}

// A real MP4 whose index follows its media data, fetched by the engine while the check runs on the
// tick: the check finds the index missing, has the tail fetched, and announces the download once.
TEST_F(ReadyTick, anIndexLastFileIsAnnouncedOnceAfterItsTail)
{
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    auto const ffprobe = zorv::test::find_program("ffprobe");
    if (!ffmpeg || !ffprobe) {
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
    auto const movie = temp / "movie.mp4";
    auto made = zorv_platform::process::run_blocking({.argv = {*ffmpeg,
                                                               "-v",
                                                               "error",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "testsrc=size=640x360:rate=25",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "sine=frequency=440",
                                                               "-t",
                                                               "20",
                                                               "-c:v",
                                                               "libx264",
                                                               "-preset",
                                                               "ultrafast",
                                                               "-b:v",
                                                               "1M",
                                                               "-c:a",
                                                               "aac",
                                                               "-shortest",
                                                               movie.string()}},
                                                     std::chrono::minutes{2});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
    auto const bytes = zorv::test::file_bytes(movie);
    // Only the first 64 KiB is passed in, so the need for a tail and its offset must be worked out
    // from the start of the file.
    auto const tail = zorv_core::play::mp4_needs_tail(bytes.substr(0, 65536));
    ASSERT_TRUE(tail.needed) << "ffmpeg writes the index last unless asked otherwise";
    // An MP4 box starts with a 4-byte size followed by a 4-byte type, hence the 4 added to
    // media_end: with media_end at 1000, the type would be bytes 1004 to 1007.
    ASSERT_EQ(bytes.substr(tail.media_end + 4, 4), "moov");

    auto const file = std::make_shared<zorv::test::Resource>(zorv::test::Resource::text(bytes));
    server.route("/movie.mp4", [file](auto const& request) {
        auto reply = zorv::test::serve_resource(request, *file);
        reply.bytes_per_second = 256 << 10;
        return reply;
    });
    // The test keeps its own reference to the server given to the link, so it can read the state
    // that the check leaves there.
    auto player = std::make_shared<zorv_core::play::PlayServer>();
    auto o = options();
    o.scheduler_interval = std::chrono::milliseconds{50};
    o.player = std::make_shared<zorv_core::play::SessionLink>(
        player, zorv_core::play::ReadyCheckOptions{
                    .find_ffprobe = [path = std::filesystem::path{*ffprobe}](zorv_core::settings::Settings const&) {
                        return std::optional{path};
                    }});
    open(std::move(o));
    auto r = record(1, "/movie.mp4");
    r.file_name = "movie.mp4";
    r.play_while_downloading = true;
    add(r);
    mgr->start({1});

    int announced = 0;
    // Adds to a running total across calls, so the final count of 1 holds only if events() hands
    // each event over once.
    auto count_announcements = [&] {
        for (auto const& event : events()) {
            if (auto const* ready = event.get<manager::ManagerEvent::ReadyToPlay>(); ready && ready->id == 1) {
                ++announced;
            }
        }
    };
    ASSERT_TRUE(zorv::test::eventually([&] {
        count_announcements();
        return announced > 0;
    }));
    // The lambda returns the entry by value, so it can be examined after with_ready has returned.
    auto const entry = player->with_ready(1, [](zorv_core::play::ReadyState const& e) { return e; });
    EXPECT_EQ(entry.tail, zorv_core::play::TailState::Needed);
    EXPECT_EQ(entry.tail_offset, tail.media_end);

    ASSERT_TRUE(zorv::test::eventually([&] { return status(1) == zorv_core::store::DownloadStatus::completed; }));
    // Counts once more after completion, to catch a second announcement made between the first one
    // and the end of the download.
    count_announcements();
    EXPECT_EQ(announced, 1);
}

}  // namespace
