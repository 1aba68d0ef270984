/*
 * Checks the building blocks of a stream download one at a time: plan fingerprints, names and
 * limits, progress reports, the work folder, joining, and the fetch of a single segment. The first
 * groups call plain functions and compare results. The fetch tests start download_segment on a
 * runtime against a local HTTP server, with one fake clock behind both the context and its
 * progress. Waits therefore end when a test advances that clock, which it must do only after the
 * fetch has gone to sleep. A recording host collects log lines, reports and throttled bytes for
 * the checks.
 */
#include "core/media/streams.hpp"

#include "core/base/rt.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace streams = zorv_core::media::streams;
namespace records = zorv_core::media::records;
namespace engine = zorv_core::engine;
namespace rt = zorv_core::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps what the engine hands its download: log lines and reports.
class StreamsRecordingHost final : public engine::MediaHost {
public:
    boost::asio::awaitable<void> throttle(std::uint64_t bytes) override
    {
        // Adds up the bytes it is asked about and returns without waiting, so a test can compare
        // the sum with the size of the segment.
        throttled += bytes;
        co_return;
    }
    void progress(engine::StreamProgressSnapshot const& report) override
    {
        std::lock_guard lock{mutex_};
        // Keeps the reports in order of arrival, since the tests check how many there were as well
        // as what the last one said.
        reports_.push_back(report);
    }
    void log(std::string line) override
    {
        std::lock_guard lock{mutex_};
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    std::vector<engine::StreamProgressSnapshot> reports() const
    {
        std::lock_guard lock{mutex_};
        return reports_;
    }
    // Changed outside the mutex, from the runtime's side, hence atomic.
    std::atomic<std::uint64_t> throttled{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<engine::StreamProgressSnapshot> reports_;
};

records::SegmentRef streams_segment(std::string url, std::optional<records::ByteRange> range = {}, bool init = false)
{
    // An init segment holds no playing time and gets no duration; the others last four seconds,
    // which is where the starts 0, 4 and 8 further down come from.
    return {.duration = init ? std::nullopt : std::optional<double>{4.0},
            .range = range,
            .url = std::move(url),
            .init = init};
}

// ---- Plan, feed, order ------------------------------------------------------------------------

TEST(StreamPlan, fingerprintIgnoresQueriesAndSchemesButNotPathsRangesInitMarksOrKinds)
{
    // An empty plan has a fixed fingerprint of the usual 16 characters, not an empty string.
    EXPECT_EQ(streams::plan_fingerprint({}), "cbf29ce484222325");

    // Puts the same init segment in front each time, so two plans differ in nothing but the
    // arguments of the call.
    auto plan = [](std::string url, std::optional<records::ByteRange> range, bool init, std::string_view kind) {
        records::ResolvedTrack track{.kind = kind};
        track.segments = {streams_segment("https://cdn.example/v/init.mp4", {}, true),
                          streams_segment(url, range, init)};
        return std::vector<records::ResolvedTrack>{track};
    };
    auto const base = streams::plan_fingerprint(plan("https://cdn.example/v/1.ts?sig=a", {}, false, "video"));
    EXPECT_EQ(base.size(), 16u);
    // A changed query must not matter: signed addresses may differ from one run to the next, and a
    // new fingerprint would throw away segments already on disk.
    EXPECT_EQ(streams::plan_fingerprint(plan("https://cdn.example/v/1.ts?sig=b", {}, false, "video")), base);
    // Scheme, port, query and fragment differ here together and still give the base value; host
    // and path are what counts in the address.
    EXPECT_EQ(streams::plan_fingerprint(plan("http://cdn.example:8080/v/1.ts#x", {}, false, "video")), base);
    EXPECT_NE(streams::plan_fingerprint(plan("https://cdn.example/v/2.ts", {}, false, "video")), base);
    EXPECT_NE(streams::plan_fingerprint(plan("https://other.example/v/1.ts", {}, false, "video")), base);
    // The same address with a byte range is other content, so segments saved under one plan must
    // not be reused for the other.
    EXPECT_NE(
        streams::plan_fingerprint(plan("https://cdn.example/v/1.ts", records::ByteRange{0, 1023}, false, "video")),
        base);
    // An open range from 0 and a closed one to 1023 start at the same byte but differ in length,
    // so the end has to enter the fingerprint.
    EXPECT_NE(
        streams::plan_fingerprint(plan("https://cdn.example/v/1.ts", records::ByteRange{0, {}}, false, "video")),
        streams::plan_fingerprint(plan("https://cdn.example/v/1.ts", records::ByteRange{0, 1023}, false, "video")));
    EXPECT_NE(streams::plan_fingerprint(plan("https://cdn.example/v/1.ts", {}, true, "video")), base);
    EXPECT_NE(streams::plan_fingerprint(plan("https://cdn.example/v/1.ts", {}, false, "audio")), base);
}

TEST(StreamPlan, feedTracksGiveStartsDurationsAndSegmentFiles)
{
    records::ResolvedStream stream{.duration = 60.0};
    records::ResolvedTrack video{.bandwidth = 800'000, .codecs = "avc1", .kind = "video"};
    video.segments = {streams_segment("https://h/init", {}, true), streams_segment("https://h/1"),
                      streams_segment("https://h/2"), streams_segment("https://h/3")};
    records::ResolvedTrack audio{.kind = "audio"};
    // These segments have no durations, so their times have to be worked out from the length of
    // the stream.
    for (int i = 0; i < 10; ++i) audio.segments.push_back({.url = "https://h/a"});
    stream.tracks = {video, audio};

    auto const tracks = streams::feed_tracks(stream, "/w");
    ASSERT_EQ(tracks.size(), 2u);
    std::vector<double> starts;
    std::vector<double> durations;
    for (auto const& s : tracks[0].segments) {
        starts.push_back(s.start);
        durations.push_back(s.duration);
    }
    // The init segment gets start -1 and duration 0, which puts it before the media segment at 0
    // without moving the clock. The media starts then add up: 0, 0 + 4, 4 + 4.
    EXPECT_EQ(starts, (std::vector<double>{-1, 0, 4, 8}));
    EXPECT_EQ(durations, (std::vector<double>{0, 4, 4, 4}));
    // The file number is the position in the track with init segments counted, so the third media
    // segment is video_3.seg.
    EXPECT_EQ(tracks[0].segments[3].path, fs::path{"/w/video_3.seg"});
    EXPECT_TRUE(tracks[0].segments[0].init);
    EXPECT_EQ(tracks[0].bandwidth, 800'000u);
    // No durations of their own: the stream's 60 s over 10 media segments.
    EXPECT_EQ(tracks[1].segments[9].start, 54.0);
    EXPECT_EQ(tracks[1].segments[9].duration, 6.0);

    // Without a stream length there is nothing to divide, so starts and durations become 0.
    stream.duration.reset();
    auto const unknown = streams::feed_tracks(stream, "/w");
    EXPECT_EQ(unknown[1].segments[5].start, 0.0);
    EXPECT_EQ(unknown[1].segments[5].duration, 0.0);
}

TEST(StreamPlan, jobsStartWithInitSegmentsThenByTimeKeepingPlanOrderOnTies)
{
    std::vector<streams::SegmentJob> jobs{
        {.number = 1, .start = 4}, {.number = 2, .start = -1}, {.number = 3, .start = 0}, {.number = 4, .start = 4}};
    // Jobs 1 and 4 both start at 4 and must stay in the order given, so the sort has to be stable.
    // Job 2 at -1 is an init segment and comes first.
    streams::order_jobs(jobs);
    std::vector<std::uint64_t> order;
    for (auto const& job : jobs) order.push_back(job.number);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 1, 4}));
}

TEST(StreamPlan, smallRulesOfNamesLimitsAndEstimates)
{
    struct ExtensionCase {
        char const* path;
        char const* extension;
    };
    // The text after the last dot counts, in lower case. A dot at the very start marks a hidden
    // file and not an extension, and a dot at the end leaves it empty.
    for (auto const& c : std::vector<ExtensionCase>{
             {"/d/movie.MP4", "mp4"}, {"archive.tar.gz", "gz"}, {".hidden", ""}, {"noext", ""}, {"name.", ""}}) {
        EXPECT_EQ(streams::output_extension(c.path), c.extension) << c.path;
    }
    EXPECT_TRUE(streams::is_mp4_family("mov"));
    // The check itself does not fold case; it expects the lower-case form that output_extension
    // returns.
    EXPECT_FALSE(streams::is_mp4_family("MP4"));
    EXPECT_FALSE(streams::is_mp4_family("mkv"));

    // Zero means that no number was chosen and gives 6. Other values pass through up to the cap of
    // 32.
    EXPECT_EQ(streams::parallel_limit(0), 6u);
    EXPECT_EQ(streams::parallel_limit(1), 1u);
    EXPECT_EQ(streams::parallel_limit(32), 32u);
    EXPECT_EQ(streams::parallel_limit(100), 32u);

    std::vector<std::int64_t> delays;
    // The wait doubles from 500 ms. The sixth would be 16000 ms and is cut to 10000, where it
    // stays.
    for (std::uint32_t attempt = 1; attempt <= 7; ++attempt) delays.push_back(streams::retry_backoff(attempt).count());
    EXPECT_EQ(delays, (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 10000, 10000}));

