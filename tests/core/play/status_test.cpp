/*
 * Checks how a download's state becomes the status a player shows: which shares of the media are
 * present, as fractions from 0 to 1, with the figures beside them and the JSON text they end up
 * in. Shares come from three sources: byte rows divided by the file's size, segment files on disk
 * placed by their times, and a site download's output measured against its expected size. The
 * fixture tests write small files into a temporary folder, put records and runs into the manager
 * and then ask play_status. The other tests call the range and JSON functions directly.
 */
#include "core/play/status.hpp"

#include "core/play/state.hpp"
#include "tests/core/play/play_downloads.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace {

namespace play = zorv_core::play;
namespace engine = zorv_core::engine;
namespace segments = zorv_core::segments;
namespace store = zorv_core::store;

// The end is the last byte of the row, not one past it, so status_row(0, 99, 100) is a finished
// row of 100 bytes. Downloaded counts from the row's start; an empty end stands for a row whose
// end is not known.
segments::Segment status_row(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t downloaded)
{
    return {.end = end, .connection = std::nullopt, .start = start, .downloaded = downloaded};
}

TEST(PlayStatusRanges, byteRangesBecomeMergedShares)
{
    struct RowsCase {
        char const* what;
        std::vector<segments::Segment> rows;
        std::optional<std::uint64_t> size;
        play::PlayRanges ranges;
    };
    // In the first case the rows cover bytes 0 to 100 and 100 to 150, which join to 150 / 1000 =
    // 0.15. In the second, 100 bytes from 0 and 250 from 500 give 0.1 and 0.5 to 0.75. Without a
    // size, or with size 0, there is nothing to divide by and the result is empty.
    RowsCase const cases[] = {
        {"adjoining ranges merge, empty ones are left out",
         {status_row(0, 99, 100), status_row(100, 499, 50), status_row(500, 999, 0)},
         1000,
         {{0.0, 0.15}}},
        {"a gap keeps two parts",
         {status_row(0, 499, 100), status_row(500, 999, 250)},
         1000,
         {{0.0, 0.1}, {0.5, 0.75}}},
        {"unknown size", {status_row(0, std::nullopt, 100)}, std::nullopt, {}},
        {"size 0", {status_row(0, 99, 100)}, 0, {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(play::ranges_of_rows(c.rows, c.size), c.ranges) << c.what;
    }
}

class PlayStatusTest : public zorv::test::PlayDownloadsFixture {
protected:
    // Four 4-second segments after an initialisation segment; the files named by `on_disk` exist.
    engine::StreamTrack four_segments(std::vector<int> const& on_disk)
    {
        engine::StreamTrack track;
        // The initialisation segment leads the list and its file is written in each call, yet it
        // adds nothing to the shares: the timeline is the 16 seconds of the four media segments.
        track.segments.push_back(zorv::test::play_init_segment(temp / "video_init.seg"));
        for (int i = 0; i < 4; ++i) {
            track.segments.push_back(
                zorv::test::play_segment(temp / ("video_" + std::to_string(i) + ".seg"), 4.0 * i, 4.0));
        }
        zorv::test::write_file(temp / "video_init.seg", "init");
        // A segment not named here stays in the track without a file, which is what makes a gap in
        // the ranges.
        for (int i : on_disk) {
            zorv::test::write_file(temp / ("video_" + std::to_string(i) + ".seg"), "segment");
        }
        return track;
    }
};

TEST_F(PlayStatusTest, segmentsOnDiskMapOntoTheTimeline)
{
    // Segments 0 and 1 cover 0 to 8 s and segment 3 covers 12 to 16 s. Without a duration the
    // track's own 16 s are the whole, giving 0 to 0.5 and 0.75 to 1. With 32 s the same files give
    // 8 / 32 = 0.25 and 12 / 32 = 0.375 to 0.5.
    auto const track = four_segments({0, 1, 3});
    EXPECT_EQ(play::ranges_of_segments({track}, std::nullopt), (play::PlayRanges{{0.0, 0.5}, {0.75, 1.0}}));
    EXPECT_EQ(play::ranges_of_segments({track}, 32.0), (play::PlayRanges{{0.0, 0.25}, {0.375, 0.5}}));
    EXPECT_EQ(play::ranges_of_segments({track}, 0.0), (play::PlayRanges{{0.0, 0.5}, {0.75, 1.0}}))
        << "a duration of 0 counts as none";
    EXPECT_TRUE(play::ranges_of_segments({}, 10.0).empty());

    // Only the first track counts; a link or a folder is no segment file; a byte range never counts.
    auto other = four_segments({});
    // Segment 3 is now a link to a file that exists and segment 2 a folder, so a plain test for
    // existence would count both. Just 0 to 8 s of 16 s remain, hence 0.5.
    std::filesystem::remove(temp / "video_3.seg");
    std::filesystem::create_symlink(temp / "video_0.seg", temp / "video_3.seg");
    std::filesystem::create_directory(temp / "video_2.seg");
    EXPECT_EQ(play::ranges_of_segments({track, other}, std::nullopt), (play::PlayRanges{{0.0, 0.5}}));
    // The copy keeps the paths of segments 0 and 1, whose files are still there, so the empty
    // result comes from the byte range alone.
    auto ranged = track;
    for (auto& segment : ranged.segments) {
        segment.range = std::pair{std::uint64_t{0}, std::uint64_t{10}};
    }
    EXPECT_TRUE(play::ranges_of_segments({ranged}, std::nullopt).empty());
}

TEST_F(PlayStatusTest, eachKindOfDownloadReportsItsOwnParts)
{
    // An id the manager does not know gives no status at all, which a caller can tell from a
    // status without ranges.
    EXPECT_EQ(play::play_status(*session, *server, 77), std::nullopt);

    // A completed file: all of it, no seeking ahead, and no error even when the row has one.
    auto done = play_record(1, store::DownloadKind::http, "done.mp4", store::DownloadStatus::completed);
    done.error = "an old error";
    add(done);
    auto status = play::play_status(*session, *server, 1).value();
    EXPECT_EQ(status.ranges, (play::PlayRanges{{0.0, 1.0}}));
    EXPECT_FALSE(status.can_seek_ahead);
    EXPECT_EQ(status.error, std::nullopt);

    // A failed one carries its error.
    auto failed = play_record(2, store::DownloadKind::http, "failed.mp4", store::DownloadStatus::failed);
    failed.error = "server said no";
    add(failed);
    EXPECT_EQ(play::play_status(*session, *server, 2).value().error, "server said no");

    // A stopped resumable download: its saved ranges.
    auto stopped = play_record(3, store::DownloadKind::http, "stopped.mp4", store::DownloadStatus::stopped);
    // The size is needed to turn the saved rows into shares, and the resumable flag is what allows
    // seeking ahead; the running download below leaves the flag out and is refused.
    stopped.size = 1000;
    stopped.resumable = true;
    add(stopped);
    mgr->store().commit_progress(
        stopped, {{.start = 500, .end = 999, .downloaded = 250}, {.start = 0, .end = 499, .downloaded = 100}});
    status = play::play_status(*session, *server, 3).value();
    EXPECT_EQ(status.ranges, (play::PlayRanges{{0.0, 0.1}, {0.5, 0.75}})) << "sorted by start";
    EXPECT_TRUE(status.can_seek_ahead);

    // A running one: the run's live ranges and figures.
    auto running = play_record(4, store::DownloadKind::http, "running.mp4");
    add(running);
    auto run = give_run(4);
    auto table = std::make_shared<segments::SharedSegmentTable>();
    table->table.list = {status_row(0, 99, 100), status_row(100, 499, 50), status_row(500, 999, 0)};
    run->play_focus.set_table(table);
    {
        // The figures are shared with the threads of a run, so they are written under its mutex.
        // The block ends the lock before play_status reads the same figures.
        std::lock_guard lock{run->progress_mutex};
        run->progress.size = 1000;
        run->progress.downloaded = 150;
        run->progress.speed = 42;
        run->progress.stage = "Receiving";
    }
    status = play::play_status(*session, *server, 4).value();
    EXPECT_EQ(status.ranges, (play::PlayRanges{{0.0, 0.15}}));
    EXPECT_EQ(status.downloaded, 150u);
    EXPECT_EQ(status.speed, 42u);
    EXPECT_EQ(status.size, 1000u);
    EXPECT_FALSE(status.can_seek_ahead) << "the record does not say the server serves ranges";

    // A stream that has published nothing yet, then its tracks.
    add(play_record(5, store::DownloadKind::hls, "stream.mp4"));
    auto stream = give_run(5);
    status = play::play_status(*session, *server, 5).value();
    EXPECT_TRUE(status.ranges.empty());
    EXPECT_FALSE(status.can_seek_ahead);
    // Publishing changes both answers for the same download: the ranges now come from the segment
    // files, and seeking ahead becomes possible because the tracks are known.
    stream->live_feed.publish({four_segments({0, 1, 3})}, std::nullopt);
    status = play::play_status(*session, *server, 5).value();
    EXPECT_EQ(status.ranges, (play::PlayRanges{{0.0, 0.5}, {0.75, 1.0}}));
    EXPECT_TRUE(status.can_seek_ahead);

    // A site download: its last output against its expected size.
    add(play_record(6, store::DownloadKind::site, "clip.mp4"));
    auto site = give_run(6);
    auto const folder = temp / "site";
    std::filesystem::create_directories(folder);
    // The output is found by folder and stem while it still has its .part ending. 50 of the
    // expected 200 bytes give 0.25. The later 300 bytes would give 1.5, so the share is capped at
    // 1: the expected size may turn out too small.
    site->live_feed.set_site_files({{.size = 200, .format_id = "18", .kind = "video"}},
                                   {.folder = folder, .stem = "clip"});
    zorv::test::write_file(folder / "clip.mp4.part", std::string(50, 'v'));
    EXPECT_EQ(play::play_status(*session, *server, 6).value().ranges, (play::PlayRanges{{0.0, 0.25}}));
    zorv::test::write_file(folder / "clip.mp4.part", std::string(300, 'v'));
    status = play::play_status(*session, *server, 6).value();
    EXPECT_EQ(status.ranges, (play::PlayRanges{{0.0, 1.0}}));
    EXPECT_FALSE(status.can_seek_ahead);
}

// JSON has no way to write infinity or NaN, so such a bound becomes null by itself and its pair
// keeps two elements. Empty optional fields are written as null as well, so the reader finds the
// same keys in the same order whatever the status holds.
TEST(PlayStatusJson, keysInOrderAndBoundsThatAreNotNumbersAsNull)
{
    play::PlayStatus status{
        .status = store::DownloadStatus::failed,
        .downloaded = 10,
        .size = std::nullopt,
        .speed = 0,
        .eta = 5,
        .stage = std::nullopt,
        .ranges = {{0.0, 0.5}, {0.75, std::numeric_limits<double>::infinity()}, {std::nan(""), 1.0}},
        .can_seek_ahead = true,
        .error = "gone"};
    EXPECT_EQ(play::serialize_play_status(status),
              R"({"status":"failed","downloaded":10,"size":null,"speed":0,"eta":5,"stage":null,)"
              R"("ranges":[[0.0,0.5],[0.75,null],[null,1.0]],"canSeekAhead":true,"error":"gone"})");
}

}  // namespace
