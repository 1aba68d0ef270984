#include "core/media/site.hpp"

#include "core/base/rt.hpp"
#include "core/media/program_answers.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/support/async.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ytdlp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/memory_credentials.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace site = zorv_core::media::site;
namespace records = zorv_core::media::records;
namespace settings = zorv_core::settings;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Placeholder hosts, one per row of the table, so that the rules are tested and not the build's
// choice of sites.
site::SiteHosts const& placeholder_hosts()
{
    static site::SiteHosts const hosts{
        .main_domain = "tube.test",
        .main_embed_domain = "tube-nocookie.test",
        .main_short_host = "tu.be.test",
        .numeric_domain = "numbers.test",
        .second_domain = "second.test",
        .second_short_host = "sec.ly",
        .social_short_host = "fb.watch.test",
        .forum_video_host = "v.forum.test",
        .clip_host = "clips.test",
        .post_domains = {"posts.test", "x.test"},
        .photo_domain = "photos.test",
        .short_video_domain = "shorts.test",
        .social_domain = "social.test",
        .live_domain = "live.test",
        .live_clip_host = "clips.live.test",
        .forum_domain = "forum.test",
        .third_domain = "third.test",
        .audio_domain = "audio.test",
    };
    return hosts;
}

struct SiteUrlCase {
    char const* address;
    bool expected;
};

