#include "core/http/client.hpp"
#include "core/http/error_words.hpp"

#include "core/base/rt.hpp"

#include "tests/support/async.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/socks_proxy.hpp"

#include "platform/sockets.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace http = zorv_core::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::run_async;

namespace {

using zorv::test::eventually;

std::shared_ptr<http::Client> make_client(http::ClientOptions options = {})
{
    if (options.proxy.mode == http::ProxyConfig::Mode::system) options.proxy.mode = http::ProxyConfig::Mode::none;
    auto client = http::Client::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
}

// Reads the whole body; the error text when the body fails.
asio::awaitable<std::string> read_all(http::Response& response, std::string* error = nullptr)
{
    std::string out;
    for (;;) {
        auto chunk = co_await response.next_chunk(5s);
        if (!chunk) {
            if (error) *error = chunk.error().message;
            co_return out;
        }
        if (chunk->empty()) co_return out;
        out.append(chunk->data(), chunk->size());
    }
}

}  // namespace

TEST(HttpClient, getsTheBodyAndSendsOnlyTheGivenHeaders)
{
    HttpServer server;
    auto file = Resource::generated(3 * 1024 * 1024 + 17);
    server.route("/file", [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file); });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request1{.url = server.url("/file"), .headers = {{"accept", "*/*"}, {"x-empty", ""}}};
        auto response = co_await client->send(std::move(request1));
        EXPECT_TRUE(response.has_value());
        if (!response) co_return;
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->header("content-length"), std::to_string(file.size()));
        EXPECT_EQ(response->url(), server.url("/file"));
        std::string body = co_await read_all(*response);
        EXPECT_EQ(body.size(), file.size());
        EXPECT_TRUE(body == file.bytes());
    }());
    auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("x-empty"), "");
    EXPECT_FALSE(request.header("user-agent"));  // nothing the caller did not ask for
    EXPECT_FALSE(request.header("expect"));
}

// A header line is sent only when its name is a token and its value has no line break: anything
// else would end the line early or add lines of its own.
TEST(HttpClient, refusesHeaderLinesItCannotSendIntact)
{
    HttpServer server;
    server.route("/file", [](auto const&) { return Reply::text(200, "ok"); });
    auto client = make_client();
    struct Row {
        char const* name;
        std::string header;
        std::string value;
        bool sent;
    };
    Row const rows[] = {
        {"plain", "x-plain", "v", true},
        {"space in the name", "x bad", "v", false},
        {"colon in the name", "x:bad", "v", false},
        {"empty name", "", "v", false},
        {"quote in the name", "x\"bad", "v", false},
        {"line break in the value", "x-ok", "v\r\nx-evil: 1", false},
        {"non-ASCII in the name", "x-\xC3\xA9", "v", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        server.clear_requests();
        run_async([&]() -> asio::awaitable<void> {
            http::Request request{.url = server.url("/file"), .headers = {{row.header, row.value}}};
            auto response = co_await client->send(std::move(request));
            EXPECT_EQ(response.has_value(), row.sent);
            if (!response) {
                EXPECT_EQ(response.error().kind, http::ErrorKind::build_request);
            }
        }());
        EXPECT_EQ(server.request_count(), row.sent ? 1u : 0u);
    }
}

TEST(HttpClient, sendsRangesAndPostBodies)
{
    HttpServer server;
    auto file = Resource::generated(100000);
    server.route("/file", [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file); });
    server.route("/form", [](ReceivedRequest const& r) { return Reply::text(200, r.method + ":" + r.body); });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request2{.url = server.url("/file"), .headers = {{"range", "bytes=1000-1999"}}};
        auto ranged = co_await client->send(std::move(request2));
        EXPECT_EQ(ranged->status(), 206);
        EXPECT_EQ(ranged->header("content-range"), "bytes 1000-1999/100000");
        EXPECT_TRUE(co_await read_all(*ranged) == file.slice(1000, 1000));

        http::Request request3{.method = http::Method::post,
                               .url = server.url("/form"),
                               .headers = {{"content-type", "application/x-www-form-urlencoded"}},
                               .body = "a=1&b=2"};
        auto posted = co_await client->send(std::move(request3));
        EXPECT_EQ(co_await read_all(*posted), "POST:a=1&b=2");
    }());
}

// The loop hands a finished transfer's handle to the next one: nothing of one request (its
// method, body, headers, a body left unread) may reach the next. The rows run in order on one
// loop, each after the one before it ended.
TEST(HttpClient, aTransferAfterAnotherSendsOnlyItsOwnRequest)
{
    HttpServer server;
    auto file = Resource::generated(3 * 1024 * 1024);
    server.route("/file", [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file); });
    server.route("/form", [](ReceivedRequest const& r) { return Reply::text(200, r.method + ":" + r.body); });
    auto loop = http::TransferLoop::create();
    auto client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}}, loop);
    struct Row {
        char const* name;
        http::Method method;
        char const* path;
        http::Headers headers;
        std::optional<std::string> body;
        bool read_body;             // false: the response is dropped after its first chunk
        std::string expected_body;  // what a whole read gives
    };
    std::string const whole = file.bytes();
    Row const rows[] = {
        {"a form with a header of its own", http::Method::post, "/form", {{"x-first", "1"}}, "a=1", true, "POST:a=1"},
        {"a plain GET after it", http::Method::get, "/form", {}, std::nullopt, true, "GET:"},
        {"a HEAD", http::Method::head, "/file", {}, std::nullopt, true, ""},
        {"a body dropped half way", http::Method::get, "/file", {{"range", "bytes=0-"}}, std::nullopt, false, ""},
        {"a whole body after both", http::Method::get, "/file", {}, std::nullopt, true, whole},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        server.clear_requests();
        run_async([&]() -> asio::awaitable<void> {
            http::Request request{
                .method = row.method, .url = server.url(row.path), .headers = row.headers, .body = row.body};
            auto response = co_await client->send(std::move(request));
            EXPECT_TRUE(response.has_value());
            if (!response) co_return;
            if (!row.read_body) {
                auto first = co_await response->next_chunk(5s);
                EXPECT_TRUE(first && !first->empty());
                co_return;
            }
            std::string error;
            auto const body = co_await read_all(*response, &error);
            EXPECT_EQ(error, "");
            EXPECT_TRUE(body == row.expected_body) << body.size() << " bytes";
        }());
        ASSERT_EQ(server.request_count(), 1u);
        auto const sent = server.requests().at(0);
        EXPECT_EQ(sent.method, row.method == http::Method::post   ? "POST"
                               : row.method == http::Method::head ? "HEAD"
                                                                  : "GET");
        EXPECT_EQ(sent.body, row.body.value_or(""));
        EXPECT_EQ(sent.header("x-first").has_value(), row.method == http::Method::post);
        EXPECT_EQ(sent.header("content-type").has_value(), row.method == http::Method::post);
        EXPECT_EQ(sent.header("range").has_value(), !row.read_body);
        EXPECT_TRUE(eventually([&] { return loop->active_transfers() == 0; }, 5s));
    }
}

