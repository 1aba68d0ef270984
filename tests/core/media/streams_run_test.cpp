/*
 * Runs whole stream downloads against a local HTTP server and checks the saved file, the log, the
 * requests and what stays in the work folder. A test registers routes on its rig, builds a plan
 * and options from the same rig, and passes them to run_stream on the rig's runtime. The host and
 * the feed outlive a single run, so a second run in one rig adds to the same log and request list.
 * Resume tests depend on order: the failing run comes first and leaves the segments that the next
 * run, with equal options, picks up.
 */
#include "core/media/streams.hpp"

#include "core/base/rt.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace streams = zorv_core::media::streams;
namespace records = zorv_core::media::records;
namespace engine = zorv_core::engine;
namespace rt = zorv_core::rt;
namespace fs = std::filesystem;

// The run reports from the runtime while the test thread reads, so the log and the last report
// share one mutex. Log lines pile up over several runs of a rig, but a new report replaces the one
// before it.
class StreamRunHost final : public engine::MediaHost {
public:
    // Finishing at once grants the bytes without a wait, so no rate limit slows the run.
    boost::asio::awaitable<void> throttle(std::uint64_t) override { co_return; }
    void progress(engine::StreamProgressSnapshot const& report) override
    {
        std::lock_guard lock{mutex_};
        last_ = report;
    }
    void log(std::string line) override
    {
        std::lock_guard lock{mutex_};
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a caller can search it while the run goes on logging.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock{mutex_};
        return lines_;
    }
    engine::StreamProgressSnapshot last() const
    {
        std::lock_guard lock{mutex_};
        return last_;
    }

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    engine::StreamProgressSnapshot last_;
};

// Members are destroyed in reverse order, so the runtime, declared last, goes first, while the
// folder, server, host and feed that its tasks use still exist. Keep it last when adding members.
struct StreamRunRig {
    zorv::test::TempFolder folder;
    zorv::test::HttpServer server;
    std::shared_ptr<StreamRunHost> host = std::make_shared<StreamRunHost>();
    std::shared_ptr<engine::LiveFeed> feed = std::make_shared<engine::LiveFeed>();
    rt::Runtime runtime;

