// Video-site pages through the commands, with the media probes the program makes when the manager
// opens: a page is read by Debian's yt-dlp over loopback, and an address of a known site becomes a
// download of kind `site` whichever command adds it.
#include "core/adds/intake.hpp"
#include "core/adds/media_probes.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/refresh_target.hpp"
#include "core/manager/manager_core.hpp"
#include "core/media/site.hpp"
#include "core/settings/settings_service.hpp"
#include "core/store/store.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_lib::commands {
namespace {

namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using HttpReply = zorv::test::Reply;

Table site_command_rows()
{
    Table table;
    register_add_commands(table);
    return table;
}

class SiteCommandsTest : public ::testing::Test {
protected:
    SiteCommandsTest()
    {
        settings_.default_save_dir = (temp.path() / "dl").string();
        settings_.categories = settings::default_categories(settings_.default_save_dir, true);
        settings_.proxy.mode = "none";
        // No daily update of a copy of our own from a test.
        settings_.ytdlp_auto_update = false;
        auto opened = store::Store::open(temp.path() / "zorv.db");
        mgr = std::make_shared<manager::ManagerCore>(std::move(opened.value()), [this] { return settings_; });
        auto const faces = zorv_core::manager::faces_of(mgr);
        intake = std::make_shared<zorv_core::adds::Intake>(*faces.events, mgr->clock(), *faces.settings_in_force,
                                                           mgr->downloads(), mgr->store(), *faces.runs, mgr->lists(),
                                                           pending, refresh, mgr->credentials(), nullptr, nullptr);
        auto context = std::make_shared<Registry>();
        context->put_each(faces);
        context->put(intake);
        context->put(
            std::make_shared<zorv_core::adds::MediaProbes const>(zorv_core::adds::media_probes(faces.site_probes)));
        fixture.emplace(site_command_rows(), context);
    }

    std::string call(std::string name, std::string args) { return fixture->text(std::move(name), std::move(args)); }

