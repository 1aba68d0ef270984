// The service lock against a loopback status server: a document that asks for the lock stops the
// running work and remembers it, a later "ok" starts the same work again; a failed check keeps
// the lock and records its text, except that a maintenance notice unconfirmed for 72 hours lets
// go; the lock outlives the manager; the poller's timing and its turns with the user's check.
#include "core/base/json.hpp"
#include "core/queues/queue_control.hpp"
#include "core/restart/restart.hpp"
#include "core/status/remote_status.hpp"
#include "core/status/status_poller.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::Reply;
using zorv::test::Resource;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace queues = zorv_core::queues;
namespace status = zorv_core::status;
namespace restart = zorv_core::restart;
namespace store = zorv_core::store;
using manager::ManagerEvent;
using status::LockReason;
using status::ServiceLock;

// 2026-03-02 12:00:00 UTC.
constexpr std::int64_t NoonMs = 1'772'452'800'000;
constexpr std::int64_t HourMs = 3'600'000;

constexpr char const* Maintenance = R"({"status":"maintenance","title":"Down","message":"Back soon"})";
constexpr char const* Ok = R"({"status":"ok"})";

class ServiceLockTest : public zorv::test::OpenedManagerTest {
protected:
    ServiceLockTest()
    {
        server.route("/status", [this](auto const&) {
            std::unique_lock hold{reply_mutex};
            gate_changed.wait(hold, [this] { return !gate_closed; });
            return status_reply;
        });
        // Slow enough that a download runs until it is stopped.
        server.route("/slow", [this](auto const& request) {
            auto reply = serve_resource(request, big);
            reply.bytes_per_second = 8 << 10;
            return reply;
        });
    }

    ~ServiceLockTest() override { open_gate(); }

    manager::ManagerOptions lock_options()
    {
        auto o = options();
        o.version = "1.4.0";
        o.single_instance = false;
        o.clock = clock;
        o.countdown = {.step = 200ms, .stop_limit = 5s};
        o.scheduler_interval = 1h;
        return o;
    }

    // Opens the manager and points its status checks at the test server (loopback http, which
    // only tests may use, so the address goes in without the start-up check).
    manager::ManagerCore& open_watching()
    {
        auto opened = try_open(lock_options());
        if (!opened) {
            throw std::runtime_error(opened.error());
        }
        mgr = opened->manager;
        keep_parts(*opened);
        receiver.emplace(std::move(opened->events));
        parts.service->state().set_url(server.url("/status"));
        return *mgr;
    }

    void serve(Reply reply)
    {
        std::lock_guard hold{reply_mutex};
        status_reply = std::move(reply);
    }
    void serve(std::string document) { serve(Reply::text(200, std::move(document))); }
    void close_gate()
    {
        std::lock_guard hold{reply_mutex};
        gate_closed = true;
    }
    void open_gate()
    {
        {
            std::lock_guard hold{reply_mutex};
            gate_closed = false;
        }
        gate_changed.notify_all();
    }

    ServiceLock check()
    {
        auto task = status::check_once(parts.service);
        return runtime.spawn(std::move(task)).wait();
    }

    // The snapshots of the "service-lock-changed" events sent since the last call.
    std::vector<ServiceLock> lock_events()
    {
        std::vector<ServiceLock> out;
        for (auto const& e : only<ManagerEvent::ServiceLockChanged>(events())) {
            out.push_back(json::from_value<ServiceLock>(*e.lock).value());
        }
        return out;
    }

    store::DownloadRecord slow(std::uint64_t id)
    {
        auto r = record(id, "/slow");
        r.file_name = "file" + std::to_string(id) + ".bin";
        r.max_connections = 1;
        return r;
    }

    std::string resume_list() { return mgr->store().kv_get(restart::ServiceLockKey).value_or(""); }

    bool queue_running(std::string const& id)
    {
        for (auto const& queue : parts.queues->list()) {
            if (queue.id == id) {
                return queue.running;
            }
        }
        return false;
    }

    Resource big = Resource::generated(4 << 20);
    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>(NoonMs);
    std::mutex reply_mutex;
    std::condition_variable gate_changed;
    Reply status_reply = Reply::text(200, Ok);  // guarded by reply_mutex
    bool gate_closed = false;                   // guarded by reply_mutex
};