TEST(HttpClient, originHeadersStayWithTheirOriginAcrossRedirects)
{
    HttpServer own;
    HttpServer other;  // another port: another origin
    own.route("/start", [&](auto const&) { return Reply::redirect(302, "/same"); });
    own.route("/same", [&](auto const&) { return Reply::redirect(307, other.url("/away")); });
    other.route("/away", [&](auto const&) { return Reply::redirect(301, own.url("/back")); });
    own.route("/back", [](auto const&) { return Reply::text(200, "done"); });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request4{.method = http::Method::post,
                               .url = own.url("/start"),
                               .headers = {{"x-always", "1"}},
                               .origin_headers = {{"cookie", "sid=secret"}, {"authorization", "Basic dTpw"}},
                               .body = "form=1"};
        auto response = co_await client->send(std::move(request4));
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->url(), own.url("/back"));
        EXPECT_EQ(co_await read_all(*response), "done");
    }());
    auto mine = own.requests();
    auto theirs = other.requests();
    ASSERT_EQ(mine.size(), 3u);
    ASSERT_EQ(theirs.size(), 1u);
    struct Row {
        ReceivedRequest const* request;
        char const* method;
        bool credentials;
    };
    for (auto const& [request, method, credentials] : {Row{&mine[0], "POST", true}, Row{&mine[1], "GET", true},
                                                       Row{&theirs[0], "GET", false}, Row{&mine[2], "GET", true}}) {
        SCOPED_TRACE(request->target + " on port " + std::to_string(request->port));
        EXPECT_EQ(request->method, method);
        EXPECT_EQ(request->header("x-always"), "1");
        EXPECT_EQ(request->header("cookie").has_value(), credentials);
        EXPECT_EQ(request->header("authorization").has_value(), credentials);
    }
    EXPECT_EQ(mine[0].body, "form=1");
    EXPECT_EQ(mine[1].body, "");
}

TEST(HttpClient, followsFifteenRedirectsAndRefusesTheSixteenth)
{
    HttpServer server;
    server.fallback([](ReceivedRequest const& r) {
        int left = std::stoi(r.path().substr(1));
        return left == 0 ? Reply::text(200, "end") : Reply::redirect(302, fmt::format("/{}", left - 1));
    });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request5{.url = server.url("/15")};
        auto fifteen = co_await client->send(std::move(request5));
        EXPECT_TRUE(fifteen.has_value());
        if (fifteen) {
            EXPECT_EQ(fifteen->status(), 200);
        }
        http::Request request6{.url = server.url("/16")};
        auto sixteen = co_await client->send(std::move(request6));
        EXPECT_FALSE(sixteen.has_value());
        if (!sixteen) {
            EXPECT_EQ(sixteen.error().kind, http::ErrorKind::too_many_redirects);
        }
    }());
    EXPECT_EQ(server.request_count(), 16u + 16u);
}

TEST(HttpClient, refusesRedirectsToOtherSchemes)
{
    HttpServer server;
    server.route("/ftp", [](auto const&) { return Reply::redirect(302, "ftp://127.0.0.1/file"); });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request8{.url = server.url("/ftp")};
        auto response = co_await client->send(std::move(request8));
        EXPECT_FALSE(response.has_value());
        if (response) co_return;
        EXPECT_EQ(response.error().kind, http::ErrorKind::bad_redirect);
        EXPECT_NE(response.error().message.find("URL scheme is not allowed"), std::string::npos);
    }());
}

TEST(HttpClient, cancellingAReadAbortsTheTransfer)
{
    HttpServer server;
    server.route("/endless", [](auto const&) {
        Reply r;
        r.endless = true;
        return r;
    });
    auto loop = http::TransferLoop::create();
    auto client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}}, loop);
    run_async([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        http::Request request9{.url = server.url("/endless")};
        auto response = co_await client->send(std::move(request9));
        auto first = co_await response->next_chunk(5s);
        EXPECT_TRUE(first.has_value() && !first->empty());
        // The reader stops taking chunks: the sender is held back, not buffered without end.
        asio::steady_timer pause{co_await asio::this_coro::executor, 300ms};
        co_await pause.async_wait(asio::use_awaitable);
        auto const sent = server.body_bytes_sent();
        EXPECT_LT(sent, 64u * 1024 * 1024);
        // Cancel a wait (the losing side of ||) while data flows: the transfer ends there.
        asio::steady_timer stop{co_await asio::this_coro::executor, 0ms};
        for (int i = 0; i < 3; ++i) (void)co_await response->next_chunk(5s);
        auto raced = co_await (response->next_chunk(5s) || stop.async_wait(asio::use_awaitable));
        (void)raced;
    }());
    EXPECT_TRUE(server.wait_for_no_connections(5s));
    EXPECT_TRUE(eventually([&] { return loop->active_transfers() == 0; }, 5s));
}

