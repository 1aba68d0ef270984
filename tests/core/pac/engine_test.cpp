#include "core/pac/engine.hpp"

#include "core/pac/pool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pac = zorv_core::pac;
using namespace std::chrono_literals;

namespace {

using zorv::test::eventually;

// One request straight to the workers, past the answer cache.
pac::PacReply ask(pac::PacPool& pool, std::string url, std::string host = "h",
                  std::chrono::steady_clock::duration queue_limit = 8s)
{
    auto [sender, receiver] = pac::make_channel<pac::PacReply>();
    pac::PacRequest request{.url = std::move(url),
                            .host = std::move(host),
                            .deadline = std::chrono::steady_clock::now() + queue_limit,
                            .time_limit = pool.time_limit(),
                            .reply = std::move(sender)};
    EXPECT_TRUE(pool.requests().send(std::move(request)));
    auto reply = receiver.receive_for(15s);
    if (!reply) return zorv::unexpected(std::string{"no reply"});
    return std::move(*reply);
}

std::shared_ptr<pac::PacPool> start(std::string const& script)
{
    auto pool = pac::start_workers(script);
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
    return pool ? *pool : nullptr;
}

// A script whose answer is the text of the JavaScript expression in its first argument, with a
// `Date` that a test pins through `__pin(ms since 1970)`.
constexpr char const* EvalScript = R"js(
var __RealDate = Date;
var __pinned = null;
function __pin(ms) { __pinned = ms; return ''; }
Date = function () { return __pinned === null ? new __RealDate() : new __RealDate(__pinned); };
function FindProxyForURL(url, host) { return String((0, eval)(url)); }
)js";

std::set<std::string> thread_names()
{
    std::set<std::string> names;
    for (auto const& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

class PacPrelude : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pool_ = start(EvalScript); }
    static void TearDownTestSuite() { pool_.reset(); }

    // Runs the rows' expressions; `now` pins the clock (UTC milliseconds) when not negative.
    struct Row {
        char const* expression;
        char const* expected;
    };
    static void check(std::span<Row const> rows, double now = -1)
    {
        ASSERT_NE(pool_, nullptr);
        // Both workers have their own `Date`, so each request pins it again.
        std::string const pin = now < 0 ? std::string{"__pinned = null, "} : "__pin(" + std::to_string(now) + "), ";
        for (auto const& row : rows) {
            SCOPED_TRACE(row.expression);
            auto answer = ask(*pool_, pin + "(" + row.expression + ")");
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, row.expected);
        }
    }

    inline static std::shared_ptr<pac::PacPool> pool_;
};

}  // namespace