    std::vector<records::ResolvedTrack> tracks{
        {.bandwidth = 800'000}, {.bandwidth = std::nullopt}, {.bandwidth = 64'000}};
    // Bits per second become bytes: (800000 + 64000) × 10 / 8 = 1080000. The track without a
    // bandwidth adds nothing, so the result can be too low.
    EXPECT_EQ(streams::size_estimate(10.0, tracks), 1'080'000u);
    EXPECT_EQ(streams::size_estimate(std::nullopt, tracks), std::nullopt);
    EXPECT_EQ(streams::size_estimate(10.0, {{.bandwidth = std::nullopt}}), std::nullopt);
    // The product is far beyond 64 bits. Converting such a double to an integer is undefined in
    // C++, so the result has to be clamped first.
    EXPECT_EQ(streams::size_estimate(1e300, tracks), std::numeric_limits<std::uint64_t>::max());
}

TEST(StreamPlan, savedNameFollowsTheContainerWhenNoFfmpegConverts)
{
    using records::ContainerKind;
    struct SavedCase {
        char const* target;
        ContainerKind container;
        bool audio_only;
        char const* saved;
    };
    // Without ffmpeg the bytes stay as they are, so a name that does not fit the container gets
    // another extension: MPEG-TS under .mp4 becomes .ts. A fitting one is left alone with its
    // spelling, as .MOV for fragmented MP4 shows.
    for (auto const& c : std::vector<SavedCase>{
             {"/d/clip.mp4", ContainerKind::Ts, false, "/d/clip.ts"},
             {"/d/clip.ts", ContainerKind::Ts, false, "/d/clip.ts"},
             {"/d/song.mp3", ContainerKind::Fmp4, true, "/d/song.m4a"},
             {"/d/film.MOV", ContainerKind::Fmp4, false, "/d/film.MOV"},
             {"/d/film.mkv", ContainerKind::Webm, false, "/d/film.mkv"},
             {"/d/film.mp4", ContainerKind::Webm, false, "/d/film.webm"},
             {"/d/song.m4a", ContainerKind::Adts, true, "/d/song.aac"},
             {"/d/song.mp3", ContainerKind::Mp3, true, "/d/song.mp3"},
         }) {
        EXPECT_EQ(streams::saved_path_without_ffmpeg(c.target, c.container, c.audio_only), fs::path{c.saved})
            << c.target;
    }
    // An extension is added just where there is none. MPEG-TS gets .m4a or .mp4 depending on
    // whether audio alone is wanted, and a dot at the end is used instead of adding a second one.
    EXPECT_EQ(streams::target_with_extension("/d/clip", ContainerKind::Webm, true), fs::path{"/d/clip.webm"});
    EXPECT_EQ(streams::target_with_extension("/d/clip", ContainerKind::Ts, true), fs::path{"/d/clip.m4a"});
    EXPECT_EQ(streams::target_with_extension("/d/clip", ContainerKind::Ts, false), fs::path{"/d/clip.mp4"});
    EXPECT_EQ(streams::target_with_extension("/d/clip.", ContainerKind::Ts, false), fs::path{"/d/clip.mp4"});
    // An extension that is already there wins, even if it does not match the container.
    EXPECT_EQ(streams::target_with_extension("/d/clip.ts", ContainerKind::Fmp4, false), fs::path{"/d/clip.ts"});
}