    // `count` segments of distinct bytes at /s{i}.ts; `broken` answers 404 while set.
    std::vector<std::string> serve_segments(std::size_t count, std::shared_ptr<std::atomic<int>> broken = {})
    {
        std::vector<std::string> bodies;
        for (std::size_t i = 0; i < count; ++i) {
            // Both length and letter depend on the index: segment 0 is 1000 times 'A', segment 4
            // is 1148 times 'E'. A joined file with segments swapped, missing or doubled therefore
            // differs from the expected bytes.
            bodies.push_back(std::string(1000 + i * 37, static_cast<char>('A' + i)));
            // The body is copied into the handler, since a reference into the vector would dangle
            // once the vector grows. The shared pointer is copied as well, so a test can mend a
            // broken segment while the server keeps running.
            server.route(fmt::format("/s{}.ts", i), [body = bodies.back(), i, broken](auto const&) {
                // The value is compared with the zero-based index, so 3 breaks /s3.ts and -1
                // breaks nothing. Without a pointer the segments are served normally.
                if (broken && broken->load() == static_cast<int>(i)) return zorv::test::Reply::not_found();
                return zorv::test::Reply::text(200, body);
            });
        }
        return bodies;
    }
    // Each segment lasts one second, so segment i starts at second i and the stream's duration
    // equals the count. Nothing here needs the routes to exist, which lets refusal tests plan a
    // stream the server does not serve.
    records::ResolvedStream plan(std::size_t count, records::ContainerKind container = records::ContainerKind::Ts)
    {
        records::ResolvedTrack track{.bandwidth = 800'000, .kind = "video", .container = container};
        for (std::size_t i = 0; i < count; ++i) {
            track.segments.push_back({.duration = 1.0, .url = server.url(fmt::format("/s{}.ts", i))});
        }
        return {.duration = static_cast<double>(count), .tracks = {track}, .label = "720p"};
    }
    streams::MediaOptions options(std::string const& name, std::uint64_t connections = 2)
    {
        // The work folder sits beside the target and takes its full name: clip.mp4 gives
        // clip.mp4.zorvpart.d. Equal names in one rig therefore lead two runs to the same folder,
        // which is what makes resuming testable.
        auto const target = folder.path() / name;
        return {.headers = {},
                .address = server.url("/index.m3u8"),
                .target = target,
                .work_dir = fs::path{target.string() + ".zorvpart.d"},
                .connections = connections,
                .retries = 1};
    }
    records::MediaResult<streams::StreamOutcome> run(records::ResolvedStream stream, streams::MediaOptions options,
                                                     std::optional<fs::path> ffmpeg = {})
    {
        auto client = zorv_core::http::Client::create({}).value();
        // The plan, options, client and ffmpeg path are copied into the task, while the host and
        // feed are reached through this. That holds because the wait below blocks until the task
        // has ended. The cancel token is a new one that nobody else holds, so these runs end by
        // success or failure.
        auto task = [=, this]() {
            return streams::run_stream(stream, options, client, ffmpeg, host, rt::CancelToken{}, feed);
        };
        return runtime.spawn(std::move(task)).wait();
    }
    // Lists the paths in the order the server recorded them. With one connection and no extra
    // fetch, that is also the order in which the run chose its segments.
    std::vector<std::string> paths_requested() const
    {
        std::vector<std::string> paths;
        for (auto const& request : server.requests()) paths.push_back(request.path());
        return paths;
    }
};

// Starts each case from a plan that is otherwise fine and spoils one thing. The expected log shows
// how far the run got: encrypted, live and empty streams are refused before "Selected 720p", a
// lack of ffmpeg just after it.
TEST(StreamRun, refusesWhatItCannotSaveBeforeTouchingDiskOrNetwork)
{
    struct RefusalCase {
        char const* name;
        // Edits the plan and the options in place, so a case can spoil either of them.
        std::function<void(records::ResolvedStream&, streams::MediaOptions&)> change;
        records::MediaError::Kind kind;
        std::vector<std::string> lines;
    };
    std::vector<RefusalCase> const cases{
        {"encrypted",
         [](auto& s, auto&) { s.encrypted = true; },
         records::MediaError::Kind::Encrypted,
         {"The stream is encrypted (EXT-X-KEY / ContentProtection)"}},
        {"live",
         [](auto& s, auto&) { s.live = true; },
         records::MediaError::Kind::Live,
         {"The stream is live (no end of playlist)"}},
        {"no tracks", [](auto& s, auto&) { s.tracks.clear(); }, records::MediaError::Kind::NoVariant, {}},
        {"only an init segment",
         [](auto& s, auto&) {
             // The track still has a segment, but it is an init segment without media, so a plain
             // check for an empty list would let it through.
             s.tracks[0].segments.resize(1);
             s.tracks[0].segments[0].init = true;
         },
         records::MediaError::Kind::NoVariant,
         {}},
        {"two tracks without ffmpeg",
         [](auto& s, auto&) {
             // A copy under another kind is enough: two tracks have to be merged, and no ffmpeg
             // path is passed to the run.
             auto audio = s.tracks[0];
             audio.kind = "audio";
             s.tracks.push_back(audio);
         },
         records::MediaError::Kind::NeedFfmpeg,
         {"Selected 720p", "Audio and video are separate and ffmpeg was not found"}},
        {"audio of MPEG-TS without ffmpeg",
         [](auto&, auto& o) { o.audio_only = true; },
         records::MediaError::Kind::NeedFfmpeg,
         {"Selected 720p", "The audio track is MPEG-TS and ffmpeg was not found to extract it"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case starts the request count and the log from nothing, so the exact
        // comparisons below hold.
        StreamRunRig rig;
        auto stream = rig.plan(3);
        auto options = rig.options("clip.mp4");
        c.change(stream, options);
        auto const result = rig.run(stream, options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(rig.host->lines(), c.lines);
        EXPECT_EQ(rig.server.request_count(), 0u);
        // The folder's absence shows that the refusal came before the work folder was made, not
        // after a clean-up of segments.
        EXPECT_FALSE(fs::exists(options.work_dir));
    }
}

TEST(StreamRun, fetchesJoinsAndSavesUnderTheContainersNameBesideAUsersFile)
{
    StreamRunRig rig;
    auto const bodies = rig.serve_segments(5);
    // Takes the name the run would fall back to. Without ffmpeg the MPEG-TS stream cannot become
    // clip.mp4, so it wants clip.ts, finds it in use and moves on to "clip (1).ts".
    zorv::test::write_file(rig.folder.path() / "clip.ts", "the user's own");
    auto const options = rig.options("clip.mp4");
    auto const result = rig.run(rig.plan(5), options);
    ASSERT_TRUE(result) << result.error().display();

    auto const saved = rig.folder.path() / "clip (1).ts";
    EXPECT_EQ(result->path, saved);
    EXPECT_FALSE(result->converted);
    EXPECT_EQ(result->note, "ffmpeg not found: saved as .ts");
    // Five segments give 5 × 1000 + 37 × (0 + 1 + 2 + 3 + 4) = 5370 bytes, the size the log line
    // and the last report must show too.
    std::string joined;
    for (auto const& body : bodies) joined += body;
    EXPECT_EQ(zorv::test::file_bytes(saved), joined);
    EXPECT_EQ(zorv::test::file_bytes(rig.folder.path() / "clip.ts"), "the user's own");
    EXPECT_FALSE(fs::exists(options.work_dir));
    // Compares the whole log, so an extra, missing or reordered line fails as well as a changed
    // one.
    EXPECT_EQ(rig.host->lines(), (std::vector<std::string>{
                                     "Selected 720p",
                                     "Downloading 5 segments",
                                     "Joining segments",
                                     "ffmpeg not found: saved as .ts",
                                     fmt::format("Saved {} ({} bytes)", saved.string(), joined.size()),
                                 }));
    auto const last = rig.host->last();
    // The last report carries no stage, so a display does not stay on "Joining segments" after the
    // end.
    EXPECT_EQ(last.stage, std::nullopt);
    EXPECT_EQ(last.segments_done, 5u);
    EXPECT_EQ(last.downloaded, joined.size());

    // The feed keeps its tracks after the run. Their paths still name files in the work folder,
    // which is gone by now, so they tell where a segment was while the run went on.
    auto const tracks = rig.feed->tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].segments.size(), 5u);
    EXPECT_EQ(tracks[0].segments[4].path, options.work_dir / "video_4.seg");
    EXPECT_EQ(rig.feed->duration(), 5.0);
}

// Uses one connection so that the order is fixed: segments 0 to 2 are saved, 3 fails, and 4 is not
// reached in the first run.
TEST(StreamRun, aFailedSegmentStopsTheRunAndTheNextRunFetchesOnlyWhatIsMissing)
{
    StreamRunRig rig;
    auto broken = std::make_shared<std::atomic<int>>(3);
    auto const bodies = rig.serve_segments(5, broken);
    auto const options = rig.options("clip.ts", 1);
    auto const failed = rig.run(rig.plan(5), options);
    ASSERT_FALSE(failed);
    // Messages count segments from 1 while addresses and file names count from 0, so /s3.ts and
    // video_3 are "segment 4" here.
    EXPECT_EQ(failed.error(),
              records::MediaError::http(fmt::format("segment 4 ({}): HTTP 404", rig.server.url("/s3.ts"))));
    EXPECT_TRUE(fs::exists(options.work_dir / "video_2.seg"));
    // A partial file left behind could be taken for progress, so the failed fetch must remove its
    // own.
    EXPECT_FALSE(fs::exists(options.work_dir / "video_3.part"));

    // No index equals -1, so from here on the server answers for all five segments.
    broken->store(-1);
    // The server's list covers both runs. Remembering its length lets the check below look at the
    // second run's requests alone, however many attempts the first one made.
    auto const before = rig.server.request_count();
    auto const result = rig.run(rig.plan(5), options);
    ASSERT_TRUE(result) << result.error().display();
    auto const paths = rig.paths_requested();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
              (std::vector<std::string>{"/s3.ts", "/s4.ts"}));
    auto const lines = rig.host->lines();
    // The log holds the lines of both runs, so the line is searched for instead of comparing the
    // whole list.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Resuming: 3 of 5 segments are already on disk"), lines.end());
    std::string joined;
    for (auto const& body : bodies) joined += body;
    EXPECT_EQ(zorv::test::file_bytes(options.target), joined);
    // The target already ends in .ts, the container's own extension, so no other name was needed
    // and there is nothing to note.
    EXPECT_EQ(result->note, std::nullopt);
}

TEST(StreamRun, thePlayersPositionDecidesWhichSegmentIsFetchedNext)
{
    StreamRunRig rig;
    rig.serve_segments(4);
    // Segments last one second, so position 2.0 falls on segment 2. The run goes from there to the
    // end and then returns for what it skipped: 2, 3, 0, 1.
    rig.feed->set_wanted_position(2.0);
    // Setting the position also raises the signal. It is taken here so the run does not see a new
    // position while its slot is busy, which could start an extra fetch and upset the strict
    // order.
    ASSERT_TRUE(rig.feed->position_signal.try_take());
    auto const result = rig.run(rig.plan(4), rig.options("clip.ts", 1));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(rig.paths_requested(), (std::vector<std::string>{"/s2.ts", "/s3.ts", "/s0.ts", "/s1.ts"}));
}

// One connection is allowed and its fetch hangs, so a second request can appear only if the new
// position opens a slot beyond the limit.
TEST(StreamRun, aNewPositionStartsOneFetchMoreWhileEverySlotIsBusy)
{
    StreamRunRig rig;
    rig.serve_segments(4);
    // The first segment's answer is slow to come, so the only slot stays busy.
    rig.server.route("/s0.ts", [](auto const&) {
        auto reply = zorv::test::Reply::text(200, "first");
        // Four seconds is longer than the three the test waits for the second request, so the
        // first answer cannot have freed the slot in that time.
        reply.head_delay = std::chrono::seconds{4};
        return reply;
    });
    auto client = zorv_core::http::Client::create({}).value();
    auto const options = rig.options("clip.ts", 1);
    // The rig's own run blocks until the end, so the task is spawned by hand here to leave the
    // test thread free to move the position in the middle of the run.
    auto task = [&rig, options, client, stream = rig.plan(4)]() {
        return streams::run_stream(stream, options, client, std::nullopt, rig.host, rt::CancelToken{}, rig.feed);
    };
    auto handle = rig.runtime.spawn(std::move(task));
    // The position may change only once the first request is out. Set earlier, it would just
    // decide the first fetch, as in the test before.
    ASSERT_TRUE(zorv::test::eventually([&] { return rig.server.request_count() == 1; }));
    rig.feed->set_wanted_position(2.0);
    // Well before the first answer: the extra slot, not a freed one, carried the player's wish.
    ASSERT_TRUE(zorv::test::eventually([&] { return rig.server.request_count() == 2; }, std::chrono::seconds{3}));
    EXPECT_EQ(rig.paths_requested(), (std::vector<std::string>{"/s0.ts", "/s2.ts"}));
    // Waits for the slow answer and the rest, so the run finishes while the rig it refers to is
    // still alive.
    ASSERT_TRUE(handle.wait());
}

TEST(StreamRun, webmTracksDownloadButAreNotPublishedToThePlayer)
{
    StreamRunRig rig;
    rig.serve_segments(2);
    // The target has no extension, so it gets the container's own, and the file is saved as
    // clip.webm without ffmpeg.
    auto const result = rig.run(rig.plan(2, records::ContainerKind::Webm), rig.options("clip"));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->path, rig.folder.path() / "clip.webm");
    // A refusal by the feed concerns live playback alone; the download itself has succeeded above.
    EXPECT_TRUE(rig.feed->live_refused());
    EXPECT_TRUE(rig.feed->tracks().empty());
}

