/*
 * Tests how proxy settings become client options and how built clients are cached and shared.
 * Small builders assemble settings, and a fake password lookup stands in for stored credentials.
 * Options are flattened into one string, so a table row can state its expected rules as text. The
 * cache tests steer time through an injected clock and thread order through a promise, counting
 * factory runs to tell a reused client from a new one. The last tests tie both halves together:
 * the key derived from settings, then a client fetched from a task and again synchronously.
 */
#include "core/http/clients.hpp"

#include "core/base/rt.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace http = zorv_core::http;
namespace settings = zorv_core::settings;
using namespace std::chrono_literals;

namespace {

// A lookup that knows one stored password, bound to the host, port and user it was entered for.
http::PasswordLookup stored(std::string target, std::string host, std::uint16_t port, std::string user,
                            std::string password)
{
    // Captures by value because the returned lookup outlives the arguments. The whole binding is
    // compared, so a change of host, port or user alone yields no password.
    return [=](std::string const& t, zorv_core::credentials::ProxyBinding const& entry) -> std::optional<std::string> {
        if (t == target && entry == zorv_core::credentials::ProxyBinding{host, port, user}) return password;
        return std::nullopt;
    };
}

// The mode is passed through unchecked, which lets a row try a misspelt one such as "Manual".
zorv_core::settings::ProxySettings proxy(std::string mode, std::optional<zorv_core::settings::ProxyServer> http = {},
                                         std::optional<zorv_core::settings::ProxyServer> https = {},
                                         std::optional<zorv_core::settings::SocksServer> socks = {},
                                         std::string bypass = "", std::string pac_url = "")
{
    zorv_core::settings::ProxySettings p;
    p.mode = std::move(mode);
    p.http = std::move(http);
    p.https = std::move(https);
    p.socks = std::move(socks);
    p.bypass = std::move(bypass);
    p.pac_url = std::move(pac_url);
    return p;
}

// The port is fixed, which is why the expected SOCKS addresses end in :1080.
zorv_core::settings::SocksServer socks(std::string host, std::uint8_t version = 5, bool remote_dns = true,
                                       std::string user = "")
{
    zorv_core::settings::SocksServer s;
    s.host = std::move(host);
    s.port = 1080;
    s.user = std::move(user);
    s.version = version;
    s.remote_dns = remote_dns;
    return s;
}

zorv_core::settings::Settings with_proxy(zorv_core::settings::ProxySettings proxy)
{
    zorv_core::settings::Settings settings;
    settings.proxy = std::move(proxy);
    return settings;
}

// Modes without rules become a single word. Otherwise each rule prints as "covers address
// user:password [bypass];" in list order, so comparing the string also checks which rule comes
// first. A user with no password still prints the colon, as in "bob:", while a rule without
// credentials prints neither.
std::string describe(http::ClientOptions const& options)
{
    std::string out;
    switch (options.proxy.mode) {
    case http::ProxyConfig::Mode::system: return "system";
    case http::ProxyConfig::Mode::none: return "none";
    case http::ProxyConfig::Mode::per_request: return "per-request";
    case http::ProxyConfig::Mode::rules: break;
    }
    for (auto const& rule : options.proxy.rules) {
        char const* covers = rule.covers == http::ProxyCovers::all    ? "all"
                             : rule.covers == http::ProxyCovers::http ? "http"
                                                                      : "https";
        out += std::string{covers} + " " + rule.address;
        if (rule.credentials) out += " " + rule.credentials->user + ":" + rule.credentials->password;
        out += " [" + rule.bypass + "];";
    }
    return out;
}

}  // namespace

TEST(HttpClients, clampsTheConnectLimit)
{
    // The limit is held between 5 and 60 seconds, with both ends and their neighbours tried: 0
    // gives 5 and 61 gives 60. The first element spells out std::pair so that the list's type can
    // be deduced; the bare braces after it cannot supply one.
    for (auto [given, used] : {std::pair{0u, 5}, {5u, 5}, {6u, 6}, {60u, 60}, {61u, 60}}) {
        EXPECT_EQ(http::connect_timeout(given), std::chrono::seconds{used}) << given;
    }
}