TEST(StreamPlan, resultUnderAnotherNameNeverReplacesAFileThatIsThere)
{
    zorv::test::TempFolder folder;
    streams::MediaOptions options{.target = folder.path() / "clip.mp4"};
    zorv::test::write_file(folder.path() / "clip.mp4", "mine");
    zorv::test::write_file(folder.path() / "clip.ts", "also mine");
    // The download's own target may be replaced; another name that exists is not.
    EXPECT_EQ(streams::free_result_path(options, options.target), options.target);
    // The number goes before the extension, so the file keeps its type.
    EXPECT_EQ(streams::free_result_path(options, folder.path() / "clip.ts"), folder.path() / "clip (1).ts");
    // A name that is free comes back unchanged, without a number.
    EXPECT_EQ(streams::free_result_path(options, folder.path() / "clip.aac"), folder.path() / "clip.aac");
}

TEST(StreamPlan, credentialsStayWithTheHostAndNeverGoDownToPlainHttp)
{
    // Two credentials and one ordinary header: the cookie and the authorization may be dropped,
    // the referer has to survive in each case.
    zorv_core::http::Headers const headers{{"cookie", "a=1"}, {"authorization", "Basic eA=="}, {"referer", "r"}};
    struct HeaderCase {
        char const* target;
        char const* reference;
        bool credentials;
    };
    // The host decides, not the port. Going from https to http drops credentials although the host
    // matches, while going from http to https keeps them. A target that does not parse as an
    // address gets none.
    for (auto const& c : std::vector<HeaderCase>{
             {"https://cdn.example/seg/1.ts", "https://cdn.example/master.m3u8", true},
             {"https://cdn.example:8443/seg/1.ts", "https://cdn.example/master.m3u8", true},
             {"https://other.example/seg/1.ts", "https://cdn.example/master.m3u8", false},
             {"http://cdn.example/seg/1.ts", "https://cdn.example/master.m3u8", false},
             {"https://cdn.example/seg/1.ts", "http://cdn.example/master.m3u8", true},
             {"not an address", "https://cdn.example/master.m3u8", false},
         }) {
        auto const out = streams::segment_headers(headers, c.target, c.reference);
        EXPECT_EQ(out.size(), c.credentials ? 3u : 1u) << c.target;
        // The referer was last in the input and is last in both outcomes, so filtering keeps the
        // order of the headers.
        EXPECT_EQ(out.back(), (std::pair<std::string, std::string>{"referer", "r"}));
    }
}