TEST(HttpClient, droppingAResponseClosesItsConnection)
{
    HttpServer server;
    server.route("/slow", [](auto const&) {
        Reply r;
        r.endless = true;
        r.bytes_per_second = 1000;
        return r;
    });
    auto loop = http::TransferLoop::create();
    auto client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}}, loop);
    run_async([&]() -> asio::awaitable<void> {
        http::Request request10{.url = server.url("/slow")};
        auto response = co_await client->send(std::move(request10));
        EXPECT_EQ(response->status(), 200);
    }());
    EXPECT_TRUE(server.wait_for_no_connections(5s));
    EXPECT_TRUE(eventually([&] { return loop->active_transfers() == 0; }, 5s));
}

// Readers drop and read their transfers on other threads while the loop stops. A command that
// reached the loop as it stopped used to stay queued for good; the transfer it held keeps the
// loop's state alive, so both leaked (and a later command woke a freed curl handle).
TEST(HttpClient, stoppingTheLoopAnswersEveryTransferInFlight)
{
    HttpServer server;
    server.route("/endless", [](auto const&) {
        Reply r;
        r.endless = true;
        return r;
    });
    constexpr int Rounds = 20;
    constexpr int Readers = 12;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto loop = http::TransferLoop::create();
        auto client =
            *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}, .max_chunk = 4096}, loop);
        std::vector<std::optional<http::Response>> responses(Readers);
        run_async([&]() -> asio::awaitable<void> {
            for (auto& slot : responses) {
                http::Request request{.url = server.url("/endless")};
                auto response = co_await client->send(std::move(request));
                if (response) slot.emplace(std::move(*response));
            }
        }());
        for (auto const& slot : responses) ASSERT_TRUE(slot.has_value());

        std::atomic<bool> go{false};
        std::atomic<int> cancelled_reads{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < Readers; ++i) {
            readers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                auto& response = *responses[static_cast<std::size_t>(i)];
                if (i % 2 == 0) {
                    responses[static_cast<std::size_t>(i)].reset();  // aborts the transfer
                    return;
                }
                // Takes chunks, which unpauses the transfer, until the stopped loop ends it.
                run_async([&]() -> asio::awaitable<void> {
                    for (;;) {
                        auto chunk = co_await response.next_chunk(5s);
                        if (!chunk) {
                            if (chunk.error().kind == http::ErrorKind::cancelled) ++cancelled_reads;
                            co_return;
                        }
                    }
                }());
            });
        }
        go = true;
        client.reset();
        loop.reset();  // the last owner: the loop stops here, while the readers act
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(cancelled_reads.load(), Readers / 2);
        responses.clear();
    }
    EXPECT_TRUE(server.wait_for_no_connections(5s));
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "transfers outlived their loop";
#endif
}

TEST(HttpClient, aStalledBodyHitsThePerChunkLimit)
{
    HttpServer server;
    server.route("/stall", [](auto const&) {
        Reply r = Reply::text(200, std::string(100000, 'x'));
        r.stall_after = 5000;
        return r;
    });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request11{.url = server.url("/stall")};
        auto response = co_await client->send(std::move(request11));
        std::size_t received = 0;
        for (;;) {
            auto chunk = co_await response->next_chunk(200ms);
            if (!chunk) {
                // The server stays silent for ever: only the reader's own limit ends the wait.
                EXPECT_EQ(chunk.error().kind, http::ErrorKind::timed_out);
                EXPECT_EQ(chunk.error().message, "no data received for 200 ms");
                break;
            }
            EXPECT_FALSE(chunk->empty());
            if (chunk->empty()) break;
            received += chunk->size();
        }
        EXPECT_EQ(received, 5000u);
    }());
}

TEST(HttpClient, aSlowBodyReachesTheReaderPieceByPieceAndInOrder)
{
    // The loop hands bytes over in full batches (hundreds of KiB); a body far slower than that
    // must still reach its reader within a moment of arriving, not once a batch has filled or
    // the reader's own time limit has run out.
    auto const body = Resource::generated(160'000);
    HttpServer server;
    server.route("/slow", [&](auto const&) {
        Reply r = Reply::text(200, body.bytes());
        r.bytes_per_second = 80'000;
        return r;
    });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request{.url = server.url("/slow")};
        auto response = co_await client->send(std::move(request));
        std::string got;
        std::size_t chunks = 0;
        for (;;) {
            auto chunk = co_await response->next_chunk(1500ms);
            if (!chunk) {
                ADD_FAILURE() << chunk.error().message;
                break;
            }
            if (chunk->empty()) break;
            ++chunks;
            got.append(chunk->data(), chunk->size());
        }
        EXPECT_TRUE(got == body.bytes()) << got.size() << " bytes";
        // About two seconds of body: a reader woken only by its limit would see two or three.
        EXPECT_GE(chunks, 8u);
    }());
}