TEST_F(PacPrelude, hostAndAddressTests)
{
    static constexpr std::array rows{
        Row{"isPlainHostName('www')", "true"},
        Row{"isPlainHostName('www.example')", "false"},
        Row{"dnsDomainIs('WWW.Example.COM', '.example.com')", "true"},
        Row{"dnsDomainIs('notexample.com', 'example.com')", "true"},  // a plain suffix test
        Row{"dnsDomainIs('a.com', 'longer.a.com')", "false"},
        Row{"dnsDomainIs('anything', '')", "true"},
        Row{"localHostOrDomainIs('www', 'www.example.com')", "true"},
        Row{"localHostOrDomainIs('WWW.example.com', 'www.EXAMPLE.com')", "true"},
        Row{"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
        Row{"localHostOrDomainIs('ww', 'www.example.com')", "false"},
        Row{"dnsDomainLevels('a.b.c')", "2"},
        Row{"dnsDomainLevels('a')", "0"},
        Row{"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
        Row{"isInNet('10.1.2.3', '10.0.0.0', '255.255.0.0')", "false"},
        Row{"isInNet('10.1.2.3', '10.0.0.0', '255.0.0')", "false"},
        Row{"isInNet('10.1.2.3', '10.0.0.256', '255.0.0.0')", "false"},
        Row{"isInNet(' 127.0.0.1 ', '127.0.0.0', '255.0.0.0')", "true"},  // not IPv4 text: resolved
        Row{"isInNet('::1', '0.0.0.0', '0.0.0.0')", "false"},
        Row{"isInNet('255.255.255.255', '255.255.255.0', '255.255.255.0')", "true"},
        Row{"isInNetEx('10.1.2.3', '10.0.0.0/8')", "true"},
        Row{"isInNetEx('10.1.2.3', '10.0.0.0/16')", "false"},
        Row{"isInNetEx('192.168.7.9', '0.0.0.0/0')", "true"},
        Row{"isInNetEx('10.1.2.3', '10.0.0.0/33')", "false"},
        Row{"isInNetEx('10.1.2.3', '10.1.2.3')", "true"},
        Row{"isInNetEx('10.1.2.4', '10.1.2.3')", "false"},
        Row{"isInNetEx('10.1.2.3', '10.0.0.0/x')", "false"},
        Row{"isInNetEx('::1', '::/0')", "false"},
        Row{"convert_addr('1.2.3.4')", "16909060"},
        Row{"convert_addr('255.255.255.255')", "4294967295"},
        Row{"convert_addr('1.x')", "16777216"},
        Row{"shExpMatch('abc.def', '*.def')", "true"},
        Row{"shExpMatch('abcxdef', '*.def')", "false"},
        Row{"shExpMatch('ab', 'a?')", "true"},
        Row{"shExpMatch('abc', 'a?')", "false"},
        Row{"shExpMatch('ABC', 'abc')", "false"},
        Row{"shExpMatch('xabcx', 'abc')", "false"},
        Row{"shExpMatch('a[b]', 'a[b]')", "true"},
        Row{"shExpMatch('a(b)+$', 'a(b)+$')", "true"},
        Row{"shExpMatch('http://h/a/b', 'http://*/a/*')", "true"},
        Row{"dnsResolve('')", "null"},
        Row{"dnsResolve(' 10.0.0.1 ')", "10.0.0.1"},
        Row{"dnsResolve('[::1]')", "::1"},
        Row{"dnsResolveEx('[::ffff:10.0.0.1]')", "::ffff:10.0.0.1"},
        Row{"dnsResolveEx('no-such-host.invalid')", ""},
        Row{"isResolvable('127.0.0.1')", "true"},
        Row{"isResolvableEx('no-such-host.invalid')", "false"},
        Row{"isResolvable('')", "false"},
        Row{"myIpAddress() !== '' && myIpAddress() === myIpAddressEx()", "true"},
    };
    check(rows);
    // A host function without its string argument throws into the script.
    auto thrown = ask(*pool_, "__zorv_dnsResolve(5)");
    ASSERT_FALSE(thrown.has_value());
    EXPECT_TRUE(thrown.error().starts_with("Error: ")) << thrown.error();
}

TEST_F(PacPrelude, dayDateAndTimeRangesWithAPinnedClock)
{
    // Friday 6 December 2024, 09:30:15 UTC.
    double const friday = 1733477415000.0;
    static constexpr std::array at_friday{
        Row{"weekdayRange('FRI')", "false"},  // local time may differ: GMT rows below decide
        Row{"weekdayRange('FRI', 'GMT')", "true"},
        Row{"weekdayRange('fri', 'mon', 'gmt')", "true"},
        Row{"weekdayRange('SAT', 'THU', 'GMT')", "false"},
        Row{"weekdayRange('MON', 'FRI', 'GMT')", "true"},
        Row{"weekdayRange('FRX', 'GMT')", "false"},
        Row{"weekdayRange()", "false"},
        Row{"weekdayRange('MON', 'TUE', 'WED')", "false"},
        Row{"dateRange(6, 'GMT')", "true"},
        Row{"dateRange('DEC', 'GMT')", "true"},
        Row{"dateRange(2024, 'GMT')", "true"},
        Row{"dateRange('DEC', 'JAN', 'GMT')", "true"},
        Row{"dateRange('FEB', 'NOV', 'GMT')", "false"},
        Row{"dateRange(1, 'DEC', 2024, 31, 'DEC', 2024, 'GMT')", "true"},
        Row{"dateRange(7, 'DEC', 2024, 31, 'DEC', 2024, 'GMT')", "false"},
        Row{"dateRange(1, 2, 3, 'GMT')", "false"},
        Row{"dateRange(1, 'DEC', 'GMT')", "false"},  // a day paired with a month
        Row{"dateRange('x', 'GMT')", "false"},
        Row{"dateRange('GMT')", "false"},
        Row{"dateRange(2023, 2025, 'GMT')", "true"},
        Row{"timeRange(9, 'GMT')", "true"},
        Row{"timeRange(10, 'GMT')", "false"},
        Row{"timeRange(9, 17, 'GMT')", "true"},
        Row{"timeRange(22, 6, 'GMT')", "false"},
        Row{"timeRange(9, 30, 9, 30, 'GMT')", "true"},
        Row{"timeRange(9, 31, 10, 0, 'GMT')", "false"},
        Row{"timeRange(9, 30, 15, 9, 30, 15, 'GMT')", "true"},
        Row{"timeRange(9, 30, 16, 9, 30, 20, 'GMT')", "false"},
        Row{"timeRange(1, 2, 3, 'GMT')", "false"},
        Row{"timeRange('x', 'GMT')", "false"},
    };
    auto rows = at_friday;
    // The local-time row depends on the zone, so it is checked against JavaScript's own view.
    auto local = ask(*pool_, "__pin(" + std::to_string(friday) + "), String(new Date().getDay() === 5)");
    ASSERT_TRUE(local.has_value());
    rows[0].expected = *local == "true" ? "true" : "false";
    check(rows, friday);

    // Sunday 29 December 2024 23:59:59 UTC: inside a wrapping Friday-to-Monday range and at the
    // last second of a wrapping 22-to-6 range... which ends at 06:59:59, so midnight-ish is in.
    static constexpr std::array at_sunday_night{
        Row{"weekdayRange('FRI', 'MON', 'GMT')", "true"}, Row{"weekdayRange('TUE', 'THU', 'GMT')", "false"},
        Row{"timeRange(22, 6, 'GMT')", "true"},           Row{"timeRange(23, 'GMT')", "true"},
        Row{"timeRange(0, 23, 'GMT')", "true"},           Row{"dateRange('DEC', 'JAN', 'GMT')", "true"},
        Row{"dateRange(25, 3, 'GMT')", "true"},  // days wrap around the month's end
    };
    check(at_sunday_night, 1735516799000.0);
    // Monday 13 January 2025, 07:00:00 UTC: the day after the wrapping range's end hour.
    static constexpr std::array at_monday_morning{
        Row{"weekdayRange('FRI', 'MON', 'GMT')", "true"},
        Row{"timeRange(22, 6, 'GMT')", "false"},
        Row{"dateRange('DEC', 'JAN', 'GMT')", "true"},
        Row{"dateRange('FEB', 'NOV', 'GMT')", "false"},
    };
    check(at_monday_morning, 1736751600000.0);
}

TEST_F(PacPrelude, alertLogsTheTextOfItsArgument)
{
    zorv::test::LogCapture log{"zorv_core::pac"};
    auto answer = ask(*pool_, "alert(42), alert(), 'ok'");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"PAC alert: 42", "PAC alert: undefined"}));
}

