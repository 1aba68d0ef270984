/*
 * Follows a PAC script from its address to the proxy decision it leads to. fetch_script and
 * read_script_file bring in the text, ScriptCache keeps it by address, PoolRegistry keeps the
 * running pools by address, and pac::loader ties these together as the callback that
 * http::make_client takes. Servers and proxies on this machine count what reaches them, so a route
 * is proved by who was asked and who was not. Time and the environment are controlled through
 * FakeClock and ScopedVariable, which have to be set up before the call under test. Thread counts
 * come from /proc, which ties those tests to Linux.
 */
#include "core/pac/load.hpp"

#include "core/base/rt.hpp"
#include "core/http/clients.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/socks_proxy.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace pac = zorv_core::pac;
namespace http = zorv_core::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;

namespace {

// Time starts at 1000 seconds and moves only through advance. The counter is shared, so the
// function given to a cache and the test see the same time, even across copies of the clock.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
    std::function<std::chrono::steady_clock::time_point()> function() const
    {
        // Captures the shared counter and not this, so the function stays valid after the clock
        // object is gone.
        return [s = seconds] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds{s->load()}; };
    }
    void advance(std::chrono::seconds by) const { *seconds += by.count(); }
};

std::string outcome_text(zorv::Expected<std::string> const& result)
{
    return result ? "ok: " + *result : result.error();
}

// The body of one GET through `client`, sent from a task of `runtime` (the PAC rule runs on its
// blocking pool), or "failed: " and why.
std::string read_through(zorv_core::rt::Runtime& runtime, http::Client const& client, std::string address)
{
    std::string body;
    // The coroutine uses body, address and client through references into this frame. That holds
    // only because the function waits for the task before it returns.
    auto task = [&]() -> zorv_core::rt::Task<void> {
        http::Request request{.url = address};
        auto response = co_await client.send(std::move(request));
        if (!response) {
            body = "failed: " + response.error().message;
            co_return;
        }
        for (;;) {
            auto chunk = co_await response->next_chunk(5s);
            // An empty chunk marks the end of the body. A read error ends the loop too, so the
            // caller then gets the part that had arrived.
            if (!chunk || chunk->empty()) break;
            body.append(chunk->data(), chunk->size());
        }
    };
    runtime.spawn(task).wait();
    return body;
}

