/*
 * Sends usage reports to a local test server and judges them by the requests it recorded. The
 * upload tests post one prepared payload. The loop tests open a manager, then run the daily, alive
 * and crash reports with a fake clock and a day the test sets, and also look at the state file and
 * the crash folder that each pass leaves behind. The uninstall tests work without a manager, on a
 * bare data folder. In the first two groups the test picks the server's answer through the shared
 * `status` before each pass.
 */
#include "core/reports/usage_reports.hpp"

#include "core/base/json_value.hpp"
#include "core/stats/state.hpp"
#include "core/store/store.hpp"
#include "platform/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace zorv::test {
namespace {

namespace fs = std::filesystem;
namespace stats = zorv_core::stats;
namespace reports = zorv_core::usage_reports;
namespace crash = zorv_core::crash;
namespace rt = zorv_core::rt;
using namespace std::chrono_literals;

constexpr char const* Id = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

// Leaves out the release and the edition, which are optional in a report.
stats::SystemFacts facts() { return {.os_version = "6.1.0", .arch = "x86_64"}; }

// A body that is not JSON fails the test but still gives back an empty value, so the caller does
// not read from a failed parse.
zorv_core::json::Value body_of(ReceivedRequest const& request)
{
    auto parsed = zorv_core::json::parse(request.body);
    EXPECT_TRUE(parsed) << request.body;
    return parsed ? *parsed : zorv_core::json::Value{};
}

// Debug lines of the statistics are written for the time of a test.
class StatsLogLevel {
public:
    // Raises the logger to its most detailed level and keeps the old level, which the destructor
    // puts back so that later tests log as before.
    StatsLogLevel() : logger_{zorv::log::target("zorv_core::stats")}, old_{logger_->level()}
    {
        logger_->set_level(spdlog::level::trace);
    }
    ~StatsLogLevel() { logger_->set_level(old_); }

private:
    // The order of these two members matters: they are initialised as declared, and old_ reads its
    // level from logger_.
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_;
};

// ---- Upload ----------------------------------------------------------------------------------

class ReportUploadTest : public ::testing::Test {
protected:
    ReportUploadTest()
    {
        // The status is read at each request, so a test can change the answer between two posts.
        // It is atomic because the handler may run while the test thread sets it.
        server.route("/stats", [this](ReceivedRequest const&) {
            auto reply = Reply::text(status.load(), "");
            // The redirect leads to an address on the same server, so following it would show up
            // as a second recorded request.
            if (status.load() / 100 == 3) reply.header("location", server.url("/elsewhere"));
            return reply;
        });
    }

    // `app` changes the payload alone, which lets a test set the report's size; the version for
    // the user agent stays 1.4.2.
    reports::UploadRequest request(std::string app = "1.4.2") const
    {
        stats::StatsState state;
        state.id = Id;
        return {.timeout = 10s,
                .endpoint = server.url("/stats"),
                .payload = stats::build_payload(state, stats::StatsEvent::alive, std::move(app), facts(), "en"),
                .version = "1.4.2"};
    }

    // Blocks until the upload ends. The value is the HTTP status, whether good or bad; an error
    // means that no answer was obtained or the report was not sent.
    zorv::Expected<int> post(reports::UploadRequest r)
    {
        auto task = reports::post_report(std::move(r));
        return runtime.spawn(std::move(task)).wait();
    }

    HttpServer server;
    std::atomic<int> status{200};
    // Declared last and so destroyed first, while the server that its tasks talk to still exists.
    rt::Runtime runtime;
};

TEST_F(ReportUploadTest, postsTheReportAsJsonAndTheStatusDecides)
{
    struct Case {
        int status;
        char const* error;  // null: accepted
    };
    // The edge lies between 299 and 300: a redirect counts as refused, just like an error status.
    Case const cases[] = {{200, nullptr},
                          {204, nullptr},
                          {299, nullptr},
                          {300, "the server answered 300"},
                          {302, "the server answered 302"},
                          {404, "the server answered 404"},
                          {503, "the server answered 503"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        server.clear_requests();
        status = c.status;
        auto const r = request();
        auto const expected_body = stats::to_json(r.payload);
        // A 503 is still a completed post. Only the call to accepted below turns such a status
        // into an error with its text.
        auto const posted = post(r);
        ASSERT_TRUE(posted) << posted.error();
        EXPECT_EQ(*posted, c.status);
        auto const verdict = reports::accepted(posted);
        if (c.error) {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), c.error);
        } else {
            EXPECT_TRUE(verdict);
        }
        // One request: a redirect is never followed.
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        auto const& sent = requests[0];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.header("user-agent"), "Zorv/1.4.2");
        EXPECT_EQ(sent.header("content-type"), "application/json");
        EXPECT_EQ(sent.body, expected_body);
        // Nothing of the user's world travels: no address, no path.
        EXPECT_EQ(sent.body.find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(sent.body.find("http"), std::string::npos);
        EXPECT_EQ(sent.body.find('/'), std::string::npos);
    }
}

