#include "core/adds/probe.hpp"

#include "core/adds/prefetch.hpp"

#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/manager_core.hpp"
#include "core/store/store.hpp"
#include "tests/core/adds/probe_support.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace adds = zorv_core::adds;
namespace manager = zorv_core::manager;
namespace rt = zorv_core::rt;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv_core::store::DownloadKind;

namespace {

// A manager over a fresh database, with categories whose folders lie in a temporary folder, and
// a runtime to probe on.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override { mgr = zorv::test::manager_for_probes(temp, settings_); }

    zorv::Expected<adds::ProbeResult> probe(adds::ProbeRequest request, adds::ProbeEnv env = {})
    {
        env.settings_in_force = manager::faces_of(mgr).settings_in_force;
        env.downloads = manager::shared_reads(mgr);
        env.sources = {.clients = &mgr->clients(), .credentials = &mgr->credentials()};
        return runtime.spawn(adds::probe(std::move(env), std::move(request))).wait();
    }

    adds::ProbeResult probe_ok(std::string url, adds::ProbeEnv env = {})
    {
        env.settings_in_force = manager::faces_of(mgr).settings_in_force;
        env.downloads = manager::shared_reads(mgr);
        env.sources = {.clients = &mgr->clients(), .credentials = &mgr->credentials()};
        return zorv::test::probe_ok(runtime, std::move(env), std::move(url));
    }

    std::string folder_of(std::string_view category) const
    {
        for (auto const& c : settings_.categories) {
            if (c.id == category) return c.save_dir;
        }
        return {};
    }

    zorv::test::TempFolder temp;
    settings::Settings settings_;
    std::shared_ptr<manager::ManagerCore> mgr;
    HttpServer server;
    rt::Runtime runtime;
};

// The reply with `type` as its only Content-Type.
Reply with_type(Reply reply, std::string type)
{
    std::erase_if(reply.headers, [](auto const& h) { return zorv_core::text::ascii_lower(h.first) == "content-type"; });
    reply.header("content-type", std::move(type));
    return reply;
}

}  // namespace

