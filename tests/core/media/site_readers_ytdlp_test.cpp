// The readers against what Debian's yt-dlp really answers with "-J" for loopback pages whose media
// ffmpeg made: a page with a plain MP4, a page whose video is an HLS playlist, and a DASH manifest;
// and the site road's yt-dlp run with the real yt-dlp and ffmpeg, a page that tries to have the
// merge read a local file among them.
#include "core/base/rt.hpp"
#include "core/media/site.hpp"
#include "core/media/site_info.hpp"
#include "core/media/site_output.hpp"
#include "core/media/site_task.hpp"
#include "platform/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace site = zorv_core::media::site;
namespace process = zorv_platform::process;

namespace {

bool ytdlp_fixture_run(std::vector<std::string> argv, std::filesystem::path const& folder)
{
    auto done = process::run_blocking({.argv = std::move(argv), .working_folder = folder}, std::chrono::seconds{60});
    return done && done->status.success();
}

std::string ytdlp_fixture_type(std::filesystem::path const& path)
{
    auto const ext = path.extension().string();
    if (ext == ".html") return "text/html";
    if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
    if (ext == ".mpd") return "application/dash+xml";
    if (ext == ".ts") return "video/mp2t";
    return "video/mp4";
}

class SiteReadersWithYtdlp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = std::make_unique<zorv::test::TempFolder>();
        auto const ffmpeg = zorv::test::find_program("ffmpeg");
        auto const ytdlp = zorv::test::find_program("yt-dlp");
        if (!ffmpeg || !ytdlp) {
            problem_ = "yt-dlp and ffmpeg are needed (scripts/install-deps installs them)";
            return;
        }
        ytdlp_ = *ytdlp;
        ffmpeg_ = *ffmpeg;
        auto const& dir = folder_->path();
        std::filesystem::create_directories(dir / "hls");
        std::filesystem::create_directories(dir / "dash");
        bool const made =
            ytdlp_fixture_run({*ffmpeg, "-v",      "error",     "-nostdin",
                               "-f",    "lavfi",   "-i",        "testsrc=size=320x240:rate=25:duration=2",
                               "-f",    "lavfi",   "-i",        "sine=frequency=440:duration=2",
                               "-c:v",  "libx264", "-preset",   "ultrafast",
                               "-c:a",  "aac",     "-shortest", "clip.mp4"},
                              dir) &&
            ytdlp_fixture_run({*ffmpeg, "-v", "error", "-nostdin", "-i", "clip.mp4", "-c", "copy", "-f", "hls",
                               "-hls_time", "1", "-hls_playlist_type", "vod", "hls/index.m3u8"},
                              dir) &&
            ytdlp_fixture_run({*ffmpeg, "-v", "error", "-nostdin", "-i", "clip.mp4", "-map", "0:v", "-map", "0:a", "-c",
                               "copy", "-f", "dash", "-seg_duration", "1", "dash/manifest.mpd"},
                              dir);
        if (!made) {
            problem_ = "ffmpeg could not make the test media";
            return;
        }
        zorv::test::write_file(dir / "mp4.html", R"(<html><body><video src="/clip.mp4"></video></body></html>)");
        zorv::test::write_file(dir / "hls.html", R"(<html><body><video src="/hls/index.m3u8"></video></body></html>)");

        server_ = std::make_unique<zorv::test::HttpServer>();
        server_->fallback([root = dir](zorv::test::ReceivedRequest const& request) {
            auto const path = root / std::filesystem::path{request.path()}.relative_path();
            std::error_code error;
            if (request.path().find("..") != std::string::npos || !std::filesystem::is_regular_file(path, error)) {
                return zorv::test::Reply::not_found();
            }
            auto reply = zorv::test::serve_resource(request, zorv::test::Resource::text(zorv::test::file_bytes(path)));
            reply.header("content-type", ytdlp_fixture_type(path));
            return reply;
        });
    }

    static void TearDownTestSuite()
    {
        server_.reset();
        folder_.reset();
    }

    void SetUp() override
    {
        if (problem_.empty()) return;
        if (zorv::test::real_servers_required()) FAIL() << problem_;
        GTEST_SKIP() << problem_;
    }

    // The document yt-dlp prints for `page`, choosing as a download with ffmpeg does.
    static zorv_core::json::Value answer(std::string const& page)
    {
        auto done = process::run_blocking({.argv = {ytdlp_, "-J", "--no-playlist", "--no-colors", "--no-warnings", "-f",
                                                    "bv*+ba/b", "--", server_->url(page)}},
                                          // only a guard against a hang: two loaded cores can
                                          // take a minute over what takes a second alone
                                          std::chrono::minutes{10});
        EXPECT_TRUE(done && done->status.success()) << page << ": " << (done ? done->err : done.error());
        if (!done) return {};
        auto document = site::read_info_document(done->out);
        EXPECT_TRUE(document.has_value()) << page << ": " << (document ? "" : document.error().display());
        return document ? *document : zorv_core::json::Value{};
    }

    static inline std::unique_ptr<zorv::test::TempFolder> folder_;
    static inline std::unique_ptr<zorv::test::HttpServer> server_;
    static inline std::string ytdlp_;
    static inline std::string ffmpeg_;
    static inline std::string problem_;
};

}  // namespace