// Every hop, and the body after them, comes well within the deadline on its own; only the
// deadline's hold on the whole exchange ends the request.
TEST(HttpClient, aDeadlineEndsTheWholeExchange)
{
    HttpServer server;
    server.fallback([](ReceivedRequest const& r) {
        int const left = std::stoi(r.path().substr(1));
        Reply reply =
            left == 0 ? Reply::text(200, std::string(100000, 'x')) : Reply::redirect(302, fmt::format("/{}", left - 1));
        reply.head_delay = 150ms;
        if (left == 0) reply.stall_after = 5000;
        return reply;
    });
    auto client = make_client();
    std::size_t hops_asked = 0;
    run_async([&]() -> asio::awaitable<void> {
        auto const started = std::chrono::steady_clock::now();
        http::Request hops{.url = server.url("/5"), .deadline = started + 400ms};
        auto slow = co_await client->send(std::move(hops));
        EXPECT_FALSE(slow.has_value());
        if (!slow) {
            EXPECT_EQ(slow.error().kind, http::ErrorKind::timed_out) << slow.error().message;
        }
        // Hops start at 0, 150 and 300 ms at the earliest: a deadline that held each hop alone
        // would let all six through.
        hops_asked = server.request_count();
        EXPECT_GE(hops_asked, 1u);
        EXPECT_LE(hops_asked, 3u);

        auto const body_started = std::chrono::steady_clock::now();
        http::Request stalled{.url = server.url("/0"), .deadline = body_started + 400ms};
        auto response = co_await client->send(std::move(stalled));
        EXPECT_TRUE(response.has_value());
        if (response) {
            std::string error;
            auto const body = co_await read_all(*response, &error);
            EXPECT_EQ(body.size(), 5000u);
            // The transfer's own time-out, not the reader's 5 s silence limit of read_all.
            EXPECT_NE(error.find("imed out"), std::string::npos) << error;
        }

        http::Request late{.url = server.url("/0"), .deadline = std::chrono::steady_clock::now() - 1ms};
        auto refused = co_await client->send(std::move(late));
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
            EXPECT_EQ(refused.error().kind, http::ErrorKind::timed_out);
        }
    }());
    EXPECT_EQ(server.request_count(), hops_asked + 1u);
}

TEST(HttpClient, aDroppedConnectionIsATransportError)
{
    HttpServer server;
    server.route("/drop", [](auto const&) {
        Reply r = Reply::text(200, std::string(100000, 'x'));
        r.drop_after = 4000;
        return r;
    });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request12{.url = server.url("/drop")};
        auto response = co_await client->send(std::move(request12));
        std::string error;
        std::string body = co_await read_all(*response, &error);
        EXPECT_EQ(body.size(), 4000u);
        EXPECT_NE(error.find("closed"), std::string::npos) << error;
    }());
}

// libcurl words a refused connection twice ("Couldn't connect to server: Failed to connect to ...
// after 0 ms: Couldn't connect to server"); the client says the system's reason and the place once.
TEST(HttpClient, aRefusedConnectionIsSaidOnceWithTheSystemsReason)
{
    auto const port = zorv::test::free_port();
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request{.url = fmt::format("http://127.0.0.1:{}/file", port)};
        auto response = co_await client->send(std::move(request));
        EXPECT_FALSE(response.has_value());
        if (!response) {
            EXPECT_EQ(response.error().kind, http::ErrorKind::transport);
            EXPECT_EQ(response.error().message, fmt::format("Connection refused (127.0.0.1 port {})", port));
            // A window words the sentence by its code, the place as its arguments.
            auto const words = http::error_words(response.error().message).value_or(http::ErrorWords{});
            EXPECT_EQ(words.code, "connectionRefused");
            EXPECT_EQ(words.args, (std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1"},
                                                                                    {"port", std::to_string(port)}}));
        }
    }());
}

TEST(HttpClient, aSlowHeadCanBeCancelled)
{
    HttpServer server;
    server.route("/slow-head", [](auto const&) {
        Reply r = Reply::text(200, "late");
        r.head_delay = 10min;
        return r;
    });
    auto client = make_client();
    auto const started = std::chrono::steady_clock::now();
    run_async([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit{co_await asio::this_coro::executor, 200ms};
        http::Request request13{.url = server.url("/slow-head")};
        auto raced = co_await (client->send(std::move(request13)) || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);
    }());
    // Only a hang guard: a send that did not stop would wait the head's ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_TRUE(server.wait_for_no_connections(5s));
}

// A reader's context may be torn down while the reader waits for the head, without a cancel:
// its waiting frame must go with the context, and the transfer with the frame. Before, the
// frame stayed suspended for good and the head that came later was posted into the freed
// context (a use after free under ASan, a crash or silence without it).
TEST(HttpClient, aContextDestroyedWhileItsReaderWaitsTakesTheReaderAndItsTransferWithIt)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HttpServer server;
    server.route("/held", [released](auto const&) {
        released.wait();
        return Reply::text(200, "late");
    });
    auto loop = http::TransferLoop::create();
    auto client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}}, loop);
    std::atomic<bool> resumed{false};
    {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<void> {
                http::Request request{.url = server.url("/held")};
                auto response = co_await client->send(std::move(request));
                resumed = true;
            },
            asio::detached);
        std::thread runner{[&] { io.run(); }};
        EXPECT_TRUE(eventually([&] { return server.request_count() == 1; }, 10s));
        io.stop();
        runner.join();
    }
    release.set_value();
    EXPECT_TRUE(eventually([&] { return loop->active_transfers() == 0; }, 10s));
    EXPECT_TRUE(server.wait_for_no_connections(10s));
    EXPECT_FALSE(resumed);
}

TEST(HttpClient, proxyRulesCarryRequestsWithTheirCredentials)
{
    HttpServer origin;
    HttpServer proxy;
    proxy.fallback([](ReceivedRequest const& r) {
        if (!r.header("proxy-authorization")) return Reply::text(407, "who are you");
        return Reply::text(200, "via proxy " + r.target);
    });
    auto with_user = make_client(
        {.proxy = {.mode = http::ProxyConfig::Mode::rules,
                   .rules = {{http::ProxyCovers::http, proxy.url(""), http::ProxyCredentials{"u", "p"}, ""}}}});
    auto without_user = make_client({.proxy = {.mode = http::ProxyConfig::Mode::rules,
                                               .rules = {{http::ProxyCovers::http, proxy.url(""), std::nullopt, ""}}}});
    auto bypassed = make_client(
        {.proxy = {.mode = http::ProxyConfig::Mode::rules,
                   .rules = {{http::ProxyCovers::http, proxy.url(""), std::nullopt, "localhost, 127.0.0.1"}}}});
    origin.route("/file", [](auto const&) { return Reply::text(200, "direct"); });
    run_async([&]() -> asio::awaitable<void> {
        http::Request request14{.url = origin.url("/file")};
        auto carried = co_await with_user->send(std::move(request14));
        EXPECT_EQ(co_await read_all(*carried), "via proxy " + origin.url("/file"));
        http::Request request15{.url = origin.url("/file")};
        auto refused = co_await without_user->send(std::move(request15));
        EXPECT_EQ(refused->status(), 407);
        http::Request request16{.url = origin.url("/file")};
        auto direct = co_await bypassed->send(std::move(request16));
        EXPECT_EQ(co_await read_all(*direct), "direct");
    }());
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("proxy-authorization"), "Basic dTpw");
}