TEST_F(ReportUploadTest, sizeLimitAndMissingAddressSendNothing)
{
    // Measures the report with an empty version. A digit needs no escaping in JSON, so each '9'
    // adds exactly one byte, and MaxReportBytes - base of them reach the limit exactly.
    auto const base = stats::to_json(request("").payload).size();
    auto const exact = request(std::string(reports::MaxReportBytes - base, '9'));
    ASSERT_EQ(stats::to_json(exact.payload).size(), reports::MaxReportBytes);
    // A failed post would show as 0 here, which is no HTTP status.
    EXPECT_EQ(post(exact).value_or(0), 200);
    EXPECT_EQ(server.request_count(), 1u);

    // One byte over the limit. The request count at the end is still 1, so neither this report nor
    // the one without an address reached the server.
    auto const over = request(std::string(reports::MaxReportBytes - base + 1, '9'));
    auto const refused = post(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "report too large");

    auto blank = request();
    blank.endpoint.clear();
    EXPECT_FALSE(post(blank));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ReportUploadTest, anUnansweredReportEndsAtItsTimeLimit)
{
    server.route("/slow", [](ReceivedRequest const&) {
        auto reply = Reply::text(200, "");
        reply.head_delay = 5s;
        return reply;
    });
    auto r = request();
    r.endpoint = server.url("/slow");
    r.timeout = 300ms;
    // The answer would come, as a success, after 5 s: the report's own limit ended the wait.
    auto const late = post(r);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "no answer within 300 ms");
    // The request did arrive, so the limit ended the wait for an answer and not the connecting.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(ReportLanguageTest, firstSupportedCodeWins)
{
    struct Case {
        char const* in_use;
        char const* setting;
        char const* hint;
        char const* language;
    };
    // The language in use is tried first, then the setting, then the hint, and English is left
    // when none fits. "it" is not supported, so the setting "fr" wins; "system" is no code and
    // passes the choice to the hint, where "DE" fails for its capitals.
    Case const cases[] = {
        {"ja", "fr", "de", "ja"},   {"it", "fr", "de", "fr"},  {"", "system", "de", "de"},
        {"", "system", "DE", "en"}, {"it", "pt-BR", "", "en"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.in_use} + "|" + c.setting + "|" + c.hint);
        EXPECT_EQ(reports::report_language(c.in_use, c.setting, c.hint), c.language);
    }
}

// ---- The loops -------------------------------------------------------------------------------

class ReportLoopTest : public OpenedManagerTest {
protected:
    // Clears variables that the test process may have inherited. With ZORV_NO_STATS set, for one,
    // the service would open without a state and the loops would not start.
    ReportLoopTest()
    {
        ::unsetenv("ZORV_NO_STATS");
        ::unsetenv("ZORV_SELFTEST");
        server.route("/stats", [this](ReceivedRequest const&) { return Reply::text(status.load(), ""); });
    }

    // Opens a manager whose reports go to the test server. An empty path gives an empty address
    // rather than the server's root, which stands for a build that has no address.
    std::shared_ptr<stats::Stats> open_with_stats(std::string endpoint_path = "/stats")
    {
        auto o = options();
        o.stats_endpoint = endpoint_path.empty() ? std::string{} : server.url(endpoint_path);
        auto opened = try_open(o);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        // Throws because googletest's ASSERT macros need a function that returns void, and the
        // lines below would use a manager that is not there.
        if (!opened) throw std::runtime_error("the manager did not open");
        mgr = opened->manager;
        keep_parts(*opened);
        receiver.emplace(std::move(opened->events));
        return mgr->stats();
    }

    // Needs an opened manager. `today` is passed as a function, so a change of the day reaches a
    // loop that is already running; it reads this fixture, which must therefore outlive the loop.
    reports::ReportWorld world()
    {
        return {.clock = clock,
                .today = [this] { return today; },
                .version = "1.4.2",
                .stats = mgr->stats(),
                .credentials = &mgr->credentials()};
    }