TEST_F(SiteReadersWithYtdlp, aPlainFilePageIsLeftToTheTool)
{
    auto const document = answer("/mp4.html");
    auto const plan = site::direct_plan(document);
    EXPECT_TRUE(std::holds_alternative<site::AllHttp>(plan.sources));
    EXPECT_EQ(plan.url, server_->url("/clip.mp4"));
    EXPECT_EQ(plan.ext, "mp4");
    // The generic reader names no codec: the page is offered as the tool's one choice.
    auto const info = site::parse_info_json(document, true);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    ASSERT_EQ(info->variants.size(), 1u);
    EXPECT_EQ(info->variants[0].label, "Default");
}

TEST_F(SiteReadersWithYtdlp, anHlsPageListsItsPlaylist)
{
    auto const plan = site::direct_plan(answer("/hls.html"));
    auto const* formats = std::get_if<site::Formats>(&plan.sources);
    ASSERT_NE(formats, nullptr);
    ASSERT_EQ(formats->formats.size(), 1u);
    auto const* playlist = std::get_if<site::HlsPlaylist>(&formats->formats[0].source);
    ASSERT_NE(playlist, nullptr);
    EXPECT_EQ(playlist->url, server_->url("/hls/index.m3u8"));
}

TEST_F(SiteReadersWithYtdlp, aDashManifestGivesTwoFragmentListsAndItsQualities)
{
    auto const document = answer("/dash/manifest.mpd");
    auto const plan = site::direct_plan(document);
    auto const* formats = std::get_if<site::Formats>(&plan.sources);
    ASSERT_NE(formats, nullptr);
    ASSERT_EQ(formats->formats.size(), 2u);
    EXPECT_FALSE(formats->formats[0].audio);
    EXPECT_TRUE(formats->formats[1].audio);
    for (auto const& format : formats->formats) {
        auto const* pieces = std::get_if<site::FragmentList>(&format.source);
        ASSERT_NE(pieces, nullptr);
        ASSERT_GE(pieces->fragments.size(), 2u);
        // The first piece is the initialisation part; every address is under the manifest's folder.
        EXPECT_FALSE(pieces->fragments.front().duration.has_value());
        for (auto const& piece : pieces->fragments) {
            EXPECT_TRUE(piece.url.starts_with(server_->url("/dash/"))) << piece.url;
        }
    }
    // The tool's own request headers travel with the plan; a generic page has no cookie text.
    ASSERT_FALSE(plan.headers.empty());
    EXPECT_TRUE(
        std::any_of(plan.headers.begin(), plan.headers.end(), [](auto const& h) { return h.first == "User-Agent"; }));
    EXPECT_TRUE(
        std::none_of(plan.headers.begin(), plan.headers.end(), [](auto const& h) { return h.first == "Cookie"; }));

    auto const info = site::parse_info_json(document, true);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    ASSERT_EQ(info->variants.size(), 1u);
    EXPECT_EQ(info->variants[0].id, "h240");
    EXPECT_EQ(info->variants[0].width, 320u);
    ASSERT_EQ(info->audio.size(), 1u);
    EXPECT_EQ(info->audio[0].codecs, "mp4a.40.2");
    // Without ffmpeg the silent picture cannot be offered; the sound alone can.
    auto const without = site::parse_info_json(document, false);
    ASSERT_TRUE(without.has_value());
    EXPECT_TRUE(without->variants.empty());
    EXPECT_TRUE(without->site->needs_ffmpeg);
}

namespace {

class YtdlpFixtureHost final : public zorv_core::engine::MediaHost {
public:
    boost::asio::awaitable<void> throttle(std::uint64_t) override { co_return; }
    void progress(zorv_core::engine::StreamProgressSnapshot const& report) override { reports.push_back(report); }
    void log(std::string line) override { lines.push_back(std::move(line)); }
    std::vector<zorv_core::engine::StreamProgressSnapshot> reports;
    std::vector<std::string> lines;
};

}  // namespace