// Linux shows each thread of the process as one entry in /proc/self/task, so counting the entries
// counts the threads.
std::size_t thread_count()
{
    auto const tasks = std::filesystem::directory_iterator{"/proc/self/task"};
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// Counts by thread name over the whole process, so pools left by other tests are included. The
// kernel cuts names to 15 characters, which leaves the nine of the prefix intact.
std::size_t pac_thread_count()
{
    std::size_t count = 0;
    for (auto const& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        // A thread may end between the listing and this open. The name then stays empty and the
        // thread is not counted.
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("zorv-pac-")) ++count;
    }
    return count;
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(char const* name, char const* value) : name_{name}
    {
        // The old value is copied because the pointer from getenv may be invalid after setenv. An
        // unset variable leaves old_ empty, which differs from one set to an empty text.
        if (char const* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable()
    {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass
    // literals.
    char const* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(PacLoad, readsFilesByPathAndByLocalFileUrl)
{
    zorv::test::TempFolder folder;
    auto const path = folder.path() / "my proxy.pac";
    zorv::test::write_file(path,
                           "\xEF\xBB\xBF"
                           "script");
    std::string const p = path.string();
    // File URLs need the space written as %20, while the plain path above keeps it.
    std::string const encoded = (folder.path() / "my%20proxy.pac").string();
    struct Case {
        std::string address;
        std::string expected;
    };
    // The expected text lacks the byte order mark, so files go through the same decoding as
    // downloads. The scheme matches in any case and localhost counts as this machine, but another
    // host is refused. An ftp address is taken for a path, which is why its error is that of a
    // file that does not exist.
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
        EXPECT_EQ(outcome_text(pac::fetch_script(c.address)), c.expected);
    }
}

TEST(PacLoad, refusesFilesOverEightMebibytesBeforeReadingThem)
{
    zorv::test::TempFolder folder;
    zorv::test::write_file(folder.path() / "exact.pac", std::string(pac::MaxScriptBytes, 'a'));
    zorv::test::write_file(folder.path() / "over.pac", std::string(pac::MaxScriptBytes + 1, 'a'));
    // A file of exactly MaxScriptBytes is still read in full; one byte more gives the same error
    // text as an oversized download.
    auto exact = pac::read_script_file((folder.path() / "exact.pac").string());
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), pac::MaxScriptBytes);
    EXPECT_EQ(outcome_text(pac::read_script_file((folder.path() / "over.pac").string())), "PAC file is too large");
}

TEST(PacLoad, keepsLoadedScriptsForTenMinutesPerTrimmedAddress)
{
    HttpServer server;
    std::atomic<int> version{0};
    // Each request served raises the number, so the text shows which load an answer came from.
    server.route("/p.pac", [&](auto const&) { return Reply::text(200, "v" + std::to_string(++version)); });
    FakeClock clock;
    pac::ScriptCache cache{clock.function()};

    EXPECT_EQ(outcome_text(cache.resolve(" \t")), "no PAC URL configured");
    EXPECT_EQ(outcome_text(cache.resolve("")), "no PAC URL configured");
    std::string const address = server.url("/p.pac");
    EXPECT_EQ(outcome_text(cache.resolve(address)), "ok: v1");
    clock.advance(10s);
    // The blanks are trimmed before the lookup, so this finds the entry stored ten seconds earlier
    // and the server is not asked again.
    EXPECT_EQ(outcome_text(cache.resolve("  " + address + "\n")), "ok: v1");
    EXPECT_EQ(server.request_count(), 1u);
    // The cache key is the address as written: another spelling loads again.
    EXPECT_EQ(outcome_text(cache.resolve("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/p.pac")), "ok: v2");
    // The first entry was stored at 1000 and the clock now reads 1000 + 10 + 590 = 1600. An age of
    // exactly 600 seconds already counts as expired, hence a new load.
    clock.advance(590s);
    EXPECT_EQ(outcome_text(cache.resolve(address)), "ok: v3");

    // A failed reload answers with its error although an older text is kept.
    server.route("/p.pac", [](auto const&) { return Reply::text(500, ""); });
    // v3 was stored at 1600, so at 2200 it has expired as well and the failing route is asked.
    clock.advance(600s);
    EXPECT_EQ(outcome_text(cache.resolve(address)), "PAC server answered HTTP 500");
    // The two entries are the two spellings of the address; the failed reload neither added nor
    // removed one.
    EXPECT_EQ(cache.size(), 2u);
}

TEST(PacLoad, aCacheOverSixteenAddressesIsEmptiedOnTheNextStore)
{
    zorv::test::TempFolder folder;
    pac::ScriptCache cache;
    for (int i = 0; i < 18; ++i) {
        auto const path = folder.path() / fmt::format("p{}", i);
        zorv::test::write_file(path, "s");
        ASSERT_TRUE(cache.resolve(path.string()).has_value());
        // The size is checked before storing, so the cache can hold 17 entries for a while. The
        // calls for i = 0 to 16 bring it from 1 to 17; at i = 17 it is over 16, gets emptied, and
        // the new entry is the only one.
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
    // A client sends a plain HTTP proxy the full URL as the request target, so echoing the target
    // shows both that the proxy was used and what it was asked for.
    proxy.fallback([](ReceivedRequest const& r) { return Reply::text(200, "via proxy " + r.target); });
    // The text is put together here because the ports are known only once the proxies are running.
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
    // The settings must be complete by now, since this call loads the script and its outcome
    // already tells whether that worked.
    auto made = http::make_client(settings, {}, pac::loader(cache));
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->outcome, http::ProxyOutcome::pac);

    zorv_core::rt::Runtime runtime;
    auto read = [&](std::string address) { return read_through(runtime, *made->client, std::move(address)); };
    // The script lists DIRECT as a second choice, but the proxy answers, so the origin must not
    // see this request.
    EXPECT_EQ(read(origin.url("/file")), "via proxy " + origin.url("/file"));
    EXPECT_EQ(read(origin.url("/other")), "direct");
    // Uses localhost instead of the numeric address so that there is a name for the SOCKS proxy to
    // receive.
    EXPECT_EQ(read("http://localhost:" + std::to_string(origin.port()) + "/socks"), "tunnelled");
    EXPECT_EQ(proxy.request_count(), 1u);
    // One request came direct for /other and one through the tunnel for /socks; /file ended at the
    // proxy.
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
    // Has to exist before make_client runs, because the warning is written during that call.
    zorv::test::LogCapture log{"zorv_core::http"};
    pac::ScriptCache cache;
    zorv_core::settings::Settings settings;
    settings.proxy.mode = "pac";
    settings.proxy.pac_url = "/no/such/proxy.pac";
    auto made = http::make_client(settings, {}, pac::loader(cache));
    // An unusable script is not an error of make_client: a client is still made, and only the
    // outcome tells the difference.
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->outcome, http::ProxyOutcome::pac_failed);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("PAC \"/no/such/proxy.pac\" unusable (cannot read PAC file"))
        << log.lines()[0];
}

