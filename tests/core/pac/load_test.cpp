#include "core/pac/load.hpp"

#include "core/base/rt.hpp"
#include "core/http/clients.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/socks_proxy.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>

namespace pac = zorv_core::pac;
namespace http = zorv_core::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;

namespace {

struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
    std::function<std::chrono::steady_clock::time_point()> function() const
    {
        return [s = seconds] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds{s->load()}; };
    }
    void advance(std::chrono::seconds by) const { *seconds += by.count(); }
};

void write_file(std::filesystem::path const& path, std::string const& bytes)
{
    std::ofstream out{path, std::ios::binary};
    out << bytes;
}

std::string error_of(zorv::Expected<std::string> const& result) { return result ? "ok: " + *result : result.error(); }

}  // namespace

TEST(PacLoad, readsFilesByPathAndByLocalFileUrl)
{
    zorv::test::TempFolder folder;
    auto const path = folder.path() / "my proxy.pac";
    write_file(path,
               "\xEF\xBB\xBF"
               "script");
    std::string const p = path.string();
    std::string const encoded = (folder.path() / "my%20proxy.pac").string();
    struct Case {
        std::string address;
        std::string expected;
    };
    std::array const cases{
        Case{p, "ok: script"},
        Case{"file://" + encoded, "ok: script"},
        Case{"FILE://localhost" + encoded, "ok: script"},
        Case{"file://server/share/p.pac", "invalid PAC file URL: file://server/share/p.pac"},
        Case{"ftp://h/p.pac", "cannot read PAC file ftp://h/p.pac: No such file or directory"},
        Case{p + ".missing", "cannot read PAC file " + p + ".missing: No such file or directory"},
        Case{folder.path().string(), "cannot read PAC file " + folder.path().string() + ": Is a directory"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(error_of(pac::fetch_script(c.address)), c.expected);
    }
}

TEST(PacLoad, refusesFilesOverEightMebibytesBeforeReadingThem)
{
    zorv::test::TempFolder folder;
    write_file(folder.path() / "exact.pac", std::string(pac::MaxScriptBytes, 'a'));
    write_file(folder.path() / "over.pac", std::string(pac::MaxScriptBytes + 1, 'a'));
    auto exact = pac::read_script_file((folder.path() / "exact.pac").string());
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), pac::MaxScriptBytes);
    EXPECT_EQ(error_of(pac::read_script_file((folder.path() / "over.pac").string())), "PAC file is too large");
}

TEST(PacLoad, keepsLoadedScriptsForTenMinutesPerTrimmedAddress)
{
    HttpServer server;
    std::atomic<int> version{0};
    server.route("/p.pac", [&](auto const&) { return Reply::text(200, "v" + std::to_string(++version)); });
    FakeClock clock;
    pac::ScriptCache cache{clock.function()};

    EXPECT_EQ(error_of(cache.resolve(" \t")), "no PAC URL configured");
    EXPECT_EQ(error_of(cache.resolve("")), "no PAC URL configured");
    std::string const address = server.url("/p.pac");
    EXPECT_EQ(error_of(cache.resolve(address)), "ok: v1");
    clock.advance(10s);
    EXPECT_EQ(error_of(cache.resolve("  " + address + "\n")), "ok: v1");
    EXPECT_EQ(server.request_count(), 1u);
    // The cache key is the address as written: another spelling loads again.
    EXPECT_EQ(error_of(cache.resolve("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/p.pac")), "ok: v2");
    clock.advance(590s);
    EXPECT_EQ(error_of(cache.resolve(address)), "ok: v3");

    // A failed reload answers with its error although an older text is kept.
    server.route("/p.pac", [](auto const&) { return Reply::text(500, ""); });
    clock.advance(600s);
    EXPECT_EQ(error_of(cache.resolve(address)), "PAC server answered HTTP 500");
    EXPECT_EQ(cache.size(), 2u);
}

TEST(PacLoad, aCacheOverSixteenAddressesIsEmptiedOnTheNextStore)
{
    zorv::test::TempFolder folder;
    pac::ScriptCache cache;
    for (int i = 0; i < 18; ++i) {
        auto const path = folder.path() / fmt::format("p{}", i);
        write_file(path, "s");
        ASSERT_TRUE(cache.resolve(path.string()).has_value());
        EXPECT_EQ(cache.size(), i < 17 ? static_cast<std::size_t>(i + 1) : 1u) << i;
    }
}

TEST(PacLoad, theHttpClientsRequestsGoWhereTheScriptSays)
{
    HttpServer origin;
    HttpServer proxy;
    HttpServer script_server;
    zorv::test::Socks5Proxy socks;
    origin.route("/file", [](auto const&) { return Reply::text(200, "direct"); });
    origin.route("/other", [](auto const&) { return Reply::text(200, "direct"); });
    origin.route("/socks", [](auto const&) { return Reply::text(200, "tunnelled"); });
    proxy.fallback([](ReceivedRequest const& r) { return Reply::text(200, "via proxy " + r.target); });
    std::string const script =
        "function FindProxyForURL(url, host) {\n"
        "  if (shExpMatch(url, '*/file')) return 'PROXY " +
        proxy.authority() +
        "; DIRECT';\n"
        "  if (shExpMatch(url, '*/socks')) return 'SOCKS 127.0.0.1:" +
        std::to_string(socks.port()) +
        "';\n"
        "  return 'DIRECT';\n}\n";
    script_server.route("/proxy.pac", [&](auto const&) { return Reply::text(200, script); });

    pac::ScriptCache cache;
    zorv_core::settings::Settings settings;
    settings.proxy.mode = "pac";
    settings.proxy.pac_url = script_server.url("/proxy.pac");
    auto made = http::make_client(settings, {}, pac::loader(cache));
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->outcome, http::ProxyOutcome::pac);

    // The rule runs on the runtime's blocking pool, so the requests are sent from its tasks.
    zorv_core::rt::Runtime runtime;
    auto read = [&](std::string address) {
        std::string body;
        auto task = [&]() -> zorv_core::rt::Task<void> {
            http::Request request{.url = address};
            auto response = co_await made->client->send(std::move(request));
            if (!response) {
                body = "failed: " + response.error().message;
                co_return;
            }
            for (;;) {
                auto chunk = co_await response->next_chunk(5s);
                if (!chunk || chunk->empty()) break;
                body.append(chunk->data(), chunk->size());
            }
        };
        runtime.spawn(task).wait();
        return body;
    };
    EXPECT_EQ(read(origin.url("/file")), "via proxy " + origin.url("/file"));
    EXPECT_EQ(read(origin.url("/other")), "direct");
    EXPECT_EQ(read("http://localhost:" + std::to_string(origin.port()) + "/socks"), "tunnelled");
    EXPECT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(origin.request_count(), 2u);
    // SOCKS from a script always leaves the name to the proxy (socks5h).
    auto const tunnels = socks.connections();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].host, "localhost");
    EXPECT_EQ(tunnels[0].port, origin.port());
    EXPECT_TRUE(tunnels[0].by_name);
}

TEST(PacLoad, anUnusableScriptLeavesTheSystemProxyWithOneWarning)
{
    zorv::test::LogCapture log{"zorv_core::http"};
    pac::ScriptCache cache;
    zorv_core::settings::Settings settings;
    settings.proxy.mode = "pac";
    settings.proxy.pac_url = "/no/such/proxy.pac";
    auto made = http::make_client(settings, {}, pac::loader(cache));
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->outcome, http::ProxyOutcome::pac_failed);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("PAC \"/no/such/proxy.pac\" unusable (cannot read PAC file"))
        << log.lines()[0];
}