    zorv::test::TempFolder temp;
    settings::Settings settings_;
    std::shared_ptr<manager::ManagerCore> mgr;
    zorv_core::adds::PendingTables pending;
    zorv_core::adds::RefreshTarget refresh;
    std::shared_ptr<zorv_core::adds::Intake> intake;
    zorv::test::HttpServer server;
    std::optional<CommandFixture> fixture;
};

TEST_F(SiteCommandsTest, aVideoPageIsReadThroughYtdlp)
{
    auto const ytdlp = zorv::test::find_program("yt-dlp");
    if (!ytdlp) {
        if (zorv::test::real_servers_required()) FAIL() << "yt-dlp is not installed (scripts/install-deps)";
        GTEST_SKIP() << "yt-dlp is not installed";
    }
    settings_.ytdlp_path = *ytdlp;
    // The page's video is a playlist whose variants name their codecs and sizes, so that yt-dlp's
    // answer carries what the window offers; yt-dlp reads the master playlist and nothing else.
    server.route("/watch.html", [](auto const&) {
        HttpReply reply = HttpReply::text(200,
                                          "<!doctype html><html><head><title>Night train</title></head>"
                                          "<body><video src=\"/night-train.m3u8\"></video></body></html>");
        reply.header("content-type", "text/html; charset=utf-8");
        return reply;
    });
    server.route("/night-train.m3u8", [](auto const&) {
        HttpReply reply = HttpReply::text(200,
                                          "#EXTM3U\n"
                                          "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,"
                                          "CODECS=\"avc1.42c00d,mp4a.40.2\"\nlow.m3u8\n"
                                          "#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=640x360,"
                                          "CODECS=\"avc1.42c01e,mp4a.40.2\"\nhigh.m3u8\n");
        reply.header("content-type", "application/vnd.apple.mpegurl");
        return reply;
    });

    auto const page = call("probe_url", R"({"req":{"url":")" + server.url("/watch.html") + R"(","kind":"site"}})");
    EXPECT_NE(page.find(R"("kind":"site","category")"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("media":{"kind":"site","variants":[{"id":"h360","label":"360p")"), std::string::npos)
        << page;
    EXPECT_NE(page.find(R"({"id":"h180","label":"180p")"), std::string::npos) << page;
    // yt-dlp titles the page's only video "Night train (1)"; the file is named after the page.
    EXPECT_NE(page.find(R"("fileName":"Night train.mp4")"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("warning":null,"warningCode":null,"warningArgs":null,"needsTool":null)"), std::string::npos)
        << page;

    // A plain <video src> whose answer gives no size: its length is asked of the file, through
    // the session's clients, and is the probe's size and the quality's.
    auto const clip = zorv::test::Resource::generated(3 * 1024 * 1024 + 5);
    server.route("/clip.html", [](auto const&) {
        HttpReply reply = HttpReply::text(200,
                                          "<!doctype html><html><head><title>A page with a video</title></head>"
                                          "<body><video src=\"/clip.mp4\"></video></body></html>");
        reply.header("content-type", "text/html; charset=utf-8");
        return reply;
    });
    server.route("/clip.mp4", [&](auto const& request) { return zorv::test::serve_resource(request, clip); });
    auto const plain = call("probe_url", R"({"req":{"url":")" + server.url("/clip.html") + R"(","kind":"site"}})");
    std::string const size = std::to_string(clip.size());
    EXPECT_NE(plain.find(R"("size":)" + size + ","), std::string::npos) << plain;
    EXPECT_NE(plain.find(R"("label":"Default")"), std::string::npos) << plain;
    EXPECT_NE(plain.find(R"("size":)" + size + "}"), std::string::npos) << plain;

    // What yt-dlp says of a page it cannot read is the probe's warning, and no media.
    auto const missing = call("probe_url", R"({"req":{"url":")" + server.url("/gone.html") + R"(","kind":"site"}})");
    EXPECT_NE(missing.find(R"("media":null)"), std::string::npos) << missing;
    EXPECT_NE(missing.find("404"), std::string::npos) << missing;
    EXPECT_NE(missing.find(R"("needsTool":null)"), std::string::npos) << missing;
}

TEST_F(SiteCommandsTest, anAddressOfAKnownSiteBecomesASiteDownload)
{
    auto const& hosts = zorv_core::media::site::build_site_hosts();
    std::string const video = "https://" + hosts.second_domain + "/video/12345";
    ASSERT_TRUE(zorv_core::media::site::is_site_url(video)) << video;
    std::string const file = "http://files.example/video/12345.iso";

    auto const pending = call("new_pending_from_url", R"({"url":")" + video + R"("})");
    auto const list = call("new_pending_links", R"({"urls":[")" + video + R"("],"source":"batch"})");
    struct KindRow {
        char const* name;
        std::string command;
        std::string args;
    };
    // Nothing starts: the addresses lead nowhere.
    std::vector<KindRow> const rows = {
        {"add_download", "add_download", R"({"req":{"url":")" + video + R"(","startNow":false}})"},
        {"a plain file beside it", "add_download", R"({"req":{"url":")" + file + R"(","startNow":false}})"},
        {"a confirmed pending addition", "confirm_pending",
         R"({"id":)" + pending + R"(,"req":{"url":")" + video + R"(","startNow":false}})"},
        {"a link list", "add_links", R"({"req":{"pendingId":)" + list + R"(,"urls":[")" + video + R"("]}})"},
    };
    std::vector<store::DownloadKind> kinds;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const answer = call(row.command, row.args);
        auto const id = std::stoull(answer.front() == '[' ? answer.substr(1) : answer);
        kinds.push_back(mgr->downloads().get_download(id).value().kind);
    }
    EXPECT_EQ(kinds, (std::vector{store::DownloadKind::site, store::DownloadKind::http, store::DownloadKind::site,
                                  store::DownloadKind::site}));
}

}  // namespace
}  // namespace zorv_lib::commands