// The argument list and the output reader agree with the real tool: it accepts every argument,
// prints the marker lines the reader reads, and the file lands where the reader says.
TEST_F(SiteReadersWithYtdlp, theDownloadArgumentsMakeTheMarkerLinesTheReaderReads)
{
    zorv::test::TempFolder target;
    site::YtdlpDownloadOptions options{.expected_size = std::nullopt,
                                       .address = server_->url("/mp4.html"),
                                       .ytdlp_path = ytdlp_,
                                       .base_path = target / "clip",
                                       .work_dir = target / "clip.mp4.zorvpart.d",
                                       .quality = "h240",
                                       .retries = 3,
                                       .fragments = 2};
    std::vector<std::string> argv = {ytdlp_, "--no-playlist", "--no-colors", "--no-warnings", "--encoding", "utf-8"};
    for (auto& arg : site::ytdlp_download_args(options, false)) argv.push_back(std::move(arg));
    argv.insert(argv.end(), {"--", options.address});
    auto const done = process::run_blocking({.argv = argv, .working_folder = target.path()}, std::chrono::seconds{60});
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_TRUE(done->status.success()) << done->err;

    YtdlpFixtureHost host;
    auto feed = std::make_shared<zorv_core::engine::LiveFeed>();
    site::SiteOutputReader reader{{.host = &host,
                                   .feed = feed,
                                   .base_path = options.base_path,
                                   .work_dir = options.work_dir,
                                   .audio_only = false}};
    site::LineSplitter lines;
    lines.feed(done->out, [&reader](std::string_view line) { reader.handle_line(line); });
    lines.finish([&reader](std::string_view line) { reader.handle_line(line); });

    auto const served = std::filesystem::file_size(folder_->path() / "clip.mp4");
    EXPECT_EQ(reader.final_file(), target / "clip.mp4") << done->out;
    EXPECT_EQ(zorv::test::file_bytes(target / "clip.mp4"), zorv::test::file_bytes(folder_->path() / "clip.mp4"));
    EXPECT_FALSE(reader.live());
    EXPECT_EQ(reader.state().requested, 1u);
    ASSERT_FALSE(host.reports.empty()) << done->out;
    EXPECT_EQ(host.reports.back().downloaded, served);
    EXPECT_EQ(host.reports.back().size, served);
    EXPECT_EQ(host.reports.back().stage, "Finishing");
    ASSERT_EQ(feed->site_files().size(), 1u);
    EXPECT_TRUE(feed->site_files()[0].finished);
    EXPECT_EQ(feed->output()->stem, "clip");
}

