// Manifests and files written by Debian's ffmpeg: the segments the readers list, joined in their
// order, must be the whole stream again, as ffprobe counts it.
#include "core/media/dash.hpp"
#include "core/media/resolve.hpp"
#include "platform/process.hpp"
#include "tests/support/async.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dash = zorv_core::media::dash;
namespace records = zorv_core::media::records;
namespace resolve = zorv_core::media::resolve;
namespace url = zorv_core::url;
namespace process = zorv_platform::process;
namespace http = zorv_core::http;

namespace {

// The manifests' address as text only: nothing here is fetched.
constexpr std::string_view DashFixtureOrigin = "http://127.0.0.1:9/";

// Runs a program to its end, for at most 60 seconds, and returns what it printed. No value means
// that it did not start, did not finish or reported failure; a silent success gives an empty
// string, which still counts as a value.
std::optional<std::string> dash_run(std::vector<std::string> argv, std::filesystem::path const& folder = {})
{
    auto done = process::run_blocking(
        {.argv = std::move(argv), .working_folder = folder, .errors = process::Output::pipe}, std::chrono::seconds{60});
    if (!done || !done->status.success()) return std::nullopt;
    return done->out;
}

// The media files are made once for the whole suite and then only read by the tests, apart from
// the joined files they add. What went wrong while making them is kept in problem_ and reported by
// SetUp() for each test.
class DashFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = std::make_unique<zorv::test::TempFolder>();
        auto ffmpeg = zorv::test::find_program("ffmpeg");
        auto ffprobe = zorv::test::find_program("ffprobe");
        if (!ffmpeg || !ffprobe) {
            // Only noted here, because whether a missing program is a failure or a skip is decided
            // in SetUp().
            problem_ = "ffmpeg and ffprobe are needed (scripts/install-deps installs them)";
            return;
        }
        ffprobe_ = *ffprobe;
        // Four seconds at 10 pictures a second give the 40 pictures counted later. A key picture
        // every 10 pictures falls on each full second, so one-second segments can be cut there
        // exactly.
        std::vector<std::string> const input = {*ffmpeg, "-v",      "error", "-nostdin",
                                                "-f",    "lavfi",   "-i",    "testsrc=duration=4:size=160x120:rate=10",
                                                "-f",    "lavfi",   "-i",    "sine=duration=4",
                                                "-c:v",  "libx264", "-g",    "10",
                                                "-c:a",  "aac"};
        struct DashMode {
            char const* folder;
            std::vector<std::string> options;
        };
        // Each mode makes ffmpeg describe the same stream differently: numbered templates,
        // templates with a timeline, an explicit segment list, and byte ranges within a single
        // file per stream. The folder names double as the mode names used by the tests.
        DashMode const modes[] = {
            {"number", {"-use_template", "1", "-use_timeline", "0"}},
            {"time", {"-use_template", "1", "-use_timeline", "1"}},
            {"list", {"-use_template", "0", "-use_timeline", "0"}},
            {"ranges", {"-use_template", "0", "-use_timeline", "0", "-single_file", "1", "-global_sidx", "1"}},
        };
        for (auto const& mode : modes) {
            std::filesystem::create_directories(*folder_ / mode.folder);
            auto argv = input;
            // ffmpeg applies options to the output named after them, so the muxer options go in
            // before out.mpd.
            argv.insert(argv.end(), {"-f", "dash", "-seg_duration", "1"});
            argv.insert(argv.end(), mode.options.begin(), mode.options.end());
            argv.push_back("out.mpd");
            // Run inside the mode's folder because out.mpd is a relative name, and the segments
            // are to end up beside it.
            if (!dash_run(argv, *folder_ / mode.folder)) {
                problem_ = fmt::format("ffmpeg could not write the {} manifest", mode.folder);
                return;
            }
        }
        // A fragmented MP4 with its index after the movie box, as a site's plain format has it.
        std::vector<std::string> plain = {*ffmpeg,      "-v",
                                          "error",      "-nostdin",
                                          "-f",         "lavfi",
                                          "-i",         "testsrc=duration=4:size=160x120:rate=10",
                                          "-c:v",       "libx264",
                                          "-g",         "10",
                                          "-movflags",  "+frag_keyframe+empty_moov+global_sidx",
                                          "indexed.mp4"};
        if (!dash_run(plain, folder_->path())) problem_ = "ffmpeg could not write the indexed file";
    }

    // The folder is held by a static, which would otherwise last until the program exits.
    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override
    {
        // An empty problem_ means the files are ready. Otherwise the test fails where the real
        // programs are required and is skipped elsewhere; either way its body does not run.
        if (problem_.empty()) return;
        if (zorv::test::real_servers_required()) FAIL() << problem_;
        GTEST_SKIP() << problem_;
    }

    // The manifest's address mirrors its place in the folder, so relative segment addresses
    // resolve to the origin followed by a path that join() can read. A manifest that cannot be
    // parsed is reported and comes back empty, which the caller's check of the period count then
    // stops.
    static dash::Mpd manifest(std::string const& mode)
    {
        auto const text = zorv::test::file_bytes(*folder_ / mode / "out.mpd");
        auto const base = *url::parse(fmt::format("{}{}/out.mpd", DashFixtureOrigin, mode));
        auto mpd = dash::parse_mpd(text, base);
        EXPECT_TRUE(mpd) << mode << ": " << (mpd ? "" : mpd.error().text());
        return mpd ? std::move(*mpd) : dash::Mpd{};
    }

    // The segments' bytes in their order, each address read from the folder.
    static std::filesystem::path join(std::vector<records::SegmentRef> const& segments, std::string const& name)
    {
        std::string joined;
        for (auto const& s : segments) {
            // The origin is cut off by length in the next step, so an address with another
            // beginning would name the wrong file.
            EXPECT_TRUE(s.url.starts_with(DashFixtureOrigin)) << s.url;
            auto const bytes = zorv::test::file_bytes(*folder_ / s.url.substr(DashFixtureOrigin.size()));
            // A segment without a range is a whole file.
            if (!s.range) {
                joined += bytes;
                continue;
            }
            // Byte ranges include their last byte, so one is added: 0-819 gives an end of 820 and
            // 820 bytes. A range with no end runs to the end of the file.
            auto const end = s.range->end ? *s.range->end + 1 : bytes.size();
            // substr() would silently shorten a range that reaches past the file, so this has to
            // be checked separately.
            EXPECT_LE(end, bytes.size()) << s.url;
            joined += bytes.substr(s.range->start, end - s.range->start);
        }
        auto const path = *folder_ / name;
        zorv::test::write_file(path, joined);
        return path;
    }

    struct Probed {
        std::string packets;  // per stream, one line each
        double duration = 0;
    };

    // Has ffprobe read the file through and count its packets instead of relying on the header. If
    // a run fails, the result is an empty text and a duration of 0, which the callers' comparisons
    // reject.
    static Probed probe(std::filesystem::path const& file)
    {
        auto const packets = dash_run({ffprobe_, "-v", "error", "-count_packets", "-show_entries",
                                       "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
        auto const duration =
            dash_run({ffprobe_, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
        EXPECT_TRUE(packets && duration) << file;
        return {packets.value_or(""), duration ? std::strtod(duration->c_str(), nullptr) : 0.0};
    }

    // Shared by the whole suite and filled by SetUpTestSuite(); the static helpers rely on them,
    // so they can be used only after it has run.
    static inline std::unique_ptr<zorv::test::TempFolder> folder_;
    static inline std::string problem_;
    static inline std::string ffprobe_;
};

}  // namespace

TEST_F(DashFixtureTest, listsEverySegmentOfTemplatesListsAndRangesOfAWholeStream)
{
    for (std::string const mode : {"number", "time", "list", "ranges"}) {
        auto const mpd = manifest(mode);
        // Fatal, because the first period is indexed below.
        ASSERT_EQ(mpd.periods.size(), 1u) << mode;
        EXPECT_FALSE(mpd.live);
        EXPECT_FALSE(mpd.encrypted);
        ASSERT_TRUE(mpd.duration) << mode;
        EXPECT_NEAR(*mpd.duration, 4.0, 0.1) << mode;
        auto const& reps = mpd.periods[0].representations;
        // The order matters from here on: the picture is the first input and the sound the second,
        // and the representations are expected in that order.
        ASSERT_EQ(reps.size(), 2u) << mode;
        EXPECT_EQ(reps[0].kind, dash::RepresentationKind::Video);
        EXPECT_EQ(reps[0].width, 160u);
        EXPECT_EQ(reps[0].height, 120u);
        EXPECT_EQ(reps[1].kind, dash::RepresentationKind::Audio);
        for (auto const& rep : reps) {
            // At least the initialisation segment and one media segment; without the first, the
            // joined file could not be read.
            ASSERT_GE(rep.segments.size(), 2u) << mode;
            EXPECT_TRUE(rep.segments.front().init) << mode;
            double listed = 0;
            // The initialisation segment need not carry a duration and then counts as 0.
            for (auto const& s : rep.segments) listed += s.duration.value_or(0);
            EXPECT_NEAR(listed, 4.0, 1.01) << mode << " " << rep.id;  // the last segment may be listed whole
        }
        // Video: 4 s at 10 pictures a second, every one of them back.
        auto const video = probe(join(reps[0].segments, mode + "-video.mp4"));
        // The file has one stream, so the output is one line with its count. A lost or repeated
        // segment would shift it by about 10.
        EXPECT_EQ(video.packets, "40\n") << mode;
        EXPECT_NEAR(video.duration, 4.0, 0.15) << mode;
        // Sound is checked by its length only, as its packets do not correspond to a round number
        // of pictures.
        auto const audio = probe(join(reps[1].segments, mode + "-audio.mp4"));
        EXPECT_NEAR(audio.duration, 4.0, 0.15) << mode;
    }
}

TEST_F(DashFixtureTest, takesAWholeFileForSegmentBase)
{
    // Written by hand around the file that the ranges mode produced. The index range 820-907
    // follows directly on the initialisation range 0-819, but the reader is expected to list the
    // file as one segment with no range, so the join takes all of it.
    std::string const text = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT4S">
  <Period><AdaptationSet mimeType="video/mp4" codecs="avc1.f4000a">
    <Representation id="v" width="160" height="120"><BaseURL>ranges/out-stream0.mp4</BaseURL>
      <SegmentBase indexRange="820-907"><Initialization range="0-819"/></SegmentBase>
    </Representation>
  </AdaptationSet></Period>
</MPD>)";
    auto mpd = dash::parse_mpd(text, *url::parse(fmt::format("{}base.mpd", DashFixtureOrigin)));
    ASSERT_TRUE(mpd) << mpd.error().text();
    auto const& segments = mpd->periods.at(0).representations.at(0).segments;
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FALSE(segments[0].range);
    EXPECT_EQ(probe(join(segments, "base-video.mp4")).packets, "40\n");
}

TEST_F(DashFixtureTest, findsTheIndexOfAFragmentedFileInItsHead)
{
    auto const bytes = zorv::test::file_bytes(*folder_ / "indexed.mp4");
    // Only the first PlainProbeBytes are handed over, as a probe of a remote file would have them;
    // substr() simply stops at the end of a shorter file.
    auto const index = resolve::mp4_top_boxes(std::string_view{bytes}.substr(0, resolve::PlainProbeBytes));
    ASSERT_TRUE(index);
    // A fragment starts at each key picture: 40 pictures with one key in 10 make four.
    ASSERT_EQ(index->fragments.size(), 4u);
    double duration = 0;
    for (auto const& f : index->fragments) duration += f.duration;
    EXPECT_NEAR(duration, 4.0, 0.01);
    // Only a trailing random-access box may follow the last fragment.
    EXPECT_LE(index->fragments.back().offset + index->fragments.back().size, bytes.size());
    // A box opens with a 4-byte length followed by its 4-byte type, so the type of the box after
    // the last fragment is found 4 bytes past that fragment's end.
    EXPECT_EQ(std::string_view{bytes}.substr(index->fragments.back().offset + index->fragments.back().size + 4, 4),
              "mfra");

    // The initialisation part and the fragments, joined, are the whole picture again.
    std::string const address = fmt::format("{}indexed.mp4", DashFixtureOrigin);
    // init_end is the first byte after the initialisation part, while a range names its last byte,
    // hence the minus one.
    std::vector<records::SegmentRef> segments{
        {.range = records::ByteRange{0, index->init_end - 1}, .url = address, .init = true}};
    // Adds the fragments behind the initialisation segment already in the list, which keeps the
    // order the join needs.
    ASSERT_TRUE(resolve::segments_from_fragments(*url::parse(address), index->fragments, segments));
    EXPECT_EQ(probe(join(segments, "indexed-joined.mp4")).packets, "40\n");
}

TEST_F(DashFixtureTest, resolvesTheFormatsTheVideoSiteToolDescribes)
{
    // The video-site tool describes a loopback DASH manifest as two formats of fragments; their
    // pieces, resolved and joined, are the stream again.
    auto const ytdlp = zorv::test::find_program("yt-dlp");
    // Checked here and not in the suite's setup because only this test needs yt-dlp; the others
    // still run without it.
    if (!ytdlp) {
        if (zorv::test::real_servers_required()) FAIL() << "yt-dlp is needed";
        GTEST_SKIP() << "yt-dlp is needed";
    }
    zorv::test::HttpServer server;
    // Serves the files ffmpeg wrote under the same paths. The leading slash is cut off because
    // joining an absolute path would replace the folder, and a path containing ".." is answered as
    // not found.
    server.fallback([](zorv::test::ReceivedRequest const& request) {
        auto const path = *folder_ / request.path().substr(1);
        if (request.path().find("..") != std::string::npos || !std::filesystem::is_regular_file(path))
            return zorv::test::Reply::not_found();
        return zorv::test::serve_resource(request, zorv::test::Resource::text(zorv::test::file_bytes(path)));
    });
    auto const manifest_url = server.url("/list/out.mpd");
    // The user's own configuration and cache are kept out so that the result depends on the
    // manifest alone. With -J the tool prints one JSON description and downloads nothing.
    auto const described = dash_run({*ytdlp, "--ignore-config", "--no-cache-dir", "--no-warnings", "-J", manifest_url});
    ASSERT_TRUE(described);
    auto const info = nlohmann::json::parse(*described);

    std::vector<resolve::SiteStreamSource> sources;
    for (auto const& format : info.at("formats")) {
        ASSERT_EQ(format.at("protocol"), "http_dash_segments");
        resolve::SiteStreamSource::Fragments pieces{.ext = format.at("ext")};
        for (auto const& fragment : format.at("fragments")) {
            // The description gives a fragment as a path relative to the format's base address, so
            // the two are put together here.
            resolve::SiteFragment piece{.url = format.at("fragment_base_url").get<std::string>() +
                                               fragment.at("path").get<std::string>()};
            // Left unset where the description has none, so that a missing duration is not
            // mistaken for one of 0.
            if (fragment.contains("duration")) piece.duration = fragment.at("duration").get<double>();
            pieces.fragments.push_back(std::move(piece));
        }
        // A format whose vcodec is absent or "none" is taken as sound and described by its acodec;
        // any other is taken as picture.
        sources.push_back({.codecs = format.value("vcodec", "none") != "none" ? format.at("vcodec").get<std::string>()
                                                                              : format.at("acodec").get<std::string>(),
                           .source = std::move(pieces),
                           .audio = format.value("vcodec", "none") == "none"});
    }
    ASSERT_EQ(sources.size(), 2u);

    std::optional<records::MediaResult<records::ResolvedStream>> outcome;
    // No proxy may stand between the client and the loopback server.
    auto client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}});
    auto const reference = *url::parse(manifest_url);
    // The coroutine belongs to a temporary lambda and writes to locals by reference, so it has to
    // finish within this statement; outcome is read straight after it.
    zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
        outcome = co_await resolve::resolve_site_streams(client, {}, reference, sources, {});
    }());
    // Two things are checked: that the coroutine delivered an outcome at all, and that this
    // outcome is a success.
    ASSERT_TRUE(outcome && *outcome);
    auto const& stream = **outcome;
    ASSERT_EQ(stream.tracks.size(), 2u);
    EXPECT_EQ(stream.tracks[0].kind, "video");
    EXPECT_EQ(stream.tracks[1].kind, "audio");
    EXPECT_NEAR(stream.duration.value_or(0), 4.0, 1.01);

    // Loopback addresses stand for the files of the folder.
    auto const origin = server.url("/");
    for (auto const& track : stream.tracks) {
        std::vector<records::SegmentRef> local;
        // Taken by copy, because the address is rewritten from the server's origin to the one
        // join() strips: the server's list/out.mpd would become list/out.mpd under
        // DashFixtureOrigin.
        for (auto segment : track.segments) {
            ASSERT_TRUE(segment.url.starts_with(origin)) << segment.url;
            segment.url = std::string{DashFixtureOrigin} + segment.url.substr(origin.size());
            local.push_back(std::move(segment));
        }
        auto const joined = probe(join(local, fmt::format("site-{}.mp4", track.kind)));
        // As with the manifests, only the picture track has an exact packet count; both tracks are
        // checked for length.
        if (track.kind == "video") {
            EXPECT_EQ(joined.packets, "40\n");
        }
        EXPECT_NEAR(joined.duration, 4.0, 0.15) << track.kind;
    }
}