// The per-request rule (a proxy script that may first have to be downloaded) can take seconds:
// it must not hold a runtime worker, and each hop of a redirect gets its own choice.
TEST(HttpClient, theProxyRuleRunsOffTheWorkersForEachHop)
{
    HttpServer origin;
    HttpServer elsewhere;
    HttpServer proxy;
    origin.route("/start", [&](auto const&) { return Reply::redirect(302, elsewhere.url("/file")); });
    proxy.fallback([](ReceivedRequest const& r) { return Reply::text(200, "via proxy " + r.target); });
    zorv_core::rt::Runtime runtime;
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> asked;  // the address, and whether a worker asked
    auto decide = [&](std::string const& url) -> std::optional<std::string> {
        std::lock_guard lock{mutex};
        asked.emplace_back(url, runtime.is_worker_thread());
        if (url == elsewhere.url("/file")) return proxy.url("");
        return std::nullopt;
    };
    auto client = make_client({.proxy = {.mode = http::ProxyConfig::Mode::per_request, .decide = decide}});
    auto task = [&]() -> zorv_core::rt::Task<std::string> {
        http::Request request{.url = origin.url("/start")};
        auto response = co_await client->send(std::move(request));
        if (!response) co_return "failed: " + response.error().message;
        co_return co_await read_all(*response);
    };
    auto handle = runtime.spawn(task);
    EXPECT_EQ(handle.wait(), "via proxy " + elsewhere.url("/file"));
    std::lock_guard lock{mutex};
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(origin.url("/start"), false));
    EXPECT_EQ(asked[1], std::make_pair(elsewhere.url("/file"), false));
    EXPECT_EQ(origin.request_count(), 1u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpClient, refusesProxyAddressesItCannotUse)
{
    for (std::string address : {"socks5://::1:1080", "ftp://127.0.0.1:21"}) {
        SCOPED_TRACE(address);
        auto client = http::Client::create(
            {.proxy = {.mode = http::ProxyConfig::Mode::rules, .rules = {{http::ProxyCovers::all, address, {}, ""}}}});
        EXPECT_FALSE(client.has_value());
    }
}

TEST(HttpClient, originOfAddresses)
{
    EXPECT_EQ(http::origin_of("HTTP://Example.ORG/a"), (http::Origin{"http", "example.org", 80}));
    EXPECT_EQ(http::origin_of("https://example.org:8443/"), (http::Origin{"https", "example.org", 8443}));
    EXPECT_NE(http::origin_of("https://example.org/"), http::origin_of("http://example.org/"));
    EXPECT_FALSE(http::origin_of("not an address"));
}

// A cancelled token ends the read as a cancellation and nothing else: the read that waits
// answers ErrorKind::cancelled; a cancellation that is already pending when the task awaits the
// read is thrown there by Asio as the runtime's operation_aborted. Any other exception fails.
TEST(HttpClient, cancellingTheTasksTokenAbortsTheTransfer)
{
    HttpServer server;
    server.route("/endless", [](auto const&) {
        Reply r;
        r.endless = true;
        r.bytes_per_second = 100000;
        return r;
    });
    for (bool const from_inside : {false, true}) {
        SCOPED_TRACE(from_inside ? "cancelled between two reads" : "cancelled during a read");
        auto loop = http::TransferLoop::create();
        auto client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}}, loop);
        zorv_core::rt::Runtime runtime;
        zorv_core::rt::CancelToken token;
        std::atomic<std::size_t> received{0};
        std::atomic<bool> ended_with_cancel{false};
        auto task = [&]() -> zorv_core::rt::Task<> {
            http::Request request{.url = server.url("/endless")};
            auto response = co_await client->send(std::move(request));
            if (!response) co_return;
            for (;;) {
                auto chunk = co_await response->next_chunk(10s);
                if (!chunk) {
                    ended_with_cancel = chunk.error().kind == http::ErrorKind::cancelled;
                    co_return;
                }
                received += chunk->size();
                if (from_inside && !token.cancelled()) {
                    // The cancellation lands while the task waits for something else (the
                    // runtime delivers it on the task's strand), so it is already pending when
                    // the next read starts to wait.
                    token.cancel();
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }
            }
        };
        auto handle = runtime.spawn(token, task);
        EXPECT_TRUE(eventually([&] { return received.load() > 0; }, 5s));
        auto const cancelled_at = std::chrono::steady_clock::now();
        token.cancel();
        bool threw_cancellation = false;
        try {
            handle.wait();
        } catch (std::exception const& e) {
            threw_cancellation = zorv_core::rt::is_cancellation(std::current_exception());
            EXPECT_TRUE(threw_cancellation) << "not a cancellation: " << e.what();
        }
        EXPECT_NE(ended_with_cancel.load(), threw_cancellation);  // exactly one of the two
        EXPECT_TRUE(threw_cancellation || !from_inside);
        // Only a hang guard: against an endless body a cancellation that did not land never ends.
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 30s);
        EXPECT_TRUE(server.wait_for_no_connections(5s));
        EXPECT_TRUE(eventually([&] { return loop->active_transfers() == 0; }, 5s));
    }
}

