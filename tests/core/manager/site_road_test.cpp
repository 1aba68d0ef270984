// Site downloads through the manager with Debian's yt-dlp against loopback pages: a page with a
// plain MP4 goes the yt-dlp way, a DASH manifest played while it downloads is fetched piece by
// piece. Both end with the finished file in place and the record named after it.
#include "core/manager/site_road.hpp"

#include "core/settings/settings_service.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ytdlp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using zorv::test::eventually;
using zorv::test::Reply;
namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
namespace process = zorv_platform::process;
using store::DownloadStatus;

// The media the pages offer, made once by ffmpeg for the whole program: a small MP4 and a DASH
// manifest of separate video and audio with its segment files. Empty when ffmpeg failed.
struct SiteRoadMedia {
    std::string mp4;
    std::vector<std::pair<std::string, std::string>> dash;  // (file name, bytes), the manifest first
};

SiteRoadMedia const& site_road_media()
{
    static SiteRoadMedia const media = [] {
        SiteRoadMedia made;
        auto const ffmpeg = zorv::test::find_program("ffmpeg");
        if (!ffmpeg) return made;
        zorv::test::TempFolder folder;
        auto const make = [&](std::vector<std::string> argv, std::filesystem::path const& where) {
            argv.insert(argv.begin(), {*ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                       "testsrc=duration=3:size=160x120:rate=10", "-f", "lavfi", "-i",
                                       "sine=duration=3", "-c:v", "libx264", "-g", "10", "-c:a", "aac"});
            std::filesystem::create_directories(where);
            auto done =
                process::run_blocking({.argv = std::move(argv), .working_folder = where}, std::chrono::seconds{60});
            return done && done->status.success();
        };
        if (!make({"-movflags", "+faststart", "clip.mp4"}, folder.path())) return made;
        if (!make({"-f", "dash", "-seg_duration", "1", "-use_template", "1", "-use_timeline", "0", "out.mpd"},
                  folder / "dash")) {
            return made;
        }
        made.mp4 = zorv::test::file_bytes(folder / "clip.mp4");
        made.dash.emplace_back("out.mpd", zorv::test::file_bytes(folder / "dash" / "out.mpd"));
        for (auto const& entry : std::filesystem::directory_iterator{folder / "dash"}) {
            auto name = entry.path().filename().string();
            if (name != "out.mpd") made.dash.emplace_back(name, zorv::test::file_bytes(entry.path()));
        }
        return made;
    }();
    return media;
}

class SiteRoadTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        ytdlp_ = zorv::test::find_program("yt-dlp");
        std::string problem;
        if (!ytdlp_) {
            problem = "yt-dlp is needed (scripts/install-deps installs it)";
        } else if (site_road_media().mp4.empty()) {
            problem = "ffmpeg is needed (scripts/install-deps installs it)";
        }
        if (problem.empty()) return;
        if (zorv::test::real_servers_required()) FAIL() << problem;
        GTEST_SKIP() << problem;
    }

    // Opens the manager with Debian's yt-dlp (or `program`) and no daily update.
    manager::ManagerCore& open_with_ytdlp(std::optional<std::filesystem::path> program = std::nullopt)
    {
        auto& m = open();
        auto s = m.settings();
        s.ytdlp_path = program.value_or(*ytdlp_).string();
        s.ytdlp_auto_update = false;
        settings::apply_settings(*m.settings_snapshot(), s);
        return m;
    }

    // "/watch.html" shows a video whose file lives on `localhost`, another name for this server:
    // the browser's cookies were given for the page's host and must stay with it.
    void serve_mp4_page()
    {
        auto const& media = site_road_media();
        server.route("/clip.mp4", [&media](auto const& request) {
            return serve_resource(request, zorv::test::Resource::text(media.mp4));
        });
        auto const page = fmt::format("<html><body><video src=\"http://localhost:{}/clip.mp4\"></video></body></html>",
                                      server.port());
        server.route("/watch.html", [page](auto const&) {
            auto reply = Reply::text(200, page);
            reply.header("content-type", "text/html");
            return reply;
        });
    }

    void serve_dash()
    {
        for (auto const& [name, bytes] : site_road_media().dash) {
            server.route("/dash/" + name, [body = bytes](auto const& request) {
                return serve_resource(request, zorv::test::Resource::text(body));
            });
        }
    }

    store::DownloadRecord site_record(std::uint64_t id, std::string const& path, std::string const& name) const
    {
        auto r = record(id, path);
        r.kind = store::DownloadKind::site;
        r.file_name = name;
        return r;
    }

    bool ended(std::uint64_t id) const
    {
        auto const s = status(id);
        return (s == DownloadStatus::completed || s == DownloadStatus::failed) && !running(id);
    }

    std::vector<std::string> log_of(std::uint64_t id)
    {
        auto const lines = mgr->with_state([id](manager::ManagerCore::State& s) { return s.downloads.at(id).log; });
        return {lines.begin(), lines.end()};
    }

    static bool has_line(std::vector<std::string> const& log, std::string_view text)
    {
        return std::any_of(log.begin(), log.end(), [text](auto const& line) { return line.find(text) != line.npos; });
    }

    std::optional<std::filesystem::path> ytdlp_;
};