    // Runs a single pass to its end without the loop's waiting, so the state file can be checked
    // as soon as it returns.
    void daily_step()
    {
        auto step = reports::daily_report_step(faces.settings_in_force, world());
        runtime.spawn(std::move(step)).wait();
    }
    void crash_step()
    {
        auto step = reports::crash_report_step(faces.settings_in_force, world());
        runtime.spawn(std::move(step)).wait();
    }

    // Lists the events in the order the server recorded them, including those it answered with a
    // refusal.
    std::vector<std::string> events_sent() const
    {
        std::vector<std::string> out;
        for (auto const& r : server.requests()) out.push_back(body_of(r)["event"].get<std::string>());
        return out;
    }

    fs::path crashes() const { return data_dir() / "crashes"; }
    // `at` leads the file name and so sets the order of sending. The message holds a path to show
    // that it is scrubbed.
    void write_crash(std::int64_t at, std::string version = "1.4.2") const
    {
        crash::write_pending(
            crashes(), crash::build_report("boom at /home/someone/x", std::nullopt, "main", std::move(version), at));
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::string today = "2026-03-01";
    std::atomic<int> status{200};
};

TEST_F(ReportLoopTest, firstRunThenOneDailyReportPerDayWithTheCountersSubtracted)
{
    auto const service = open_with_stats();
    ASSERT_TRUE(service && service->has_state());
    service->set_language("fr");

    daily_step();
    EXPECT_EQ(events_sent(), (std::vector<std::string>{"first_run"}));
    auto const first = body_of(server.requests().at(0));
    EXPECT_EQ(first["origin"], "new");
    EXPECT_EQ(first["lang"], "fr");
    auto const state_file = data_dir() / "usage-stats.json";
    EXPECT_TRUE(stats::load_state(state_file)->first_run_sent);
    // The first-run report sets the day as well, which is why no daily report follows on the same
    // date.
    EXPECT_EQ(stats::load_state(state_file)->last_day, "2026-03-01");

    service->count("timeout");
    service->count_completed();
    daily_step();  // the same day: nothing
    EXPECT_EQ(server.request_count(), 1u);

    // A failed daily report changes nothing and is tried again at the next pass.
    today = "2026-03-02";
    status = 503;
    daily_step();
    EXPECT_EQ(stats::load_state(state_file)->last_day, "2026-03-01");
    EXPECT_EQ(stats::load_state(state_file)->counters.completed, 1u);

    status = 200;
    daily_step();
    // The middle entry is the attempt answered with 503, so the accepted daily report is the one
    // at index 2.
    ASSERT_EQ(events_sent(), (std::vector<std::string>{"first_run", "daily", "daily"}));
    auto const daily = body_of(server.requests().at(2));
    EXPECT_EQ(daily["downloads"]["completed"], 1);
    EXPECT_EQ(daily["errors"]["timeout"], 1);
    EXPECT_FALSE(daily.contains("origin"));
    auto const after = stats::load_state(state_file);
    EXPECT_EQ(after->last_day, "2026-03-02");
    // What was sent is subtracted from the counters. Nothing was counted during the sending, so
    // nothing remains.
    EXPECT_EQ(after->counters, stats::Counters{});

    // A clock set back: a last day later than today gives a daily report as well.
    today = "2026-02-28";
    daily_step();
    EXPECT_EQ(events_sent().back(), "daily");
}

TEST_F(ReportLoopTest, crashReportsFiveAPassAndTheAnswerDecidesTheFile)
{
    StatsLogLevel verbose;
    auto const service = open_with_stats();
    // Seven files are two more than a pass sends, which leaves two for the next part.
    for (std::int64_t at = 1; at <= 7; ++at) write_crash(at);
    ASSERT_EQ(crash::list_pending(crashes()).size(), 7u);

    LogCapture log{"zorv_core::stats"};
    crash_step();
    EXPECT_EQ(events_sent(), std::vector<std::string>(5, "crash"));
    EXPECT_EQ(crash::list_pending(crashes()).size(), 2u);
    EXPECT_TRUE(log.has(spdlog::level::debug, "usage statistics: 5 crash report(s) sent")) << log.dump();
    auto const sent = body_of(server.requests().at(0));
    // The oldest report goes first.
    EXPECT_EQ(sent["crash"]["at"], 1);
    EXPECT_EQ(sent["crash"]["message"], "boom at <path>");

    // Busy: the file stays and the pass stops.
    server.clear_requests();
    status = 429;
    crash_step();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(crash::list_pending(crashes()).size(), 2u);

    // A file written by hand with an address in it still sends none.
    server.clear_requests();
    status = 200;
    fs::remove_all(crashes());
    fs::create_directories(crashes());
    {
        // Goes round build_report, which would have scrubbed the text already. The pass must
        // therefore scrub what it reads, thread name included, before it sends it.
        std::ofstream out{crashes() / "5-00000000.json"};
        out << R"({"app":"1.4.2","crash":{"kind":"panic","message":"GET https://example.org/a?token=x failed",)"
               R"("location":"core/x.cpp:1:2","thread":"/home/me/t","at":5}})";
    }
    crash_step();
    ASSERT_EQ(server.request_count(), 1u);
    auto const scrubbed = server.requests().at(0).body;
    EXPECT_EQ(scrubbed.find("example.org"), std::string::npos) << scrubbed;
    EXPECT_EQ(scrubbed.find("/home/me"), std::string::npos) << scrubbed;
    // Prepares the next part: the pass answered with 429 leaves both files in place.
    write_crash(6);
    write_crash(7);
    status = 429;
    crash_step();

    // Refused: deleted. An invalid file goes without being sent.
    server.clear_requests();
    status = 404;
    write_crash(9, "1.4.2-beta.1");
    crash_step();
    // Three files were waiting. Those of times 6 and 7 were sent and refused, and the one with the
    // beta version was dropped unsent. Unlike 429, a 404 is final for a report, so its file goes
    // too.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(crash::list_pending(crashes()).empty());
    EXPECT_TRUE(log.has(spdlog::level::debug, "usage statistics: crash report refused (404); deleted")) << log.dump();
}

TEST_F(ReportLoopTest, statisticsOffSendNothing)
{
    auto const service = open_with_stats();
    // One record from before the switch and one from after it: neither may be sent.
    write_crash(1);
    service->set_enabled(false);
    write_crash(2);
    daily_step();
    crash_step();
    EXPECT_EQ(server.request_count(), 0u);
}

// Counts the waits of the loop under test.
class CountingClock final : public zorv_core::clock::Clock {
public:
    explicit CountingClock(std::shared_ptr<FakeClock> inner) : inner_{std::move(inner)} {}
    time_point now() const override { return inner_->now(); }
    std::int64_t unix_ms() const override { return inner_->unix_ms(); }
    // Not a coroutine itself: the count rises when the loop asks for the wait, and the task of the
    // inner clock is handed on.
    rt::Task<void> sleep(duration d) override
    {
        ++sleeps;
        return inner_->sleep(d);
    }
    rt::Task<void> sleep(duration d, rt::CancelToken token) override
    {
        ++sleeps;
        return inner_->sleep(d, std::move(token));
    }
    // Atomic because the loop counts on the runtime's side while the test reads it.
    std::atomic<int> sleeps{0};

private:
    std::shared_ptr<FakeClock> inner_;
};

// The wake-up ends a wait at once, without the clock moving, and one given before the loop
// waits is kept for its wait; an idle loop sleeps once per pass.
TEST_F(ReportLoopTest, dailyLoopWakesWhenStatisticsAreSwitchedOn)
{
    auto const service = open_with_stats();
    auto const counting = std::make_shared<CountingClock>(clock);
    auto w = world();
    w.clock = counting;
    service->wake();
    rt::CancelToken token;
    auto loop = reports::daily_loop(faces.settings_in_force, w);
    runtime.spawn(token, std::move(loop));
    EXPECT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(events_sent(), (std::vector<std::string>{"first_run"}));

    // Once the loop sleeps it no longer reads `today`, a plain string, so the test can change it
    // without a race.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    today = "2026-03-02";
    service->wake();
    EXPECT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(events_sent().back(), "daily");

    // Idle: the next pass is 3 hours later, after a single sleep.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    // Taken while the loop is asleep, so the current wait is already in it. One full interval then
    // adds exactly one: the sleep after the next pass.
    int const sleeps = counting->sleeps;
    today = "2026-03-03";
    // Stops one second short of the interval to show that the pass does not come early; the second
    // added below completes it.
    clock->advance(reports::DailyInterval - 1s);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(server.request_count(), 2u);
    clock->advance(1s);
    EXPECT_TRUE(server.wait_for_requests(3));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(counting->sleeps, sleeps + 1);
    // The token is what stops the loop, which still reads `today` from this fixture.
    token.cancel();
}

TEST_F(ReportLoopTest, aliveReportAfterAMinuteThenEveryQuarterHour)
{
    auto const service = open_with_stats();
    rt::CancelToken token;
    auto loop = reports::alive_loop(faces.settings_in_force, world());
    runtime.spawn(token, std::move(loop));
    // The clock may move only when the loop is asleep. Time that passes before would not count
    // towards its wait, and the expected report would not come.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    // One second before the first wait ends nothing may have been sent. The waits after it use
    // AliveInterval instead.
    clock->advance(reports::AliveFirstWait - 1s);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    EXPECT_EQ(server.request_count(), 0u);
    clock->advance(1s);
    EXPECT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    clock->advance(reports::AliveInterval);
    EXPECT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(events_sent(), (std::vector<std::string>{"alive", "alive"}));
    // An alive report never carries the counters or changes the state.
    EXPECT_FALSE(body_of(server.requests().at(0)).contains("downloads"));
    // The first-run report is still due after two alive reports.
    EXPECT_FALSE(service->snapshot()->first_run_sent);
    token.cancel();
}

TEST_F(ReportLoopTest, buildWithoutAReportAddressStartsNoLoops)
{
    open_with_stats("");
    EXPECT_FALSE(reports::start_loops(faces.settings_in_force, world()));
}

TEST_F(ReportLoopTest, loopsStartOncePerProcess)
{
    open_with_stats();
    // The mark belongs to the process and not to the manager, so this call relies on no earlier
    // test having started the loops. The other tests here that call start_loops expect false.
    EXPECT_TRUE(reports::start_loops(faces.settings_in_force, world()));
    EXPECT_FALSE(reports::start_loops(faces.settings_in_force, world()));
}

TEST_F(ReportLoopTest, optedOutRunStartsNoLoops)
{
    ::setenv("ZORV_NO_STATS", "1", 1);
    // The variable is read at the opening and its effect stays: it is removed before the checks,
    // which still find the opt-out. Removing it also keeps it from later tests.
    auto const service = open_with_stats();
    ::unsetenv("ZORV_NO_STATS");
    EXPECT_TRUE(service->opt_out());
    EXPECT_FALSE(service->has_state());
    EXPECT_FALSE(reports::start_loops(faces.settings_in_force, world()));
}

// ---- The uninstall report ----------------------------------------------------------------------

class UninstallReportTest : public ::testing::Test {
protected:
    UninstallReportTest()
    {
        server.route("/stats", [](ReceivedRequest const&) { return Reply::text(200, ""); });
    }