TEST(HttpClient, socksProxiesCarryRequestsWithTheirLogin)
{
    HttpServer origin;
    origin.route("/file", [](auto const&) { return Reply::text(200, "through socks"); });
    zorv::test::Socks5Proxy proxy{zorv::test::Socks5Proxy::Login{"u", "p"}};
    struct Row {
        char const* scheme;
        char const* password;
        bool by_name;
        bool ok;
    };
    for (Row const& row :
         {Row{"socks5h", "p", true, true}, Row{"socks5", "p", false, true}, Row{"socks5h", "wrong", true, false}}) {
        SCOPED_TRACE(std::string{row.scheme} + " " + row.password);
        auto client =
            make_client({.proxy = {.mode = http::ProxyConfig::Mode::rules,
                                   .rules = {{http::ProxyCovers::all,
                                              std::string{row.scheme} + "://127.0.0.1:" + std::to_string(proxy.port()),
                                              http::ProxyCredentials{"u", row.password}, ""}}}});
        run_async([&]() -> asio::awaitable<void> {
            http::Request request{.url = "http://localhost:" + std::to_string(origin.port()) + "/file"};
            auto response = co_await client->send(std::move(request));
            EXPECT_EQ(response.has_value(), row.ok);
            if (response) {
                EXPECT_EQ(co_await read_all(*response), "through socks");
            }
        }());
        auto seen = proxy.connections().back();
        EXPECT_EQ(seen.login->user, "u");
        EXPECT_EQ(seen.accepted, row.ok);
        if (row.ok) {
            EXPECT_EQ(seen.by_name, row.by_name);
            EXPECT_EQ(seen.host, row.by_name ? "localhost" : "127.0.0.1");
        }
    }
}

TEST(HttpClient, checksCertificatesUnlessToldNotTo)
{
    HttpServer server{{.tls = true}};
    server.route("/file", [](auto const&) { return Reply::text(200, "over tls"); });
    auto checking = make_client();
    auto trusting = make_client({.verify_tls = false});
    run_async([&]() -> asio::awaitable<void> {
        http::Request refused_request{.url = server.url("/file")};
        auto refused = co_await checking->send(std::move(refused_request));
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
            EXPECT_EQ(refused.error().kind, http::ErrorKind::tls_certificate) << refused.error().message;
        }
        http::Request request{.url = server.url("/file")};
        auto response = co_await trusting->send(std::move(request));
        EXPECT_TRUE(response.has_value());
        if (response) {
            EXPECT_EQ(co_await read_all(*response), "over tls");
        }
    }());
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, speaksHttp2OverTlsWithTransfersSideBySide)
{
    zorv::test::Nginx nginx;
    if (!nginx.started()) {
        if (zorv::test::Nginx::required()) FAIL() << nginx.failure();
        GTEST_SKIP() << nginx.failure();
    }
    auto const file = Resource::generated(2 * 1024 * 1024);
    {
        std::ofstream out{nginx.root() / "file.bin", std::ios::binary};
        out << file.bytes();
    }
    auto client = make_client({.verify_tls = false});
    run_async([&]() -> asio::awaitable<void> {
        http::Request whole_request{.url = nginx.url("/file.bin")};
        http::Request part_request{.url = nginx.url("/file.bin"), .headers = {{"range", "bytes=1000-1999"}}};
        auto whole = co_await client->send(std::move(whole_request));
        auto part = co_await client->send(std::move(part_request));  // while the first is open
        EXPECT_TRUE(whole.has_value() && part.has_value());
        if (!whole || !part) co_return;
        EXPECT_EQ(whole->http_version(), "2");
        EXPECT_EQ(part->status(), 206);
        EXPECT_TRUE(co_await read_all(*part) == file.slice(1000, 1000));
        EXPECT_TRUE(co_await read_all(*whole) == file.bytes());
    }());
}

// The nginx fixture picks a free port, which another program may take before nginx binds it.
// Here a listener holds the first port: the fixture must notice and serve from another one,
// never take the other program's listener for nginx.
TEST(NginxFixture, startsOnAnotherPortWhenItsPortIsTaken)
{
    HttpServer squatter;
    squatter.fallback([](ReceivedRequest const&) { return Reply::text(200, "not nginx"); });
    zorv::test::Nginx nginx{{.tls = false, .first_port = squatter.port()}};
    if (!nginx.started()) {
        if (zorv::test::Nginx::required()) FAIL() << nginx.failure();
        GTEST_SKIP() << nginx.failure();
    }
    {
        std::ofstream out{nginx.root() / "hello.txt", std::ios::binary};
        out << "from nginx";
    }
    EXPECT_EQ(nginx.url("/hello.txt").find(fmt::format(":{}/", squatter.port())), std::string::npos);
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request{.url = nginx.url("/hello.txt")};
        auto response = co_await client->send(std::move(request));
        EXPECT_TRUE(response.has_value());
        if (response) {
            EXPECT_EQ(co_await read_all(*response), "from nginx");
        }
    }());
    EXPECT_EQ(squatter.request_count(), 0u);
}

TEST(HttpClient, aProxyThatRefusesTheTunnelAnswers407)
{
    HttpServer origin{{.tls = true}};
    origin.route("/file", [](auto const&) { return Reply::text(200, "secret"); });
    HttpServer proxy;
    proxy.fallback([](ReceivedRequest const&) {
        Reply refused = Reply::text(407, "who are you");
        refused.header("proxy-authenticate", "Basic realm=\"proxy\"");
        return refused;
    });
    auto client = make_client({.verify_tls = false,
                               .proxy = {.mode = http::ProxyConfig::Mode::rules,
                                         .rules = {{http::ProxyCovers::https, proxy.url(""), std::nullopt, ""}}}});
    run_async([&]() -> asio::awaitable<void> {
        http::Request request{.url = origin.url("/file")};
        auto response = co_await client->send(std::move(request));
        EXPECT_TRUE(response.has_value());
        if (response) {
            EXPECT_EQ(response->status(), 407);
        }
    }());
    auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, origin.authority());
    EXPECT_EQ(origin.request_count(), 0u);
}

