/*
 * Checks when a running download is announced as ready to play. The first tests cover the pure
 * rules: where an MP4 keeps its index, how much must be buffered, and how far the bytes reach
 * without a gap. The ReadyCheck tests then set up a head on disk, a table of ranges and sometimes
 * a speed, call tick() for one pass, and read announcements() and the state kept for the id. That
 * state outlives a tick, so the order of changes and ticks matters. A probe may end after the tick
 * that started it, which is why tests wait for `probing` to clear before they go on. The last
 * tests run the probe by itself.
 */
#include "core/play/ready.hpp"

#include "core/play/state.hpp"
#include "platform/process.hpp"
#include "tests/core/play/play_downloads.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace {

namespace play = zorv_core::play;
namespace rt = zorv_core::rt;
namespace segments = zorv_core::segments;
namespace store = zorv_core::store;
using zorv::test::play_be;
using zorv::test::play_box;

// Binary, unlike the decimal MB of the tests below; the thresholds mix the two, so they must not
// be swapped.
constexpr std::uint64_t ReadyMiB = 1'048'576;

// A 64-bit size box header: size field 1, the type, then `large` as the size.
std::string ready_large_box(std::string_view type, std::uint64_t large)
{
    // This is only the 16-byte header: 4 + 4 + 8. `large` counts those bytes too, so any value
    // below 16 contradicts itself.
    return play_be(1, 4) + std::string{type} + play_be(large, 8);
}

// Whether the process `pid` (as text) has ended: gone, or a zombie left for its parent to reap.
bool ready_process_gone(std::string pid)
{
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    // The id was written by `echo` and ends in a newline, which would spoil this path if it were
    // not trimmed. An empty id leads to /proc/stat, which has no closing parenthesis in its first
    // line, so it is not mistaken for an ended process.
    std::ifstream stat{"/proc/" + pid + "/stat"};
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program's name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the search goes from the right. In "12 (sleep) Z 1" the state letter is two places after the
    // last one.
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Mp4NeedsTail, tellsMediaDataFirstFromIndexFirstAndNeverWalksForever)
{
    // An `expected` of {} is the default result, meaning there is no tail to fetch; otherwise it
    // holds true and the offset where the media data ends.
    struct TailRow {
        char const* what;
        std::string bytes;
        play::Mp4Tail expected;
    };
    auto const ftyp = play_box("ftyp", 24);
    auto const max = std::numeric_limits<std::uint64_t>::max();
    // Offsets add up from the front: 24 + 5000 = 5024, and 24 + 16 + 40 + 100 = 180. The broken
    // sizes test that the walk ends: a size of 0 would never move it on, and 24 + (2^64 - 11)
    // would wrap round to 13 and lead it back. Such heads count as needing no tail.
    TailRow const rows[] = {
        {"media data right after the type box", ftyp + play_be(5000, 4) + "mdat", {true, 5024}},
        {"boxes that may come first are stepped over",
         ftyp + play_box("free", 16) + play_box("uuid", 40) + play_be(100, 4) + "mdat",
         {true, 180}},
        {"media data with a 64-bit size", ftyp + ready_large_box("mdat", 1ull << 33), {true, 24 + (1ull << 33)}},
        {"the index first", ftyp + play_box("moov", 100) + play_be(100, 4) + "mdat", {}},
        {"a fragment first", ftyp + play_box("moof", 16), {}},
        {"too short for a header", std::string(7, '\0'), {}},
        {"a header cut off after the type box", ftyp + play_be(5000, 4), {}},
        {"a 64-bit header cut off", ftyp + play_be(1, 4) + "mdat" + play_be(0, 4), {}},
        {"size 0 (to the end of the file)", ftyp + play_be(0, 4) + "mdat", {}},
        {"a 64-bit size of 0", ftyp + ready_large_box("free", 0) + play_be(100, 4) + "mdat", {}},
        {"a size below its header", ftyp + play_be(4, 4) + "free" + play_be(100, 4) + "mdat", {}},
        {"a 64-bit size below its header", ftyp + ready_large_box("free", 15) + play_be(100, 4) + "mdat", {}},
        {"a box that would end past 2^64", ftyp + ready_large_box("free", max - 10), {}},
        {"media data that would end past 2^64", ftyp + ready_large_box("mdat", max), {}},
        {"a skipped box running past the head", ftyp + play_be(4000, 4) + "free", {}},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(play::mp4_needs_tail(row.bytes), row.expected) << row.what;
    }
}