TEST_F(ProbeTest, httpAnswersBecomeNameSizeResumabilityAndType)
{
    auto const file = Resource::generated(5000);
    struct Row {
        char const* name;
        std::function<Reply(ReceivedRequest const&)> answer;
        char const* path;
        std::string file_name;
        std::optional<std::uint64_t> size;
        bool resumable;
        std::optional<std::string> mime;
        std::optional<std::string> warning;
    };
    std::vector<Row> const rows = {
        {"ranged answer with its total and a named attachment",
         [&](auto const& r) {
             return serve_resource(r, file).header("content-disposition", "attachment; filename=\"report.pdf\"");
         },
         "/get", "report.pdf", 5000, true, std::nullopt, std::nullopt},
        {"a 416 to the range, then the whole file",
         [&](auto const& r) {
             if (r.header("range")) return Reply::text(416, "");
             return serve_resource(r, file);
         },
         "/files/data.bin", "data.bin", 5000, false, std::nullopt, std::nullopt},
        {"a range that starts late is not trusted",
         [&](auto const& r) { return serve_resource(r, file, {.content_range = "bytes 100-4999/5000"}); },
         "/files/late.bin", "late.bin", std::nullopt, false, std::nullopt,
         "server answered with a range starting at 100"},
        {"an unknown total keeps the size open",
         [&](auto const& r) { return serve_resource(r, file, {.content_range = "bytes 0-4999/*"}); }, "/files/open.bin",
         "open.bin", std::nullopt, true, std::nullopt, std::nullopt},
        {"a web page in mixed case with a charset",
         [](auto const&) { return with_type(Reply::text(200, "<html></html>"), "Text/HTML; charset=utf-8"); }, "/page",
         "page.html", 13, false, "text/html", std::string{adds::WebPageWarning}},
        {"the bare type text/htm is not a web page",
         [](auto const&) { return with_type(Reply::text(200, "<html></html>"), "text/htm"); }, "/notes.htm",
         "notes.htm", 13, false, "text/htm", std::nullopt},
        {"a refused address", [](auto const&) { return Reply::not_found(); }, "/missing.zip", "missing.zip",
         std::nullopt, false, std::nullopt, "HTTP 404 Not Found"},
        {"a DASH manifest that no stream reader reads is a plain file",
         [](auto const&) { return with_type(Reply::text(200, "<MPD/>"), "application/dash+xml"); }, "/manifest",
         "manifest.mpd", 6, false, "application/dash+xml", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        server.route(row.path, row.answer);
        auto const result = probe_ok(server.url(row.path));
        EXPECT_EQ(result.url, server.url(row.path));
        EXPECT_EQ(result.final_url, server.url(row.path));
        EXPECT_EQ(result.file_name, row.file_name);
        EXPECT_EQ(result.size, row.size);
        EXPECT_EQ(result.resumable, row.resumable);
        EXPECT_EQ(result.mime, row.mime);
        EXPECT_EQ(result.kind, DownloadKind::http);
        EXPECT_EQ(result.warning, row.warning);
        // Every warning of the plain road reaches the window with its code.
        EXPECT_EQ(result.warning_code.has_value(), row.warning.has_value() && adds::warning_words(*row.warning));
    }
    // No request ever asks for more than the head: every one is "bytes=0-" or the plain repeat.
    for (auto const& request : server.requests()) {
        auto const range = request.header("range");
        EXPECT_TRUE(!range || *range == "bytes=0-") << request.target;
    }
}

TEST_F(ProbeTest, redirectsGiveTheFinalAddressAndItsName)
{
    auto const file = Resource::generated(100);
    server.route("/short", [&](auto const&) { return Reply::redirect(302, server.url("/real/archive.tar.gz")); });
    server.route("/real/archive.tar.gz", [&](auto const& r) { return serve_resource(r, file); });

    auto const result = probe_ok(server.url("/short"));
    EXPECT_EQ(result.final_url, server.url("/real/archive.tar.gz"));
    EXPECT_EQ(result.file_name, "archive.tar.gz");
    EXPECT_EQ(result.category, "compressed");
    EXPECT_EQ(result.save_dir, folder_of("compressed"));
}

TEST_F(ProbeTest, aServerThatDoesNotAnswerInTimeLeavesANameFromTheAddress)
{
    server.route("/", [](auto const&) {
        Reply reply = Reply::text(200, "late");
        reply.head_delay = std::chrono::seconds{3};
        return reply;
    });
    adds::ProbeEnv env;
    env.head_limit = std::chrono::milliseconds{100};
    auto const result = probe_ok(server.url("/"), env);
    // A path of only "/" names the file after the host.
    EXPECT_EQ(result.file_name, "127.0.0.1");
    EXPECT_EQ(result.final_url, result.url);
    EXPECT_EQ(result.size, std::nullopt);
    EXPECT_FALSE(result.resumable);
    EXPECT_EQ(result.warning, std::string{adds::NoAnswerWarning});
    // The window says it in the user's language from its code, which travels in the answer.
    EXPECT_EQ(result.warning_code, "noAnswer");
    EXPECT_NE(adds::to_json(result).find(R"("warningCode":"noAnswer","warningArgs":{"seconds":"30"})"),
              std::string::npos)
        << adds::to_json(result);
}

// Each sentence a probe writes as its warning has a code for the window, with the arguments it
// names; a tool's own words have none and are shown as they stand.
TEST(ProbeWarningWordsTest, theProbesSentencesHaveCodesAndOtherWordsNone)
{
    using Args = std::map<std::string, std::string>;
    struct Case {
        std::string text;
        std::optional<std::string> code;
        Args args;
    };
    Case const cases[] = {
        {"HTTP 404 Not Found", "httpStatus", {{"status", "404"}, {"reason", "Not Found"}}},
        {"Connection refused (127.0.0.1 port 9)", "connectionRefused", {{"host", "127.0.0.1"}, {"port", "9"}}},
        {std::string{adds::WebPageWarning}, "webPage", {}},
        {std::string{adds::NoVideoWarning}, "noVideo", {}},
        {std::string{adds::NoAnswerWarning}, "noAnswer", {{"seconds", "30"}}},
        {std::string{adds::StreamProbeTimedOut}, "playlistTimedOut", {}},
        {std::string{adds::WebPageInsteadOfFile}, "webPageInsteadOfFile", {}},
        {"ERROR: [generic] Unsupported URL: http://127.0.0.1/", std::nullopt, {}},
        {std::string{adds::WebPageWarning} + " ", std::nullopt, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const words = adds::warning_words(c.text);
        ASSERT_EQ(words.has_value(), c.code.has_value());
        if (!words) continue;
        EXPECT_EQ(words->first, *c.code);
        EXPECT_EQ(words->second, c.args);
    }
}

// The media modules' own reader: the playlist is read, the request's cookies go along as one
// header fit to be sent, and the whole reading has a limit.
TEST_F(ProbeTest, streamPlaylistsAreReadWithTheRequestsCookiesWithinTheLimit)
{
    server.route("/show/master.m3u8", [](auto const&) {
        return with_type(Reply::text(200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=1280x720\nv.m3u8\n"),
                         "application/vnd.apple.mpegurl");
    });
    server.route("/show/v.m3u8", [](auto const&) {
        return Reply::text(200, "#EXTM3U\n#EXTINF:6,\na.ts\n#EXTINF:4,\nb.ts\n#EXT-X-ENDLIST\n");
    });
    server.route("/slow/list.m3u8", [](auto const&) {
        Reply reply = Reply::text(200, "#EXTM3U\n");
        reply.head_delay = std::chrono::milliseconds{5000};
        return reply;
    });
    adds::ProbeEnv env;
    env.media.stream = adds::stream_probe();
    // Room for two playlists on a busy machine under the sanitizers; only the slow case below
    // is meant to reach the limit, and it gets a shorter one.
    env.stream_limit = std::chrono::seconds{30};

    struct CookieCase {
        std::optional<std::string> cookies;
        std::optional<std::string> sent;
    };
    CookieCase const cases[] = {
        {"a=1\nb=\xC3\xA9 ", "a=1_b=_"},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        server.clear_requests();
        adds::ProbeRequest request;
        request.url = server.url("/show/master.m3u8");
        request.cookies = c.cookies;
        env.settings_in_force = manager::faces_of(mgr).settings_in_force;
        env.downloads = manager::shared_reads(mgr);
        env.sources = {.clients = &mgr->clients(), .credentials = &mgr->credentials()};
        auto const found = runtime.spawn(adds::probe(env, std::move(request))).wait();
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->kind, DownloadKind::hls);
        EXPECT_EQ(found->warning, std::nullopt);
        ASSERT_TRUE(found->media_json);
        EXPECT_NE(found->media_json->find("\"label\":\"720p \u00B7 1.3 Mbps\""), std::string::npos)
            << *found->media_json;
        EXPECT_NE(found->media_json->find("\"duration\":10.0"), std::string::npos) << *found->media_json;
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[0].header("cookie"), c.sent);
        EXPECT_EQ(requests[1].header("cookie"), c.sent);
    }

    env.stream_limit = std::chrono::milliseconds{300};
    auto const slow = probe_ok(server.url("/slow/list.m3u8"), env);
    EXPECT_EQ(slow.kind, DownloadKind::http);
    EXPECT_EQ(slow.warning, std::string{adds::StreamProbeTimedOut});
}

TEST_F(ProbeTest, streamAddressesAreNotFetchedAsFiles)
{
    server.route("/live/Index.M3U8", [](auto const&) { return Reply::text(200, "#EXTM3U"); });
    server.route("/play", [](auto const&) { return Reply::text(200, "x"); });

    // Without a stream reader the playlist's address gives a warning and no request is sent.
    auto const playlist = probe_ok(server.url("/live/Index.M3U8?token=1"));
    EXPECT_EQ(playlist.kind, DownloadKind::http);
    EXPECT_EQ(playlist.warning, std::string{adds::StreamProbeMissing});
    EXPECT_EQ(server.request_count(), 0U);

    // With one, the stream's description is the answer.
    adds::ProbeEnv env;
    env.media.stream = [](std::shared_ptr<zorv_core::http::Client const>, std::string address, zorv_core::http::Headers,
                          adds::ProbeRequest) -> rt::Task<zorv::Expected<adds::MediaFound>> {
        co_return adds::MediaFound{.kind = DownloadKind::hls,
                                   .json = "{\"kind\":\"hls\",\"from\":\"" + address + "\"}"};
    };
    auto const stream = probe_ok(server.url("/live/Index.M3U8?token=1"), env);
    EXPECT_EQ(stream.kind, DownloadKind::hls);
    EXPECT_EQ(stream.file_name, "Index.mp4");
    EXPECT_TRUE(stream.resumable);
    EXPECT_EQ(stream.media_json, "{\"kind\":\"hls\",\"from\":\"" + server.url("/live/Index.M3U8?token=1") + "\"}");

    // A ".m3u8" in the query alone is no playlist: the address is fetched.
    auto const plain = probe_ok(server.url("/play?f=a.m3u8"), env);
    EXPECT_EQ(plain.kind, DownloadKind::http);
    EXPECT_EQ(server.request_count(), 1U);
}

TEST_F(ProbeTest, siteRoadAnswersWithTheVideoOrTheMissingTool)
{
    struct Row {
        char const* name;
        adds::SiteOutcome outcome;
        DownloadKind kind;
        std::string file_name;
        std::optional<std::string> warning;
        std::optional<std::string> needs_tool;
        std::optional<std::uint64_t> size;
    };
    std::vector<Row> const rows = {
        {"a video with a title",
         {.media = adds::MediaFound{DownloadKind::site, "{}", "My: Clip", 1234}},
         DownloadKind::site,
         "My_ Clip.mp4",
         std::nullopt,
         std::nullopt,
         1234},
        {"the tool is missing",
         {.tool_missing = true},
         DownloadKind::site,
         "watch.mp4",
         std::nullopt,
         "yt-dlp",
         std::nullopt},
        {"the tool failed",
         {.error = "This is a playlist."},
         DownloadKind::site,
         "watch.mp4",
         "This is a playlist.",
         std::nullopt,
         std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        adds::ProbeEnv env;
        env.media.site = [outcome = row.outcome](std::string, adds::ProbeRequest) -> rt::Task<adds::SiteOutcome> {
            co_return outcome;
        };
        adds::ProbeRequest request;
        request.url = "https://videos.example/watch";
        request.kind = DownloadKind::site;  // the hint alone sends it down the site road
        auto const result = probe(request, env);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->kind, row.kind);
        EXPECT_EQ(result->file_name, row.file_name);
        EXPECT_EQ(result->warning, row.warning);
        EXPECT_EQ(result->needs_tool, row.needs_tool);
        EXPECT_EQ(result->size, row.size);
        EXPECT_EQ(result->resumable, row.outcome.media.has_value());
    }
}

TEST_F(ProbeTest, aWebPageThatASiteToolReadsBecomesASiteVideo)
{
    server.route("/watch", [](auto const&) { return with_type(Reply::text(200, "<html/>"), "text/html"); });
    adds::ProbeEnv env;
    env.media.site = [](std::string, adds::ProbeRequest) -> rt::Task<adds::SiteOutcome> {
        co_return adds::SiteOutcome{
            .media = adds::MediaFound{DownloadKind::site, "{\"kind\":\"site\"}", "Talk", std::nullopt}};
    };
    auto const result = probe_ok(server.url("/watch"), env);
    EXPECT_EQ(result.kind, DownloadKind::site);
    EXPECT_EQ(result.file_name, "Talk.mp4");
    EXPECT_EQ(result.warning, std::nullopt);
    EXPECT_EQ(result.media_json, "{\"kind\":\"site\"}");

    // A page the tool read without finding a video says so; without the tool nothing was looked for.
    struct Row {
        adds::SiteOutcome outcome;
        std::string_view warning;
    };
    Row const rows[] = {
        {{.error = "no playable variant found"}, adds::NoVideoWarning},
        {{.tool_missing = true}, adds::WebPageWarning},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.warning);
        env.media.site = [outcome = row.outcome](std::string, adds::ProbeRequest) -> rt::Task<adds::SiteOutcome> {
            co_return outcome;
        };
        auto const page = probe_ok(server.url("/watch"), env);
        EXPECT_EQ(page.kind, DownloadKind::http);
        EXPECT_EQ(page.warning, std::string{row.warning});
    }
}