// Real media made by ffmpeg, fetched and converted by it; ffprobe reads the result back.
TEST(StreamRun, segmentsMadeByFfmpegAreJoinedIntoAPlayableFile)
{
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    auto const ffprobe = zorv::test::find_program("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are needed (scripts/install-deps)";
    StreamRunRig rig;
    auto const media = rig.folder.path() / "media";
    fs::create_directories(media);
    // Ten frames a second with a key frame every ten gives one key frame per second. HLS segments
    // are cut at key frames, so three seconds of picture can be split into one-second pieces.
    auto const make = fmt::format(
        "'{}' -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440 "
        "-t 3 -c:v libx264 -g 10 -c:a aac -f hls -hls_time 1 -hls_playlist_type vod "
        "-hls_segment_filename '{}/seg%d.ts' '{}/index.m3u8'",
        *ffmpeg, media.string(), media.string());
    ASSERT_EQ(std::system(make.c_str()), 0);
    records::ResolvedTrack track{.kind = "video", .container = records::ContainerKind::Ts};
    // Stops at the first number without a file, so the plan follows what ffmpeg wrote instead of a
    // fixed count.
    for (std::size_t i = 0; fs::exists(media / fmt::format("seg{}.ts", i)); ++i) {
        auto const bytes = zorv::test::file_bytes(media / fmt::format("seg{}.ts", i));
        rig.server.route(fmt::format("/seg{}.ts", i),
                         [bytes](auto const&) { return zorv::test::Reply::text(200, bytes); });
        track.segments.push_back({.duration = 1.0, .url = rig.server.url(fmt::format("/seg{}.ts", i))});
    }
    ASSERT_GE(track.segments.size(), 3u);
    auto const options = rig.options("clip.mp4");
    auto const result = rig.run({.duration = 3.0, .tracks = {track}, .label = "160x120"}, options, fs::path{*ffmpeg});
    ASSERT_TRUE(result) << result.error().display();
    // With ffmpeg at hand the MPEG-TS stream is converted, so the .mp4 name that was asked for is
    // kept.
    EXPECT_EQ(result->path, options.target);
    EXPECT_TRUE(result->converted);
    auto const lines = rig.host->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Converting"), lines.end());
    EXPECT_FALSE(fs::exists(options.work_dir));

    auto const probe_out = rig.folder.path() / "probe.txt";
    // std::system returns just a status, so the output goes through a file. The csv option strips
    // section names and leaves a bare number that std::stod can read.
    auto const probe = fmt::format("'{}' -v error -show_entries format=duration -of csv=p=0 '{}' > '{}'", *ffprobe,
                                   options.target.string(), probe_out.string());
    ASSERT_EQ(std::system(probe.c_str()), 0);
    auto const duration = std::stod(zorv::test::file_bytes(probe_out));
    // Encoded audio comes in whole frames and need not end at exactly three seconds, hence the
    // tolerance.
    EXPECT_NEAR(duration, 3.0, 0.2);
}

// Separate video and audio tracks reach ffmpeg as lists of their segment files, in order: no
// joined copy of a track is written, whatever bytes the work folder's name holds.
TEST(StreamRun, separateTracksAreMergedFromTheirSegmentFilesWithoutAJoinedCopy)
{
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    auto const ffprobe = zorv::test::find_program("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are needed (scripts/install-deps)";
    StreamRunRig rig;
    auto const media = rig.folder.path() / "media";
    fs::create_directories(media);
    // The two commands are chained with &&, so a failure of either one gives a status other than
    // zero. Numbered placeholders let both reuse the same program and folder.
    auto const make = fmt::format(
        "'{0}' -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -t 3 -c:v libx264 -g 10 -f hls "
        "-hls_time 1 -hls_playlist_type vod -hls_segment_filename '{1}/v%d.ts' '{1}/v.m3u8' && "
        "'{0}' -nostdin -loglevel error -f lavfi -i sine=frequency=440 -t 3 -c:a aac -f hls -hls_time 1 "
        "-hls_playlist_type vod -hls_segment_filename '{1}/a%d.ts' '{1}/a.m3u8'",
        *ffmpeg, media.string());
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::vector<records::ResolvedTrack> tracks{{.kind = "video", .container = records::ContainerKind::Ts},
                                               {.kind = "audio", .container = records::ContainerKind::Ts}};
    for (auto& track : tracks) {
        // The first letter of the kind is the file prefix: "video" reads v0.ts, v1.ts and so on,
        // "audio" reads a0.ts.
        auto const letter = track.kind.substr(0, 1);
        for (std::size_t i = 0; fs::exists(media / fmt::format("{}{}.ts", letter, i)); ++i) {
            auto const name = fmt::format("/{}{}.ts", letter, i);
            // The slash has to go, because joining a folder with an absolute path drops the folder
            // and would yield /v0.ts.
            auto const bytes = zorv::test::file_bytes(media / name.substr(1));
            rig.server.route(name, [bytes](auto const&) { return zorv::test::Reply::text(200, bytes); });
            track.segments.push_back({.duration = 1.0, .url = rig.server.url(name)});
        }
        ASSERT_GE(track.segments.size(), 3u);
    }
    // ffmpeg logs the files it writes; a joined track would be "video.ts" or "audio.ts".
    auto const traced = rig.folder.path() / "ffmpeg";
    // The wrapper appends its arguments to args.txt, one per line, and then becomes the real
    // ffmpeg with the same arguments, so status and output reach the run unchanged. Appending
    // keeps the arguments of earlier calls if there are several.
    zorv::test::write_file(traced, fmt::format("#!/bin/sh\nfor a; do echo \"$a\"; done >> '{}'\nexec '{}' \"$@\"\n",
                                               (rig.folder.path() / "args.txt").string(), *ffmpeg));
    fs::permissions(traced, fs::perms::owner_all);
    // Quotes, a backslash, a space, a line break and "file:" mean something to list files or
    // shells. The work folder's name is built from this one, so the segment paths inside the lists
    // contain them too.
    auto const options = rig.options("clip 'one'\\ x\nfile:y.mp4");
    auto const result = rig.run({.duration = 3.0, .tracks = tracks, .label = "160x120"}, options, traced);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->converted);
    EXPECT_FALSE(fs::exists(options.work_dir));
    auto const args = zorv::test::file_bytes(rig.folder.path() / "args.txt");
    EXPECT_NE(args.find("concatf:" + (options.work_dir / "video.list").string() + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("concatf:" + (options.work_dir / "audio.list").string() + "\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("video.ts"), std::string::npos) << args;

    auto const probe_out = rig.folder.path() / "probe.txt";
    // The target stands in double quotes because its name contains single quotes, which would end
    // a single-quoted argument early.
    auto const probe = fmt::format(
        "'{}' -v error -show_entries stream=codec_type -show_entries format=duration -of csv=p=0 \"{}\" > '{}'",
        *ffprobe, options.target.string(), probe_out.string());
    ASSERT_EQ(std::system(probe.c_str()), 0);
    auto const probed = zorv::test::file_bytes(probe_out);
    EXPECT_NE(probed.find("video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("audio"), std::string::npos) << probed;
    // The duration is on the last line. Starting the search at size - 2 skips the final line
    // break: in "video\naudio\n3.0\n" it finds the break at 11, and the text from 12 on is the
    // number.
    auto const duration = std::stod(probed.substr(probed.rfind('\n', probed.size() - 2) + 1));
    EXPECT_NEAR(duration, 3.0, 0.2);
}

}  // namespace

namespace {

// Stands in for ffmpeg: copies its first input (a file, the files a "concatf:" list names, or
// standard input for "pipe:0") to its last argument, the output. One that refuses standard input
// fails a join fed while it arrives.
fs::path copying_ffmpeg(fs::path const& folder, bool refuses_pipe = false)
{
    auto const path = folder / "ffmpeg";
    // The loop shifts arguments away until -i is in front, so $2 is the first input; the empty for
    // loop leaves the last argument in last. For a list, sed drops "file:" and the backslash
    // escapes to recover each path. The refusal text goes into the pipe:0 branch alone, so reading
    // from files still works. Doubled braces are literal ones for fmt.
    zorv::test::write_file(path, fmt::format("#!/bin/sh\nwhile [ \"$1\" != -i ]; do shift; done\nin=$2\n"
                                             "if [ \"$in\" = pipe:0 ]; then {} in=/dev/stdin; fi\n"
                                             "for last; do :; done\n"
                                             "case \"$in\" in concatf:*)\n"
                                             "  sed 's/^file://; s/\\\\\\(.\\)/\\1/g' \"${{in#concatf:}}\" |\n"
                                             "    while IFS= read -r f; do cat \"$f\"; done > \"$last\"; exit ;;\n"
                                             "esac\n"
                                             "cat \"$in\" > \"$last\"\n",
                                             refuses_pipe ? "echo 'pipe:0: refused' >&2; exit 1;" : ""));
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{folder}) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Someone who may write to the download folder plants links (and a FIFO) where the run is about
// to write: at the work folder itself, at each name the run writes in it, and at the target.
// Nothing is ever written through them: a planted work folder fails the run with a sentence that
// says so, a planted entry inside it or at the target is replaced, and the file outside keeps
// its bytes.
TEST(StreamRun, entriesPlantedWhereTheRunWritesAreNeverWrittenThrough)
{
    std::string const victim_bytes = "the user's own file outside the download folder";
    // Empty: the work folder itself; "../clip.mp4" is the target beside it.
    std::vector<std::string> const places{"",         "zorv-plan.txt",     "video_0.part", "video_1.seg",
                                          "video.ts", "clip.zorv-tmp.mp4", "../clip.mp4"};
    for (auto const& planted : zorv::test::planted_entries()) {
        for (auto const& at : places) {
            SCOPED_TRACE(fmt::format("{} at {}", planted.name, at.empty() ? "the work folder" : at));
            // Every pair of entry kind and place gets its own folder, server and log, so nothing
            // planted earlier affects the next pair.
            StreamRunRig rig;
            auto const bodies = rig.serve_segments(3);
            auto const outside = rig.folder.path() / "outside";
            fs::create_directories(outside);
            zorv::test::write_file(outside / "victim", victim_bytes);
            auto const options = rig.options("clip.mp4");
            auto const plan = rig.plan(3);
            if (at.empty()) {
                planted.plant(options.work_dir, outside);
            } else {
                // The entry goes inside the work folder, so the folder has to exist before the run
                // and look like one that an earlier run left.
                fs::create_directory(options.work_dir);
                fs::permissions(options.work_dir, fs::perms::owner_all);
                // A run resumed under the same plan keeps what it finds, so no purge clears the way.
                if (at != "zorv-plan.txt")
                    zorv::test::write_file(options.work_dir / "zorv-plan.txt", streams::plan_fingerprint(plan.tracks));
                // For "../clip.mp4" this leads out of the work folder again to the target beside
                // it.
                planted.plant(options.work_dir / at, outside);
            }

            auto const result = rig.run(plan, options, copying_ffmpeg(rig.folder.path()));
            EXPECT_EQ(zorv::test::file_bytes(outside / "victim"), victim_bytes);
            // A second name here would mean that a link let the run create a new file outside,
            // even with the victim untouched.
            EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"});
            if (at.empty()) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().kind(), records::MediaError::Kind::Io);
                // A FIFO is not a link, so its sentence lacks that part. The name is made a
                // std::string so that the text is compared and not a pointer.
                auto const why =
                    std::string{planted.name} == "FIFO" ? " is not a folder" : " is a symbolic link, not a folder";
                EXPECT_EQ(result.error().text(), "cannot use the work folder: " + options.work_dir.string() + why);
                EXPECT_EQ(rig.server.request_count(), 0u);
                continue;
            }
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result->path, options.target);
            EXPECT_EQ(zorv::test::file_bytes(options.target), bodies[0] + bodies[1] + bodies[2]);
            // Looks at the entry itself. Following it would report a link with a missing target as
            // absent, though the link is still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(options.work_dir)));
        }
    }
}

// A single MPEG-TS track is joined while it arrives, the segments read in order from the pipe
// whatever order they were fetched in; when that join fails, the segments on disk are joined
// again from their files and the run still ends with the whole stream.
TEST(StreamRun, aJoinFedWhileTheSegmentsArriveFallsBackToTheFilesWhenItFails)
{
    for (bool const refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "a join that fails" : "a join that works");
        StreamRunRig rig;
        // Forty segments over two connections give fetches room to finish out of order, while
        // comparing the whole file shows that the join kept plan order.
        auto const bodies = rig.serve_segments(40);
        auto const options = rig.options("clip.mp4");
        auto const result = rig.run(rig.plan(40), options, copying_ffmpeg(rig.folder.path(), refuses));
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_TRUE(result->converted);
        std::string whole;
        for (auto const& body : bodies) whole += body;
        EXPECT_EQ(zorv::test::file_bytes(options.target), whole);
        EXPECT_FALSE(fs::exists(options.work_dir));
        auto const lines = rig.host->lines();
        auto const fell_back = std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
            return line.starts_with("ffmpeg could not join the segments as they arrived");
        });
        // The fallback line must appear exactly when the pipe is refused; a working join may not
        // be done twice.
        EXPECT_EQ(fell_back, refuses);
        auto const piped = std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
            return line.starts_with("Running ffmpeg") && line.find("pipe:0") != std::string::npos;
        });
        // Holds in both cases, because the join from the pipe is tried first even when it goes on
        // to fail.
        EXPECT_TRUE(piped);
    }

    // A failed fetch ends the join with the run; the next run feeds the segments already on disk
    // first and then those it fetches.
    StreamRunRig rig;
    // Breaks a segment in the middle, so the join has started on a stream that will not be
    // completed.
    auto broken = std::make_shared<std::atomic<int>>(20);
    auto const bodies = rig.serve_segments(40, broken);
    auto const options = rig.options("clip.mp4");
    auto const ffmpeg = copying_ffmpeg(rig.folder.path());
    auto const failed = rig.run(rig.plan(40), options, ffmpeg);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), records::MediaError::Kind::Http);
    EXPECT_FALSE(fs::exists(options.target));
    // The unfinished join's output does not stay beside the segments.
    EXPECT_FALSE(fs::exists(options.work_dir / "clip.zorv-tmp.mp4"));
    // A failed run keeps its finished segments, as the next run needs them.
    EXPECT_TRUE(fs::exists(options.work_dir / "video_0.seg"));
    broken->store(-1);
    auto const result = rig.run(rig.plan(40), options, ffmpeg);
    ASSERT_TRUE(result) << result.error().display();
    std::string whole;
    for (auto const& body : bodies) whole += body;
    EXPECT_EQ(zorv::test::file_bytes(options.target), whole);
    EXPECT_FALSE(fs::exists(options.work_dir));
}

// The work folder is this user's alone: made with mode 0700, and one left open by an earlier
// version is closed when the run takes it up again.
TEST(StreamRun, theWorkFolderIsClosedToOtherUsers)
{
    StreamRunRig rig;
    rig.serve_segments(2);
    // The failure is deliberate: a run that succeeds removes the work folder, and then there would
    // be no mode to look at.
    rig.server.route("/s1.ts", [](auto const&) { return zorv::test::Reply::not_found(); });
    auto const options = rig.options("clip.ts", 1);
    // The order matters. The first pass makes the folder, and the second opens that same folder to
    // mode 0755 before running again, so the rig is shared by both.
    for (bool const earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "left open by an earlier run" : "made by this run");
        if (earlier)
            fs::permissions(options.work_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
        ASSERT_FALSE(rig.run(rig.plan(2), options));  // the second segment fails: the folder stays
        // The mask keeps the mode bits, and comparing for equality rejects extra bits as well as
        // missing ones.
        EXPECT_EQ(fs::status(options.work_dir).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::exists(options.work_dir / "video_0.seg"));
    }
}