// The whole round: a user's download and a queue's run stop and are remembered, a download the
// user paused is not; while locked nothing starts; "ok" brings back exactly the remembered work.
TEST_F(ServiceLockTest, maintenanceStopsTheWorkAndOkResumesTheSameWork)
{
    auto& m = open_watching();
    add(slow(1));
    add(slow(2));
    add(slow(3));
    auto& q = *parts.queues;
    auto queue = q.create("Q");
    q.set_queue({3}, queue.id);
    m.start({1});
    q.start(queue.id);
    ASSERT_TRUE(eventually([&] { return running(1) && running(3); }));
    events();

    serve(Maintenance);
    auto const locked = check();
    EXPECT_TRUE(locked.locked);
    EXPECT_EQ(locked.reason, LockReason::maintenance);
    EXPECT_EQ(locked.title, "Down");
    EXPECT_EQ(locked.message, "Back soon");
    EXPECT_EQ(locked.app_version, "1.4.0");
    EXPECT_TRUE(locked.enabled);
    EXPECT_EQ(locked.checked_at, NoonMs);
    EXPECT_TRUE(m.paused());
    EXPECT_TRUE(eventually([&] { return !running(1) && !running(3); }));
    EXPECT_FALSE(queue_running(queue.id));
    EXPECT_EQ(resume_list(), R"({"downloads":[1],"queues":[")" + queue.id + R"("]})");
    EXPECT_EQ(status::read_persisted(m.store().kv_get(status::StatusKey).value())->fetched_at, NoonMs);
    EXPECT_EQ(lock_events(), (std::vector<ServiceLock>{locked}));

    // Nothing starts: neither the user's start nor the queue's.
    m.start({2});
    q.start(queue.id);
    EXPECT_EQ(m.may_start_work().error(), "Zorv is paused: work is in progress");
    EXPECT_FALSE(running(2));
    EXPECT_FALSE(queue_running(queue.id));

    // The same notice again is no news; a new message is.
    EXPECT_TRUE(check().locked);
    EXPECT_TRUE(lock_events().empty());
    serve(R"({"status":"maintenance","title":"Down","message":"Later"})");
    check();
    auto const changed = lock_events();
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed[0].message, "Later");

    serve(Ok);
    auto const unlocked = check();
    EXPECT_FALSE(unlocked.locked);
    EXPECT_EQ(unlocked.reason, std::nullopt);
    EXPECT_FALSE(m.paused());
    EXPECT_TRUE(eventually([&] { return running(1) && running(3); }));
    EXPECT_TRUE(queue_running(queue.id));
    EXPECT_FALSE(running(2));
    EXPECT_TRUE(eventually([&] { return resume_list() == R"({"downloads":[],"queues":[]})"; }));
    auto const after = lock_events();
    ASSERT_FALSE(after.empty());
    EXPECT_FALSE(after.back().locked);

    // "ok" again, with nothing changed, tells nobody.
    check();
    EXPECT_TRUE(lock_events().empty());
}