TEST_F(SiteRoadTest, anMp4PageIsDownloadedByYtdlpAndTheRecordTakesTheFilesName)
{
    serve_mp4_page();
    auto& m = open_with_ytdlp();
    // The add flow named it after the page; yt-dlp picks the container.
    auto r = site_record(1, "/watch.html", "clip.mkv");
    r.cookies = "session=1";
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }, std::chrono::seconds{60}));
    auto const done = m.downloads().get_download(1).value();
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_EQ(done.file_name, "clip.mp4");
    EXPECT_TRUE(zorv::test::read_bytes(download_dir() / "clip.mp4") == site_road_media().mp4);
    EXPECT_FALSE(std::filesystem::exists(download_dir() / "clip.mkv.zorvpart.d"));
    auto const log = log_of(1);
    EXPECT_TRUE(has_line(log, fmt::format("Downloading the video on {} with yt-dlp", r.url)));
    EXPECT_TRUE(has_line(log, "Running yt-dlp --newline"));

    bool page_seen = false;
    bool media_seen = false;
    for (auto const& request : server.requests()) {
        if (request.path() == "/watch.html") {
            page_seen = true;
            EXPECT_EQ(request.header("cookie"), std::optional<std::string>{"session=1"});
        } else if (request.path() == "/clip.mp4") {
            media_seen = true;
            EXPECT_EQ(request.header("cookie"), std::nullopt);
        }
    }
    EXPECT_TRUE(page_seen);
    EXPECT_TRUE(media_seen);
}

TEST_F(SiteRoadTest, aDashVideoPlayedWhileItDownloadsIsFetchedPieceByPiece)
{
    serve_dash();
    auto& m = open_with_ytdlp();
    // The download is named "talk.mkv", but the format's container is MP4: the result goes
    // beside the user's own "talk.mp4", never over it.
    zorv::test::write_file(download_dir() / "talk.mp4", "the user's talk");
    auto r = site_record(1, "/dash/out.mpd", "talk.mkv");
    r.play_while_downloading = true;
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }, std::chrono::seconds{60}));
    auto const done = m.downloads().get_download(1).value();
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_EQ(done.file_name, "talk (1).mp4");
    EXPECT_GT(std::filesystem::file_size(download_dir() / "talk (1).mp4"), 1000U);
    EXPECT_EQ(zorv::test::file_bytes(download_dir() / "talk.mp4"), "the user's talk");
    EXPECT_FALSE(std::filesystem::exists(download_dir() / "talk.mkv.zorvpart.d"));
    auto const log = log_of(1);
    EXPECT_TRUE(has_line(log, "Fetching the video piece by piece, to play it while it downloads"));
    EXPECT_FALSE(has_line(log, "Running yt-dlp"));
    // The pieces came from the server to us (yt-dlp only described them): both initialisation
    // segments and every piece of the picture.
    auto const requests = server.requests();
    for (auto const& piece : site_road_media().dash) {
        auto const& name = piece.first;
        if (!name.starts_with("init-") && !name.starts_with("chunk-stream0-")) continue;
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&name](auto const& request) {
            return request.path() == "/dash/" + name;
        })) << name;
    }
}

// A pause while yt-dlp runs ends its whole process group and keeps the work folder as the
// download's; the next start continues into the same target.
TEST_F(SiteRoadTest, aPausedSiteDownloadEndsYtdlpAndResumesIntoItsTarget)
{
    std::filesystem::create_directories(temp / "fake");
    auto const fake = zorv::test::FakeYtdlp::make(temp / "fake");
    ASSERT_TRUE(fake) << "python3 is needed";
    fake->scenario(R"({"download": {"grandchild": true, "lines": ["ZORVREQ 18", "ZORVP downloading 10 100 NA 18"],
                      "sleep": 3600}})");
    auto& m = open_with_ytdlp(fake->program());
    add(site_record(1, "/watch.html", "clip.mp4"));
    m.start({1});
    ASSERT_TRUE(eventually([&] { return fake->grandchild().has_value(); }));
    ASSERT_TRUE(eventually([&] {
        auto const detail = m.downloads().download_detail(1);
        return detail && detail->info.downloaded == 10 && detail->info.size == 100U;
    }));
    // The run asks yt-dlp about the page first; the process that downloads is the last one.
    int const group = fake->calls().back()["pid"].get<int>();
    m.pause({1});
    ASSERT_TRUE(eventually([&] { return !running(1); }));
    auto const paused = m.downloads().get_download(1).value();
    EXPECT_EQ(paused.status, DownloadStatus::stopped);
    EXPECT_EQ(paused.temp_path, (download_dir() / "clip.mp4.zorvpart.d").string());
    EXPECT_TRUE(eventually([&] { return !zorv::test::group_alive(group); }));

    // Something now sits at the target, which a new download would avoid; this one resumes.
    zorv::test::write_file(download_dir() / "clip.mp4", "left by the first run");
    fake->scenario(R"({"download": {"files": {"clip.mp4": "video"}, "lines": ["ZORVFILE {home}/clip.mp4"]}})");
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }, std::chrono::seconds{30}));
    auto const done = m.downloads().get_download(1).value();
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_EQ(done.file_name, "clip.mp4");
    EXPECT_EQ(zorv::test::file_bytes(download_dir() / "clip.mp4"), "video");
    auto const calls = fake->calls();
    auto const downloads =
        std::count_if(calls.begin(), calls.end(), [](auto const& c) { return c["mode"] == "download"; });
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(calls.back()["mode"], "download");
    EXPECT_NE(calls.back()["cwd"], download_dir().string());
}

}  // namespace