TEST(ReadyRules, theMarginThresholdsAndTheRaceAgainstTheDownload)
{
    struct MarginRow {
        double duration;
        double margin;
    };
    // The values fit one percent of the duration, held between 5 and 20 s: 600 gives 6, 100 is
    // raised to 5 and 10,000 is cut to 20. A clip of 3 s cannot have a margin longer than itself.
    for (auto const row : {MarginRow{600, 6}, MarginRow{3, 3}, MarginRow{100, 5}, MarginRow{10'000, 20}}) {
        EXPECT_DOUBLE_EQ(play::start_margin(row.duration), row.margin) << row.duration;
    }

    constexpr std::uint64_t MB = 1'000'000;
    struct RaceRow {
        char const* what;
        double duration;
        std::uint64_t total, downloaded, speed;
        double buffered;
        bool ready;
    };
    // The time to play is the duration less the margin, 600 - 6 = 594 s, and it must cover (600 -
    // 30) MB at 1 MB/s, which is 570 s. At 100 MB/s the fetch takes 5.7 s, yet 5.9 s buffered is
    // below the margin of 6 and still fails. A complete file passes with no speed and no buffer,
    // but a missing or NaN duration fails even then.
    RaceRow const races[] = {
        {"594 s to play cover 570 s to fetch", 600, 600 * MB, 30 * MB, MB, 30, true},
        {"at half the speed 1140 s are needed", 600, 600 * MB, 30 * MB, MB / 2, 30, false},
        {"less than the margin buffered", 600, 600 * MB, 30 * MB, 100 * MB, 5.9, false},
        {"everything is there", 600, 600 * MB, 600 * MB, 0, 0, true},
        {"no speed", 600, 600 * MB, 30 * MB, 0, 30, false},
        {"no total", 600, 0, 0, MB, 30, false},
        {"no duration", 0, 600 * MB, 600 * MB, MB, 30, false},
        {"a duration that is not a number", std::nan(""), 600 * MB, 600 * MB, MB, 30, false},
    };
    for (auto const& row : races) {
        EXPECT_EQ(play::ready_to_play(row.duration, row.total, row.downloaded, row.speed, row.buffered), row.ready)
            << row.what;
    }

    struct ThresholdRow {
        std::optional<std::uint64_t> total;
        std::uint64_t threshold;
    };
    // The threshold is 2 percent of the size, held between 512 KiB and 8 MiB: 100 MB gives 2 MB,
    // 1000 MB would give 20 MB and is cut, and 10 MB would give 200,000 bytes and is raised. It
    // never exceeds the file, so 300,000 bytes need all of them. An unknown size gets 2 MiB.
    ThresholdRow const thresholds[] = {{100 * MB, 2 * MB},
                                       {1000 * MB, 8 * ReadyMiB},
                                       {10 * MB, 524'288},
                                       {300'000, 300'000},
                                       {std::nullopt, 2 * ReadyMiB}};
    for (auto const& row : thresholds) {
        EXPECT_EQ(play::fallback_threshold(row.total), row.threshold) << row.total.value_or(0);
    }
}

TEST(ReadyRules, contiguousBytesFollowCompleteRangesOnly)
{
    using Rows = std::vector<segments::Segment>;
    // `end` is inclusive, so seg(0, 99, 100) is a complete range; no end means an open range.
    auto seg = [](std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t downloaded) {
        return segments::Segment{.end = end, .connection = std::nullopt, .start = start, .downloaded = downloaded};
    };
    struct ContiguousRow {
        char const* what;
        Rows rows;
        std::uint64_t from;
        std::uint64_t reach;
    };
    // The reach is the offset of the first missing byte. In the second row 100 + 30 = 130, and the
    // complete third range is not counted because bytes 130 to 199 are missing. A start of 150
    // lies inside 100-199 and reaches its end, 200. A start of 300 with the next range at 500
    // stays at 300.
    ContiguousRow const rows[] = {
        {"nothing", {}, 0, 0},
        {"a complete range, then a partial one", {seg(0, 99, 100), seg(100, 199, 30), seg(200, 299, 100)}, 0, 130},
        {"a gap stops the scan", {seg(0, 99, 50), seg(100, 199, 100)}, 0, 50},
        {"an open range", {seg(0, std::nullopt, 4096)}, 0, 4096},
        {"from the middle", {seg(0, 99, 0), seg(100, 199, 100), seg(200, 299, 100)}, 100, 300},
        {"ranges before the start are skipped", {seg(0, 99, 100), seg(100, 199, 100)}, 150, 200},
        {"a range starting beyond stops it", {seg(0, 99, 100), seg(500, 599, 100)}, 300, 300},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(play::contiguous_end(row.rows, row.from), row.reach) << row.what;
    }
}

class ReadyCheck : public zorv::test::PlayDownloadsFixture {
protected:
    // An http download meant to be played while it downloads, running, with a table of ranges.
    std::shared_ptr<zorv_core::engine::DownloadRun> running_file(std::uint64_t id, std::optional<std::uint64_t> size,
                                                                 std::string const& head)
    {
        auto record = play_record(id, store::DownloadKind::http, "movie.mp4");
        record.play_while_downloading = true;
        record.temp_path = (temp / ("movie" + std::to_string(id) + ".zorvpart")).string();
        // Only the head is written. The check learns from the table how many bytes have arrived,
        // so rows may claim megabytes that the file on disk does not hold.
        zorv::test::write_file(*record.temp_path, head);
        add(record);
        auto run = give_run(id);
        // Each call replaces `table`, so set_rows afterwards fills only the table of the file
        // created last.
        table = std::make_shared<segments::SharedSegmentTable>();
        run->play_focus.set_table(table);
        // The lock is held until the function returns, because the size belongs to the progress
        // figures guarded by this mutex.
        std::lock_guard lock{run->progress_mutex};
        run->progress.size = size;
        return run;
    }

    void set_rows(std::vector<segments::Segment> rows)
    {
        // The new list replaces the old one as a whole under the table's mutex, since code on the
        // runtime's threads may read it at the same time.
        std::lock_guard lock{table->mutex};
        table->table.list = std::move(rows);
    }

    static void set_figures(zorv_core::engine::DownloadRun& run, std::uint64_t downloaded, std::uint64_t speed)
    {
        // These figures are independent of the rows, so a test that uses both has to keep them in
        // agreement itself.
        std::lock_guard lock{run.progress_mutex};
        run.progress.downloaded = downloaded;
        run.progress.speed = speed;
    }

    // One pass of the check on the runtime, as the tick runs it.
    void tick() { runtime.spawn(check_once(session, server, options)).wait(); }

    // The parameters are taken by value so that the coroutine's frame owns the session, the server
    // and the options until it ends. The co_return makes this a coroutine that can be spawned;
    // tick() waits for it, but not for a probe it starts.
    static rt::Task<> check_once(std::shared_ptr<zorv_core::manager::PlayerSession> session,
                                 std::shared_ptr<play::PlayServer> player, play::ReadyCheckOptions options)
    {
        play::check_ready_to_play(*session, player, options);
        co_return;
    }

    // A script standing in for ffprobe.
    std::filesystem::path fake_ffprobe(std::string const& body)
    {
        // The path is the same for every call, so a new script replaces the previous one and two
        // cannot be used side by side.
        auto const path = temp / "bin" / "ffprobe";
        std::filesystem::create_directories(path.parent_path());
        zorv::test::write_file(path, "#!/bin/sh\n" + body + "\n");
        // Without the execute permission the script could not be started as a program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    play::ReadyState entry(std::uint64_t id)
    {
        // The lambda returns the state by value, so the caller gets a snapshot. A test that waits
        // for a probe must call entry() again each time.
        return server->with_ready(id, [](play::ReadyState const& e) { return e; });
    }

    // By default no ffprobe is found, so no duration becomes known and the fallback share decides.
    // Tests of the probe replace this function before their first tick.
    play::ReadyCheckOptions options{
        .find_ffprobe = [](zorv_core::settings::Settings const&) { return std::optional<std::filesystem::path>{}; }};
    segments::SharedTable table;
};

segments::Segment ready_row(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t downloaded)
{
    return {.end = end, .connection = std::nullopt, .start = start, .downloaded = downloaded};
}

TEST_F(ReadyCheck, aFileOfUnknownSizeIsAnnouncedOnceAt2MiBFromTheStart)
{
    auto run = running_file(1, std::nullopt, std::string(4096, 'x'));
    // One byte short of the threshold for an unknown size; the next rows reach it exactly, which
    // is enough.
    set_rows({ready_row(0, std::nullopt, 2 * ReadyMiB - 1)});
    tick();
    EXPECT_EQ(announcements(1), 0);

    set_rows({ready_row(0, std::nullopt, 2 * ReadyMiB)});
    tick();
    // The second tick sees the same rows and must add neither an announcement nor a log line.
    tick();
    EXPECT_EQ(announcements(1), 1);
    auto const log = run->log.lines();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto const& l) { return l.ends_with("Ready to play"); }), 1);
    EXPECT_TRUE(entry(1).announced);
}

TEST_F(ReadyCheck, withoutADurationAKnownSizeNeedsItsShareFromTheStart)
{
    constexpr std::uint64_t Total = 100'000'000;  // needs 2,000,000 bytes
    running_file(2, Total, std::string(65536, '\0'));
    // The first range lacks its last byte, so the bytes from the start end at 1,999,999, one below
    // the threshold, and the 50 MB behind that hole do not count.
    set_rows({ready_row(0, 1'999'999, 1'999'999), ready_row(2'000'000, Total - 1, 50'000'000)});
    tick();
    EXPECT_EQ(announcements(2), 0) << "50 MB downloaded, but not from the start";
    EXPECT_EQ(entry(2).tail, play::TailState::NotNeeded) << "a head of zeros has no media data box";

    set_rows({ready_row(0, 1'999'999, 2'000'000), ready_row(2'000'000, Total - 1, 0)});
    tick();
    EXPECT_EQ(announcements(2), 1);
}

TEST_F(ReadyCheck, anIndexBehindTheMediaDataIsFetchedFirst)
{
    // 2 percent of 10 MiB is below the minimum, so the share needed here is 524,288 bytes.
    constexpr std::uint64_t Total = 10 * ReadyMiB;
    constexpr std::uint64_t MediaEnd = 9 * ReadyMiB;
    // The media data starts at 24 and has the size MediaEnd - 24, so it ends exactly at MediaEnd,
    // where the missing index must begin.
    auto head = play_box("ftyp", 24) + play_be(MediaEnd - 24, 4) + "mdat";
    head.resize(65536, '\0');
    auto run = running_file(3, Total, head);
    // The start alone would be more than enough; only the tail, with 1000 of its 1,048,576 bytes,
    // holds the announcement back.
    set_rows({ready_row(0, MediaEnd - 1, MediaEnd), ready_row(MediaEnd, Total - 1, 1000)});
    tick();
    EXPECT_EQ(announcements(3), 0) << "9 MiB from the start, but the index is missing";
    EXPECT_EQ(entry(3).tail, play::TailState::Needed);
    EXPECT_EQ(entry(3).tail_offset, MediaEnd);
    // The offset is also passed to the run's play_focus as a wanted position.
    EXPECT_EQ(run->play_focus.wanted_positions(), std::vector<std::uint64_t>{MediaEnd});

    // The first range now holds less than before, so it is the completed tail that brings the
    // announcement.
    set_rows({ready_row(0, MediaEnd - 1, 1 * ReadyMiB), ready_row(MediaEnd, Total - 1, ReadyMiB)});
    tick();
    EXPECT_EQ(announcements(3), 1) << "the tail is there, and 1 MiB of 10 is past the threshold";
}

// Heads that need no tail, the broken ones among them: each download is judged by the fallback
// share and announced, in one pass over all of them.
TEST_F(ReadyCheck, headsWithoutATailToFetchAreJudgedByTheirShare)
{
    auto const ftyp = play_box("ftyp", 24);
    // In order: an index in front, a 64-bit size of 0, a size below its own header, and a box
    // ending past 2^64. The last three are broken and must hold up neither their own download nor
    // the others in the same pass.
    std::string const heads[] = {
        ftyp + play_box("moov", 1000) + play_be(100'000, 4) + "mdat",
        ftyp + ready_large_box("free", 0) + play_be(100'000, 4) + "mdat",
        ftyp + play_be(4, 4) + "free" + play_be(100'000, 4) + "mdat",
        ftyp + ready_large_box("free", std::numeric_limits<std::uint64_t>::max() - 8),
    };
    std::vector<std::shared_ptr<zorv_core::engine::DownloadRun>> runs;
    std::uint64_t id = 40;
    for (auto head : heads) {
        head.resize(65536, '\0');
        runs.push_back(running_file(id, 10 * ReadyMiB, head));
        // This has to follow running_file at once, while `table` still belongs to this download.
        // 524,288 bytes is exactly the share needed for 10 MiB.
        set_rows({ready_row(0, 10 * ReadyMiB - 1, 524'288)});
        ++id;
    }
    tick();
    EXPECT_EQ(announced_ids(), (std::vector<std::uint64_t>{40, 41, 42, 43}));
    for (std::uint64_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(entry(40 + i).tail, play::TailState::NotNeeded) << i;
        EXPECT_TRUE(runs[i]->play_focus.wanted_positions().empty()) << i;
    }
}

TEST_F(ReadyCheck, anOpenPlayerSuppressesTheAnnouncementForGood)
{
    running_file(5, std::nullopt, "");
    server->open_session(5);
    // 4 MiB is twice what an unknown size needs, so only the open session prevents an
    // announcement.
    set_rows({ready_row(0, std::nullopt, 4 * ReadyMiB)});
    tick();
    // The download is marked as announced although nothing was sent. The mark is what keeps it
    // silent after the session is taken away.
    EXPECT_TRUE(entry(5).announced);
    server->take_session(5);
    tick();
    EXPECT_EQ(announcements(5), 0);
}

TEST_F(ReadyCheck, aProbedDurationDecidesByTheRace)
{
    constexpr std::uint64_t MB = 1'000'000;
    auto const ffprobe = fake_ffprobe(R"(echo '{"format":{"duration":"600.000000"}}')");
    options.find_ffprobe = [ffprobe](zorv_core::settings::Settings const&) { return std::optional{ffprobe}; };
    auto run = running_file(6, 600 * MB, std::string(65536, '\0'));
    // 2 MB is enough to start a probe but below the 8 MiB fallback, so nothing can be announced
    // before the duration is known.
    set_rows({ready_row(0, 600 * MB - 1, 2 * MB)});
    tick();
    ASSERT_TRUE(zorv::test::eventually([&] { return !entry(6).probing; }));
    EXPECT_EQ(entry(6).duration, 600.0);
    // probed_at keeps how far the bytes reached when the probe was made.
    EXPECT_EQ(entry(6).probed_at, 2 * MB);
    EXPECT_EQ(announcements(6), 0);

    // 30 s of 600 are there, more than the 8 MiB that would do without a duration.
    set_rows({ready_row(0, 600 * MB - 1, 30 * MB)});
    // 30 MB of 600 MB stands for 30 s of 600, well above the margin of 6 s. Only the speed changes
    // between the two ticks, so the race alone decides.
    set_figures(*run, 30 * MB, MB / 2);
    tick();
    EXPECT_EQ(announcements(6), 0) << "1140 s to fetch the rest, 594 s to play";
    set_figures(*run, 30 * MB, MB);
    tick();
    EXPECT_EQ(announcements(6), 1);
}

TEST_F(ReadyCheck, aProbeWithoutAnAnswerWaitsForTheFileToGrow)
{
    auto const ffprobe = fake_ffprobe("echo N/A");
    options.find_ffprobe = [ffprobe](zorv_core::settings::Settings const&) { return std::optional{ffprobe}; };
    constexpr std::uint64_t Total = 1000 * ReadyMiB;  // needs 8 MiB without a duration
    running_file(7, Total, std::string(65536, '\0'));
    // 4 MiB allows a probe but stays below the 8 MiB fallback, which keeps announcements out of
    // this test.
    set_rows({ready_row(0, Total - 1, 4 * ReadyMiB)});
    tick();
    ASSERT_TRUE(zorv::test::eventually([&] { return !entry(7).probing; }));
    EXPECT_EQ(entry(7).duration, std::nullopt);
    EXPECT_EQ(entry(7).probed_at, 4 * ReadyMiB);

    // Growth of one byte less than 3 MiB: the old probed_at shows that no second probe was
    // started.
    set_rows({ready_row(0, Total - 1, 7 * ReadyMiB - 1)});
    tick();
    EXPECT_FALSE(entry(7).probing);
    EXPECT_EQ(entry(7).probed_at, 4 * ReadyMiB) << "3 MiB of growth are needed before the next try";

    set_rows({ready_row(0, Total - 1, 7 * ReadyMiB)});
    tick();
    // Both conditions are needed, because `probing` was already false after the first probe and
    // would not show that a second one took place.
    ASSERT_TRUE(zorv::test::eventually([&] { return entry(7).probed_at == 7 * ReadyMiB && !entry(7).probing; }));
    EXPECT_EQ(announcements(7), 0);
}

TEST_F(ReadyCheck, aStreamWithoutDurationNeedsTenSecondsOfEveryTrack)
{
    auto record = play_record(8, store::DownloadKind::hls, "stream.mp4");
    record.play_while_downloading = true;
    add(record);
    auto run = give_run(8);
    // A track is one init segment and `count` segments of 4 s each, starting at 0, 4, 8 and so on.
    // These are entries with paths; have() writes the files, and they decide how far the track
    // reaches.
    auto track = [&](std::string_view kind, int count) {
        zorv_core::engine::StreamTrack t;
        t.kind = kind;
        t.segments.push_back(zorv::test::play_init_segment(temp / (std::string{kind} + "_init.seg")));
        for (int i = 0; i < count; ++i) {
            t.segments.push_back(
                zorv::test::play_segment(temp / (std::string{kind} + "_" + std::to_string(i) + ".seg"), 4.0 * i, 4.0));
        }
        return t;
    };
    // Without a duration the race cannot be judged, so the length of segments present from the
    // start counts instead.
    run->live_feed.publish({track("video", 5), track("audio", 5)}, std::nullopt);
    auto have = [&](std::string const& name) { zorv::test::write_file(temp / name, "segment"); };
    // Video reaches 3 * 4 = 12 s but audio only 2 * 4 = 8 s, and the shortest track decides.
    for (auto const* name : {"video_0.seg", "video_1.seg", "video_2.seg", "audio_0.seg", "audio_1.seg"}) {
        have(name);
    }
    tick();
    EXPECT_EQ(announcements(8), 0) << "the audio track reaches 8 s";
    have("audio_3.seg");
    tick();
    EXPECT_EQ(announcements(8), 0) << "a missing segment ends the run of segments";
    // This closes the gap, so audio_3 counts as well and the audio reaches 16 s.
    have("audio_2.seg");
    tick();
    EXPECT_EQ(announcements(8), 1);
}

TEST_F(ReadyCheck, aSiteDownloadWaitsForItsFirstOutputAndThenTheLastOnesShare)
{
    auto record = play_record(9, store::DownloadKind::site, "clip.mp4");
    record.play_while_downloading = true;
    add(record);
    auto run = give_run(9);
    constexpr std::uint64_t Expected = 10'000'000;  // needs 524,288 bytes
    auto const folder = temp / "site";
    std::filesystem::create_directories(folder);
    run->live_feed.set_site_files(
        {{.size = 1000, .format_id = "137", .kind = "video"}, {.size = Expected, .format_id = "140", .kind = "audio"}},
        {.folder = folder, .stem = "clip"});
    // The first output has 5 of its 1000 bytes, while the second, with 600,000, is already past
    // its share of 524,288.
    zorv::test::write_file(folder / "clip.f137.mp4.part", "video");
    zorv::test::write_file(folder / "clip.f140.m4a.part", std::string(600'000, 'a'));
    tick();
    EXPECT_EQ(announcements(9), 0) << "the first output is not finished";

    // Only the finished flag changes; the file keeps its 5 bytes and its .part name. The flag, not
    // the size on disk, is what counts for the first output.
    run->live_feed.update_site_file("137", std::nullopt, true);
    tick();
    EXPECT_EQ(announcements(9), 1);
}

// ffprobe's answer read as seconds: the format's duration, one finite number above 0, from an
// ffprobe that succeeded.
TEST_F(ReadyCheck, probeDurationKeepsOnlyAPlainNumberOfSeconds)
{
    struct ProbeRow {
        char const* script;
        std::optional<double> duration;
    };
    // A good answer does not count when the exit status is 1. The duration must be a JSON string,
    // so the bare number 12 is refused, and so is "12 s" for the text after the number. "inf" may
    // read as a number but is not finite, and 0 is not above 0.
    ProbeRow const rows[] = {
        {R"(echo '{"format":{"duration":"600.5"},"streams":[]}')", 600.5},
        {R"(echo '{"format":{"duration":"12"}}'; exit 1)", std::nullopt},
        {R"(echo '{"format":{"duration":"N/A"}}')", std::nullopt},
        {R"(echo '{"format":{"duration":"-5"}}')", std::nullopt},
        {R"(echo '{"format":{"duration":"inf"}}')", std::nullopt},
        {R"(echo '{"format":{"duration":"0"}}')", std::nullopt},
        {R"(echo '{"format":{"duration":"12 s"}}')", std::nullopt},
        {R"(echo '{"format":{"duration":12}}')", std::nullopt},
        {"echo 600.5", std::nullopt},
        {"exit 0", std::nullopt},
    };
    // Every row gets an id of its own, so a duration kept for one row cannot be taken for the
    // result of the next.
    std::uint64_t id = 100;
    for (auto const& row : rows) {
        auto const ffprobe = fake_ffprobe(row.script);
        // The flag is set by hand, as it would be while a probe runs, so that the check below
        // shows it is cleared after a failure as well as a success.
        server->with_ready(id, [](play::ReadyState& e) { e.probing = true; });
        runtime.spawn(play::probe_duration(ffprobe, temp / "media.mp4", server, id, std::chrono::seconds{20})).wait();
        EXPECT_EQ(entry(id).duration, row.duration) << row.script;
        EXPECT_FALSE(entry(id).probing) << row.script;
        ++id;
    }
}

// The part file holds what the server sent. Debian's ffprobe reads a real file's length, but a
// part file that is an HLS playlist naming a file of the user's gives no length of that file.
TEST_F(ReadyCheck, probeDurationReadsMediaButNoFileAPlaylistNames)
{
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    auto const ffprobe = zorv::test::find_program("ffprobe");
    if (!ffmpeg || !ffprobe) {
        if (zorv::test::real_servers_required()) FAIL() << "ffmpeg and ffprobe are needed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const own = temp / "own.ts";
    // Makes a real video of 2 s, 10 frames at 5 per second, to have a file whose length is known.
    auto made = zorv_platform::process::run_blocking(
        {.argv = {*ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc=size=64x48:rate=5:duration=2", "-c:v", "libx264", "-f", "mpegts", own.string()}},
        std::chrono::seconds{60});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
    auto const playlist = temp / "movie.mp4.zorvpart";
    zorv::test::write_file(playlist,
                           "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + own.string() + "\n#EXT-X-ENDLIST\n");

    // The direct probe comes first as a control: it shows that this ffprobe can read own.ts, so
    // the missing duration for the playlist cannot come from a bad file or program.
    runtime.spawn(play::probe_duration(*ffprobe, own, server, 1, std::chrono::seconds{20})).wait();
    ASSERT_TRUE(entry(1).duration);
    // The length read from the container need not be exactly 2 s, hence the tolerance.
    EXPECT_NEAR(*entry(1).duration, 2.0, 0.3);
    runtime.spawn(play::probe_duration(*ffprobe, playlist, server, 2, std::chrono::seconds{20})).wait();
    EXPECT_EQ(entry(2).duration, std::nullopt);
}

TEST_F(ReadyCheck, probeDurationEndsAHangingFfprobeWithItsGroup)
{
    auto const pid_file = temp / "pids";
    // The script and a child of its own both hang; the child's id shows the group's end.
    auto const ffprobe = fake_ffprobe("sleep 300 & echo $! > '" + pid_file.string() + "'; echo 5; wait");
    server->with_ready(1, [](play::ReadyState& e) { e.probing = true; });
    runtime.spawn(play::probe_duration(ffprobe, temp / "media.mp4", server, 1, std::chrono::milliseconds{300})).wait();
    EXPECT_EQ(entry(1).duration, std::nullopt) << "what came before the time limit does not count";
    EXPECT_FALSE(entry(1).probing);
    auto const pid = zorv::test::file_bytes(pid_file);
    // A killed process does not vanish at once, so this polls. A zombie counts as gone, because
    // reaping it is up to its parent.
    EXPECT_TRUE(zorv::test::eventually([&] { return ready_process_gone(pid); })) << "the hanging child is gone";
}

}  // namespace