// A list kept from an earlier lock grows with the next one, without an id twice; a pending
// done-action countdown is cancelled by the lock.
TEST_F(ServiceLockTest, lockExtendsAnEarlierListAndCancelsTheCountdownAndTheGrabberRuns)
{
    auto& m = open_watching();
    add(slow(1));
    add(slow(2));
    m.store().kv_set(restart::ServiceLockKey, R"({"downloads":[2,1],"queues":[]})");
    m.start({1});
    ASSERT_TRUE(eventually([&] { return running(1); }));
    parts.queues->start_when_done(store::WhenDoneAction::exit, false, "Q");
    auto grabber_run = std::make_shared<zorv_core::grabber::runs::Run>();
    m.grabber_runs().put(1, grabber_run);

    serve(Maintenance);
    check();
    EXPECT_EQ(resume_list(), R"({"downloads":[2,1],"queues":[]})");
    EXPECT_TRUE(grabber_run->token.cancelled());
    std::vector<ManagerEvent> seen;
    auto cleared = [&] {
        for (auto& e : events()) {
            seen.push_back(std::move(e));
        }
        for (auto const& c : only<ManagerEvent::WhenDoneCountdown>(seen)) {
            if (!c.action) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(cleared));
    EXPECT_TRUE(only<ManagerEvent::Quit>(seen).empty());
}

// A resume that ends with some downloads not started: with the lock still off it drops what it
// took and keeps entries added since; with the lock back, what it took may stand for work stopped
// again, so its kept ids only join the list. Never an id twice.
TEST(ResumeListRule, keptIdsJoinTheListAndOnlyAnUnlockedResumeDropsWhatItTook)
{
    struct Case {
        char const* name;
        restart::ResumeList stored;
        restart::ResumeList taken;
        restart::ResumeList kept;
        bool locked_again;
        restart::ResumeList expected;
    };
    Case const cases[] = {
        {"unlocked", {{1, 2}, {"q"}}, {{1, 2}, {"q"}}, {{2}, {}}, false, {{2}, {}}},
        {"unlocked, entries added since stay",
         {{1, 2, 5}, {"q", "r"}},
         {{1, 2}, {"q"}},
         {{2}, {}},
         false,
         {{5, 2}, {"r"}}},
        {"unlocked, all started", {{1}, {}}, {{1}, {}}, {}, false, {}},
        {"locked again", {{1, 2, 7}, {"q"}}, {{1, 2}, {"q"}}, {{3, 2}, {}}, true, {{1, 2, 7, 3}, {"q"}}},
        {"locked again, nothing stored", {}, {{4}, {}}, {{4, 4}, {}}, true, {{4}, {}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restart::settle_kept(c.stored, c.taken, c.kept, c.locked_again), c.expected);
    }
}

// The lock engages from another thread just as each resume starts the work again, many times
// over: after the last unlock every download a lock stopped runs again (none is dropped from the
// list by a resume that stored what it kept over the lock's entries).
TEST_F(ServiceLockTest, lockEngagingWhileAResumeEndsLosesNoWork)
{
    constexpr int Rounds = 25;
    auto& m = open_watching();
    std::vector<std::uint64_t> const ids{1, 2, 3};
    for (auto const id : ids) {
        add(slow(id));
    }
    m.start(ids);
    ASSERT_TRUE(eventually([&] { return running(1) && running(2) && running(3); }));

    auto any_running = [&] { return running(1) || running(2) || running(3); };
    std::atomic<bool> stalled{false};
    std::thread locker{[&] {
        for (int round = 0; round < Rounds && !stalled; ++round) {
            parts.service->engage();
            parts.service->unlock();
            // Engaging again once the resume has started something lands between its start and
            // its store of what it kept.
            if (!eventually(any_running)) {
                stalled = true;
            }
        }
        parts.service->engage();
    }};
    locker.join();
    ASSERT_FALSE(stalled) << "a round resumed nothing";
    ASSERT_TRUE(m.paused());
    // While locked the list only grows; a resume still under way adds what it kept.
    auto all_listed = [&] {
        auto const listed = restart::load_resume_list(m.store(), restart::ServiceLockKey).downloads;
        return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
            return std::find(listed.begin(), listed.end(), id) != listed.end();
        });
    };
    EXPECT_TRUE(eventually(all_listed)) << resume_list();

    parts.service->unlock();
    EXPECT_TRUE(eventually([&] { return running(1) && running(2) && running(3); }));
}