// ---- Progress ---------------------------------------------------------------------------------

TEST(StreamProgressReports, sizeFollowsFinishedSegmentsElseTheEstimateAndNeverFallsBelowTheBytes)
{
    auto host = std::make_shared<StreamsRecordingHost>();
    auto clock = std::make_shared<zorv::test::FakeClock>();
    // Makes new progress for each call, so no case inherits counts from another, and forces the
    // report so that the time limit between reports plays no part.
    auto report = [&](std::optional<std::uint64_t> size, std::uint64_t total, std::uint64_t done,
                      std::uint64_t done_bytes, std::uint64_t downloaded) {
        auto progress = streams::new_progress(size, host, total, clock);
        progress->segments_done = done;
        progress->done_bytes = done_bytes;
        progress->downloaded = downloaded;
        streams::report_progress(*progress, true);
        return host->reports().back().size;
    };
    // The estimate of 1000000 is already exceeded by the 1500000 bytes received, so the size rises
    // to match them.
    EXPECT_EQ(report(1'000'000, 10, 1, 0, 1'500'000), 1'500'000u);
    EXPECT_EQ(report(1'000'000, 10, 0, 0, 500), 1'000'000u);
    // Two finished segments average 2000000 bytes, and ten of those make 20000000.
    EXPECT_EQ(report(std::nullopt, 10, 2, 4'000'000, 4'500'000), 20'000'000u);
    // The same average again, but more bytes than that have come in, and a size below them would
    // show over 100 percent.
    EXPECT_EQ(report(std::nullopt, 10, 2, 4'000'000, 25'000'000), 25'000'000u);
    // One finished segment of 400 bytes is not stretched to 4000. With no estimate either, the
    // size stays unknown.
    EXPECT_EQ(report(std::nullopt, 10, 1, 400, 500), std::nullopt);
}