TEST(PacEngine, answersThroughTheScriptsFunctionAsText)
{
    struct Case {
        char const* name;
        char const* script;
        char const* expected;
    };
    static constexpr std::array cases{
        Case{"plain", "function FindProxyForURL(u, h) { return 'PROXY ' + h + ':1; ' + u; }", "PROXY h:1; http://u/"},
        Case{"Ex wins", "function FindProxyForURLEx() { return 'ex'; } function FindProxyForURL() { return 'x'; }",
             "ex"},
        Case{"number", "function FindProxyForURL() { return 5; }", "5"},
        Case{"undefined", "function FindProxyForURL() {}", ""},
        Case{"null", "function FindProxyForURL() { return null; }", ""},
        Case{"replaced prelude",
             "function shExpMatch() { return 'mine'; } function FindProxyForURL() { return shExpMatch('a', 'a'); }",
             "mine"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = start(c.script);
        ASSERT_NE(pool, nullptr);
        auto answer = ask(*pool, "http://u/");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.expected);
    }
}

TEST(PacEngine, scriptsThatCannotLoadSayWhy)
{
    struct Case {
        char const* script;
        char const* error_start;
    };
    static constexpr std::array cases{
        Case{"var x = 1;", "PAC script does not define FindProxyForURL"},
        Case{"var FindProxyForURL = 3;", "PAC script does not define FindProxyForURL"},
        Case{"function FindProxyForURL( {", "PAC script error: Error: "},
        // Global code runs in strict mode.
        Case{"undeclared = 1; function FindProxyForURL() {}",
             "PAC script error: Error: 'undeclared' is not defined\n    at <eval> (eval_script:1)"},
        Case{"throw 'nope';", "PAC script error: Exception generated by quickjs: \"nope\"\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        auto pool = pac::start_workers(c.script);
        ASSERT_FALSE(pool.has_value());
        EXPECT_TRUE(pool.error().starts_with(c.error_start)) << pool.error();
    }
}

// The length of the loading limit a worker sets is counted on a stepping clock (the last case of
// aWorkersOptionsSetItsLoadingLimitAndAnswerItsLookups).
TEST(PacEngine, aScriptWhoseTopLevelNeverEndsIsInterrupted)
{
    auto pool = pac::start_workers("try { for (;;) {} } catch (e) {} function FindProxyForURL() {}");
    ASSERT_FALSE(pool.has_value());
    // The interrupt cannot be caught, and its text carries the stack.
    EXPECT_TRUE(pool.error().starts_with("PAC script error: Error: interrupted\n    at ")) << pool.error();
}

TEST(PacEngine, aWorkerSurvivesHostileCalls)
{
    // The memory hog takes whole mebibytes at a time, so that it meets the heap limit long before
    // the time limit even on a slow machine.
    auto pool = start(R"js(
        var served = 0;
        function recurse(n) { return recurse(n + 1) + 1; }
        function FindProxyForURL(url, host) {
            served++;
            if (url === 'loop') { for (;;) {} }
            // Exponential backtracking inside the regex engine, which runs no script code.
            if (url === 'regex') return /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!') ? 'y' : 'n';
            // The array methods' walks over an array-like of the longest length, also script-free.
            if (url === 'includes') return String([].includes.call({length: 2 ** 53 - 1}, 1));
            if (url === 'join') return Array.prototype.join.call({length: 2 ** 53 - 1}, '');
            if (url === 'recurse') return recurse(0);
            if (url === 'hog') { var a = []; for (;;) a.push(new ArrayBuffer(1 << 20)); }
            if (url === 'throw') throw new TypeError('boom');
            if (url === 'throw value') throw { a: 1 };
            if (url === 'count') return served;
            if (url === 'replace') { __zorv_find = 7; return 'replaced'; }
            return 'DIRECT';
        }
    )js");
    ASSERT_NE(pool, nullptr);
    struct Case {
        char const* url;
        char const* error_start;
    };
    static constexpr std::array cases{
        Case{"loop", "script timed out"},
        Case{"regex", "script timed out"},
        Case{"includes", "script timed out"},
        Case{"join", "script timed out"},
        Case{"recurse", "Error: stack overflow\n    at recurse (eval_script"},
        Case{"hog", "Error: out of memory"},
        Case{"throw", "Error: boom\n    at FindProxyForURL (eval_script:"},
        Case{"throw value", "Exception generated by quickjs: {\"a\":1}\n"},
    };
    // Every failure twice, so that both workers meet each one.
    for (auto const& c : cases) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(c.url);
            auto answer = ask(*pool, c.url);
            ASSERT_FALSE(answer.has_value());
            // A hog on a loaded machine may meet the time limit before the memory limit: both stop it.
            bool const hog_timed_out =
                std::string_view{c.url} == "hog" && answer.error().starts_with("script timed out");
            EXPECT_TRUE(answer.error().starts_with(c.error_start) || hog_timed_out) << answer.error();
            auto after = ask(*pool, "fine");
            ASSERT_TRUE(after.has_value()) << after.error();
            EXPECT_EQ(*after, "DIRECT");
        }
    }
}

