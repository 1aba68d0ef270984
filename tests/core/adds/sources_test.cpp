#include "core/adds/sources.hpp"

#include "core/ftp/proxy.hpp"
#include "core/ftp/source.hpp"
#include "core/http/auth.hpp"
#include "tests/support/async.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/memory_credentials.hpp"

#include <gtest/gtest.h>

namespace adds = zorv_core::adds;
namespace credentials = zorv_core::credentials;
namespace http = zorv_core::http;
namespace settings = zorv_core::settings;
namespace src = zorv_core::http_source;
namespace asio = boost::asio;
using zorv::test::HttpServer;
using zorv::test::MemoryCredentialStore;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv_core::store::DownloadKind;
using zorv_core::store::DownloadRecord;

namespace {

settings::Settings direct_settings()
{
    settings::Settings s;
    s.proxy.mode = "none";
    return s;
}

DownloadRecord record_for(std::string url)
{
    DownloadRecord r;
    r.id = 7;
    r.url = std::move(url);
    return r;
}

settings::SiteLogin site_login(std::string id, std::string pattern, std::string user)
{
    return {std::move(id), std::move(pattern), std::move(user), ""};
}

}  // namespace

TEST(AddsLogin, ownUserThenSiteLoginThenAddressCredentials)
{
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set("login:first", {"first-secret", std::nullopt}));
    ASSERT_TRUE(store.set("login:second", {"second-secret", std::nullopt}));
    ASSERT_TRUE(store.set("download:9", {"own-secret", std::nullopt}));

    auto with_logins = direct_settings();
    with_logins.site_logins = {site_login("first", "files.example", ""), site_login("second", "example", "bob")};

    struct Row {
        char const* name;
        std::string url;
        std::uint64_t id;
        std::optional<std::string> user;
        settings::Settings const* settings;
        adds::Login login;
    };
    auto const plain = direct_settings();
    Row const rows[] = {
        {"own user, nothing stored: no password and no site login",
         "https://files.example/a",
         7,
         "alice",
         &with_logins,
         {"alice", std::nullopt}},
        {"own user with its stored password", "https://other/a", 9, "carol", &plain, {"carol", "own-secret"}},
        {"empty own user falls through to the site logins; the earlier one wins even with an empty user",
         "https://files.example/a",
         7,
         "",
         &with_logins,
         {"", "first-secret"}},
        {"address credentials, percent-decoded",
         "https://us%40er:p%3Ass@host.test/f",
         7,
         std::nullopt,
         &plain,
         {"us@er", "p:ss"}},
        {"a user without a password in the address",
         "ftp://anna@host.test/f",
         7,
         std::nullopt,
         &plain,
         {"anna", std::nullopt}},
        {"a password with an empty user gives nothing", "https://:pw@host.test/f", 7, std::nullopt, &plain, {}},
        {"an address that does not parse gives nothing", "not a url", 7, std::nullopt, &with_logins, {}},
        {"bytes that are not UTF-8 become U+FFFD",
         "https://a%FFb@host.test/",
         7,
         std::nullopt,
         &plain,
         {"a\xEF\xBF\xBD"
          "b",
          std::nullopt}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto record = record_for(row.url);
        record.id = row.id;
        record.user = row.user;
        EXPECT_EQ(adds::login_for(record, *row.settings, &store), row.login);
    }
}

TEST(AddsRequestHeaders, recordLinesReplaceButNeverAddWhatEachRequestSets)
{
    auto settings = direct_settings();
    settings.user_agent = " ";  // blank: the built-in identification
    auto record = record_for("https://h/f");
    record.referer = "https://h/page";
    record.headers = {{"Cookie", "a=1"}, {"Range", "bytes=5-"}, {"X-Token", "one"}, {"x-token", "two"}};

    auto headers = adds::request_headers(record, settings);
    auto const value = [&](std::string_view name) -> std::optional<std::string> {
        for (auto const& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    };
    EXPECT_EQ(value("user-agent"), std::string{settings::BuiltinUserAgent});
    EXPECT_EQ(value("referer"), "https://h/page");
    EXPECT_EQ(value("cookie"), std::nullopt);
    EXPECT_EQ(value("range"), std::nullopt);
    EXPECT_EQ(value("x-token"), "two");

    record.user_agent = " ";  // present and not empty: used as it is
    EXPECT_EQ(adds::request_headers(record, settings).front().second, " ");
    record.headers.emplace_back("User-Agent", "Line/1");
    headers = adds::request_headers(record, settings);
    EXPECT_EQ(value("user-agent"), "Line/1");
}

TEST(AddsRequestForDownload, ftpWayByKindOrAddressElseHttp)
{
    http::ClientCache cache;
    MemoryCredentialStore store;
    adds::SourceContext const context{.clients = &cache, .credentials = &store};
    auto const settings = direct_settings();

    auto upper = record_for("FTP://ftp.test/pub/f.bin");
    upper.kind = DownloadKind::http;
    auto source = adds::request_for_download(context, upper, settings);
    ASSERT_TRUE(source) << source.error();
    auto* ftp = dynamic_cast<zorv_core::ftp::FtpSource*>(source->get());
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->host(), "ftp.test");
    EXPECT_EQ(ftp->path(), "/pub/f.bin");

    auto wrong = record_for("http://ftp.test/f");
    wrong.kind = DownloadKind::ftp;
    auto refused = adds::request_for_download(context, wrong, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "only ftp:// URLs are supported (FTPS is not)");

    auto http = adds::request_for_download(context, record_for("https://h.test/f"), settings);
    ASSERT_TRUE(http) << http.error();
    EXPECT_NE(dynamic_cast<src::HttpSource*>(http->get()), nullptr);

    // A password without a user name is no login: the address goes out as it was stored.
    auto password_only = adds::request_for_download(context, record_for("https://:pw@h.test/f"), settings);
    ASSERT_TRUE(password_only) << password_only.error();
    EXPECT_EQ(dynamic_cast<src::HttpSource&>(**password_only).current_url(), "https://:pw@h.test/f");
}