TEST(StreamProgressReports, unforcedReportsComeAtMostEveryQuarterSecondAndAStageGoesOutAtOnce)
{
    auto host = std::make_shared<StreamsRecordingHost>();
    auto clock = std::make_shared<zorv::test::FakeClock>();
    auto progress = streams::new_progress(std::nullopt, host, 4, clock);
    streams::report_progress(*progress, false);
    clock->advance(100ms);
    streams::report_progress(*progress, false);
    // The first unforced report goes out at once; the second, 100 ms later, is held back.
    EXPECT_EQ(host->reports().size(), 1u);
    // A forced report ignores the limit and also restarts it. Sent at 100 ms, it holds back the
    // attempt at 349 ms, though that is more than a quarter second after the first report. The one
    // at 350 ms passes.
    streams::report_progress(*progress, true);
    EXPECT_EQ(host->reports().size(), 2u);
    clock->advance(249ms);
    streams::report_progress(*progress, false);
    EXPECT_EQ(host->reports().size(), 2u);
    clock->advance(1ms);
    streams::report_progress(*progress, false);
    EXPECT_EQ(host->reports().size(), 3u);
    // No time has passed since the last report, so this one goes out because the stage changed.
    streams::set_stage(*progress, std::string{"Joining segments"});
    ASSERT_EQ(host->reports().size(), 4u);
    EXPECT_EQ(host->reports().back().stage, "Joining segments");
    EXPECT_EQ(host->reports().back().segments_total, 4u);
}

// ---- Work folder and joining ------------------------------------------------------------------

records::ResolvedStream streams_two_segment_plan(std::string const& host)
{
    records::ResolvedTrack track{.kind = "video"};
    track.segments = {streams_segment("https://" + host + "/1.ts"), streams_segment("https://" + host + "/2.ts")};
    return {.duration = 8.0, .tracks = {track}, .label = "720p"};
}

TEST(StreamWorkFolder, keepsSegmentsOfTheSamePlanAndPurgesOnlyOurSegmentFilesOtherwise)
{
    zorv::test::TempFolder folder;
    auto const work = folder.path() / "clip.mp4.zorvpart.d";
    auto const plan = streams_two_segment_plan("cdn.example");
    // The first call makes the folder and writes the fingerprint into it; later calls compare the
    // file with the plan they are given.
    ASSERT_TRUE(streams::prepare_work_dir(work, plan));
    auto const signature = zorv::test::file_bytes(work / "zorv-plan.txt");
    EXPECT_EQ(signature, streams::plan_fingerprint(plan.tracks));

    auto plant = [&] {
        // The first two names count as the download's own by prefix and extension, even without a
        // number. The capital V, the missing underscore and the plain text file put the other
        // three outside the purge.
        for (auto const* name : {"video_0.seg", "video_notes.part", "Video_1.seg", "video.ts", "notes.txt"}) {
            zorv::test::write_file(work / name, "x");
        }
    };
    plant();
    // The same plan, written with a line break after it: everything stays.
    zorv::test::write_file(work / "zorv-plan.txt", signature + "\n");
    // The line break is ignored in the comparison, so an edited or rewritten file with the same
    // value does not cost the segments.
    ASSERT_TRUE(streams::prepare_work_dir(work, plan));
    EXPECT_TRUE(fs::exists(work / "video_0.seg"));

    // Upper-case digits are another plan: our segment files go, nothing else.
    std::string upper = signature;
    // std::toupper is undefined for negative values other than EOF, so the character is made
    // unsigned first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    zorv::test::write_file(work / "zorv-plan.txt", upper);
    ASSERT_TRUE(streams::prepare_work_dir(work, plan));
    EXPECT_FALSE(fs::exists(work / "video_0.seg"));
    EXPECT_FALSE(fs::exists(work / "video_notes.part"));
    EXPECT_TRUE(fs::exists(work / "Video_1.seg"));
    EXPECT_TRUE(fs::exists(work / "video.ts"));
    // After a purge the file holds the current plan's fingerprint again, so the next run with this
    // plan can resume.
    EXPECT_EQ(zorv::test::file_bytes(work / "zorv-plan.txt"), signature);

    // Clean-up: the user's files keep the folder.
    plant();
    // Removes the segment files, the plan file and the extra paths passed in. The joined video.ts
    // is not a segment file and goes just because it is named here.
    streams::remove_work_files(work, {work / "video.ts"});
    EXPECT_FALSE(fs::exists(work / "video_0.seg"));
    EXPECT_FALSE(fs::exists(work / "zorv-plan.txt"));
    EXPECT_FALSE(fs::exists(work / "video.ts"));
    EXPECT_TRUE(fs::exists(work / "notes.txt"));
    EXPECT_TRUE(fs::exists(work / "Video_1.seg"));
    fs::remove(work / "notes.txt");
    fs::remove(work / "Video_1.seg");
    // With the foreign files gone nothing is left in the folder, and now the folder itself is
    // removed as well.
    streams::remove_work_files(work, {});
    EXPECT_FALSE(fs::exists(work));
}

