#include "core/ftp/proxy.hpp"

#include "core/http/auth.hpp"
#include "tests/core/ftp/ftp_test_util.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/memory_credentials.hpp"
#include "tests/support/raw_http_answer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ftp = zorv_core::ftp;
namespace ftp_proxy = zorv_core::ftp::proxy;
namespace src = zorv_core::http_source;
namespace settings = zorv_core::settings;
using Kind = src::SourceError::Kind;
using namespace std::chrono_literals;
using zorv::test::HttpServer;
using zorv::test::read_body;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::run_task;

namespace {

settings::ProxyServer const Proxy{.host = "proxy.test", .port = 3128, .user = "", .password = ""};

settings::ProxySettings manual(std::string bypass)
{
    settings::ProxySettings proxy;
    proxy.mode = "manual";
    proxy.ftp = Proxy;
    proxy.bypass = std::move(bypass);
    return proxy;
}

std::unique_ptr<ftp_proxy::FtpProxySource> through(HttpServer const& server, std::string url,
                                                   std::optional<std::uint64_t> expected = std::nullopt)
{
    settings::ProxyServer const local{.host = " [127.0.0.1] ", .port = server.port(), .user = "", .password = ""};
    auto made =
        ftp_proxy::FtpProxySource::create({.address = std::move(url), .expected_size = expected}, local, "", "");
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
}

}  // namespace