namespace {

// The descriptor numbers of the sockets that a program started now through a shell would hold,
// as that program lists them.
std::set<int> sockets_a_started_program_holds()
{
    std::set<int> held;
    FILE* listing = ::popen("ls -l /proc/self/fd", "r");
    if (!listing) return held;
    char line[512];
    while (std::fgets(line, sizeof line, listing)) {
        std::string_view text{line};
        auto const arrow = text.find(" -> socket:");
        if (arrow == std::string_view::npos) continue;
        auto const start = text.rfind(' ', arrow - 1);
        if (start == std::string_view::npos) continue;
        held.insert(std::atoi(std::string{text.substr(start + 1, arrow - start - 1)}.c_str()));
    }
    ::pclose(listing);
    return held;
}

}  // namespace

// A program started while downloads run (the web views start their own) must not take copies of
// their connections: a dropped connection would stay open for the server, which keeps sending.
TEST(HttpClient, programsStartedMeanwhileHoldNoneOfItsConnections)
{
    zorv::test::Nginx nginx{{.tls = false, .limit_rate = 64 * 1024}};
    if (!nginx.started()) {
        if (zorv::test::Nginx::required()) FAIL() << nginx.failure();
        GTEST_SKIP() << nginx.failure();
    }
    std::ofstream{nginx.root() / "big.bin", std::ios::binary} << std::string(4 << 20, 'z');
    auto const kept_before = zorv_platform::descriptors_kept_across_exec();
    auto const held_before = sockets_a_started_program_holds();

    auto loop = http::TransferLoop::create();
    auto client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}}, loop);
    std::vector<int> kept_during;
    std::set<int> held_during;
    run_async([&]() -> asio::awaitable<void> {
        std::vector<http::Response> responses;
        for (int i = 0; i < 4; ++i) {
            http::Request request{.url = nginx.url("/big.bin"),
                                  .headers = {{"range", fmt::format("bytes={}-", i * (1 << 20))}}};
            auto response = co_await client->send(std::move(request));
            EXPECT_TRUE(response.has_value());
            if (!response) co_return;
            auto chunk = co_await response->next_chunk(5s);
            EXPECT_TRUE(chunk.has_value() && !chunk->empty());
            responses.push_back(std::move(*response));
        }
        EXPECT_EQ(loop->active_transfers(), 4u);
        kept_during = zorv_platform::descriptors_kept_across_exec();
        held_during = sockets_a_started_program_holds();
    }());
    std::vector<int> new_kept;
    std::ranges::set_difference(kept_during, kept_before, std::back_inserter(new_kept));
    EXPECT_TRUE(new_kept.empty()) << fmt::format("open across exec: {}", fmt::join(new_kept, " "));
    std::vector<int> new_held;
    std::ranges::set_difference(held_during, held_before, std::back_inserter(new_held));
    EXPECT_TRUE(new_held.empty()) << fmt::format("sockets a started program holds: {}", fmt::join(new_held, " "));
}