TEST(StreamWorkFolder, joinConcatenatesSegmentsInIndexOrderAndFailsOnAMissingOne)
{
    zorv::test::TempFolder folder;
    records::ResolvedTrack track{.kind = "audio"};
    std::string expected;
    // Twelve segments show that the index decides the order: sorted by name, audio_10 would come
    // right after audio_1.
    for (int i = 0; i < 12; ++i) {
        track.segments.push_back({.url = "https://h/s"});
        // Bigger than the buffer together, so the buffer is written out more than once.
        std::string const bytes(200'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
        zorv::test::write_file(folder.path() / fmt::format("audio_{}.seg", i), bytes);
        expected += bytes;
    }
    // An empty segment is valid and adds nothing; it must not be confused with a missing one.
    zorv::test::write_file(folder.path() / "audio_12.seg", "");
    track.segments.push_back({.url = "https://h/s"});
    auto const written = streams::join_track(folder.path(), track, folder.path() / "audio.aac");
    ASSERT_TRUE(written) << written.error();
    // Twelve times 200000 plus 0 + 1 + ... + 11 = 66 makes 2400066 bytes.
    EXPECT_EQ(*written, expected.size());
    EXPECT_EQ(zorv::test::file_bytes(folder.path() / "audio.aac"), expected);

    fs::remove(folder.path() / "audio_3.seg");
    auto const missing = streams::join_track(folder.path(), track, folder.path() / "audio.aac");
    ASSERT_FALSE(missing);
    // The error has to name the file, so the log tells which segment was lost.
    EXPECT_NE(missing.error().find("audio_3.seg"), std::string::npos);
}

// ---- One segment ------------------------------------------------------------------------------

struct StreamsFetchRig {
    zorv::test::TempFolder folder;
    zorv::test::HttpServer server;
    std::shared_ptr<StreamsRecordingHost> host = std::make_shared<StreamsRecordingHost>();
    // Shared by the context and its progress. Retry waits stand still until a test advances it, so
    // no test really sleeps for them.
    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>();
    // Declared last and so destroyed first, before the server, host and folder that its tasks use.
    rt::Runtime runtime;

    std::shared_ptr<streams::SegmentContext> context(std::uint32_t attempts)
    {
        auto ctx = std::make_shared<streams::SegmentContext>();
        // Credentials follow the host of this address. The segments are on the same server, so the
        // cookie is expected to arrive with the request.
        ctx->reference = server.url("/master.m3u8");
        ctx->client = zorv_core::http::Client::create({}).value();
        ctx->headers = {{"cookie", "k=v"}, {"referer", "https://page.example/"}};
        ctx->host = host;
        ctx->progress = streams::new_progress(std::nullopt, host, 1, clock);
        ctx->max_attempts = attempts;
        ctx->clock = clock;
        return ctx;
    }
    streams::SegmentJob job(std::string path, std::optional<records::ByteRange> range = {})
    {
        // The files carry index 6 and the messages number 7, the same segment counted from 0 and
        // from 1.
        return {.segment = {.range = range, .url = server.url(path)},
                .final_path = folder.path() / "video_6.seg",
                .temp_path = folder.path() / "video_6.part",
                .number = 7,
                .start = 24};
    }
    rt::JoinHandle<records::MediaResult<void>> start(streams::SegmentJob job,
                                                     std::shared_ptr<streams::SegmentContext> ctx)
    {
        // The task runs under the context's own token, so cancelling through the context reaches
        // the fetch even while it sleeps.
        auto token = ctx->cancel;
        auto task = [job = std::move(job), ctx]() { return streams::download_segment(job, ctx); };
        return runtime.spawn(token, std::move(task));
    }
};

TEST(StreamSegmentFetch, takesRangesAsServersAnswerThemAndChecksTheLength)
{
    auto const resource = zorv::test::Resource::generated(1000);
    // A case sets either the body or the error, and the one that is set decides which branch of
    // checks runs.
    struct FetchCase {
        char const* name;
        std::optional<records::ByteRange> range;
        std::function<zorv::test::Reply(zorv::test::ReceivedRequest const&)> reply;
        std::optional<std::string> body;   // the segment file, on success
        std::optional<std::string> error;  // the failure text, else
    };
    auto honest = [&](auto const& request) { return zorv::test::serve_resource(request, resource); };
    // Ignores the range and answers 200 with the full 1000 bytes, so the fetch has to cut out its
    // part itself.
    auto whole = [&](auto const& request) { return zorv::test::serve_resource(request, resource, {.ranges = false}); };
    auto partial = [&](std::size_t length) {
        // The length is captured by value because the handler outlives this call; the resource
        // lives as long as the test, so a reference will do.
        return [&resource, length](auto const&) {
            zorv::test::Reply reply;
            reply.status = 206;
            reply.body = resource.slice(100, length);
            return reply;
        };
    };
    // Ranges include both ends: 100 to 199 is 100 bytes, and an open range from 100 leaves 900 of
    // the 1000. A 206 with 99 or 101 bytes must fail in both directions.
    std::vector<FetchCase> const cases{
        {"206 of the range", records::ByteRange{100, 199}, honest, resource.slice(100, 100), {}},
        {"200 for a closed range", records::ByteRange{100, 199}, whole, resource.slice(100, 100), {}},
        {"200 for an open range", records::ByteRange{100, {}}, whole, resource.slice(100, 900), {}},
        {"whole resource", {}, honest, resource.bytes(), {}},
        // A length that cannot be counted in 64 bits is not checked rather than wrapped to 0.
        {"range to the last possible byte",
         records::ByteRange{0, std::numeric_limits<std::uint64_t>::max()},
         whole,
         resource.bytes(),
         {}},
        {"no content-length",
         {},
         [](auto const&) {
             auto reply = zorv::test::Reply::text(200, "abc");
             reply.omit_content_length = true;
             return reply;
         },
         "abc",
         {}},
        {"short 206", records::ByteRange{100, 199}, partial(99), {}, "incomplete: got 99 of 100 bytes"},
        {"long 206", records::ByteRange{100, 199}, partial(101), {}, "incomplete: got 101 of 100 bytes"},
        {"not found", {}, [](auto const&) { return zorv::test::Reply::not_found(); }, {}, "HTTP 404"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StreamsFetchRig rig;
        rig.server.route("/seg.ts", c.reply);
        // One attempt makes a failing case end at once; a retry would sleep on a clock that nobody
        // advances here.
        auto ctx = rig.context(1);
        auto const result = rig.start(rig.job("/seg.ts", c.range), ctx).wait();
        // Gone either way: renamed to the final file on success, removed on failure.
        EXPECT_FALSE(fs::exists(rig.folder.path() / "video_6.part"));
        EXPECT_EQ(ctx->progress->active.load(), 0u);
        if (c.body) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(zorv::test::file_bytes(rig.folder.path() / "video_6.seg"), *c.body);
            EXPECT_EQ(ctx->progress->segments_done.load(), 1u);
            EXPECT_EQ(ctx->progress->done_bytes.load(), c.body->size());
            // Counts the bytes that were kept. When a closed range is answered with the whole
            // resource, that is 100 and not 1000.
            EXPECT_EQ(rig.host->throttled.load(), c.body->size());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), records::MediaError::http(
                                          fmt::format("segment 7 ({}): {}", rig.server.url("/seg.ts"), *c.error)));
            EXPECT_EQ(rig.host->lines(), std::vector<std::string>{fmt::format(
                                             "Segment 7 failed: {} (giving up after 1 attempts)", *c.error)});
            EXPECT_FALSE(fs::exists(rig.folder.path() / "video_6.seg"));
            // Bytes counted during a failed attempt are taken back, or a retry would count them
            // twice.
            EXPECT_EQ(ctx->progress->downloaded.load(), 0u);
        }
        auto const sent = rig.server.requests().at(0);
        EXPECT_EQ(sent.header("range"), c.range ? std::optional{c.range->header_value()} : std::nullopt);
        EXPECT_EQ(sent.header("cookie"), "k=v");
        EXPECT_EQ(sent.header("referer"), "https://page.example/");
    }
}