TEST(HttpClients, turnsProxySettingsIntoRules)
{
    // The spaces around the host are deliberate. The expected address has none, and the password
    // is stored under "proxy.lan", so it is found only if the host is trimmed before the lookup as
    // well.
    settings::ProxyServer const proxy_http{"  proxy.lan ", 3128, "alice", ""};
    struct Row {
        char const* name;
        settings::ProxySettings input;
        std::string rules;
        http::ProxyOutcome outcome;
    };
    // The mode decides before any server is looked at: "none" and "system" ignore the HTTP proxy
    // given with them. In manual mode a SOCKS rule precedes the HTTP one, and the bypass text is
    // repeated on both rules. Remote name resolution picks socks4a or socks5h, local resolution
    // socks4 or socks5. The last row relies on nothing serving a script at port 9 of the local
    // machine.
    Row const rows[] = {
        {"none", proxy("none", proxy_http), "none", http::ProxyOutcome::plain},
        {"system", proxy("system", proxy_http), "system", http::ProxyOutcome::plain},
        {"mode names are exact", proxy("Manual", proxy_http), "system", http::ProxyOutcome::plain},
        {"manual without a usable server", proxy("manual", {}, {}, socks("   ")), "none", http::ProxyOutcome::plain},
        {"http and https servers",
         proxy("manual", proxy_http, settings::ProxyServer{"tls.lan", 8443, "", ""}, {}, "localhost, .corp"),
         "http http://proxy.lan:3128 alice:secret [localhost, .corp];https http://tls.lan:8443 [localhost, .corp];",
         http::ProxyOutcome::plain},
        {"socks first, version 4 with remote names", proxy("manual", proxy_http, {}, socks("s.lan", 4, true)),
         "all socks4a://s.lan:1080 [];http http://proxy.lan:3128 alice:secret [];", http::ProxyOutcome::plain},
        {"socks 4, local names", proxy("manual", {}, {}, socks("s.lan", 4, false)), "all socks4://s.lan:1080 [];",
         http::ProxyOutcome::plain},
        {"socks 5, local names", proxy("manual", {}, {}, socks("s.lan", 5, false)), "all socks5://s.lan:1080 [];",
         http::ProxyOutcome::plain},
        {"socks version 0 is 5", proxy("manual", {}, {}, socks("s.lan", 0, true, "bob")),
         "all socks5h://s.lan:1080 bob: [];", http::ProxyOutcome::plain},
        {"a password stored for another host is not sent",
         proxy("manual", settings::ProxyServer{"other.lan", 3128, "alice", ""}),
         "http http://other.lan:3128 alice: [];", http::ProxyOutcome::plain},
        {"pac without an address", proxy("pac"), "system", http::ProxyOutcome::pac_failed},
        {"pac that cannot be loaded", proxy("pac", {}, {}, {}, "", "http://127.0.0.1:9/proxy.pac"), "system",
         http::ProxyOutcome::pac_failed},
    };
    auto const lookup = stored("proxy:http", "proxy.lan", 3128, "alice", "secret");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        http::ClientOptions options;
        auto outcome = http::build_client(options, row.input, lookup);
        // Must be an ASSERT, since the next line dereferences the result. It leaves the whole
        // test, so rows after a failing one are not run.
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, row.outcome);
        EXPECT_EQ(describe(options), row.rules);
    }

    http::ClientOptions options;
    // Replaces the script download, so the successful PAC path needs no network. Only the
    // resulting mode is checked, not the proxy that the decider returns.
    auto loader = [](std::string const&) -> zorv::Expected<http::ProxyDecider> {
        return http::ProxyDecider{
            [](std::string const&) { return std::optional<std::string>{"http://pac-proxy:8080"}; }};
    };
    auto pac = proxy("pac", {}, {}, {}, "", "http://wpad/wpad.dat");
    EXPECT_EQ(http::build_client(options, pac, lookup, loader).value(), http::ProxyOutcome::pac);
    EXPECT_EQ(describe(options), "per-request");
}

TEST(HttpClients, refusesAManualProxyAddressTheClientCannotUse)
{
    // Without brackets the colons of an IPv6 address run into the one before the port, as in
    // "::1:1080". The error has to surface here instead of yielding a client that bypasses the
    // proxy.
    auto made = http::make_client(with_proxy(proxy("manual", {}, {}, socks("::1"))), {});
    EXPECT_FALSE(made.has_value());
    auto bracketed = http::make_client(with_proxy(proxy("manual", {}, {}, socks("[::1]"))), {});
    EXPECT_TRUE(bracketed.has_value());
}

