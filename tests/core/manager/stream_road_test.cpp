// Stream downloads through the manager: the playlist is read, the segments fetched and joined,
// the finished file takes its place in the record.
#include "core/manager/stream_road.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using zorv::test::eventually;
using zorv::test::Reply;
namespace manager = zorv_core::manager;
namespace store = zorv_core::store;
using store::DownloadStatus;

// Three MPEG-TS segments of one second, made once by ffmpeg for the whole program.
std::vector<std::string> const& stream_road_segments()
{
    // A static local runs this lambda once, on the first call, so later tests reuse the same
    // bytes. When ffmpeg is missing or fails the vector stays empty for the rest of the program,
    // and the size check in serve_stream reports it.
    static std::vector<std::string> const segments = [] {
        std::vector<std::string> bodies;
        auto const ffmpeg = zorv::test::find_program("ffmpeg");
        if (!ffmpeg) return bodies;
        zorv::test::TempFolder folder;
        // The source runs at 10 frames a second and -g 10 puts a keyframe at least every 10
        // frames, so HLS can cut at each second: 3 seconds give s0.ts, s1.ts and s2.ts, the names
        // the loop below reads.
        auto const make = fmt::format(
            "'{}' -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440 "
            "-t 3 -c:v libx264 -g 10 -c:a aac -f hls -hls_time 1 -hls_playlist_type vod "
            "-hls_segment_filename '{}/s%d.ts' '{}/index.m3u8'",
            *ffmpeg, folder.path().string(), folder.path().string());
        if (std::system(make.c_str()) != 0) return bodies;
        for (int i = 0; i < 3; ++i) bodies.push_back(zorv::test::file_bytes(folder.path() / fmt::format("s{}.ts", i)));
        return bodies;
    }();
    return segments;
}

// Length of the file in seconds as ffprobe reports it, or -1 when ffprobe is missing or fails; -1
// lies outside the tolerance of every caller, so that case fails the test.
double stream_road_duration(std::filesystem::path const& file)
{
    auto const ffprobe = zorv::test::find_program("ffprobe");
    if (!ffprobe) return -1;
    zorv::test::TempFolder folder;
    auto const out = folder.path() / "duration.txt";
    // std::system returns only an exit status, so the shell redirects the number into a file that
    // is read back; std::stod then stops at the trailing newline.
    auto const probe = fmt::format("'{}' -v error -show_entries format=duration -of csv=p=0 '{}' > '{}'", *ffprobe,
                                   file.string(), out.string());
    if (std::system(probe.c_str()) != 0) return -1;
    return std::stod(zorv::test::file_bytes(out));
}

// The kinds of the file's streams, sorted, one per line.
std::string stream_road_streams(std::filesystem::path const& file)
{
    auto const ffprobe = zorv::test::find_program("ffprobe");
    if (!ffprobe) return {};
    zorv::test::TempFolder folder;
    auto const out = folder.path() / "streams.txt";
    // The status of a pipeline is that of sort, its last command, so a failing ffprobe shows up as
    // empty text rather than through the check below. Sorting makes the result independent of the
    // order of the streams in the file.
    auto const probe = fmt::format("'{}' -v error -show_entries stream=codec_type -of csv=p=0 '{}' | sort > '{}'",
                                   *ffprobe, file.string(), out.string());
    if (std::system(probe.c_str()) != 0) return {};
    return zorv::test::file_bytes(out);
}

// Each test sets up routes on the fixture's server, opens the manager, adds a record and starts
// it, then polls, because the download runs apart from the test's own thread.
class StreamRoadTest : public zorv::test::OpenedManagerTest {
protected:
    // A media playlist of three segments made by ffmpeg; the third lives on `localhost`, another
    // host name for the same server, so the download's credentials must not reach it.
    // `slow` holds back the head of the second segment's answers while it is set.
    void serve_stream(std::shared_ptr<std::atomic<bool>> slow = {})
    {
        auto const& bodies = stream_road_segments();
        // This check does not stop the helper: with no segments the loop adds no routes, yet the
        // playlist is still served and the test goes on, already marked as failed.
        EXPECT_EQ(bodies.size(), 3u) << "ffmpeg is needed (scripts/install-deps)";
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            auto const& body = bodies[i];
            // The handler owns a copy of the bytes but shares the flag, so a test that clears
            // `slow` later changes the answers of a route already registered.
            server.route(fmt::format("/s{}.ts", i), [body, slow, i](auto const&) {
                auto reply = Reply::text(200, body);
                // Only the second segment is held, for 3 seconds. The first can finish at once,
                // which leaves a window where exactly one segment is complete.
                if (slow && *slow && i == 1) reply.head_delay = std::chrono::seconds{3};
                return reply;
            });
        }
        // The first two segments are named relative to the playlist and so stay on its host; this
        // one needs an absolute address to change the host name while reaching the same port.
        auto const foreign = fmt::format("http://localhost:{}/s2.ts", server.port());
        server.route("/index.m3u8", [foreign](auto const&) {
            return Reply::text(200,
                               "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\ns0.ts\n"
                               "#EXTINF:2.0,\ns1.ts\n#EXTINF:2.0,\n" +
                                   foreign + "\n#EXT-X-ENDLIST\n");
        });
    }
    // True once the download has completed or failed and its run is over. A paused download never
    // satisfies it, so the pause tests wait for running() to turn false instead.
    bool ended(std::uint64_t id) const
    {
        auto const s = status(id);
        return (s == DownloadStatus::completed || s == DownloadStatus::failed) && !running(id);
    }
};

