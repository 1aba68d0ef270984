#include "core/pac/pool.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

namespace pac = zorv_core::pac;
namespace url = zorv_core::url;
using namespace std::chrono_literals;

namespace {

// A clock for the answer cache that moves only when told to.
struct PoolClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<std::chrono::steady_clock::time_point()> function() const
    {
        return [ms = ms] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds{ms->load()}; };
    }
    void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

// Each answer names the call's number on its worker, so a repeated answer came from the cache.
constexpr char const* EchoScript = R"js(
var calls = 0;
function FindProxyForURL(url, host) {
    calls++;
    if (host === 'loop.example') { for (;;) {} }
    if (host === 'empty.example') return '';
    if (host === 'socks4.example') return 'SOCKS4 s.example:1080';
    if (host === 'bad.example') return 'PROXY a:x';
    return 'PROXY ' + host + ':' + calls + '; DIRECT; ' + url;
}
)js";

url::Url address(std::string_view text)
{
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

}  // namespace

TEST(PacLookups, scriptsSeeNoCredentialsFragmentsOrSecurePaths)
{
    struct Case {
        char const* request;
        char const* url;
        char const* host;
    };
    static constexpr std::array cases{
        Case{"https://u:p@Example.COM:8443/a/b?q=1#f", "https://example.com:8443/", "example.com"},
        Case{"wss://h.example/x?y", "wss://h.example/", "h.example"},
        Case{"http://u@h.example/p/q?x=1&y#frag", "http://h.example/p/q?x=1&y", "h.example"},
        Case{"http://h.example:80/", "http://h.example/", "h.example"},
        Case{"http://[::1]:8080/p", "http://[::1]:8080/p", "::1"},
        Case{"http://h.example/p?", "http://h.example/p?", "h.example"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto arguments = pac::script_arguments(address(c.request));
        ASSERT_TRUE(arguments.has_value());
        EXPECT_EQ(arguments->url, c.url);
        EXPECT_EQ(arguments->host, c.host);
    }
    EXPECT_FALSE(pac::script_arguments(address("file:///etc/x")).has_value());
    EXPECT_FALSE(pac::script_arguments(address("mailto:a@b")).has_value());
}

TEST(PacLookups, answersAreCachedPerScriptAddressForAMinute)
{
    PoolClock clock;
    auto started = pac::start_workers(EchoScript, clock.function());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& pool = **started;

    auto first = pac::find_proxy(pool, address("https://a.example:8443/one?x"));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].host, "a.example");
    EXPECT_EQ(first[1], pac::PacDirective::direct());
    // Another path on the same https origin is the same script address: no new evaluation.
    clock.advance(59s);
    EXPECT_EQ(pac::find_proxy(pool, address("https://a.example:8443/two#f")), first);
    EXPECT_EQ(pool.cache_size(), 1u);
    // A minute after the answer the script is asked again; each worker counts its own calls, so
    // the second evaluation answers with port 1 or 2, and the third certainly differs from one
    // of them.
    clock.advance(1s);
    auto second = pac::find_proxy(pool, address("https://a.example:8443/"));
    clock.advance(60s);
    auto third = pac::find_proxy(pool, address("https://a.example:8443/"));
    EXPECT_TRUE(second[0].port != first[0].port || third[0].port != first[0].port);
}

TEST(PacLookups, proxyForUrlUsesTheFirstDirectiveOnly)
{
    auto started = pac::start_workers(EchoScript);
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& pool = **started;
    struct Case {
        char const* request;
        std::optional<std::string> proxy;
    };
    std::array const cases{
        Case{"http://p.example/x", "http://p.example:1"},
        Case{"http://socks4.example/", "socks4a://s.example:1080"},
        Case{"http://empty.example/", std::nullopt},
        Case{"http://bad.example/", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(pac::proxy_for_url(pool, address(c.request)), c.proxy);
    }
}

TEST(PacLookups, aLoopingScriptGoesDirectAndIsRememberedBriefly)
{
    PoolClock clock;
    zorv::test::LogCapture log{"zorv_core::pac"};
    auto started = pac::start_workers(EchoScript, clock.function());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& pool = **started;

    // The evaluation's limit ends the loop (its length is counted in the engine's tests).
    auto directives = pac::find_proxy(pool, address("http://loop.example/"));
    EXPECT_EQ(directives, std::vector{pac::PacDirective::direct()});
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "PAC evaluation for http://loop.example/ failed (script timed out); going DIRECT"});
    // Remembered for 5 s: the answer comes from the cache, with no second evaluation to time out
    // and warn again.
    clock.advance(4900ms);
    EXPECT_TRUE(pool.cached("http://loop.example/").has_value());
    EXPECT_EQ(pac::find_proxy(pool, address("http://loop.example/")), directives);
    EXPECT_EQ(log.lines().size(), 1u);
    clock.advance(100ms);
    EXPECT_FALSE(pool.cached("http://loop.example/").has_value());
}