TEST(HttpClients, cacheSharesOneClientPerKey)
{
    auto now = http::ClientCache::Clock::now();
    // The clock reads the local variable by reference, so advancing `now` ages the entries without
    // sleeping.
    http::ClientCache cache{[&] { return now; }};
    std::atomic<int> made{0};
    auto maker = [&](http::ProxyOutcome outcome) {
        // The outcome is copied because it is a parameter of the outer lambda and is gone by the
        // time the cache runs the factory. The counter is shared by reference.
        return [&, outcome]() -> zorv::Expected<http::MadeClient> {
            ++made;
            return http::MadeClient{*http::Client::create({}), outcome};
        };
    };
    auto a = cache.get("proxy-a|false|30", maker(http::ProxyOutcome::plain));
    auto b = cache.get("proxy-a|false|30", maker(http::ProxyOutcome::plain));
    auto c = cache.get("proxy-a|false|31", maker(http::ProxyOutcome::plain));
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_EQ(made.load(), 2);

    // A PAC client is handed out for 600 s; one whose script failed is never kept.
    auto pac = cache.get("pac", maker(http::ProxyOutcome::pac));
    // The limit is exclusive: at 599 s the entry is still shared, at exactly 600 s it is rebuilt.
    now += 599s;
    EXPECT_EQ(*cache.get("pac", maker(http::ProxyOutcome::pac)), *pac);
    now += 1s;
    EXPECT_NE(*cache.get("pac", maker(http::ProxyOutcome::pac)), *pac);
    made = 0;
    (void)cache.get("failed", maker(http::ProxyOutcome::pac_failed));
    (void)cache.get("failed", maker(http::ProxyOutcome::pac_failed));
    EXPECT_EQ(made.load(), 2);

    // Nine keys fill the cache; a tenth empties it first.
    cache.clear();
    // The clear above matters for the count. The two "proxy-a" entries and "pac" would otherwise
    // take three of the nine places, and key6 would already empty the cache.
    for (int i = 0; i < 9; ++i) (void)cache.get("key" + std::to_string(i), maker(http::ProxyOutcome::plain));
    EXPECT_EQ(cache.size(), 9u);
    (void)cache.get("key9", maker(http::ProxyOutcome::plain));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(HttpClients, concurrentCallersShareOneBuildAndItsError)
{
    http::ClientCache cache;
    std::atomic<int> made{0};
    std::promise<void> release;
    // Holds the first build open until the second caller is waiting. Once released it stays ready,
    // so the later rebuild with the same factory does not block.
    auto released = release.get_future().share();
    auto failing = [&]() -> zorv::Expected<http::MadeClient> {
        ++made;
        released.wait();
        return zorv::unexpected(std::string{"cannot create HTTP client: no"});
    };
    // std::launch::async is required: a deferred call would not start until get(), and the wait
    // for `made` would see no progress.
    auto first = std::async(std::launch::async, [&] { return cache.get("k", failing); });
    zorv::test::eventually([&] { return made.load() > 0; });
    auto second = std::async(std::launch::async, [&] { return cache.get("k", failing); });
    // Releasing earlier could let the first build fail before the second caller arrives. As errors
    // are not kept, that caller would build again and `made` would be 2.
    zorv::test::eventually([&] { return cache.waiting() > 0; }, 5s);
    release.set_value();
    auto r1 = first.get();
    auto r2 = second.get();
    EXPECT_EQ(made.load(), 1);
    ASSERT_FALSE(r1.has_value());
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), "cannot create HTTP client: no");
    // Errors are not remembered: the next call builds again.
    (void)cache.get("k", failing);
    EXPECT_EQ(made.load(), 2);

    // A build that throws still releases its waiters.
    auto throwing = []() -> zorv::Expected<http::MadeClient> { throw std::runtime_error("boom"); };
    // The exception reaches the caller unchanged instead of becoming an error value. The following
    // call with the same key shows that no unfinished build was left behind for it to wait on.
    EXPECT_THROW((void)cache.get("t", throwing), std::runtime_error);
    EXPECT_EQ(cache
                  .get("t",
                       [] {
                           return zorv::Expected<http::MadeClient>{
                               http::MadeClient{*http::Client::create({}), http::ProxyOutcome::plain}};
                       })
                  .has_value(),
              true);
}

TEST(HttpClients, keysDifferOnlyForTheSettingsAClientUses)
{
    settings::Settings base;
    auto other_agent = base;
    other_agent.user_agent = "Other/1";
    auto other_timeout = base;
    other_timeout.timeout_secs = 31;
    auto other_cert = base;
    other_cert.ignore_cert_errors = true;
    auto other_proxy = base;
    other_proxy.proxy.mode = "none";
    // The user agent is not part of the key, so changing it keeps the same client.
    EXPECT_EQ(http::cache_key(base), http::cache_key(other_agent));
    for (auto const* changed : {&other_timeout, &other_cert, &other_proxy})
        EXPECT_NE(http::cache_key(base), http::cache_key(*changed));
    // The key ends with the certificate flag and the timeout, so the default settings give
    // "|false|30" and a timeout of 31 would end in "|false|31".
    EXPECT_TRUE(http::cache_key(base).ends_with("|false|30")) << http::cache_key(base);
}

TEST(HttpClients, tasksGetTheSharedClientFromTheBlockingPool)
{
    zorv_core::rt::Runtime runtime;
    http::ClientCache cache;
    settings::Settings snapshot;
    snapshot.proxy = proxy("none");
    auto task = [&]() -> zorv_core::rt::Task<std::shared_ptr<http::Client const>> {
        auto client = co_await http::client_for_url_async(cache, snapshot, {});
        // An error turns into a null pointer, which the ASSERT below catches before the client is
        // dereferenced.
        co_return client.has_value() ? *client : nullptr;
    };
    auto from_task = runtime.spawn(task).wait();
    ASSERT_TRUE(from_task);
    // The synchronous call must return the very same client, which shows that both routes use one
    // cache entry for equal settings.
    EXPECT_EQ(*http::client_for_url(cache, snapshot, {}), from_task);
    EXPECT_EQ(from_task->options().proxy.mode, http::ProxyConfig::Mode::none);
}