TEST_F(ProbeTest, duplicatesAndExistingFilesAreReported)
{
    auto const file = Resource::generated(10);
    server.route("/same.zip", [&](auto const& r) { return serve_resource(r, file); });
    store::DownloadRecord existing;
    existing.id = 4;
    existing.url = "http://elsewhere.example/x";
    existing.final_url = server.url("/same.zip");
    existing.status = store::DownloadStatus::completed;
    mgr->downloads().insert(existing);
    std::filesystem::create_directories(folder_of("compressed"));
    std::ofstream{std::filesystem::path{folder_of("compressed")} / "same.zip"} << "x";

    auto const result = probe_ok(server.url("/same.zip"));
    EXPECT_EQ(result.duplicate_of, 4U);
    EXPECT_TRUE(result.file_exists);
}

TEST_F(ProbeTest, refusalsOfTheAddressEndTheProbe)
{
    for (auto const* url : {"mailto:someone@example.com", "", "http://"}) {
        SCOPED_TRACE(url);
        adds::ProbeRequest request;
        request.url = url;
        auto const result = probe(request);
        EXPECT_FALSE(result.has_value());
    }
}

TEST_F(ProbeTest, ftpAddressesTakeTheFtpRoadWhateverTheHint)
{
    zorv::test::FtpServer ftp{{.file = std::string(3000, 'f')}};
    adds::ProbeRequest request;
    request.url = ftp.url("/pub/file.bin");
    request.url.replace(0, 3, "FTP");
    request.kind = DownloadKind::http;
    auto const result = probe(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->kind, DownloadKind::ftp);
    EXPECT_EQ(result->size, 3000U);
    EXPECT_TRUE(result->resumable);
    EXPECT_EQ(result->file_name, "file.bin");
    EXPECT_EQ(result->warning, std::nullopt);

    // A server that refuses the file still answers a result, with its refusal as the warning.
    ftp.configure([](auto& o) {
        o.replies["SIZE"] = "550 No such file\r\n";
        o.replies["RETR"] = "550 No such file\r\n";
    });
    auto const refused = probe(request);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->kind, DownloadKind::ftp);
    EXPECT_EQ(refused->size, std::nullopt);
    EXPECT_FALSE(refused->resumable);
    ASSERT_TRUE(refused->warning.has_value());
    EXPECT_NE(refused->warning->find("550"), std::string::npos) << *refused->warning;
}