TEST(FtpProxyChoice, goesThroughTheProxyOnlyInManualModeAndOutsideTheBypassList)
{
    struct Row {
        char const* name;
        settings::ProxySettings proxy;
        char const* url;
        bool proxied;
    };
    auto blank_host = manual("");
    blank_host.ftp->host = "   ";
    auto no_ftp = manual("");
    no_ftp.ftp.reset();
    auto system = manual("");
    system.mode = "system";
    auto pac = manual("");
    pac.mode = "pac";
    auto other = manual("");
    other.mode = "Manual";
    Row const rows[] = {
        {"manual", manual(""), "ftp://files.example.com/a", true},
        {"system", system, "ftp://files.example.com/a", false},
        {"pac", pac, "ftp://files.example.com/a", false},
        {"unknown mode", other, "ftp://files.example.com/a", false},
        {"blank host", blank_host, "ftp://files.example.com/a", false},
        {"no ftp entry", no_ftp, "ftp://files.example.com/a", false},
        {"unparsable", manual(""), "ftp://exa mple/a", false},
        {"default list, localhost", manual("localhost, 127.0.0.1, ::1"), "ftp://localhost/a", false},
        {"default list, 127.0.0.1", manual("localhost, 127.0.0.1, ::1"), "ftp://127.0.0.1/a", false},
        {"default list, [::1]", manual("localhost, 127.0.0.1, ::1"), "ftp://[::1]/a", false},
        {"default list, other", manual("localhost, 127.0.0.1, ::1"), "ftp://127.0.0.2/a", true},
        {"star", manual("*"), "ftp://files.example.com/a", false},
        {"wildcard under the domain", manual("*.example.com"), "ftp://files.example.com/a", false},
        {"wildcard, bare domain", manual("*.example.com"), "ftp://example.com/a", true},
        {"wildcard with ?", manual("file?.example.com"), "ftp://FILES.example.com/a", false},
        {"wildcard over IPv6", manual("fe80::*"), "ftp://[fe80::1]/a", false},
        {"domain and sub-domain", manual("example.com"), "ftp://files.example.com/a", false},
        {"domain itself", manual("Example.com"), "ftp://example.com/a", false},
        {"domain suffix is not a sub-domain", manual("example.com"), "ftp://badexample.com/a", true},
        {"leading dot", manual(".example.com"), "ftp://example.com/a", false},
        {"address block", manual("10.0.0.0/8"), "ftp://10.1.2.3/a", false},
        {"outside the block", manual("10.0.0.0/8"), "ftp://11.1.2.3/a", true},
        {"IPv6 block", manual("fd00::/8"), "ftp://[fd12::1]/a", false},
        {"empty pieces", manual(" , ,"), "ftp://files.example.com/a", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto chosen = ftp_proxy::ftp_proxy_for(row.url, row.proxy);
        EXPECT_EQ(chosen.has_value(), row.proxied);
        if (chosen) {
            EXPECT_EQ(*chosen, Proxy);
        }
    }
}

TEST(FtpProxySource, buildsTheRequestFromTheAddress)
{
    struct Row {
        char const* url;
        std::optional<std::string> user;
        std::optional<std::string> password;
        char const* target;
        char const* host;
    };
    Row const rows[] = {
        {"ftp://h.example/pub/a%20b?x=1#frag", {}, {}, "ftp://h.example/pub/a%20b?x=1", "h.example"},
        {"ftp://h.example:21/f", {}, {}, "ftp://h.example/f", "h.example"},
        {"ftp://h.example:2121/f", {}, {}, "ftp://h.example:2121/f", "h.example:2121"},
        {"ftp://us%65r:p%41ss@h.example/f", {}, {}, "ftp://user:pAss@h.example/f", "h.example"},
        {"ftp://user@h.example/f", {}, {}, "ftp://user@h.example/f", "h.example"},
        {"ftp://:secret@h.example/f", {}, {}, "ftp://h.example/f", "h.example"},
        {"ftp://user:old@h.example/f", "o@ther", "", "ftp://o%40ther@h.example/f", "h.example"},
        {"ftp://[::1]/f", {}, {}, "ftp://[::1]/f", "[::1]"},
        // The target stays percent-encoded, so an encoded line break never becomes one.
        {"ftp://h.example/a%0D%0ADELE", {}, {}, "ftp://h.example/a%0D%0ADELE", "h.example"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        auto made = ftp_proxy::FtpProxySource::create({.address = row.url, .user = row.user, .password = row.password},
                                                      Proxy, "", "");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ((*made)->target(), row.target);
        EXPECT_EQ((*made)->request_text(std::nullopt),
                  fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", row.target, row.host));
    }

    settings::ProxyServer const with_user{.host = " [::1] ", .port = 8080, .user = "pu", .password = ""};
    auto made = ftp_proxy::FtpProxySource::create({.address = "ftp://h/f"}, with_user, "pw", "Agent/1.0");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->proxy_host(), "::1");
    EXPECT_EQ((*made)->request_text(100),
              fmt::format("GET ftp://h/f HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nUser-Agent: Agent/1.0\r\n"
                          "Proxy-Authorization: Basic {}\r\nRange: bytes=100-\r\n\r\n",
                          zorv_core::http::base64("pu:pw")));
    auto bad_agent = ftp_proxy::FtpProxySource::create({.address = "ftp://h/f"}, Proxy, "", "bad\r\nagent");
    ASSERT_TRUE(bad_agent);
    EXPECT_EQ((*bad_agent)->request_text(std::nullopt), "GET ftp://h/f HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(ftp_proxy::FtpProxySource::create({.address = "ftps://h/f"}, Proxy, "", "").error(),
              "only ftp:// URLs are supported (FTPS is not)");
}

TEST(FtpProxySource, downloadsAndResumesThroughTheProxy)
{
    auto const file = Resource::generated(200'000);
    HttpServer server;
    server.fallback([&](auto const& request) {
        if (request.target != "ftp://files.example/pub/f.bin") return Reply::not_found();
        return serve_resource(request, file, {.last_modified = "Tue, 01 Jul 2003 10:52:37 GMT"});
    });
    auto source = through(server, "ftp://files.example/pub/f.bin#x");
    auto opened = run_task(source->open());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->size, file.size());
    EXPECT_TRUE(opened->ranges);
    EXPECT_EQ(opened->last_modified, "Tue, 01 Jul 2003 10:52:37 GMT");
    auto first = run_task(read_body(*opened->body, 50'000));
    ASSERT_TRUE(first) << first.error().text();
    opened->body.reset();

    source->update(file.size(), {});
    auto rest = run_task(source->fetch_range({.start = first->size()}));
    ASSERT_TRUE(rest) << rest.error().text();
    auto tail = run_task(read_body(**rest));
    ASSERT_TRUE(tail) << tail.error().text();
    EXPECT_EQ(*first + *tail, file.bytes());

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("host"), "files.example");
    EXPECT_EQ(requests[0].header("range"), std::nullopt);
    EXPECT_EQ(requests[1].header("range"), fmt::format("bytes={}-", first->size()));

    auto complete = run_task(source->fetch_range({.start = file.size()}));
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error().kind, Kind::AlreadyComplete);
    EXPECT_EQ(server.request_count(), 2u);  // known to be complete without asking
}

TEST(FtpProxySource, readsChunkedAndCloseDelimitedBodies)
{
    HttpServer server;
    server.fallback([](auto const&) {
        Reply reply = Reply::text(200, "until the end");
        reply.omit_content_length = true;
        reply.close = true;
        return reply;
    });
    auto source = through(server, "ftp://h/f");
    auto opened = run_task(source->open());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->size, std::nullopt);
    EXPECT_FALSE(opened->ranges);
    EXPECT_EQ(opened->mime, "text/plain");
    EXPECT_EQ(run_task(read_body(*opened->body)).value_or("failed"), "until the end");

    struct Row {
        char const* name;
        char const* answer;
        std::optional<std::string> body;  // none: the read fails
    };
    Row const rows[] = {
        {"chunked",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: y\r\n\r\n",
         "hello 0123456789"},
        {"chunked, cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", std::nullopt},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", std::nullopt},
        {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        zorv::test::RawHttpAnswer raw{row.answer};
        settings::ProxyServer const local{.host = "127.0.0.1", .port = raw.port(), .user = "", .password = ""};
        auto made = ftp_proxy::FtpProxySource::create({.address = "ftp://h/f"}, local, "", "");
        ASSERT_TRUE(made);
        auto answer = run_task((*made)->open());
        ASSERT_TRUE(answer) << answer.error().text();
        auto body = run_task(read_body(*answer->body));
        ASSERT_EQ(body.has_value(), row.body.has_value());
        if (row.body) {
            EXPECT_EQ(*body, *row.body);
        } else {
            EXPECT_EQ(body.error().kind, Kind::Retryable);
            EXPECT_TRUE(body.error().message.starts_with("FTP proxy read: ")) << body.error().message;
        }
    }
}

TEST(FtpProxySource, judgesTheAnswers)
{
    struct Row {
        char const* name;
        bool open;  // open() rather than fetch_range
        std::uint64_t start;
        std::optional<std::uint64_t> expected;
        Reply reply;
        Kind kind;
        char const* message;
    };
    auto with = [](Reply reply, char const* name, char const* value) { return reply.header(name, value); };
    Row const rows[] = {
        // The engine writes the opening body from byte 0.
        {"open, 206 from 5",
         true,
         0,
         {},
         with(Reply::text(206, "x"), "content-range", "bytes 5-5/10"),
         Kind::Retryable,
         "FTP proxy sent bytes from 5 instead of 0"},
        {"open, 407", true, 0, {}, Reply::text(407, ""), Kind::Permanent, "FTP proxy: proxy authentication required"},
        {"open, 401",
         true,
         0,
         {},
         Reply::text(401, ""),
         Kind::Permanent,
         "FTP proxy: the FTP server refused the login (HTTP 401 Unauthorized)"},
        {"open, 404",
         true,
         0,
         {},
         Reply::text(404, ""),
         Kind::Permanent,
         "FTP proxy: file not found (HTTP 404 Not Found)"},
        {"open, 503", true, 0, {}, Reply::text(503, ""), Kind::Retryable, "FTP proxy: HTTP 503 Service Unavailable"},
        {"open, 400", true, 0, {}, Reply::text(400, ""), Kind::Permanent, "FTP proxy: HTTP 400 Bad Request"},
        {"range, 200 with an offset", false, 10, {}, Reply::text(200, "whole file"), Kind::NotResumable, ""},
        {"range, 206 from elsewhere",
         false,
         10,
         {},
         with(Reply::text(206, "x"), "content-range", "bytes 9-9/100"),
         Kind::Retryable,
         "FTP proxy sent bytes from 9 instead of 10"},
        {"range, 206 without range",
         false,
         10,
         {},
         Reply::text(206, "x"),
         Kind::Retryable,
         "FTP proxy: 206 response without Content-Range"},
        {"range, 206 with another total", false, 10, 1000,
         with(Reply::text(206, "x"), "content-range", "bytes 10-10/1200"), Kind::Changed,
         "the file size changed on the server (1000 \u2192 1200 bytes)"},
        {"range, 200 at 0 with another length", false, 0, 1000, Reply::text(200, std::string(1200, 'x')), Kind::Changed,
         "the file size changed on the server (1000 \u2192 1200 bytes)"},
        {"range, 416", false, 10, {}, Reply::text(416, ""), Kind::AlreadyComplete, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        HttpServer server;
        server.fallback([&](auto const&) { return row.reply; });
        auto source = through(server, "ftp://h/f", row.expected);
        src::SourceError error;
        if (row.open) {
            auto opened = run_task(source->open());
            ASSERT_FALSE(opened);
            error = opened.error();
        } else {
            auto fetched = run_task(source->fetch_range({.start = row.start}));
            ASSERT_FALSE(fetched);
            error = fetched.error();
        }
        EXPECT_EQ(error.kind, row.kind);
        EXPECT_EQ(error.message, row.message);
    }

    // A 206 with an unknown total is not checked against the size.
    HttpServer server;
    server.fallback([&](auto const&) { return with(Reply::text(206, "x"), "content-range", "bytes 10-10/*"); });
    auto source = through(server, "ftp://h/f", 1000);
    auto fetched = run_task(source->fetch_range({.start = 10}));
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(run_task(read_body(**fetched)).value_or("failed"), "x");
}

TEST(FtpProxySource, failsFastOnADeadProxyAndASilentOne)
{
    HttpServer silent;
    silent.fallback([](auto const&) {
        Reply reply = Reply::text(200, "late");
        reply.head_delay = 2s;
        return reply;
    });
    settings::ProxyServer const local{.host = "127.0.0.1", .port = silent.port(), .user = "", .password = ""};
    auto made = ftp_proxy::FtpProxySource::create({.address = "ftp://h/f", .time_limit = 300ms}, local, "", "");
    ASSERT_TRUE(made);
    auto opened = run_task((*made)->open());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Retryable);
    EXPECT_EQ(opened.error().message, "FTP proxy: connection timed out");

    std::uint16_t closed_port = 0;
    {
        HttpServer gone;
        closed_port = gone.port();
    }
    settings::ProxyServer const dead{.host = "127.0.0.1", .port = closed_port, .user = "", .password = ""};
    auto refused = ftp_proxy::FtpProxySource::create({.address = "ftp://h/f"}, dead, "", "");
    ASSERT_TRUE(refused);
    auto failed = run_task((*refused)->open());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::Retryable);
    EXPECT_TRUE(
        failed.error().message.starts_with(fmt::format("FTP proxy: cannot connect to 127.0.0.1:{}: ", closed_port)))
        << failed.error().message;
}

TEST(FtpSourceFactory, sendsTheProxyPasswordOnlyToTheProxyItWasStoredFor)
{
    HttpServer server;
    server.fallback([](auto const&) { return Reply::text(200, "data"); });
    zorv::test::MemoryCredentialStore store;
    auto lookup = zorv_core::http::password_lookup(store);

    settings::Settings config;
    config.proxy.mode = "manual";
    config.proxy.ftp =
        settings::ProxyServer{.host = " 127.0.0.1 ", .port = server.port(), .user = "pu", .password = ""};
    config.proxy.bypass = "";
    config.user_agent = "Agent/2";

    struct Row {
        char const* name;
        zorv_core::credentials::ProxyBinding binding;
        char const* sent;  // what the Basic login encodes
    };
    Row const rows[] = {
        {"same proxy", {"127.0.0.1", server.port(), "pu"}, "pu:pw"},
        {"other host", {"127.0.0.2", server.port(), "pu"}, "pu:"},
        {"other port", {"127.0.0.1", static_cast<std::uint16_t>(server.port() + 1), "pu"}, "pu:"},
        {"other user", {"127.0.0.1", server.port(), "someone"}, "pu:"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(store.set("proxy:ftp", {.password = "pw", .proxy = row.binding}));
        server.clear_requests();
        auto made = ftp::make_source({.address = "ftp://files.example/f"}, config, lookup);
        ASSERT_TRUE(made) << made.error();
        auto opened = run_task((*made)->open());
        ASSERT_TRUE(opened) << opened.error().text();
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic " + zorv_core::http::base64(row.sent));
        EXPECT_EQ(requests[0].header("user-agent"), "Agent/2");
    }

    config.proxy.bypass = "files.example";
    auto direct = ftp::make_source({.address = "ftp://files.example/f"}, config, lookup);
    ASSERT_TRUE(direct);
    EXPECT_NE(dynamic_cast<ftp::FtpSource*>(direct->get()), nullptr);
    EXPECT_EQ(ftp::make_source({.address = "ftps://files.example/f"}, config, lookup).error(),
              "only ftp:// URLs are supported (FTPS is not)");
}