// The minimum version locks with the reason "update"; a failed check keeps every lock until a
// maintenance notice has gone unconfirmed for more than 72 hours, which never lifts a version
// lock.
TEST_F(ServiceLockTest, staleMaintenanceLiftsAfterSeventyTwoHoursButAVersionLockStays)
{
    struct Case {
        char const* name;
        char const* document;
        LockReason reason;
        bool lifted_after_72_hours;
        std::optional<LockReason> reason_after;
    };
    Case const cases[] = {
        {"maintenance", Maintenance, LockReason::maintenance, true, std::nullopt},
        {"newer version", R"({"status":"ok","minVersion":"1.10"})", LockReason::update, false, LockReason::update},
        {"both", R"({"status":"maintenance","minVersion":"v2"})", LockReason::maintenance, false, LockReason::update},
    };
    auto& m = open_watching();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::LogCapture log{"zorv_core::status"};
        clock->set_unix_ms(NoonMs);
        serve(Ok);
        check();
        serve(c.document);
        auto const locked = check();
        ASSERT_TRUE(locked.locked);
        EXPECT_EQ(locked.reason, c.reason);
        events();

        clock->set_unix_ms(NoonMs + 71 * HourMs);
        serve(Reply::text(500, "no"));
        auto const failed = check();
        EXPECT_TRUE(failed.locked);
        EXPECT_EQ(failed.reason, c.reason);
        EXPECT_EQ(failed.last_error, "status server answered HTTP 500 Internal Server Error");
        EXPECT_EQ(failed.checked_at, NoonMs);

        clock->set_unix_ms(NoonMs + 73 * HourMs);
        auto const later = check();
        EXPECT_EQ(later.locked, !c.lifted_after_72_hours);
        EXPECT_EQ(later.reason, c.reason_after);
        EXPECT_EQ(log.has(spdlog::level::warn,
                          "remote status: the maintenance notice was last confirmed over 72 hours ago; unlocking"),
                  c.lifted_after_72_hours)
            << log.dump();
        // The stored notice keeps its maintenance: only the memory forgets it.
        auto const stored = status::read_persisted(m.store().kv_get(status::StatusKey).value());
        EXPECT_EQ(stored->fetched_at, NoonMs);
        EXPECT_EQ(stored->doc, status::parse_status(c.document));
    }
}