TEST_F(StreamRoadTest, anHlsDownloadIsFetchedJoinedAndConvertedIntoItsTarget)
{
    serve_stream();
    auto& m = open();
    auto r = record(1, "/index.m3u8");
    r.kind = store::DownloadKind::hls;
    r.file_name = "clip.mp4";
    // The control byte at the end must not go out in a header as it stands; the requests checked
    // below carry "session=1_".
    r.cookies = "session=1\x01";
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }, std::chrono::seconds{30}));
    auto const done = m.downloads().get_download(1).value();
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    // The playlist claims 2 seconds for each segment, 6 in all, while the media lasts 3, so this
    // measures the joined media and not the playlist's figures.
    EXPECT_NEAR(stream_road_duration(download_dir() / "clip.mp4"), 3.0, 0.2);
    EXPECT_FALSE(std::filesystem::exists(download_dir() / "clip.mp4.zorvpart.d"));
    auto const log = m.with_state([](manager::ManagerCore::State& s) { return s.downloads.at(1).log; });
    EXPECT_TRUE(
        std::any_of(log.begin(), log.end(), [](auto const& l) { return l.ends_with("Downloading HLS stream"); }));

    for (auto const& request : server.requests()) {
        // Both host names lead to the same server, so the Host header is what tells the third
        // segment's request from the others: that one must carry no cookie, the rest must carry
        // it.
        bool const own_host = request.header("host") != fmt::format("localhost:{}", server.port());
        EXPECT_EQ(request.header("cookie"), own_host ? std::optional<std::string>{"session=1_"} : std::nullopt)
            << request.target;
    }
}

TEST_F(StreamRoadTest, twoStreamDownloadsOfOneNameTakeTwoTargets)
{
    serve_stream();
    auto& m = open();
    for (std::uint64_t id : {1, 2}) {
        auto r = record(id, "/index.m3u8");
        r.kind = store::DownloadKind::hls;
        r.file_name = "clip.mp4";
        add(r);
    }
    m.start({1, 2});
    ASSERT_TRUE(eventually([&] { return ended(1) && ended(2); }, std::chrono::seconds{30}));
    // Which of the two downloads gets the plain name is left open, so the names are sorted first.
    // A space sorts before a dot, which puts "clip (1).mp4" ahead of "clip.mp4".
    std::vector<std::string> names{m.downloads().get_download(1)->file_name, m.downloads().get_download(2)->file_name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clip (1).mp4", "clip.mp4"}));
    EXPECT_EQ(m.downloads().get_download(1)->status, DownloadStatus::completed)
        << m.downloads().get_download(1)->error.value_or("");
    EXPECT_EQ(m.downloads().get_download(2)->status, DownloadStatus::completed)
        << m.downloads().get_download(2)->error.value_or("");
}

TEST_F(StreamRoadTest, aPausedStreamResumesIntoItsTargetFetchingOnlyWhatIsMissing)
{
    auto slow = std::make_shared<std::atomic<bool>>(true);
    serve_stream(slow);
    auto& m = open();
    auto r = record(1, "/index.m3u8");
    r.kind = store::DownloadKind::hls;
    r.file_name = "clip.mp4";
    // One connection keeps the segments in sequence. With more, the third could arrive while the
    // second is held back, and the list of requests after the resume would differ.
    r.max_connections = 1;
    add(r);
    m.start({1});
    auto const work = download_dir() / "clip.mp4.zorvpart.d";
    // Once the first segment's file exists, the second is being held by the server, so the pause
    // lands in the middle of the download.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(work / "video_0.seg"); }));
    m.pause({1});
    // The text after << is built only when the wait fails. It shows the log of the run that would
    // not end, if the state still holds one.
    ASSERT_TRUE(eventually([&] { return !running(1); })) << [&] {
        std::string text;
        auto const run = m.with_state([](manager::ManagerCore::State& s) { return s.downloads.at(1).run; });
        if (run) {
            for (auto const& line : run->log.lines()) text += line + "\n";
        }
        return text;
    }();
    EXPECT_EQ(status(1), DownloadStatus::stopped);
    EXPECT_EQ(m.downloads().get_download(1)->temp_path, work.string());

    // A file of the target's name appears meanwhile: the resumed download keeps its target.
    zorv::test::write_file(download_dir() / "clip.mp4", "old");
    // Cleared before the restart, so the second segment is answered without delay this time.
    slow->store(false);
    // The paused run is over by now, so this count separates its requests from those of the
    // resumed one.
    auto const before = server.request_count();
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }, std::chrono::seconds{30}));
    ASSERT_EQ(status(1), DownloadStatus::completed) << m.downloads().get_download(1)->error.value_or("");
    std::vector<std::string> again;
    auto const requests = server.requests();
    for (auto it = requests.begin() + static_cast<std::ptrdiff_t>(before); it != requests.end(); ++it) {
        again.push_back(it->path());
    }
    // The playlist is read again and the second segment, cut off by the pause, is fetched anew.
    // The first is absent because its file was kept in the work folder.
    EXPECT_EQ(again, (std::vector<std::string>{"/index.m3u8", "/s1.ts", "/s2.ts"}));
    EXPECT_EQ(m.downloads().get_download(1)->file_name, "clip.mp4");
    // The full 3 seconds show that the kept segment was joined with the new ones and that the
    // "old" bytes at the target were replaced.
    EXPECT_NEAR(stream_road_duration(download_dir() / "clip.mp4"), 3.0, 0.2);
}