TEST(StreamSegmentFetch, retriesWithGrowingWaitsAndHonoursRetryAfterUpToTwoMinutes)
{
    struct RetryRig {
        char const* retry_after;  // none: plain 404s
        std::vector<char const*> waits;
        int status = 503;
    };
    // Without the header the waits double from half a second. A number of seconds replaces them, a
    // leading plus is accepted, and 1000 is cut to 120. The date form is not used and falls back
    // to the doubling waits.
    for (auto const& c : std::vector<RetryRig>{{nullptr, {"0.5", "1.0"}},
                                               {"30", {"30.0", "30.0"}},
                                               {"+7", {"7.0", "7.0"}, 429},
                                               {"1000", {"120.0", "120.0"}},
                                               {"Sun, 06 Nov 1994 08:49:37 GMT", {"0.5", "1.0"}}}) {
        SCOPED_TRACE(c.retry_after ? c.retry_after : "404");
        StreamsFetchRig rig;
        rig.server.route("/seg.ts", [&](auto const&) {
            return c.retry_after ? zorv::test::Reply::retry_after(c.retry_after, c.status)
                                 : zorv::test::Reply::not_found();
        });
        // Three attempts have two waits between them, which is why the loop below runs twice.
        auto ctx = rig.context(3);
        auto handle = rig.start(rig.job("/seg.ts"), ctx);
        for (int waited = 0; waited < 2; ++waited) {
            // The fetch must be asleep before the clock moves. Advancing too early would let the
            // time pass unnoticed, and the later sleep would not end.
            ASSERT_TRUE(zorv::test::eventually([&] { return rig.clock->sleepers() > 0; }));
            // One second more than the longest wait of 120, so a single step wakes the fetch in
            // every case.
            rig.clock->advance(std::chrono::seconds{121});
        }
        auto const result = handle.wait();
        ASSERT_FALSE(result);
        std::string const status = c.retry_after ? fmt::format("HTTP {}", c.status) : "HTTP 404";
        EXPECT_EQ(rig.host->lines(),
                  (std::vector<std::string>{
                      fmt::format("Segment 7 failed: {} — retrying in {} s (1/3)", status, c.waits[0]),
                      fmt::format("Segment 7 failed: {} — retrying in {} s (2/3)", status, c.waits[1]),
                      fmt::format("Segment 7 failed: {} (giving up after 3 attempts)", status),
                  }));
        EXPECT_EQ(rig.server.request_count(), 3u);
    }
}