namespace {

// A program that appends its arguments to `log`, one run a line, and then runs `real` with them:
// what yt-dlp and its ffmpeg were really started with.
void ytdlp_fixture_logging_program(std::filesystem::path const& path, std::string const& real,
                                   std::filesystem::path const& log)
{
    zorv::test::write_file(
        path, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string ytdlp_fixture_text(std::filesystem::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// A page offers a video and an audio format whose "video" bytes are an HLS playlist that names a
// private local file. yt-dlp fetches both apart (it has no ffmpeg) and ours merges them: unguarded,
// ffmpeg's HLS reader would copy the private file into the download. The merge of the planted pair
// fails and an honest pair is merged; the address (with its session), the Referer and the headers
// reach yt-dlp only through its files, and no command line of yt-dlp or of an ffmpeg holds them.
TEST_F(SiteReadersWithYtdlp, theSiteRoadsMergeReadsNoLocalFileAndNoCommandLineHoldsTheAddress)
{
    auto const& dir = folder_->path();
    zorv::test::TempFolder own;  // another place on the disk than the served folder
    auto const secret = own / "private.ts";
    std::filesystem::create_directories(dir / "merge");
    bool const made = ytdlp_fixture_run({ffmpeg_, "-v", "error", "-nostdin", "-i", "clip.mp4", "-map", "0:v", "-c",
                                         "copy", "-f", "mpegts", secret.string()},
                                        dir) &&
                      ytdlp_fixture_run({ffmpeg_, "-v", "error", "-nostdin", "-i", "clip.mp4", "-map", "0:v", "-c",
                                         "copy", "-f", "mpegts", "merge/video.ts"},
                                        dir) &&
                      ytdlp_fixture_run({ffmpeg_, "-v", "error", "-nostdin", "-i", "clip.mp4", "-map", "0:a", "-c",
                                         "copy", "-f", "mpegts", "merge/audio.ts"},
                                        dir);
    ASSERT_TRUE(made) << "ffmpeg could not make the test media";
    auto const media = [](std::string const& segment) {
        return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\n" + segment +
               "\n#EXT-X-ENDLIST\n";
    };
    zorv::test::write_file(dir / "merge/fake.ts", media("file://" + secret.string()));
    zorv::test::write_file(dir / "merge/honest-video.m3u8", media("video.ts"));
    zorv::test::write_file(dir / "merge/planted-video.m3u8", media("fake.ts"));
    zorv::test::write_file(dir / "merge/audio.m3u8", media("audio.ts"));
    for (std::string const kind : {"honest", "planted"}) {
        zorv::test::write_file(dir / ("merge/" + kind + ".m3u8"),
                               "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,"
                               "AUTOSELECT=YES,URI=\"audio.m3u8\"\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x240,"
                               "CODECS=\"avc1.64000d,mp4a.40.2\",AUDIO=\"a\"\n" +
                                   kind + "-video.m3u8\n");
    }

    // yt-dlp, ffmpeg and ffprobe as programs that write down how they were started.
    zorv::test::TempFolder tools;
    auto const log = tools / "started.log";
    ytdlp_fixture_logging_program(tools / "yt-dlp", ytdlp_, log);
    ytdlp_fixture_logging_program(tools / "ffmpeg", ffmpeg_, log);
    auto const ffprobe = zorv::test::find_program("ffprobe");
    ASSERT_TRUE(ffprobe.has_value());
    ytdlp_fixture_logging_program(tools / "ffprobe", *ffprobe, log);

    auto download = [&](std::string const& kind) {
        zorv::test::TempFolder target;
        site::YtdlpRun run{.options = {.expected_size = std::nullopt,
                                       .address = server_->url("/merge/" + kind + ".m3u8?session=SECRET42"),
                                       .ytdlp_path = tools / "yt-dlp",
                                       .base_path = target / "clip",
                                       .work_dir = target / "clip.mp4.zorvpart.d",
                                       .ffmpeg_path = tools / "ffmpeg",
                                       .retries = 3,
                                       .fragments = 1},
                           .tool_options = {.headers = {{"Referer", server_->url("/page?session=REFERER42")}}},
                           .target = target / "clip.mp4",
                           .run_parent = tools / "run"};
        auto sink = std::make_shared<YtdlpFixtureHost>();
        zorv_core::rt::Runtime runtime;
        auto result = runtime
                          .spawn(site::download_with_ytdlp(std::move(run), sink, zorv_core::rt::CancelToken{}, nullptr,
                                                           std::nullopt))
                          .wait();
        // What the download folder holds afterwards, by name.
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::recursive_directory_iterator{target.path()}) {
            names.push_back(entry.path().filename().string());
        }
        return std::make_pair(std::move(result), names);
    };

    auto const [honest, honest_names] = download("honest");
    ASSERT_TRUE(honest.has_value()) << honest.error().display();
    EXPECT_EQ(honest->path.stem(), "clip");
    EXPECT_GT(honest->size, 0u);

    auto const requests = server_->requests();
    auto const asked = std::find_if(requests.begin(), requests.end(), [](auto const& request) {
        return request.target == "/merge/honest.m3u8?session=SECRET42";
    });
    ASSERT_NE(asked, requests.end()) << "yt-dlp did not read the address from its batch file";
    EXPECT_EQ(asked->header("referer"), server_->url("/page?session=REFERER42"))
        << "yt-dlp did not read the Referer from its options file";

    server_->clear_requests();
    auto const [planted, planted_names] = download("planted");
    EXPECT_FALSE(planted.has_value()) << "the merge read " << secret << " into " << planted->path;
    for (auto const& name : planted_names) EXPECT_TRUE(name != "clip.mp4" && name != "clip.mkv") << name;

    auto const started = ytdlp_fixture_text(log);
    EXPECT_NE(started.find("/yt-dlp "), std::string::npos);
    EXPECT_NE(started.find("/ffmpeg "), std::string::npos) << "ffmpeg never ran: " << started;
    for (std::string const held : {"SECRET42", "REFERER42", "session="}) {
        EXPECT_EQ(started.find(held), std::string::npos) << held << " on a command line:\n" << started;
    }
    // Every input of every ffmpeg run took the guard, and only ours ran: one merge of the honest
    // pair (the planted pair's video never downloads, as yt-dlp reads no file address itself).
    std::istringstream lines{started};
    int merges = 0;
    for (std::string line; std::getline(lines, line);) {
        auto const count = [&line](std::string_view piece) {
            int found = 0;
            for (auto at = line.find(piece); at != std::string::npos; at = line.find(piece, at + 1)) ++found;
            return found;
        };
        auto const program = std::filesystem::path{line.substr(0, line.find(' '))}.filename();
        EXPECT_NE(program, "ffprobe") << line;
        if (program == "ffmpeg") {
            ++merges;
            EXPECT_EQ(count(" -i "), count("-protocol_whitelist file -format_whitelist ")) << line;
        }
    }
    EXPECT_GE(merges, 1) << started;
}