TEST(PacLoad, theScriptsProxyHoldsAgainstNoProxyInTheEnvironment)
{
    HttpServer origin;
    HttpServer proxy;
    origin.route("/file", [](auto const&) { return Reply::text(200, "direct"); });
    proxy.fallback([](ReceivedRequest const& r) { return Reply::text(200, "via proxy " + r.target); });
    zorv::test::TempFolder folder;
    zorv::test::write_file(folder.path() / "proxy.pac",
                           "function FindProxyForURL() { return 'PROXY " + proxy.authority() + "'; }");
    // By convention "*" exempts every host from proxying. Both spellings are set because programs
    // differ in which one they read.
    ScopedVariable lower{"no_proxy", "*"};
    ScopedVariable upper{"NO_PROXY", "*"};

    pac::ScriptCache cache;
    zorv_core::settings::Settings settings;
    settings.proxy.mode = "pac";
    settings.proxy.pac_url = (folder.path() / "proxy.pac").string();
    auto made = http::make_client(settings, {}, pac::loader(cache));
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_EQ(made->outcome, http::ProxyOutcome::pac);
    zorv_core::rt::Runtime runtime;
    EXPECT_EQ(read_through(runtime, *made->client, origin.url("/file")), "via proxy " + origin.url("/file"));
    // A request that obeyed no_proxy would have gone straight to the origin and been counted here.
    EXPECT_EQ(origin.request_count(), 0u);
}

TEST(PacLoad, theScriptItselfIsFetchedDirectWhateverTheEnvironmentSays)
{
    HttpServer script_server;
    HttpServer proxy;
    script_server.route("/proxy.pac", [](auto const&) { return Reply::text(200, "script"); });
    proxy.fallback([](auto const&) { return Reply::text(200, "from the proxy"); });
    // The temporary string lives until the end of this declaration, which is enough because setenv
    // copies the value.
    ScopedVariable http_proxy{"http_proxy", proxy.url("/").c_str()};
    ScopedVariable all_proxy{"all_proxy", proxy.url("/").c_str()};
    ScopedVariable lower{"no_proxy", ""};
    ScopedVariable upper{"NO_PROXY", ""};
    // A fetch that followed the environment would return "from the proxy" and raise the count
    // checked below.
    EXPECT_EQ(outcome_text(pac::fetch_script(script_server.url("/proxy.pac"))), "ok: script");
    EXPECT_EQ(proxy.request_count(), 0u);
}

// Exponential backtracking in the regex engine: each further "a" doubles the work.
constexpr char const* BacktrackingScript = R"js(
function FindProxyForURL(url, host) {
    // Never matches: DIRECT can only come from the time limit.
    return /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!') ? 'DIRECT' : 'PROXY 127.0.0.1:9';
}
)js";

TEST(PacLoad, aBacktrackingScriptCostsOnePoolAndGoesDirectInTime)
{
    zorv::test::TempFolder folder;
    zorv::test::write_file(folder.path() / "slow.pac", BacktrackingScript);
    std::string const address = (folder.path() / "slow.pac").string();
    pac::ScriptCache cache;
    pac::PoolRegistry pools;
    // Each call makes a new loader over the same cache and registry, as separate clients would.
    // ASSERT cannot be used in a lambda that returns a value, so a failure yields an empty
    // decider, which the callers test before calling it.
    auto build = [&] {
        auto made = pac::loader(cache, pools)(address);
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        return made ? *made : http::ProxyDecider{};
    };

    auto first = build();
    ASSERT_TRUE(first);
    // The match never succeeds, so going direct shows that the limit stopped it instead of it
    // running for ages.
    EXPECT_EQ(first("http://example.test/a"), std::nullopt);

    // Clients that stay alive and ask again, as a status poll's would: one pool serves them all.
    auto const threads = thread_count();
    // Keeps the deciders alive to the end, so a pool of their own for each of the 49 would show up
    // as extra threads.
    std::vector<http::ProxyDecider> clients;
    for (int i = 0; i < 49; ++i) {
        clients.push_back(build());
        ASSERT_TRUE(clients.back());
        EXPECT_EQ(clients.back()("http://example.test/a"), std::nullopt);
    }
    // At most, not equal: unrelated threads may end in the meantime, but a second pool would push
    // the count up.
    EXPECT_LE(thread_count(), threads);
    EXPECT_EQ(pools.addresses(), 1u);
}