TEST(StreamSegmentFetch, aPauseHoldsBackEveryAttemptOfTheDownloadAndALaterShorterOneDoesNotShortenIt)
{
    StreamsFetchRig rig;
    rig.server.route("/seg.ts", [](auto const&) { return zorv::test::Reply::text(200, "ok"); });
    auto ctx = rig.context(1);
    // The pause belongs to the context and is set before the fetch starts, so it holds back even a
    // first attempt.
    ctx->pause_until(30s);
    ctx->pause_until(5s);
    auto handle = rig.start(rig.job("/seg.ts"), ctx);
    ASSERT_TRUE(zorv::test::eventually([&] { return rig.clock->sleepers() > 0; }));
    // At 29 seconds the shorter pause of 5 would long be over. No request yet means that the later
    // end, at 30, was kept.
    rig.clock->advance(29s);
    EXPECT_EQ(rig.server.request_count(), 0u);
    rig.clock->advance(1s);
    EXPECT_TRUE(handle.wait());
    EXPECT_EQ(rig.server.request_count(), 1u);
}

TEST(StreamSegmentFetch, aCancelDuringTheRetryWaitEndsAtOnceWithoutAGivingUpLine)
{
    StreamsFetchRig rig;
    rig.server.route("/seg.ts", [](auto const&) { return zorv::test::Reply::not_found(); });
    auto ctx = rig.context(5);
    auto handle = rig.start(rig.job("/seg.ts"), ctx);
    ASSERT_TRUE(zorv::test::eventually([&] { return rig.clock->sleepers() > 0; }));
    // The clock is not advanced in this test, so the wait can end through the cancel alone.
    ctx->cancel.cancel();
    auto const result = handle.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), records::MediaError::cancelled());
    // The single line is the retry notice from before the cancel; a cancelled fetch does not log a
    // failure of its own.
    EXPECT_EQ(rig.host->lines().size(), 1u);
}

TEST(StreamSegmentFetch, aDroppedBodyRollsBackItsBytesAndLeavesNoPartFile)
{
    StreamsFetchRig rig;
    auto const resource = zorv::test::Resource::generated(100'000);
    rig.server.route("/seg.ts", [&](auto const& request) {
        auto reply = zorv::test::serve_resource(request, resource);
        // The connection breaks after 40000 of 100000 bytes, so part of the body has been received
        // when the attempt fails.
        reply.drop_after = 40'000;
        return reply;
    });
    auto ctx = rig.context(1);
    auto const result = rig.start(rig.job("/seg.ts"), ctx).wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), records::MediaError::Kind::Http);
    // Zero, not 40000: what the broken attempt had added is subtracted again.
    EXPECT_EQ(ctx->progress->downloaded.load(), 0u);
    EXPECT_FALSE(fs::exists(rig.folder.path() / "video_6.part"));
}

}  // namespace