TEST(PacEngine, eachWorkerKeepsItsOwnScriptState)
{
    auto pool = start(R"js(
        var served = 0;
        function FindProxyForURL(url) {
            if (url === 'replace') __zorv_find = 7;
            var until = Date.now() + 300;
            while (Date.now() < until) {}
            return String(++served);
        }
    )js");
    ASSERT_NE(pool, nullptr);
    // Two requests at once occupy both workers, and each worker counts only its own calls.
    for (char const* expected : {"1", "2"}) {
        auto first = std::async(std::launch::async, [&] { return ask(*pool, "x"); });
        auto second = ask(*pool, "x");
        auto other = first.get();
        EXPECT_EQ(second.value_or("failed"), expected);
        EXPECT_EQ(other.value_or("failed"), expected);
    }
    // Replacing the entry point breaks the worker that did it, not the other one.
    ASSERT_TRUE(ask(*pool, "replace").has_value());
    std::size_t broken = 0;
    std::size_t fine = 0;
    auto tally = [&](pac::PacReply const& answer) {
        if (answer) {
            ++fine;
        } else {
            EXPECT_EQ(answer.error(), "cannot convert a number into a function");
            ++broken;
        }
    };
    for (int pair = 0; pair < 3; ++pair) {
        auto first = std::async(std::launch::async, [&] { return ask(*pool, "x"); });
        tally(ask(*pool, "x"));
        tally(first.get());
    }
    EXPECT_GE(broken, 1u);
    EXPECT_GE(fine, 1u);
}