TEST(PacLookups, aFullCacheOfLiveAnswersStartsAfresh)
{
    PoolClock clock;
    auto started = pac::start_workers(EchoScript, clock.function());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& pool = **started;
    std::vector const direct{pac::PacDirective::direct()};
    // Expired entries go first: one dead among 2048 makes room without dropping the others.
    pool.store("dead", direct, 1ms);
    for (std::size_t i = 1; i < pac::MaxCachedAnswers; ++i) pool.store("http://x/" + std::to_string(i), direct, 60s);
    clock.advance(1ms);
    pac::find_proxy(pool, address("http://new.example/"));
    EXPECT_EQ(pool.cache_size(), pac::MaxCachedAnswers);
    EXPECT_TRUE(pool.cached("http://x/1").has_value());
    // All live: everything goes, the new answer stays alone.
    pac::find_proxy(pool, address("http://newer.example/"));
    EXPECT_EQ(pool.cache_size(), 1u);
    EXPECT_TRUE(pool.cached("http://newer.example/").has_value());
}

TEST(PacLookups, aLookupWithoutWorkersGoesDirect)
{
    zorv::test::LogCapture log{"zorv_core::pac"};
    auto [sender, receiver] = pac::make_channel<pac::PacRequest>();
    pac::PacPool pool{std::move(sender), &std::chrono::steady_clock::now};
    {
        auto gone = std::move(receiver);
    }
    EXPECT_EQ(pac::find_proxy(pool, address("http://h.example/")), std::vector{pac::PacDirective::direct()});
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "PAC evaluation for http://h.example/ failed (PAC workers are gone); going DIRECT"});
    EXPECT_TRUE(pool.cached("http://h.example/").has_value());
    // No host: direct at once, nothing logged or cached.
    EXPECT_EQ(pac::find_proxy(pool, address("file:///p")), std::vector{pac::PacDirective::direct()});
    EXPECT_EQ(pool.cache_size(), 1u);
}

TEST(PacLookups, eachOutcomeIsCachedForItsOwnTime)
{
    // A stand-in worker that answers every request with the reply the test sets, so each row
    // of the outcome table is reached without waiting for a real time-out.
    auto [sender, receiver] = pac::make_channel<pac::PacRequest>();
    PoolClock clock;
    auto owned = std::make_unique<pac::PacPool>(std::move(sender), clock.function());
    auto& pool = *owned;
    std::mutex mutex;
    std::optional<pac::PacReply> next;  // nothing: end the request without a reply
    std::thread worker{[&, receiver = std::move(receiver)]() mutable {
        while (auto request = receiver.receive()) {
            std::lock_guard lock{mutex};
            if (next) request->reply.send(*next);
        }
    }};
    struct Case {
        char const* name;
        std::optional<pac::PacReply> reply;
        std::optional<std::chrono::seconds> cached_for;  // nothing: not cached
        char const* proxy;
    };
    std::array const cases{
        Case{"answer", pac::PacReply{"PROXY p:1"}, 60s, "http://p:1"},
        Case{"empty answer", pac::PacReply{""}, 60s, ""},
        Case{"time-out", pac::PacReply{zorv::unexpected(std::string{"script timed out"})}, 5s, ""},
        Case{"script error", pac::PacReply{zorv::unexpected(std::string{"Error: x"})}, 60s, ""},
        Case{"queued", pac::PacReply{zorv::unexpected(std::string{"queued too long"})}, std::nullopt, ""},
        Case{"worker ended", std::nullopt, std::nullopt, ""},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock{mutex};
            next = c.reply;
        }
        std::string const text = "http://h" + std::to_string(++n) + ".example/";
        EXPECT_EQ(pac::proxy_for_url(pool, address(text)).value_or(""), c.proxy);
        if (!c.cached_for) {
            EXPECT_FALSE(pool.cached(text).has_value());
            continue;
        }
        clock.advance(*c.cached_for - 1ms);
        EXPECT_TRUE(pool.cached(text).has_value());
        clock.advance(1ms);
        EXPECT_FALSE(pool.cached(text).has_value());
    }
    // Dropping the pool closes the queue and ends the stand-in.
    owned.reset();
    worker.join();
}