TEST_F(ProbeTest, ftpThroughAnHttpProxySaysItTakesOneConnection)
{
    zorv::test::LogCapture log{"zorv_core::adds"};
    server.fallback([](ReceivedRequest const&) { return Reply::text(200, std::string(2000, 'f')); });
    settings_.proxy.mode = "manual";
    settings_.proxy.ftp = settings::ProxyServer{.host = "127.0.0.1", .port = server.port(), .user = "", .password = ""};
    settings_.proxy.bypass = "";
    auto const result = probe_ok("ftp://user:s3cret@files.example/pub/file.bin");
    EXPECT_EQ(result.kind, DownloadKind::ftp);
    EXPECT_EQ(result.size, 2000U);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(
        log.any_contains(fmt::format("FTP from files.example goes through the HTTP proxy 127.0.0.1:{} with 1 "
                                     "connection unless the download is set to more",
                                     server.port())))
        << log.dump();
    EXPECT_FALSE(log.any_contains("s3cret")) << log.dump();
}

TEST(ProbeJson, keysInOrderAndPhotosOnlyWhenThere)
{
    adds::ProbeResult result;
    result.url = "http://a/b.zip";
    result.final_url = "http://a/b.zip";
    result.file_name = "b.zip";
    result.size = 5;
    result.category = "compressed";
    result.save_dir = "/d";
    EXPECT_EQ(adds::to_json(result),
              "{\"url\":\"http://a/b.zip\",\"finalUrl\":\"http://a/b.zip\",\"fileName\":\"b.zip\",\"size\":5,"
              "\"resumable\":false,\"mime\":null,\"kind\":\"http\",\"category\":\"compressed\",\"saveDir\":\"/d\","
              "\"media\":null,\"duplicateOf\":null,\"fileExists\":false,\"warning\":null,\"warningCode\":null,"
              "\"warningArgs\":null,\"needsTool\":null}");
    result.media_json = "{\"kind\":\"site\"}";
    result.photos = {"p1", "p2"};
    auto const text = adds::to_json(result);
    EXPECT_NE(text.find("\"media\":{\"kind\":\"site\"},\"duplicateOf\""), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(",\"needsTool\":null,\"photos\":[\"p1\",\"p2\"]}")) << text;
}