TEST_F(StreamRoadTest, aDashStreamWithSeparateAudioIsJoinedIntoOneFile)
{
    // ffmpeg's own DASH output: a manifest with a video and an audio adaptation set, each an
    // initialisation segment and numbered fragments.
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is needed (scripts/install-deps)";
    zorv::test::TempFolder made;
    // The command changes into the folder first, so the manifest and the segment files ffmpeg
    // names itself all land there.
    auto const make = fmt::format(
        "cd '{}' && '{}' -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi "
        "-i sine=frequency=440 -t 3 -map 0:v -map 1:a -c:v libx264 -g 10 -c:a aac -f dash -seg_duration 1 "
        "-use_timeline 0 manifest.mpd",
        made.path().string(), *ffmpeg);
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Every file is served at the root under its own name, so the relative names in the manifest
    // resolve beside it.
    for (auto const& entry : std::filesystem::directory_iterator(made.path())) {
        auto body = zorv::test::file_bytes(entry.path());
        server.route("/" + entry.path().filename().string(),
                     [body = std::move(body)](auto const&) { return Reply::text(200, body); });
    }
    auto& m = open();
    auto r = record(1, "/manifest.mpd");
    r.kind = store::DownloadKind::dash;
    r.file_name = "clip.mp4";
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }, std::chrono::seconds{30}));
    auto const done = m.downloads().get_download(1).value();
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_NEAR(stream_road_duration(download_dir() / done.file_name), 3.0, 0.3);
    // Exactly one stream of each kind is expected, audio first because the helper sorts.
    EXPECT_EQ(stream_road_streams(download_dir() / done.file_name), "audio\nvideo\n");
    EXPECT_FALSE(std::filesystem::exists(download_dir() / "clip.mp4.zorvpart.d"));
}

TEST_F(StreamRoadTest, aPlaylistThatCannotBeReadFailsWithItsText)
{
    server.route("/index.m3u8", [](auto const&) { return Reply::not_found(); });
    auto& m = open();
    auto r = record(1, "/index.m3u8");
    r.kind = store::DownloadKind::dash;
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }));
    // A missing error becomes empty text, which fails the prefix check instead of throwing.
    auto const error = m.downloads().get_download(1)->error.value_or("");
    EXPECT_TRUE(error.starts_with("HTTP error: ")) << error;
}

TEST_F(StreamRoadTest, aStopWhileThePlaylistIsFetchedIsAStopNotAFailure)
{
    server.route("/index.m3u8", [](auto const&) {
        auto reply = Reply::text(200, "#EXTM3U\n");
        reply.head_delay = std::chrono::seconds{5};
        return reply;
    });
    auto& m = open();
    auto r = record(1, "/index.m3u8");
    r.kind = store::DownloadKind::hls;
    add(r);
    m.start({1});
    // The first request is the playlist's, and its answer is held for 5 seconds, so the pause
    // comes while the fetch is waiting.
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
    m.pause({1});
    // The limit of 3 seconds is shorter than the 5 second delay: the run has to break off the
    // fetch, since waiting for the answer would take too long.
    ASSERT_TRUE(eventually([&] { return !running(1); }, std::chrono::seconds{3}));
    EXPECT_EQ(status(1), DownloadStatus::stopped);
    EXPECT_EQ(m.downloads().get_download(1)->error, std::nullopt);
}

}  // namespace