TEST(PacEngine, aRequestTakenAfterItsDeadlineIsNotEvaluated)
{
    auto pool = start("var calls = 0; function FindProxyForURL(url) { calls++; return String(calls); }");
    ASSERT_NE(pool, nullptr);
    auto late = ask(*pool, "x", "h", -1ms);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "queued too long");
    // Neither worker has counted a call yet.
    EXPECT_EQ(ask(*pool, "x").value_or(""), "1");
}

// A clock that moves by `step` at each reading, from its first reading on: a limit measured on it
// is counted in readings, so its length shows however busy the machine is.
class SteppingClock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_{step} {}
    std::function<std::chrono::steady_clock::time_point()> function()
    {
        return [this] { return std::chrono::steady_clock::time_point{} + step_ * ++readings_; };
    }
    // The time from the first reading to the last.
    std::chrono::steady_clock::duration span() const { return step_ * std::max<std::int64_t>(readings_ - 1, 0); }

private:
    std::chrono::milliseconds step_;
    std::atomic<std::int64_t> readings_{0};
};

// One worker on the test's thread: it serves the queued requests and returns once the queue
// is closed.
struct PacSoloRun {
    pac::Readiness ready;
    std::vector<pac::PacReply> replies;
};

PacSoloRun run_solo_worker(std::string script, std::vector<std::string> const& urls, pac::WorkerOptions options)
{
    auto [request_sender, request_receiver] = pac::make_channel<pac::PacRequest>();
    auto requests = std::make_shared<pac::SharedRequests>();
    requests->receiver = std::move(request_receiver);
    std::vector<pac::Receiver<pac::PacReply>> receivers;
    for (auto const& url : urls) {
        auto [reply_sender, reply_receiver] = pac::make_channel<pac::PacReply>();
        EXPECT_TRUE(request_sender.send(
            {url, "h.example", std::chrono::steady_clock::now() + 1min, 2s, std::move(reply_sender)}));
        receivers.push_back(std::move(reply_receiver));
    }
    request_sender.reset();
    auto [ready_sender, ready_receiver] = pac::make_channel<pac::Readiness>();
    pac::run_worker(std::make_shared<std::string const>(std::move(script)), std::move(requests),
                    std::move(ready_sender), std::move(options));
    PacSoloRun run{ready_receiver.receive().value_or(zorv::unexpected(std::string{"no readiness"})), {}};
    for (auto& receiver : receivers) {
        run.replies.push_back(receiver.receive().value_or(zorv::unexpected(std::string{"no reply"})));
    }
    return run;
}