    // The completed count is not zero, so a report without downloads shows that the event leaves
    // them out.
    void write_state(std::string lang) const
    {
        stats::StatsState state;
        state.id = Id;
        state.lang = std::move(lang);
        state.counters.completed = 3;
        stats::save_state(dir / "usage-stats.json", state);
    }
    // The store closes when this returns, so the reports that follow find a database that no one
    // holds. A failed ASSERT leaves just this helper, not the test.
    void store_settings(std::string const& text) const
    {
        auto store = zorv_core::store::Store::open(dir / "zorv.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->kv_set("settings", text));
    }
    // True means that the report was sent and accepted in time. False covers statistics switched
    // off, a folder without a state, and a limit that ran out.
    bool report(std::chrono::milliseconds limit = 4s, std::string path = "/stats")
    {
        return reports::report_uninstall(server.url(path), dir.path(), "1.4.2", credentials, facts(), limit);
    }

    // The report's sender thread is detached and may still be letting go of its connection after
    // the answer is in. The program simply ends then, but a test program that ended first would
    // have the leak checker count what that thread still holds.
    void TearDown() override
    {
        EXPECT_TRUE(eventually([] { return !sender_running(); }));
    }
    // Looks through the threads of this process by name. Linux keeps 15 characters of a thread
    // name, hence the cut "uninstall-repor". A thread that ends between the listing and the
    // reading fails to open and is passed over.
    static bool sender_running()
    {
        std::error_code error;
        for (auto const& task : std::filesystem::directory_iterator{"/proc/self/task", error}) {
            std::ifstream comm{task.path() / "comm"};
            std::string name;
            if (std::getline(comm, name) && name == "uninstall-repor") return true;
        }
        return false;
    }

    TempFolder dir;
    HttpServer server;
    MemoryCredentialStore credentials;
};

TEST_F(UninstallReportTest, sentOnlyWhileStatisticsWereOnAndNothingChanges)
{
    EXPECT_FALSE(report());  // never ran here
    EXPECT_EQ(server.request_count(), 0u);

    write_state("fr");
    // Kept to show at the end that none of the reports rewrote the state.
    auto const state_text = read_bytes(dir / "usage-stats.json");
    EXPECT_TRUE(report());  // no database: the defaults, statistics on
    ASSERT_EQ(server.request_count(), 1u);
    auto const sent = body_of(server.requests().at(0));
    EXPECT_EQ(sent["event"], "uninstall");
    EXPECT_EQ(sent["id"], Id);
    EXPECT_EQ(sent["lang"], "fr");
    EXPECT_FALSE(sent.contains("downloads"));
    EXPECT_FALSE(sent.contains("origin"));

    // A language in the settings wins over the "fr" of the state.
    store_settings(R"({"language":"de"})");
    EXPECT_TRUE(report());
    EXPECT_EQ(body_of(server.requests().at(1))["lang"], "de");

    // Settings that cannot be read count like missing ones: statistics are on and the language
    // comes from the state again.
    store_settings("not json");
    EXPECT_TRUE(report());
    EXPECT_EQ(body_of(server.requests().at(2))["lang"], "fr");

    {
        // A running program holds the database meanwhile.
        auto running = zorv_core::store::Store::open(dir / "zorv.db");
        ASSERT_TRUE(running);
        ASSERT_TRUE(running->kv_set("settings", R"({"language":"ja"})"));
        EXPECT_TRUE(report());
        // The value just written by the open store is seen, not the unreadable text from before.
        EXPECT_EQ(body_of(server.requests().at(3))["lang"], "ja");
    }

    store_settings(R"({"usageStats":false})");
    EXPECT_FALSE(report());
    // Four reports were sent above, and switching the statistics off adds none.
    EXPECT_EQ(server.request_count(), 4u);
    EXPECT_EQ(read_bytes(dir / "usage-stats.json"), state_text);
}

// Every file of a folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree_of(fs::path const& folder)
{
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree;
    for (auto const& entry : fs::recursive_directory_iterator{folder}) {
        // file_size is meant for regular files, so folders are entered with 0 and are compared by
        // their time.
        auto const size = entry.is_regular_file() ? entry.file_size() : 0;
        tree[fs::relative(entry.path(), folder).string()] = {size, entry.last_write_time()};
    }
    return tree;
}

// A log-mode database as a program leaves it when it closes (no side files) is read without
// creating its log or shared-memory file; one that a running program holds is read beside it,
// and nothing appears next to the program's own files.
TEST_F(UninstallReportTest, readingTheDatabaseCreatesAndChangesNoFile)
{
    write_state("fr");
    store_settings(R"({"language":"de"})");
    // The database must be closed without side files here, or the comparison below could not show
    // that reading creates none.
    ASSERT_FALSE(fs::exists(dir / "zorv.db-wal"));
    ASSERT_FALSE(fs::exists(dir / "zorv.db-shm"));
    auto const closed = tree_of(dir.path());
    EXPECT_TRUE(report());
    EXPECT_EQ(body_of(server.requests().at(0))["lang"], "de");
    EXPECT_EQ(tree_of(dir.path()), closed);

    auto running = zorv_core::store::Store::open(dir / "zorv.db");
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->kv_set("settings", R"({"language":"ja"})"));
    // A new picture is needed because the open store may have side files of its own. It is taken
    // after the write, so later differences come from the report.
    auto const held = tree_of(dir.path());
    EXPECT_TRUE(report());
    EXPECT_EQ(body_of(server.requests().at(1))["lang"], "ja");
    EXPECT_EQ(tree_of(dir.path()), held);
}

TEST_F(UninstallReportTest, givesUpAtItsTimeLimit)
{
    server.route("/slow", [](ReceivedRequest const&) {
        auto reply = Reply::text(200, "");
        reply.head_delay = 5s;
        return reply;
    });
    // Without a state the report would return false before sending anything, and the test would
    // pass for the wrong reason. The request count below guards against that.
    write_state("");
    // The server would answer, with a success, after 5 s: the limit ended the wait for it.
    EXPECT_FALSE(report(300ms, "/slow"));
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace zorv::test