TEST(KnownSitesTest, addressesOfVideoPagesAreKnownByTheirRowsShape)
{
    SiteUrlCase const cases[] = {
        {"https://tube.test/watch?v=abc", true},
        {"  https://tube.test/watch?v=abc\n", true},
        {"HTTPS://TUBE.test/watch?v=abc", true},
        {"https://tube.test/watch?v=", false},
        {"https://tube.test/watch?a=1&&v=x+y", true},
        {"https://tube.test/watch?v%3D=x", false},
        {"https://tube.test/watch/?v=abc", false},
        {"https://tube.test/shorts", false},
        {"https://tube.test/shorts/abc", true},
        {"https://tube.test/Shorts/abc", false},
        {"https://www.m.tube.test/embed/abc", true},
        {"https://m.www.tube.test/live/abc", true},
        {"https://music.tube.test/v/abc", true},
        {"https://nottube.test/watch?v=abc", false},
        {"https://tube-nocookie.test/embed/abc", true},
        {"https://tu.be.test/abc", true},
        {"https://tu.be.test/abc/def", false},
        {"https://a.tu.be.test/abc", false},
        {"https://numbers.test/12345", false},
        {"https://numbers.test/channels/staff/123456", true},
        {"https://second.test/video", false},
        {"https://second.test/video/x1", true},
        {"https://sec.ly/x1", true},
        {"https://sec.ly/", false},
        {"https://fb.watch.test/abc", true},
        {"https://v.forum.test/abc", true},
        {"https://clips.test/abc", true},
        {"https://clips.test/abc/def", false},
        {"https://posts.test/user", false},
        {"https://posts.test/user/status", false},
        {"https://x.test/user/status/123", true},
        {"https://mobile.x.test/user/status/123", true},
        {"https://photos.test/p/abc", true},
        {"https://photos.test/reels", false},
        {"https://shorts.test/@u/video/1", true},
        {"https://vm.shorts.test/", true},
        {"https://shorts.test/@u", false},
        {"https://social.test/reel", true},
        {"https://social.test/watch", false},
        {"https://social.test/watch?", true},
        {"https://social.test/page/videos/1", true},
        {"https://live.test/videos", true},
        {"https://live.test/user/clip/abc", true},
        {"https://live.test/user", false},
        {"https://clips.live.test/", true},
        {"https://forum.test/r/x/comments/1/t", true},
        {"https://forum.test/r/x", false},
        {"https://third.test/video", true},
        {"https://audio.test/artist/track", true},
        {"https://audio.test/artist", false},
        {"ftp://tube.test/watch?v=abc", false},
        {"file:///watch?v=abc", false},
        {"not an address", false},
        {"https://unknown.test/watch?v=abc", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(site::is_site_url(c.address, placeholder_hosts()), c.expected) << c.address;
    }
    EXPECT_TRUE(site::is_site_url("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
}

TEST(KnownSitesTest, theMainVideoSiteIsItsDomainsAndExactlyItsShortHost)
{
    SiteUrlCase const cases[] = {
        {"https://tube.test/anything", true},
        {"https://a.b.tube.test/", true},
        {"https://TUBE-nocookie.test/embed/x", true},
        {"https://tu.be.test/x", true},
        {"https://a.tu.be.test/x", false},
        {"https://nottube.test/", false},
        {"not an address", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(site::is_main_video_site_url(c.address, placeholder_hosts()), c.expected) << c.address;
    }
}

TEST(YtdlpErrorTest, theLastErrorLineBecomesTheMessage)
{
    struct ErrorCase {
        char const* errors;
        records::MediaError expected;
    };
    using records::MediaError;
    ErrorCase const cases[] = {
        {"", MediaError::other("yt-dlp failed")},
        {"  \n\t\r\n", MediaError::other("yt-dlp failed")},
        {"ERROR: first\nERROR: second\nWARNING: late\n", MediaError::other("second")},
        {"Traceback\n  File x\nValueError: bad\n\n", MediaError::other("ValueError: bad")},
        {"ERROR: [generic] Unable to download webpage\r\n", MediaError::other("Unable to download webpage")},
        {"ERROR: [site] abc123: Video unavailable", MediaError::other("Video unavailable")},
        {"ERROR: [site] two words: a sentence", MediaError::other("two words: a sentence")},
        {"ERROR: no bracket: keeps: colons ", MediaError::other("no bracket: keeps: colons")},
        {"ERROR: ERROR: twice", MediaError::other("twice")},
        {"ERROR: [unclosed text", MediaError::other("[unclosed text")},
        {"ERROR: [site] id: This video is DRM protected", MediaError::encrypted()},
        {"some dRm trouble", MediaError::encrypted()},
        {"ERROR: \xff bad byte", MediaError::other("\xef\xbf\xbd bad byte")},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(site::ytdlp_error(c.errors), c.expected) << c.errors;
    }
    EXPECT_EQ(site::error_text(MediaError::encrypted()),
              "this video is DRM-protected; Zorv does not download protected videos");
    EXPECT_EQ(site::error_text(MediaError::cancelled()), "cancelled");
    EXPECT_EQ(site::error_text(MediaError::parse("x")), "could not parse the playlist: x");
}

// ---------------------------------------------------------------------------------------------
// Options

zorv_core::store::DownloadRecord site_record(std::string url, std::optional<std::string> referer = {},
                                             std::optional<std::string> cookies = {})
{
    zorv_core::store::DownloadRecord record;
    record.url = std::move(url);
    record.referer = std::move(referer);
    record.cookies = std::move(cookies);
    return record;
}

TEST(YtdlpOptionsTest, refererAndCookiesFollowTheRecord)
{
    settings::Settings const plain;
    auto const options = site::ytdlp_options(nullptr, site_record("https://Page.Example/v/1", " ", "a=1"), plain);
    ASSERT_EQ(options.headers.size(), 1u);
    EXPECT_EQ(options.headers[0], (std::pair<std::string, std::string>{"Referer", " "}));
    ASSERT_TRUE(options.cookies);
    EXPECT_EQ(*options.cookies, (site::SiteCookies{.host = "page.example", .cookies = "a=1"}));
    EXPECT_FALSE(options.proxy);

    auto const empty = site::ytdlp_options(nullptr, site_record("https://page.example/", "", ""), plain);
    EXPECT_TRUE(empty.headers.empty());
    EXPECT_FALSE(empty.cookies);

    // The main video site never gets the browser's cookies, whatever the host's case.
    for (char const* address : {"https://www.YouTube.com/watch?v=x", "https://youtu.be/x"}) {
        EXPECT_FALSE(site::ytdlp_options(nullptr, site_record(address, {}, "SID=1"), plain).cookies) << address;
    }
    EXPECT_TRUE(site::ytdlp_options(nullptr, site_record("https://notyoutube.com/x", {}, "SID=1"), plain).cookies);
}

TEST(YtdlpOptionsTest, theManualProxyOfTheSettingsCarriesItsStoredPassword)
{
    zorv::test::MemoryCredentialStore store;
    auto bind = [&](std::string_view target, std::string host, std::uint16_t port, std::string user,
                    std::string password) {
        ASSERT_TRUE(store.set(std::string{target}, {.password = std::move(password),
                                                    .proxy = zorv_core::credentials::ProxyBinding{
                                                        .host = host, .port = port, .user = user}}));
    };
    bind(zorv_core::credentials::ProxySocks, "socks.example", 1080, "me", "p@ss:w/rd");
    bind(zorv_core::credentials::ProxyHttps, "https.example", 3128, "a user", "secret");

    struct ProxyCase {
        char const* name;
        std::string mode;
        std::optional<settings::SocksServer> socks;
        std::optional<settings::ProxyServer> https;
        std::optional<settings::ProxyServer> http;
        std::optional<std::string> expected;
    };
    settings::SocksServer socks{.host = "socks.example", .port = 1080, .user = "", .password = {}};
    auto with = [](settings::SocksServer s, std::uint8_t version, bool remote, std::string user) {
        s.version = version;
        s.remote_dns = remote;
        s.user = std::move(user);
        return s;
    };
    settings::ProxyServer const https{.host = " https.example ", .port = 3128, .user = "a user", .password = {}};
    settings::ProxyServer const http{.host = "http.example", .port = 8080, .user = "", .password = {}};
    settings::SocksServer const blank_socks{.host = "  ", .port = 1080, .user = "", .password = {}};
    ProxyCase const cases[] = {
        {"socks4 ignores remote names", "manual", with(socks, 4, true, ""), {}, {}, "socks4://socks.example:1080"},
        {"socks5h", "manual", with(socks, 5, true, ""), {}, {}, "socks5h://socks.example:1080"},
        {"socks5", "manual", with(socks, 5, false, ""), {}, {}, "socks5://socks.example:1080"},
        {"socks password encoded",
         "manual",
         with(socks, 5, true, "me"),
         https,
         {},
         "socks5h://me:p%40ss%3Aw%2Frd@socks.example:1080"},
        {"blank socks host falls to https", "manual", blank_socks, https, http,
         "http://a%20user:secret@https.example:3128"},
        {"http last", "manual", {}, {}, http, "http://http.example:8080"},
        {"nothing usable", "manual", blank_socks, {}, {}, std::nullopt},
        {"system", "system", with(socks, 5, true, ""), https, http, std::nullopt},
        {"none", "none", {}, https, {}, std::nullopt},
        {"pac", "pac", {}, {}, http, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        settings::Settings config;
        config.proxy.mode = c.mode;
        config.proxy.socks = c.socks;
        config.proxy.https = c.https;
        config.proxy.http = c.http;
        EXPECT_EQ(site::ytdlp_options(&store, site_record("https://page.example/"), config).proxy, c.expected);
    }

    // A password stored for another host, or a user without a stored password, gives an empty one.
    EXPECT_EQ(site::proxy_url("http", "elsewhere.example", 3128, "a user", "proxy:https", &store),
              "http://a%20user:@elsewhere.example:3128");
    EXPECT_EQ(site::proxy_url("http", "https.example", 3128, "", "proxy:https", &store), "http://https.example:3128");
}

// ---------------------------------------------------------------------------------------------
// Cookie file and command

TEST(CookieFileTest, eachCleanPieceBecomesOneLineForTheHostAndItsSubDomains)
{
    EXPECT_EQ(site::cookie_file_text({.host = "127.0.0.1", .cookies = " a=1; b = two words ;c=x=y"}),
              "# Netscape HTTP Cookie File\n"
              ".127.0.0.1\tTRUE\t/\tFALSE\t0\ta\t1\n"
              ".127.0.0.1\tTRUE\t/\tFALSE\t0\tb\ttwo words\n"
              ".127.0.0.1\tTRUE\t/\tFALSE\t0\tc\tx=y\n");
    // A piece that could start a line of its own, or names nothing, is left out.
    EXPECT_EQ(site::cookie_file_text({.host = "h.example",
                                      .cookies = "bad=1\n.evil.example\tTRUE; t=a\tb; =v; flag; "
                                                 "cr=x\ry; ok=1"}),
              "# Netscape HTTP Cookie File\n.h.example\tTRUE\t/\tFALSE\t0\tok\t1\n");
    EXPECT_EQ(site::cookie_file_text({.host = "h.example", .cookies = "flag; \x7f=1"}), "");
}

TEST(CookieFileTest, theFileIsPrivateAndGoesWithItsFolder)
{
    zorv::test::TempFolder folder;
    auto const parent = folder / "run";
    fs::path made_folder;
    {
        auto file = site::CookieFile::create(parent, {.host = "h.example", .cookies = "a=1"});
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(*file);
        made_folder = file->path().parent_path();
        EXPECT_EQ(fs::status(parent).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(made_folder).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(file->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(zorv::test::file_bytes(file->path()).find("\ta\t1\n"), std::string::npos);

        // A second run gets a folder of its own.
        auto other = site::CookieFile::create(parent, {.host = "h.example", .cookies = "a=1"});
        ASSERT_TRUE(other);
        EXPECT_NE(other->path().parent_path(), made_folder);
    }
    EXPECT_FALSE(fs::exists(made_folder));
    EXPECT_TRUE(fs::is_empty(parent));

    auto nothing = site::CookieFile::create(parent, {.host = "h.example", .cookies = "flag"});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

TEST(YtdlpCommandTest, secretsStayOutOfTheArguments)
{
    zorv::test::TempFolder folder;
    auto cookies = site::CookieFile::create(folder.path(), {.host = "h.example", .cookies = "a=1"});
    ASSERT_TRUE(cookies);
    auto const cookie_path = cookies->path().string();
    site::YtdlpOptions options{.headers = {{"Referer", "https://r.example/"}},
                               .proxy = "http://u:p%40ss@proxy.example:3128",
                               .cookies = site::SiteCookies{.host = "h.example", .cookies = "a=1"}};
    auto const command = site::ytdlp_command("relative/yt-dlp", options, std::move(*cookies), false,
                                             {.options = "/run/o.conf", .addresses = "/run/a.txt"});
    std::vector<std::string> const expected{(fs::current_path() / "relative/yt-dlp").string(),
                                            "--ignore-config",
                                            "--no-playlist",
                                            "--no-colors",
                                            "--no-warnings",
                                            "--encoding",
                                            "utf-8",
                                            "--config-locations",
                                            "/run/o.conf",
                                            "--batch-file",
                                            "/run/a.txt",
                                            "--cookies",
                                            cookie_path};
    EXPECT_EQ(command.options.argv, expected);
    auto const& environment = command.options.environment;
    EXPECT_EQ(environment.at(0), (std::pair<std::string, std::string>{"PYTHONIOENCODING", "utf-8"}));
    EXPECT_EQ(environment.at(1), (std::pair<std::string, std::string>{"PYTHONUTF8", "1"}));
    for (char const* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        EXPECT_NE(std::find(environment.begin(), environment.end(),
                            std::pair<std::string, std::string>{name, "http://u:p%40ss@proxy.example:3128"}),
                  environment.end())
            << name;
    }
    EXPECT_EQ(command.options.input, zorv_platform::process::Input::null);

    // A program that knows it is also kept from loading plugins; the configuration comes first.
    auto const newer = site::ytdlp_command("/opt/yt-dlp", {}, {}, true);
    EXPECT_EQ(std::vector<std::string>(newer.options.argv.begin(), newer.options.argv.begin() + 4),
              (std::vector<std::string>{"/opt/yt-dlp", "--ignore-config", "--no-plugin-dirs", "--no-playlist"}));

    // A proxy without a user part goes into the options file with the headers.
    auto const plain = site::ytdlp_command("/usr/bin/yt-dlp", {.proxy = "socks5h://proxy.example:1080"});
    EXPECT_EQ(std::find(plain.options.argv.begin(), plain.options.argv.end(), "socks5h://proxy.example:1080"),
              plain.options.argv.end());
    EXPECT_EQ(plain.options.environment.size(), 2u);
}

// The options file is read back by a shell-like splitter: whatever a header or an address holds,
// each argument comes back whole and as it was. The batch file holds one address or none.
TEST(YtdlpCommandTest, theOptionsAndBatchFilesHoldTheArgumentsExactly)
{
    struct Row {
        site::YtdlpOptions options;
        std::string text;
    };
    Row const rows[] = {
        {{}, ""},
        {{.proxy = "http://u:p@proxy.example:1"}, ""},  // a password goes into the environment
        {{.headers = {{"Referer", "https://r.example/?a=1&b='2' #x"}}, .proxy = "socks5://proxy.example:1080"},
         "# coding: utf-8\n--add-header 'Referer:https://r.example/?a=1&b='\\''2'\\'' #x'\n"
         "--proxy 'socks5://proxy.example:1080'\n"},
        {{.headers = {{"X-A", "\\ \"$(id)\" \xE2\x80\xAE"}}},
         "# coding: utf-8\n--add-header 'X-A:\\ \"$(id)\" \xE2\x80\xAE'\n"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(site::ytdlp_options_text(row.options), row.text);
    }
    EXPECT_EQ(site::ytdlp_batch_text({.address = "-http://h.example/v?s=1#2"}), "-http://h.example/v?s=1#2\n");
    for (char const* refused : {"http://h.example/\nhttp://other.example/", "http://h.example/v #2", "#http://h/",
                                ";http://h/", "]http://h/", "http://h/\t", ""}) {
        EXPECT_EQ(site::ytdlp_batch_text({.address = refused}), "") << refused;
    }
    EXPECT_EQ(site::ytdlp_batch_text({}), "");
}

// ---------------------------------------------------------------------------------------------
// Runs through the stand-in program

class YtdlpRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = zorv::test::FakeYtdlp::make(folder_.path());
        if (!made) {
            if (zorv::test::real_servers_required()) FAIL() << "python3 is not installed";
            GTEST_SKIP() << "python3 is not installed";
        }
        fake_.emplace(std::move(*made));
    }

    site::RunOutcome run(site::YtdlpCommand command, std::chrono::milliseconds limit = 20s)
    {
        site::RunOutcome outcome;
        zorv::test::run_async(
            [&]() -> asio::awaitable<void> { outcome = co_await site::run_ytdlp(std::move(command), limit); }(), 60s);
        return outcome;
    }

    zorv::test::TempFolder folder_;
    std::optional<zorv::test::FakeYtdlp> fake_;
};

TEST_F(YtdlpRunTest, theChildSeesItsCookiesInAFileAndNoSecretInItsCommandLine)
{
    fake_->scenario(R"({"info": {"stdout": "{}", "stderr": "WARNING: x\n", "exit": 3}})");
    auto cookies = site::CookieFile::create(folder_ / "run", {.host = "127.0.0.1", .cookies = "sid=s3cret"});
    ASSERT_TRUE(cookies);
    auto const cookie_folder = cookies->path().parent_path();
    site::YtdlpOptions const options{.proxy = "http://user:pa55word@127.0.0.1:9"};
    auto command = site::ytdlp_command(fake_->program(), options, std::move(*cookies));
    command.options.argv.insert(command.options.argv.end(), {"-J", "--no-progress", "--", "-http://127.0.0.1/"});

    auto const outcome = run(std::move(command));
    auto const* done = std::get_if<site::ProcessOutput>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, 3u);
    EXPECT_EQ(done->out, "{}");
    EXPECT_EQ(done->err, "WARNING: x\n");
    EXPECT_FALSE(fs::exists(cookie_folder)) << "the cookie file outlived the run";

    auto const calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    auto const& call = calls[0];
    EXPECT_NE(call["cookies"].get<std::string>().find(".127.0.0.1\tTRUE\t/\tFALSE\t0\tsid\ts3cret"), std::string::npos);
    auto const cmdline = call["cmdline"].dump();
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
    EXPECT_EQ(cmdline.find("pa55word"), std::string::npos);
    EXPECT_EQ(call["env"]["https_proxy"], "http://user:pa55word@127.0.0.1:9");
    EXPECT_EQ(call["env"]["PYTHONUTF8"], "1");
    EXPECT_EQ(call["env"]["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(call["argv"].back(), "-http://127.0.0.1/");
}

TEST_F(YtdlpRunTest, bothOutputsAreReadWhileTheChildWrites)
{
    // Far more than a pipe holds on standard error before anything on standard output.
    fake_->scenario(R"({"download": {"stderr_bytes": 1000000, "stdout": "done\n"}})");
    auto const outcome = run(site::ytdlp_command(fake_->program(), {}));
    auto const* done = std::get_if<site::ProcessOutput>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, 0u);
    EXPECT_EQ(done->err.size(), 1000000u);
    EXPECT_EQ(done->out, "done\n");
}

TEST_F(YtdlpRunTest, theLimitEndsTheWholeGroupAndTheCookieFile)
{
    fake_->scenario(R"({"info": {"grandchild": true, "stdout": "partial", "sleep": 3600}})");
    auto cookies = site::CookieFile::create(folder_ / "run", {.host = "h.example", .cookies = "a=1"});
    ASSERT_TRUE(cookies);
    auto const cookie_folder = cookies->path().parent_path();
    auto command = site::ytdlp_command(fake_->program(), {}, std::move(*cookies));
    command.options.argv.push_back("-J");

    // The limit leaves room for the stand-in to start its helper on a busy machine; the run still
    // ends long before the stand-in's own hour of sleep.
    auto const started = std::chrono::steady_clock::now();
    auto const outcome = run(std::move(command), 10s);
    EXPECT_TRUE(std::holds_alternative<site::TimedOut>(outcome));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10min);
    EXPECT_FALSE(fs::exists(cookie_folder));

    auto const calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    int const group = calls[0]["pid"].get<int>();
    auto const grandchild = fake_->grandchild();
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(zorv::test::eventually([&] { return !zorv::test::group_alive(group); }));
    EXPECT_FALSE(zorv::test::process_alive(*grandchild));
}

TEST_F(YtdlpRunTest, anAbandonedRunEndsTheWholeGroup)
{
    using namespace asio::experimental::awaitable_operators;
    fake_->scenario(R"({"info": {"grandchild": true, "lines": ["started"], "sleep": 3600}})");
    auto command = site::ytdlp_command(fake_->program(), {});
    command.options.argv.push_back("-J");
    zorv::test::run_async(
        [&]() -> asio::awaitable<void> {
            asio::steady_timer give_up{co_await asio::this_coro::executor};
            // Gives up once the child has started its helper, as a closed window would.
            auto wait_for_start = [&]() -> asio::awaitable<void> {
                while (!fake_->grandchild()) {
                    give_up.expires_after(5ms);
                    co_await give_up.async_wait(asio::use_awaitable);
                }
            };
            auto const ended = co_await (site::run_ytdlp(std::move(command), 60s) || wait_for_start());
            // The run itself never ends first: it is abandoned.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(ended));
        }(),
        30s);
    auto const calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    int const group = calls[0]["pid"].get<int>();
    EXPECT_TRUE(zorv::test::eventually([&] { return !zorv::test::group_alive(group); }));
}

TEST_F(YtdlpRunTest, aProgramThatCannotStartIsAFailureNamingTheSystemsReason)
{
    auto const outcome = run(site::ytdlp_command(folder_ / "missing", {}));
    auto const* failed = std::get_if<records::MediaError>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->display(), "could not start yt-dlp: No such file or directory (os error 2)");
}

TEST_F(YtdlpRunTest, theVersionIsTheTrimmedAnswerOfASuccessfulRun)
{
    struct VersionCase {
        char const* scenario;
        std::optional<std::string> expected;
        std::chrono::milliseconds limit;
    };
    // Only the hanging stand-in meets its limit; the others get room to start on a busy machine.
    VersionCase const cases[] = {
        {R"({"version": {"stdout": "2023.03.04\n"}})", "2023.03.04", 60s},
        {R"({"version": {"stdout": "2023.03.04\n", "exit": 1}})", std::nullopt, 60s},
        {R"({"version": {"stdout": "  \n"}})", std::nullopt, 60s},
        {R"({"version": {"sleep": 3600}})", std::nullopt, 1s},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.scenario);
        fake_->scenario(c.scenario);
        zorv_core::rt::Runtime runtime;
        auto const version = runtime.spawn(site::ytdlp_version(fake_->program(), folder_ / "run", c.limit)).wait();
        EXPECT_EQ(version, c.expected);
    }
    auto const calls = fake_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["argv"].back(), "--version");
}

// Every run starts through `prepare_ytdlp`: in a new, empty folder of its own (mode 0700, gone
// after the run), with configuration files ignored, and with "--no-plugin-dirs" only for a program
// that accepts it, which is asked once per program file (again once the file changed).
TEST_F(YtdlpRunTest, aPreparedRunWorksInAnEmptyPrivateFolderWithoutConfiguration)
{
    struct PreparedCase {
        char const* name;
        char const* check;  // the scenario's answer to the question whether the option is known
        bool knows;
    };
    PreparedCase const cases[] = {
        {"a program that knows the option", R"({"stdout": "Mozilla/5.0\n"})", true},
        {"an older program", R"({"stderr": "yt-dlp: error: no such option: --no-plugin-dirs\n", "exit": 2})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = folder_ / c.name;
        fs::create_directories(folder);
        auto fake = zorv::test::FakeYtdlp::make(folder);
        ASSERT_TRUE(fake);
        fake->scenario(fmt::format(R"({{"check": {}, "info": {{"stdout": "{{}}"}}}})", c.check));
        auto const parent = folder_ / "run";
        auto run_once = [&] {
            zorv_core::rt::Runtime runtime;
            auto const outcome = runtime
                                     .spawn([](fs::path program, fs::path parent) -> asio::awaitable<site::RunOutcome> {
                                         auto command = co_await site::prepare_ytdlp(program, {}, parent);
                                         if (!command) co_return command.error();
                                         command->options.argv.push_back("-J");
                                         co_return co_await site::run_ytdlp(std::move(*command), 60s);
                                     }(fake->program(), parent))
                                     .wait();
            EXPECT_TRUE(std::holds_alternative<site::ProcessOutput>(outcome));
        };
        auto const book = folder / "program-answers.json";
        zorv_core::media::program_answers::shared().keep_in(book);
        run_once();
        run_once();
        auto const calls = fake->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(fake->option_checks().size(), 1u);
        // The answer is kept on disk for the next process, for this program file.
        auto const kept = zorv_core::media::program_answers::from_text(zorv::test::file_bytes(book));
        ASSERT_TRUE(kept);
        auto const entry = std::find_if(kept->begin(), kept->end(), [&](auto const& answer) {
            return answer.program == fs::absolute(fake->program()).string();
        });
        ASSERT_NE(entry, kept->end());
        EXPECT_EQ(entry->size, fs::file_size(fake->program()));
        EXPECT_EQ(entry->answer, c.knows);
        for (auto const& call : calls) {
            auto const& argv = call["argv"];
            EXPECT_EQ(argv[1], "--ignore-config");
            EXPECT_EQ(argv[2] == "--no-plugin-dirs", c.knows);
            auto const cwd = fs::path{call["cwd"].get<std::string>()};
            EXPECT_EQ(cwd.parent_path(), parent);
            // Nothing in it but the folder of programs yt-dlp may start, which is its PATH and
            // its ffmpeg location and holds only the Python interpreter.
            EXPECT_EQ(call["cwd_entries"], zorv_core::json::Value::array({"programs"}));
            EXPECT_EQ(call["env"]["PATH"], (cwd / "programs").string());
            for (auto const& entry : call["ffmpeg_location_entries"]) EXPECT_EQ(entry, "python3");
            EXPECT_EQ(call["cwd_mode"], 0700);
            EXPECT_FALSE(fs::exists(cwd));
        }
        EXPECT_NE(calls[0]["cwd"], calls[1]["cwd"]);

        // An update replaces the program file: the next run asks again.
        ASSERT_TRUE(zorv::test::FakeYtdlp::make(folder));
        run_once();
        EXPECT_EQ(fake->option_checks().size(), 2u);
    }
}

TEST(YtdlpRealTest, theInstalledProgramAnswersItsVersion)
{
    auto const program = zorv::test::find_program("yt-dlp");
    if (!program) {
        if (zorv::test::real_servers_required()) FAIL() << "yt-dlp is not installed";
        GTEST_SKIP() << "yt-dlp is not installed";
    }
    // The real program imports much of its standard library before it answers: on a loaded
    // machine that takes longer than the check's own limit.
    zorv::test::TempFolder folder;
    zorv_core::rt::Runtime runtime;
    auto const version = runtime.spawn(site::ytdlp_version(*program, folder / "run", 2min)).wait();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->find('\n'), std::string::npos);
    EXPECT_FALSE(version->empty());
}

}  // namespace