TEST(AddsRequestForDownload, httpSourceSendsAddressWithoutItsLoginAndAnswersTheChallengeWithIt)
{
    HttpServer server;
    server.route("/f", [](ReceivedRequest const& request) {
        if (!zorv::test::basic_authorized(request, "us@er", "p:ss")) return Reply::basic_challenge("files");
        return Reply::text(200, "payload");
    });
    http::ClientCache cache;
    MemoryCredentialStore store;
    adds::SourceContext const context{.clients = &cache, .credentials = &store};
    auto record = record_for("http://us%40er:p%3Ass@" + server.authority() + "/f");
    record.cookies = "session=1";
    record.headers = {{"Cookie", "header=2"}};

    auto source = adds::request_for_download(context, record, direct_settings());
    ASSERT_TRUE(source) << source.error();
    auto* http = dynamic_cast<src::HttpSource*>(source->get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->current_url(), server.url("/f"));

    std::string body;
    zorv::test::run_async([&]() -> asio::awaitable<void> {
        auto answer = co_await (*source)->open();
        if (!answer) {
            body = "<error: " + answer.error().text() + ">";
            co_return;
        }
        for (;;) {
            auto chunk = co_await answer->body->next_chunk(std::chrono::seconds{5});
            if (!chunk || chunk->empty()) break;
            body.append(chunk->data(), chunk->size());
        }
    }());
    EXPECT_EQ(body, "payload");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (auto const& request : requests) {
        EXPECT_EQ(request.target, "/f");
        EXPECT_EQ(request.header("cookie"), "session=1");
    }
}

TEST(AddsResumeErrorText, wordsEachKindOfSourceError)
{
    using Kind = src::SourceError::Kind;
    struct Row {
        src::SourceError error;
        char const* text;
    };
    Row const rows[] = {
        {{Kind::Retryable, "connection refused", {}}, "connection refused"},
        {{Kind::Permanent, "HTTP 404 Not Found", {}}, "HTTP 404 Not Found"},
        {{Kind::Changed, "the server sent another range", {}}, "the server sent another range"},
        {{Kind::RetryAfter, "HTTP 503 Service Unavailable", std::chrono::seconds{30}},
         "HTTP 503 Service Unavailable (retry after 30 s)"},
        {{Kind::NotResumable, "ignored", {}}, "the server does not support resuming"},
        {{Kind::AlreadyComplete, "ignored", {}}, "range already complete"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(adds::resume_error_text(row.error), row.text);
    }
}

TEST(AddsCategoryAddresses, ownThenPageThenReferrerWhenGiven)
{
    EXPECT_EQ(adds::category_addresses("u", std::nullopt, ""), std::vector<std::string>{"u"});
    EXPECT_EQ(adds::category_addresses("u", "p", "r"), (std::vector<std::string>{"u", "p", "r"}));
    EXPECT_EQ(adds::category_addresses("u", "", "r"), (std::vector<std::string>{"u", "r"}));
}

TEST(AddsFtpSource, goesThroughTheFtpProxyWithItsStoredPasswordUnlessBypassed)
{
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set("proxy:ftp", {"proxy-secret", credentials::ProxyBinding{"gate.test", 8021, "px"}}));
    auto settings = direct_settings();
    settings.proxy.mode = "manual";
    settings.proxy.ftp = settings::ProxyServer{"gate.test", 8021, "px", ""};
    settings.proxy.bypass = "inside.test";

    auto proxied = adds::ftp_source("ftp://files.test/a.bin", "me", "pw", 30, std::nullopt, settings, &store);
    ASSERT_TRUE(proxied) << proxied.error();
    auto* through = dynamic_cast<zorv_core::ftp::proxy::FtpProxySource*>(proxied->get());
    ASSERT_NE(through, nullptr);
    EXPECT_EQ(through->proxy_host(), "gate.test");
    auto const request = through->request_text(std::nullopt);
    EXPECT_NE(request.find("Proxy-Authorization: Basic " + http::base64("px:proxy-secret")), std::string::npos)
        << request;

    auto bypassed =
        adds::ftp_source("ftp://inside.test/a.bin", std::nullopt, std::nullopt, 30, std::nullopt, settings, &store);
    ASSERT_TRUE(bypassed) << bypassed.error();
    auto* direct = dynamic_cast<zorv_core::ftp::FtpSource*>(bypassed->get());
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->user(), "anonymous");
}