// Whatever goes wrong, the last document and the lock stay and the error text is recorded; the
// front end hears of a new text while locked only. The next good document clears the error.
TEST_F(ServiceLockTest, failedCheckKeepsTheStateAndRecordsItsError)
{
    Reply endless = Reply::text(200, "");
    endless.endless = true;
    Reply huge = Reply::text(200, std::string(65'537, ' '));
    std::string const invalid{status::InvalidDocument};
    struct Case {
        char const* name;
        Reply reply;
        std::string error;
        bool news;  // the text differs from the row before
    };
    Case const cases[] = {
        {"server error", Reply::text(503, "busy"), "status server answered HTTP 503 Service Unavailable", true},
        {"not JSON", Reply::text(200, "<html>"), invalid, true},
        {"unknown status", Reply::text(200, R"({"status":"down"})"), invalid, false},
        {"announced too long", huge, invalid, false},
        {"endless body", endless, invalid, false},
        {"nested brackets", Reply::text(200, std::string(64 << 10, '[')), invalid, false},
        // It would unlock if its bad byte were let through.
        {"invalid UTF-8", Reply::text(200, "{\"status\":\"ok\",\"title\":\"\xff\"}"), invalid, false},
        {"not found", Reply::not_found(), "status server answered HTTP 404 Not Found", true},
    };
    auto& m = open_watching();
    serve(Maintenance);
    auto const locked = check();
    events();
    auto const stored = m.store().kv_get(status::StatusKey);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        auto const failed = check();
        EXPECT_TRUE(failed.locked);
        EXPECT_EQ(failed.title, locked.title);
        EXPECT_EQ(failed.checked_at, locked.checked_at);
        EXPECT_EQ(failed.last_error, c.error);
        EXPECT_EQ(m.store().kv_get(status::StatusKey), stored);
        EXPECT_EQ(lock_events().size(), c.news ? 1U : 0U);
    }

    serve(Ok);
    auto const unlocked = check();
    EXPECT_FALSE(unlocked.locked);
    EXPECT_EQ(unlocked.last_error, std::nullopt);
    events();
    serve(Reply::text(500, ""));
    EXPECT_EQ(check().last_error, "status server answered HTTP 500 Internal Server Error");
    EXPECT_TRUE(lock_events().empty());

    // A server that is not there at all.
    parts.service->state().set_url("http://127.0.0.1:1/status");
    auto const unreachable = check();
    ASSERT_TRUE(unreachable.last_error);
    EXPECT_TRUE(unreachable.last_error->starts_with("cannot reach the status server: ")) << *unreachable.last_error;
}

// The lock and the remembered work outlive the manager: the next opening of the data folder is
// locked before anything runs, and its first "ok" resumes the download the lock stopped.
TEST_F(ServiceLockTest, lockSurvivesARestartOfTheManager)
{
    auto& first = open_watching();
    add(slow(1));
    first.start({1});
    ASSERT_TRUE(eventually([&] { return running(1); }));
    serve(Maintenance);
    ASSERT_TRUE(check().locked);
    ASSERT_TRUE(eventually([&] { return !running(1); }));
    first.stop_all();
    auto const earlier = std::exchange(mgr, nullptr);

    clock->set_unix_ms(NoonMs + HourMs);
    auto& second = open_watching();
    EXPECT_TRUE(second.paused());
    auto const restored = parts.service->snapshot();
    EXPECT_TRUE(restored.locked);
    EXPECT_EQ(restored.reason, LockReason::maintenance);
    EXPECT_EQ(restored.message, "Back soon");
    EXPECT_EQ(restored.checked_at, NoonMs);
    EXPECT_FALSE(running(1));
    EXPECT_EQ(resume_list(), R"({"downloads":[1],"queues":[]})");

    serve(Ok);
    EXPECT_FALSE(check().locked);
    EXPECT_TRUE(eventually([&] { return running(1); }));
}

// The poller checks at once, then waits what the document asks for on its clock; a failed check
// keeps that wait. Each request asks past caches and names the program. A second start does
// nothing.
TEST_F(ServiceLockTest, pollerChecksAtOnceThenAsTheDocumentAsks)
{
    auto opened = try_open(lock_options());
    ASSERT_TRUE(opened) << opened.error();
    mgr = opened->manager;
    keep_parts(*opened);
    receiver.emplace(std::move(opened->events));
    serve(R"({"status":"ok","checkMinutes":3})");

    status::spawn_poller(parts.service, server.url("/status"), std::nullopt, clock);
    status::spawn_poller(parts.service, server.url("/other"), std::nullopt, clock);
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(clock->next_deadline(), clock->now() + 3min);
    auto const first = server.requests().at(0);
    EXPECT_EQ(first.target, "/status?_zs=" + std::to_string(NoonMs));
    EXPECT_EQ(first.header("user-agent"), "Zorv/1.4.0");
    EXPECT_EQ(first.header("cache-control"), "no-cache");
    EXPECT_EQ(first.header("pragma"), "no-cache");
    EXPECT_EQ(first.header("accept"), "application/json, text/plain, */*");
    EXPECT_TRUE(parts.service->snapshot().enabled);

    serve(Reply::text(500, ""));
    clock->advance(3min);
    ASSERT_TRUE(server.wait_for_requests(2));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 && parts.service->state().copy().last_error; }));
    EXPECT_EQ(clock->next_deadline(), clock->now() + 3min);
    EXPECT_EQ(server.requests().size(), 2U);
    EXPECT_EQ(server.requests().at(1).path(), "/status");
}

// A check the user asks for during a poll waits for the poll to end, then makes its own.
TEST_F(ServiceLockTest, checksNeverOverlap)
{
    open_watching();
    close_gate();
    auto first_task = status::check_once(parts.service);
    auto first = runtime.spawn(std::move(first_task));
    ASSERT_TRUE(server.wait_for_requests(1));
    auto second_task = status::check_once(parts.service);
    auto second = runtime.spawn(std::move(second_task));
    EXPECT_TRUE(eventually([&] { return parts.service->state().check_lock().waiting() == 1; }));
    EXPECT_EQ(server.requests().size(), 1U);

    serve(Maintenance);
    open_gate();
    EXPECT_TRUE(first.wait().locked);
    EXPECT_TRUE(second.wait().locked);
    EXPECT_EQ(server.requests().size(), 2U);
}

// Without an address nothing is fetched and the snapshot says the feature is off.
TEST_F(ServiceLockTest, checkWithoutAnAddressAnswersAtOnce)
{
    auto opened = try_open(lock_options());
    ASSERT_TRUE(opened) << opened.error();
    mgr = opened->manager;
    keep_parts(*opened);
    auto const lock = check();
    EXPECT_FALSE(lock.enabled);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.app_version, "1.4.0");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