TEST(PacEngine, aWorkersOptionsSetItsLoadingLimitAndAnswerItsLookups)
{
    pac::WorkerOptions options;
    options.setup_limit = 300ms;
    std::vector<std::string> asked;
    options.lookup = [&asked](std::string_view name) {
        asked.emplace_back(name);
        return name == "h.example" ? std::vector<std::string>{"192.0.2.1", "2001:db8::1"} : std::vector<std::string>{};
    };
    auto const served = run_solo_worker(
        "function FindProxyForURL(url, host) {"
        "  return [dnsResolveEx(host), dnsResolve(host), isResolvable('gone.example')].join('|'); }",
        {"http://h.example/"}, options);
    ASSERT_TRUE(served.ready.has_value()) << served.ready.error();
    ASSERT_EQ(served.replies.size(), 1u);
    EXPECT_EQ(served.replies[0].value_or(""), "192.0.2.1;2001:db8::1|192.0.2.1|false");
    EXPECT_EQ(asked, (std::vector<std::string>{"h.example", "h.example", "gone.example"}));

    // The limits on a clock that moves 10 ms at each reading: the loading stops at the first
    // reading past its limit, the one given or else the default 5 s.
    constexpr auto Step = 10ms;
    for (auto const limit :
         {std::optional<std::chrono::milliseconds>{300ms}, std::optional<std::chrono::milliseconds>{}}) {
        SCOPED_TRACE(limit ? "300 ms given" : "the default");
        SteppingClock clock{Step};
        options.setup_limit = limit ? *limit : pac::SetupLimit;
        options.now = clock.function();
        auto const looping =
            run_solo_worker("for (;;) {} function FindProxyForURL() {}", {"http://h.example/"}, options);
        ASSERT_FALSE(looping.ready.has_value());
        EXPECT_TRUE(looping.ready.error().starts_with("PAC script error: Error: interrupted")) << looping.ready.error();
        EXPECT_EQ(clock.span(), limit ? *limit : std::chrono::milliseconds{pac::SetupLimit});
        ASSERT_EQ(looping.replies.size(), 1u);
        EXPECT_EQ(looping.replies[0].error(), "no reply");  // a worker that did not load serves nothing
    }

    // A call that never ends stops at its request's limit (2 s here), after the few readings of
    // the loading, and once more at the check that names the failure.
    SteppingClock clock{Step};
    options.setup_limit = pac::SetupLimit;
    options.now = clock.function();
    auto const endless = run_solo_worker("function FindProxyForURL() { for (;;) {} }", {"http://h.example/"}, options);
    ASSERT_TRUE(endless.ready.has_value()) << endless.ready.error();
    ASSERT_EQ(endless.replies.size(), 1u);
    EXPECT_EQ(endless.replies[0].error(), "script timed out");
    EXPECT_GE(clock.span(), 2s + Step);
    EXPECT_LE(clock.span(), 2s + 20 * Step);
}

TEST(PacWorkers, runOnTwoNamedThreadsThatEndWithThePool)
{
    auto pool = start("function FindProxyForURL() { return 'DIRECT'; }");
    ASSERT_NE(pool, nullptr);
    auto names = thread_names();
    EXPECT_TRUE(names.contains("zorv-pac-0"));
    EXPECT_TRUE(names.contains("zorv-pac-1"));
    pool.reset();
    EXPECT_TRUE(eventually(
        [] {
            auto now = thread_names();
            return !now.contains("zorv-pac-0") && !now.contains("zorv-pac-1");
        },
        10s));
}