TEST(PacLoad, oneAddressSharesItsPoolUntilItsScriptChanges)
{
    pac::PoolRegistry pools;
    std::string const script = "function FindProxyForURL() { return 'DIRECT'; }";
    auto pool = pools.pool_for("/a.pac", script);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    // Equal pointers mean the same pool. value_or turns a failure into null, which cannot equal a
    // live pool.
    EXPECT_EQ(pools.pool_for("/a.pac", script).value_or(nullptr), *pool);
    // The same text under another address still gets its own pool, so the address is part of the
    // key.
    auto other_address = pools.pool_for("/b.pac", script);
    ASSERT_TRUE(other_address.has_value()) << other_address.error();
    EXPECT_NE(*other_address, *pool);
    // A single added newline is enough to count as a changed script.
    auto changed = pools.pool_for("/a.pac", script + "\n");
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_NE(*changed, *pool);
    EXPECT_EQ(pools.pool_for("/a.pac", script + "\n").value_or(nullptr), *changed);
    // Once nothing holds them and their workers have ended, a pool is started afresh.
    changed->reset();
    // These handles must be the last owners. If the registry kept the pools alive itself, their
    // workers would not end and the wait below would fail.
    pool->reset();
    other_address->reset();
    // Polls because worker threads may take a moment to finish after the last handle is released.
    ASSERT_TRUE(zorv::test::eventually([] { return pac_thread_count() == 0; }));
    auto again = pools.pool_for("/a.pac", script + "\n");
    ASSERT_TRUE(again.has_value()) << again.error();
}

TEST(PacLoad, noNewWorkersWhileThoseOfAFailedStartStillRun)
{
    // The workers of the failed start are played by the liveness share the test keeps.
    std::shared_ptr<void const> stuck_workers;
    int starts = 0;
    // The start function is replaced, so no real workers run. The registry passes it a share that
    // stands for running workers: while someone holds it, they count as alive.
    pac::PoolRegistry pools{
        [&](std::string const&, std::shared_ptr<void const> alive) -> zorv::Expected<std::shared_ptr<pac::PacPool>> {
            ++starts;
            // Keeping the share plays workers that hang. Storing a new one releases the one
            // before, which ends the earlier start's workers.
            stuck_workers = std::move(alive);
            return zorv::unexpected(std::string{"PAC script did not finish loading in time"});
        }};
    auto failure = [&](std::string const& address) {
        auto pool = pools.pool_for(address, "s");
        return pool ? std::string{"a pool"} : pool.error();
    };
    EXPECT_EQ(failure("/a.pac"), "PAC script did not finish loading in time");
    // Answered with the remembered error; starts stays at 1 because the first start's share is
    // still held.
    EXPECT_EQ(failure("/a.pac"), "PAC script did not finish loading in time");
    EXPECT_EQ(starts, 1);
    // Another address is not held back by them (and its start lets the first one's workers end).
    EXPECT_EQ(failure("/b.pac"), "PAC script did not finish loading in time");
    EXPECT_EQ(starts, 2);
    // The share held now belongs to /b.pac, so this address is held back in its turn.
    EXPECT_EQ(failure("/b.pac"), "PAC script did not finish loading in time");
    EXPECT_EQ(starts, 2);
    // Once they have ended, the script is tried again.
    stuck_workers.reset();
    // With the share released, nothing counts as running any more, so the start function is called
    // a third time. It fails again, but the count shows that the earlier error was not simply
    // repeated.
    EXPECT_EQ(failure("/b.pac"), "PAC script did not finish loading in time");
    EXPECT_EQ(starts, 3);
}