TEST(MediaNames, containersStayAndOthersBecomeMp4OrM4a)
{
    struct Row {
        char const* name;
        char const* media;
        char const* audio;
    };
    constexpr Row rows[] = {
        {"clip", "clip.mp4", "clip.m4a"},          {"clip.mkv", "clip.mkv", "clip.m4a"},
        {"Talk.WEBM", "Talk.WEBM", "Talk.m4a"},    {"show.flv", "show.mp4", "show.m4a"},
        {".hidden", ".hidden.mp4", ".hidden.m4a"}, {"", "video.mp4", "audio.m4a"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(adds::media_file_name(row.name), row.media);
        EXPECT_EQ(adds::audio_file_name(row.name), row.audio);
    }
}

namespace {

zorv::Expected<adds::Prefetched> prefetch(rt::Runtime& runtime, std::shared_ptr<manager::ManagerCore> mgr,
                                          adds::BrowserDownload request,
                                          std::chrono::milliseconds limit = adds::PrefetchLimit)
{
    adds::ProbeEnv env;
    env.sources = {.clients = &mgr->clients(), .credentials = &mgr->credentials()};
    env.downloads = manager::shared_reads(mgr);
    env.settings_in_force = manager::faces_of(mgr).settings_in_force;
    return runtime.spawn(adds::prefetch_browser_download(std::move(env), std::move(request), limit)).wait();
}

}  // namespace

TEST_F(ProbeTest, prefetchRefusesAWebPageOnlyWhereTheBrowserExpectedAFile)
{
    server.route("/page",
                 [](auto const&) { return with_type(Reply::text(200, "<html/>"), "text/html; charset=utf-8"); });
    server.route("/htm", [](auto const&) { return with_type(Reply::text(200, "<html/>"), "text/htm"); });
    server.route("/untyped", [](auto const&) { return Reply::text(200, "data"); });
    server.route("/gone", [](auto const&) { return with_type(Reply::text(404, "<html/>"), "text/html"); });

    struct Row {
        char const* name;
        char const* path;
        std::optional<std::string> file_name;
        std::optional<std::string> mime;
        std::optional<std::string> refusal;  // none: taken over
    };
    std::vector<Row> const rows = {
        {"a page for a pdf", "/page", "a.pdf", "application/pdf", std::string{adds::WebPageInsteadOfFile}},
        {"a page for a page name in capitals", "/page", "index.HTML", "application/pdf", std::nullopt},
        {"a page the browser saw as one", "/page", "a.pdf", "text/html;charset=utf-8", std::nullopt},
        {"a short type does not count as a page", "/page", "a.pdf", "text/htm",
         std::string{adds::WebPageInsteadOfFile}},
        {"text/htm is no page", "/htm", "a.pdf", std::nullopt, std::nullopt},
        {"no type at all", "/untyped", "a.pdf", std::nullopt, std::nullopt},
        {"a refused address gives the status", "/gone", "a.pdf", std::nullopt, "HTTP 404 Not Found"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        adds::BrowserDownload request{.url = server.url(row.path), .file_name = row.file_name, .mime = row.mime};
        auto const result = prefetch(runtime, mgr, request);
        if (row.refusal) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *row.refusal);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

// Where the browser could not tell what a download is, the server's answer decides by the capture
// rules: a page is never taken, a file named only by Content-Disposition is taken by that name.
TEST_F(ProbeTest, aCheckDecidesByTheServersAnswer)
{
    server.route("/get", [](auto const&) {
        Reply reply = with_type(Reply::text(200, std::string(4096, 'z')), "application/zip");
        reply.header("content-disposition", "attachment; filename=\"Report Q3 final.zip\"");
        return reply;
    });
    server.route("/page", [](auto const&) { return with_type(Reply::text(200, "<html/>"), "text/html"); });
    server.route("/notes", [](auto const&) { return with_type(Reply::text(200, "notes"), "text/plain"); });
    server.route("/small.zip", [](auto const&) { return with_type(Reply::text(200, "z"), "application/zip"); });
    server.route("/slow.zip", [](auto const&) {
        Reply reply = with_type(Reply::text(200, "z"), "application/zip");
        reply.head_delay = std::chrono::seconds{3};
        return reply;
    });
    settings_.capture_min_size_kb = 1;
    settings_.capture_extensions = {"zip", "iso"};

    struct Row {
        char const* path;
        std::optional<std::string> file_name;  // what the browser knew
        std::optional<std::string> taken_as;   // none: refused with `refusal`
        std::string refusal{};
    };
    std::vector<Row> const rows = {
        {"/get", std::nullopt, "Report Q3 final.zip"},
        {"/get", "get", "Report Q3 final.zip"},
        {"/page", "index.html", std::nullopt, std::string{adds::LinkToAPage}},
        {"/notes", std::nullopt, std::nullopt, "Zorv does not take .txt files"},
        {"/small.zip", std::nullopt, std::nullopt, "the file is smaller than Zorv's capture minimum"},
        {"/slow.zip", std::nullopt, std::nullopt, std::string{adds::NoAnswerInTime}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        adds::BrowserDownload request{.url = server.url(row.path), .file_name = row.file_name, .check = true};
        auto const result = prefetch(runtime, mgr, request, std::chrono::milliseconds{1000});
        if (row.taken_as) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->file_name, row.taken_as);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), row.refusal);
        }
    }
}