// A kept-alive connection that answers its second request with bytes that are no HTTP answer at
// all: the request is asked again on a new connection, and the caller sees the true answer.
TEST(HttpClient, garbageOnAReusedConnectionIsAskedAgainOnANewOne)
{
    HttpServer server;
    auto const file = Resource::generated(200'000);
    std::mutex mutex;
    std::map<std::uint64_t, int> served;  // requests per connection
    server.route("/file", [&](ReceivedRequest const& r) {
        int count = 0;
        {
            std::lock_guard lock{mutex};
            count = served[r.connection]++;
        }
        if (count > 0) {
            Reply garbage;
            garbage.garbage = "\x01\x02 this is not HTTP\r\n\r\n";
            return garbage;
        }
        return zorv::test::serve_resource(r, file);
    });
    auto client = make_client();
    constexpr int Rounds = 4;
    run_async([&]() -> asio::awaitable<void> {
        for (int round = 0; round < Rounds; ++round) {
            http::Request request{.url = server.url("/file")};
            auto response = co_await client->send(std::move(request));
            EXPECT_TRUE(response.has_value()) << round << ": " << (response ? "" : response.error().message);
            if (!response) co_return;
            EXPECT_EQ(response->status(), 200);
            std::string error;
            EXPECT_EQ(co_await read_all(*response, &error), file.bytes()) << error;
        }
    }());
    // Each later round met the bad connection first, then got its answer on a new one.
    EXPECT_EQ(server.connections_accepted(), static_cast<std::uint64_t>(Rounds));
    EXPECT_EQ(server.request_count(), static_cast<std::uint64_t>(2 * Rounds - 1));
}

namespace {

// Keeps what it is given. Takes at most `budget` bytes (of each piece it is offered, the first
// ones) and then stops; records whether it was ever called while its reader was not waiting in
// `write_through`, and on which threads.
class KeepingWriter final : public http::BodyWriter {
public:
    std::string kept;
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    std::atomic<bool> reader_waiting{false};
    std::atomic<bool> called_outside{false};
    std::atomic<bool> running{false};
    std::atomic<int> calls{0};
    std::chrono::milliseconds each_call{0};  // how long each call blocks, as a slow disk would
    std::set<std::thread::id> threads;

    Taken write(std::span<char const> bytes) override
    {
        running = true;
        ++calls;
        if (!reader_waiting) called_outside = true;
        threads.insert(std::this_thread::get_id());
        if (each_call.count() > 0) std::this_thread::sleep_for(each_call);
        auto const n = std::min(budget, bytes.size());
        kept.append(bytes.data(), n);
        budget -= n;
        running = false;
        return {.bytes = n, .stop = budget == 0};
    }
};

asio::awaitable<http::Result<http::WriteThrough>> write_through(http::Response& response,
                                                                std::shared_ptr<KeepingWriter> writer,
                                                                std::chrono::milliseconds limit = 5s)
{
    writer->reader_waiting = true;
    auto through = co_await response.write_through(writer, limit);
    writer->reader_waiting = false;
    co_return through;
}

}  // namespace

// The writer gets the body where the loop received it, and whatever it leaves (a part of a piece,
// or the pieces after it stopped) reaches the reader's next chunk, or the next writer, in order.
TEST(HttpClient, aWriterTakesTheBodyAndWhatItLeavesFollowsInOrder)
{
    auto const body = Resource::generated(3'000'000);
    HttpServer server;
    server.route("/file", [&](auto const&) { return Reply::text(200, body.bytes()); });
    auto client = make_client();
    struct Case {
        std::size_t budget;     // what each writer takes before it stops
        bool chunk_in_between;  // the reader takes one chunk itself after each writer
    };
    for (auto const& c : {Case{std::numeric_limits<std::size_t>::max(), false}, Case{300'000, false},
                          Case{300'000, true}, Case{100'003, true}}) {
        SCOPED_TRACE(fmt::format("budget {}, chunks in between {}", c.budget, c.chunk_in_between));
        run_async([&]() -> asio::awaitable<void> {
            http::Request request{.url = server.url("/file")};
            auto response = co_await client->send(std::move(request));
            std::string got;
            std::set<std::thread::id> writer_threads;
            bool called_outside = false;
            int rounds = 0;
            for (int round = 0; round < 1000; ++round) {
                ++rounds;
                auto writer = std::make_shared<KeepingWriter>();
                writer->budget = c.budget;
                auto through = co_await write_through(*response, writer);
                if (!through) {
                    ADD_FAILURE() << through.error().message;
                    break;
                }
                EXPECT_EQ(through->bytes, writer->kept.size());
                got += writer->kept;
                writer_threads.insert(writer->threads.begin(), writer->threads.end());
                called_outside = called_outside || writer->called_outside;
                if (through->end == http::WriteThrough::End::ended) break;
                if (c.chunk_in_between || through->end == http::WriteThrough::End::held) {
                    auto chunk = co_await response->next_chunk(5s, 50'000);
                    if (!chunk) {
                        ADD_FAILURE() << chunk.error().message;
                        break;
                    }
                    if (chunk->empty()) break;
                    got.append(chunk->data(), chunk->size());
                }
            }
            EXPECT_TRUE(got == body.bytes()) << got.size() << " of " << body.size() << " bytes";
            EXPECT_FALSE(called_outside);
            // A writer that never stops takes the whole body in one wait: the reader is not
            // woken per piece. It takes bytes on the loop's thread, not this one, the reader's:
            // the body is larger than what the transfer keeps for a reader that has not looked.
            // A writer that stops after a part is not sure to meet the loop at all: the reader's
            // chunk in between may have left the next writer's whole part waiting here.
            if (c.budget == std::numeric_limits<std::size_t>::max()) {
                EXPECT_EQ(rounds, 1);
                EXPECT_TRUE(
                    std::ranges::any_of(writer_threads, [](auto id) { return id != std::this_thread::get_id(); }));
            }
        }());
    }
}

// The reader's limit is for a silent connection: a slow body that a writer keeps taking runs on
// past it, and a body that stalls still ends the wait by it.
TEST(HttpClient, aWritersLimitCountsSilenceNotTheWholeBody)
{
    auto const body = Resource::generated(120'000);
    HttpServer server;
    server.route("/slow", [&](auto const&) {
        Reply r = Reply::text(200, body.bytes());
        r.bytes_per_second = 40'000;
        return r;
    });
    server.route("/stall", [](auto const&) {
        Reply r = Reply::text(200, std::string(100000, 'x'));
        r.stall_after = 5000;
        return r;
    });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request slow{.url = server.url("/slow")};
        auto response = co_await client->send(std::move(slow));
        auto writer = std::make_shared<KeepingWriter>();
        auto through = co_await write_through(*response, writer, 1000ms);
        EXPECT_TRUE(through.has_value()) << through.error().message;
        if (through) {
            EXPECT_EQ(through->end, http::WriteThrough::End::ended);
        }
        EXPECT_TRUE(writer->kept == body.bytes()) << writer->kept.size() << " bytes";

        http::Request stall{.url = server.url("/stall")};
        auto stalled = co_await client->send(std::move(stall));
        auto second = std::make_shared<KeepingWriter>();
        auto timed_out = co_await write_through(*stalled, second, 200ms);
        EXPECT_FALSE(timed_out.has_value());
        if (!timed_out) {
            EXPECT_EQ(timed_out.error().kind, http::ErrorKind::timed_out);
        }
        EXPECT_EQ(second->kept.size(), 5000u);
    }());
}

// Whoever owns the writer may close what it writes into once the wait is over: a cancelled wait
// returns only after a call in progress on the loop ended, and no call follows.
TEST(HttpClient, aCancelledWriterIsNeitherRunningNorCalledAfterTheWait)
{
    using namespace asio::experimental::awaitable_operators;
    HttpServer server;
    server.route("/endless", [](auto const&) {
        Reply r = Reply::text(200, "");
        r.endless = true;
        return r;
    });
    auto client = make_client();
    run_async([&]() -> asio::awaitable<void> {
        http::Request request{.url = server.url("/endless")};
        auto response = co_await client->send(std::move(request));
        auto writer = std::make_shared<KeepingWriter>();
        writer->each_call = 30ms;
        asio::steady_timer timer{co_await asio::this_coro::executor};
        timer.expires_after(200ms);
        auto raced = co_await (write_through(*response, writer) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_FALSE(writer->running.load());
        auto const calls = writer->calls.load();
        EXPECT_GT(calls, 0);
        // The loop goes on with other transfers meanwhile: none of its later rounds calls it.
        auto other_writer = std::make_shared<KeepingWriter>();
        http::Request again{.url = server.url("/endless")};
        auto other = co_await client->send(std::move(again));
        other_writer->budget = 200'000;
        auto taken = co_await write_through(*other, other_writer);
        EXPECT_TRUE(taken.has_value());
        EXPECT_EQ(writer->calls.load(), calls);
        EXPECT_FALSE(writer->called_outside.load());
    }());
}