TEST_F(ProbeTest, prefetchLetsUncheckedAndSlowDownloadsThrough)
{
    server.route("/slow", [](auto const&) {
        Reply reply = with_type(Reply::text(200, "<html/>"), "text/html");
        reply.head_delay = std::chrono::seconds{3};
        return reply;
    });
    // Streams and FTP are never asked for.
    for (auto const& request : {adds::BrowserDownload{.url = server.url("/x.m3u8")},
                                adds::BrowserDownload{.url = server.url("/x"), .mime = "application/dash+xml"},
                                adds::BrowserDownload{.url = "ftp://127.0.0.1:1/x"}}) {
        SCOPED_TRACE(request.url);
        EXPECT_TRUE(prefetch(runtime, mgr, request).has_value());
    }
    EXPECT_EQ(server.request_count(), 0U);

    auto const slow =
        prefetch(runtime, mgr, {.url = server.url("/slow"), .file_name = "a.zip"}, std::chrono::milliseconds{100});
    EXPECT_TRUE(slow.has_value());

    auto const bad = prefetch(runtime, mgr, {.url = "nothing"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "\"nothing\" is not a valid address");
}

TEST_F(ProbeTest, aTransferLinkIsProbedAtItsDirectAddressWithoutItsSecrets)
{
    HttpServer service{{.tls = true}};
    auto const base = "https://localhost:" + std::to_string(service.port());
    service.route("/api/v4/transfers/T1/waybill", [&](auto const&) {
        return Reply::text(200, "{\"filename\":\"Holiday: photos.zip\",\"segments\":[{\"url\":\"" + base +
                                    "/direct\",\"size\":777}]}");
    });
    service.route("/direct", [](auto const&) {
        Reply reply = Reply::text(200, "bytes of unknown length");
        reply.omit_content_length = true;
        return reply;
    });
    settings_.ignore_cert_errors = true;
    adds::ProbeEnv env;
    env.transfer_domain = "localhost";
    adds::ProbeRequest request;
    request.url = "https://localhost/download/local-bartender?transferId=T1&secret=S1&apiBase=" + base + "/api/v4";
    request.cookies = "session=secret";
    request.headers = {{{"authorization", "Bearer secret"}}};
    auto const result = probe(request, env);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->file_name, "Holiday_ photos.zip");
    EXPECT_EQ(result->final_url, base + "/direct");
    EXPECT_EQ(result->size, 777U);  // the direct answer gave none: the service's size stands
    EXPECT_EQ(result->kind, DownloadKind::http);
    EXPECT_EQ(result->category, "compressed");

    auto const requests = service.requests();
    auto const direct =
        std::find_if(requests.begin(), requests.end(), [](auto const& r) { return r.path() == "/direct"; });
    ASSERT_NE(direct, requests.end());
    EXPECT_FALSE(direct->header("cookie"));
    EXPECT_FALSE(direct->header("authorization"));
}
