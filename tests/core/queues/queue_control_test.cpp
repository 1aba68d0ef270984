// The queues of an opened manager against the loopback server: the advance within a queue's
// limit, retries on the manager's clock, the data quota, the done-actions and their countdown,
// membership, the edits as stored, the start at launch, the wake timer and the keep-awake lock.
#include "core/queues/queue_control.hpp"
#include "core/base/json.hpp"
#include "core/store/sqlite.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/recording_power.hpp"
#include "tests/support/time_zone.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::PowerCall;
using zorv::test::Reply;
using zorv::test::Resource;
namespace manager = zorv_core::manager;
namespace queues = zorv_core::queues;
namespace store = zorv_core::store;
using manager::ManagerEvent;
using store::DownloadStatus;
using store::WhenDoneAction;

// 2026-03-02 12:00:00 UTC, a Monday.
constexpr std::int64_t Noon = 1'772'452'800'000;

class QueueTest : public zorv::test::OpenedManagerTest {
protected:
    QueueTest()
    {
        server.route("/small", [this](auto const& request) { return serve_resource(request, small); });
        server.route("/big", [this](auto const& request) { return serve_resource(request, big); });
        // Slow enough that the download runs until it is stopped.
        server.route("/slow", [this](auto const& request) {
            auto reply = serve_resource(request, big);
            reply.bytes_per_second = 8 << 10;
            return reply;
        });
        server.route("/gone", [](auto const&) { return Reply::not_found(); });
    }

    manager::ManagerOptions queue_options()
    {
        auto o = options();
        o.power = power;
        o.wake_timer = wake;
        o.keep_awake = awake;
        o.countdown = {.step = 1ms, .stop_limit = 5s};
        o.clock = clock;
        // The schedule's tick is driven by the tests.
        o.scheduler_interval = 1h;
        return o;
    }

    queues::Queues& open_queues(std::optional<manager::ManagerOptions> given = std::nullopt)
    {
        auto opened = try_open(given ? std::move(*given) : queue_options());
        if (!opened) {
            throw std::runtime_error(opened.error());
        }
        mgr = opened->manager;
        keep_parts(*opened);
        receiver.emplace(std::move(opened->events));
        return *parts.queues;
    }

    // Downloads 1..n from `path`, none in a queue yet.
    void add_downloads(std::vector<std::string> const& paths)
    {
        std::uint64_t id = 1;
        for (auto const& path : paths) {
            auto r = record(id, path);
            r.file_name = "file" + std::to_string(id) + ".bin";
            r.max_connections = 1;
            add(r);
            ++id;
        }
    }

    // A user queue holding `items`, with `change` applied to it.
    queues::Queue make_queue(queues::Queues& q, std::vector<std::uint64_t> const& items,
                             std::function<void(queues::Queue&)> const& change = {})
    {
        auto queue = q.create("Q");
        q.set_queue(items, queue.id);
        queue.items = items;
        if (change) {
            change(queue);
        }
        return q.update(queue).value();
    }

    std::vector<std::uint64_t> running_ids()
    {
        return mgr->with_state([](manager::ManagerCore::State& s) {
            std::vector<std::uint64_t> ids;
            for (auto const& [id, e] : s.downloads) {
                if (e.running()) {
                    ids.push_back(id);
                }
            }
            return ids;
        });
    }

    bool queue_running(queues::Queues& q, std::string const& id)
    {
        for (auto const& queue : q.list()) {
            if (queue.id == id) {
                return queue.running;
            }
        }
        return false;
    }

    // Collects events while waiting for `done` over everything received so far.
    bool collect_until(std::vector<ManagerEvent>& seen, std::function<bool(std::vector<ManagerEvent> const&)> done)
    {
        return eventually([&] {
            for (auto& e : events()) {
                seen.push_back(std::move(e));
            }
            return done(seen);
        });
    }

    Resource small = Resource::generated(64 << 10);
    Resource big = Resource::generated(2 << 20);
    std::shared_ptr<zorv::test::RecordingPowerActions> power = std::make_shared<zorv::test::RecordingPowerActions>();
    std::shared_ptr<zorv::test::RecordingWakeTimer> wake = std::make_shared<zorv::test::RecordingWakeTimer>();
    std::shared_ptr<zorv::test::RecordingKeepAwake> awake = std::make_shared<zorv::test::RecordingKeepAwake>();
    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>(Noon);
};

// Two at once, and the limit includes running items the queue did not start: while the user's
// download 4 runs, the queue starts only its quick first item, whose end lets the second start;
// the third waits as queued. Stopping the queue stops its own run and leaves the user's. The
// keep-awake lock is held while anything runs.
TEST_F(QueueTest, advanceKeepsTheLimitAndMovesOnWhenOneEnds)
{
    auto& q = open_queues();
    add_downloads({"/small", "/slow", "/slow", "/slow"});
    mgr->start({4});
    ASSERT_TRUE(eventually([&] { return running(4); }));
    auto const queue = make_queue(q, {1, 2, 3, 4}, [](queues::Queue& x) { x.files_at_once = 2; });

    q.start(queue.id);
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed; }));
    ASSERT_TRUE(eventually([&] { return running_ids() == std::vector<std::uint64_t>{2, 4}; }));
    EXPECT_EQ(status(3), DownloadStatus::queued);
    EXPECT_EQ(mgr->downloads().get_download(2)->last_try_at, Noon);
    EXPECT_TRUE(eventually([&] { return awake->held(); }));

    // Stopped once its first answer is in, so that the stop meets a transfer under way.
    ASSERT_TRUE(eventually([&] { return mgr->downloads().get_download(2)->temp_path.has_value(); }));
    q.stop(queue.id);
    // The stop asks the queue's own run to end and leaves the user's alone.
    auto const asked_to_stop = [&](std::uint64_t id) {
        return mgr->with_state([&](manager::ManagerCore::State& s) {
            auto const& run = s.downloads.at(id).run;
            return !run || run->cancel.cancelled();
        });
    };
    EXPECT_TRUE(asked_to_stop(2));
    EXPECT_FALSE(asked_to_stop(4));
    EXPECT_TRUE(running(4));
    EXPECT_EQ(status(3), DownloadStatus::stopped);
}

// After a run ends the queue fills its place with the first waiting item in list order, even
// one that completed earlier and was then reset for a new download; the queue goes on to the
// rest afterwards.
TEST_F(QueueTest, endOfARunStartsTheFirstWaitingItemEvenOneResetAfterCompleting)
{
    auto& q = open_queues();
    add_downloads({"/small", "/small", "/slow", "/small"});
    auto const queue = make_queue(q, {1, 2, 3, 4}, [](queues::Queue& x) { x.files_at_once = 1; });
    q.start(queue.id);
    ASSERT_TRUE(eventually([&] { return running_ids() == std::vector<std::uint64_t>{3}; }));
    EXPECT_EQ(status(1), DownloadStatus::completed);
    EXPECT_EQ(status(2), DownloadStatus::completed);
    EXPECT_EQ(status(4), DownloadStatus::queued);

    ASSERT_TRUE(mgr->downloads().reset_for_redownload(1));
    mgr->pause({3});
    ASSERT_TRUE(
        eventually([&] { return status(1) == DownloadStatus::completed && status(4) == DownloadStatus::completed; }));
    // Every start of the test in its order: the reset item's second start comes before item 4.
    std::vector<ManagerEvent> seen;
    ASSERT_TRUE(
        collect_until(seen, [](auto const& all) { return only<ManagerEvent::DownloadStarted>(all).size() >= 5; }));
    std::vector<std::uint64_t> started;
    for (auto const& e : only<ManagerEvent::DownloadStarted>(seen)) {
        started.push_back(e.id);
    }
    EXPECT_EQ(started, (std::vector<std::uint64_t>{1, 2, 3, 1, 4}));
    EXPECT_EQ(status(3), DownloadStatus::stopped);
}

// While the queue's items wait for their first answer, the database already reads as a reopen
// should show them: stopped, and without the error of an earlier failure, whether the item had
// failed before or only waited.
TEST_F(QueueTest, itemsThatStartReadAtAReopenAsStoppedWithoutAnOldError)
{
    server.route("/late", [this](auto const& request) {
        auto reply = serve_resource(request, small);
        reply.head_delay = 10s;
        return reply;
    });
    auto& q = open_queues();
    auto failed = record(1, "/late");
    failed.file_name = "failed.bin";
    failed.status = DownloadStatus::failed;
    failed.error = "the server did not answer (timeout)";
    add(failed);
    auto waiting = record(2, "/late");
    waiting.file_name = "waiting.bin";
    waiting.status = DownloadStatus::queued;
    add(waiting);
    auto const queue = make_queue(q, {1, 2}, [](queues::Queue& x) { x.files_at_once = 2; });

    q.start(queue.id);
    ASSERT_TRUE(server.wait_for_requests(2));
    for (auto const& stored : mgr->store().load_downloads()) {
        SCOPED_TRACE(stored.id);
        // The statuses that the opening turns into "stopped".
        EXPECT_TRUE(stored.status == DownloadStatus::queued || stored.status == DownloadStatus::connecting);
        EXPECT_FALSE(stored.error);
    }
    mgr->stop_all();
}

// A failing item is retried at the earliest 30 s after it last started, up to the queue's
// failure allowance; the queue is not done while a retry waits, and done after.
TEST_F(QueueTest, failedItemIsRetriedAfterThirtySecondsUpToTheLimit)
{
    auto& q = open_queues();
    add_downloads({"/gone"});
    auto const queue = make_queue(q, {1}, [](queues::Queue& x) { x.max_retries = 2; });

    q.start(queue.id);
    ASSERT_TRUE(eventually([&] { return mgr->downloads().get_download(1)->queue_failures == 1 && !running(1); }));
    EXPECT_EQ(status(1), DownloadStatus::failed);

    clock->advance(std::chrono::milliseconds{29'000});
    q.advance();
    EXPECT_FALSE(running(1));
    EXPECT_TRUE(queue_running(q, queue.id));
    EXPECT_EQ(mgr->downloads().get_download(1)->last_try_at, Noon);

    clock->advance(std::chrono::milliseconds{2'000});
    q.advance();
    ASSERT_TRUE(eventually([&] { return mgr->downloads().get_download(1)->queue_failures == 2 && !running(1); }));
    EXPECT_EQ(mgr->downloads().get_download(1)->last_try_at, Noon + 31'000);

    clock->advance(std::chrono::milliseconds{60'000});
    q.advance();
    EXPECT_FALSE(queue_running(q, queue.id));
    EXPECT_EQ(mgr->downloads().get_download(1)->last_try_at, Noon + 31'000);
    // The download's own end may have run the advance that finished the queue; its event can
    // still be on the way.
    std::vector<ManagerEvent> seen;
    ASSERT_TRUE(collect_until(seen, [](auto const& all) { return !only<ManagerEvent::QueueFinished>(all).empty(); }));
    auto const finished = only<ManagerEvent::QueueFinished>(seen);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, queue.id);

    // A new start of the queue forgets the failures.
    q.start(queue.id);
    EXPECT_EQ(mgr->downloads().get_download(1)->last_try_at, Noon + 91'000);
    ASSERT_TRUE(eventually([&] { return mgr->downloads().get_download(1)->queue_failures == 1 && !running(1); }));
}

// The quota stops the runs that queues began, once, with one warning; the user's own download
// keeps running and nothing more starts while the quota stays used up.
TEST_F(QueueTest, usedUpQuotaStopsQueueRunsButNotTheUsers)
{
    auto& q = open_queues();
    add_downloads({"/big", "/slow", "/slow", "/slow"});
    auto settings = mgr->settings();
    settings.quota = {.enabled = true, .mb = 1, .hours = 1};
    zorv_core::settings::apply_settings(*mgr->settings_snapshot(), settings);
    mgr->start({3});
    ASSERT_TRUE(eventually([&] { return running(3); }));
    auto const queue = make_queue(q, {1, 2, 4}, [](queues::Queue& x) { x.files_at_once = 2; });

    q.start(queue.id);
    // The big file's end runs the advance: its bytes use the quota up.
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed; }));
    ASSERT_TRUE(eventually([&] { return running_ids() == std::vector<std::uint64_t>{3}; }));
    q.advance();
    q.advance();
    EXPECT_EQ(running_ids(), std::vector<std::uint64_t>{3});
    EXPECT_TRUE(queue_running(q, queue.id));
    // The warning may come from the advance the big file's end ran on the manager's thread.
    std::vector<ManagerEvent> seen;
    ASSERT_TRUE(collect_until(seen, [](auto const& all) { return !only<ManagerEvent::Toast>(all).empty(); }));
    auto const toasts = only<ManagerEvent::Toast>(seen);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].message, "Download quota reached (1 MB in 1 h): queues are paused");
    EXPECT_EQ(toasts[0].level, "warn");

    // Switched off, the queue goes on at once.
    settings.quota.enabled = false;
    zorv_core::settings::apply_settings(*mgr->settings_snapshot(), settings);
    q.advance();
    EXPECT_TRUE(eventually([&] { return running(2) && running(4); }));
}

// The quota's window slides on the manager's clock: the bytes of a bucket older than the window
// no longer count, and the queue goes on.
TEST_F(QueueTest, quotaWindowSlidesOnTheManagersClock)
{
    auto& q = open_queues();
    add_downloads({"/slow"});
    auto settings = mgr->settings();
    settings.quota = {.enabled = true, .mb = 2, .hours = 1};
    zorv_core::settings::apply_settings(*mgr->settings_snapshot(), settings);
    mgr->progress_sink().count_traffic(1 << 20);
    clock->advance(30min);
    mgr->progress_sink().count_traffic(1 << 20);  // a bucket of its own: 2 MiB in the window
    auto const queue = make_queue(q, {1});

    q.start(queue.id);
    EXPECT_FALSE(running(1));
    clock->advance(29min);
    q.advance();
    EXPECT_FALSE(running(1));
    clock->advance(2min);  // the first bucket leaves the window
    q.advance();
    EXPECT_TRUE(running(1));
    ASSERT_EQ(mgr->traffic().buckets().size(), 2u);
}

// The history keeps 720 hours of one-minute buckets, the longest quota period: buckets are opened
// by recordings 60 s apart (not by the clock), and the oldest goes once one more is opened.
TEST_F(QueueTest, trafficHistoryKeepsThirtyDaysOfBuckets)
{
    open_queues();
    mgr->progress_sink().count_traffic(5);
    clock->advance(10s);
    mgr->progress_sink().count_traffic(7);  // the same bucket
    ASSERT_EQ(mgr->traffic().buckets().size(), 1u);
    EXPECT_EQ(mgr->traffic().buckets().front().bytes, 12u);
    clock->advance(3h);
    mgr->progress_sink().count_traffic(0);  // a new bucket after an idle time, none in between
    ASSERT_EQ(mgr->traffic().buckets().size(), 2u);
    EXPECT_EQ(mgr->sum_within(1h), 0u);
    EXPECT_EQ(mgr->sum_within(4h), 12u);

    for (std::size_t i = 3; i <= zorv_core::traffic::History::MaxBuckets; ++i) {
        clock->advance(60s);
        mgr->progress_sink().count_traffic(1);
    }
    auto history = mgr->traffic().buckets();
    ASSERT_EQ(history.size(), zorv_core::traffic::History::MaxBuckets);
    EXPECT_EQ(history.front().bytes, 12u);
    EXPECT_EQ(mgr->sum_within(800h), 12u + zorv_core::traffic::History::MaxBuckets - 2);

    clock->advance(60s);
    mgr->progress_sink().count_traffic(1);
    history = mgr->traffic().buckets();
    ASSERT_EQ(history.size(), zorv_core::traffic::History::MaxBuckets);
    EXPECT_EQ(history.front().bytes, 0u);    // the first bucket is gone
    EXPECT_EQ(mgr->sum_within(30min), 31u);  // the newest and the thirty before it
}

// Each done-action of a finished queue after its countdown: what the system was asked, and the
// toast of a refusal. The manager can start downloads again afterwards.
TEST_F(QueueTest, finishedQueueCarriesOutItsDoneAction)
{
    struct Case {
        WhenDoneAction action;
        bool force;
        std::string failure;
        std::vector<PowerCall> calls;
    };
    Case const cases[] = {
        {WhenDoneAction::shutdown, false, "", {{PowerCall::Kind::shutdown, false}}},
        {WhenDoneAction::shutdown, true, "", {{PowerCall::Kind::shutdown, true}}},
        {WhenDoneAction::sleep, true, "", {{PowerCall::Kind::sleep, false}}},
        {WhenDoneAction::hibernate, false, "the system refused to suspend", {{PowerCall::Kind::hibernate, false}}},
        {WhenDoneAction::exit, false, "", {}},
    };
    auto& q = open_queues();
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << "action " << static_cast<int>(c.action) << " force " << c.force);
        auto const before = power->calls().size();
        auto const calls = [&] {
            auto all = power->calls();
            return std::vector<PowerCall>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        };
        power->fail_with(c.failure);
        auto const queue = make_queue(q, {}, [&](queues::Queue& x) { x.when_done = {c.action, c.force}; });
        q.start(queue.id);

        std::vector<ManagerEvent> seen;
        bool const exits = c.action == WhenDoneAction::exit;
        ASSERT_TRUE(collect_until(seen, [&](auto const& all) {
            if (exits) {
                return !only<ManagerEvent::Quit>(all).empty();
            }
            return !calls().empty() && !mgr->shutting_down() &&
                   (c.failure.empty() || !only<ManagerEvent::Toast>(all).empty());
        }));
        // The power call is seen outside the event channel, so it can come in after a drain that
        // missed the countdown's last events: they were sent before the call, so one more drain
        // holds them all.
        for (auto& e : events()) {
            seen.push_back(std::move(e));
        }
        EXPECT_EQ(calls(), c.calls);
        auto const countdown = only<ManagerEvent::WhenDoneCountdown>(seen);
        ASSERT_EQ(countdown.size(), 37u);
        EXPECT_EQ(countdown.front().seconds_left, 35u);
        EXPECT_EQ(countdown.front().queue_name, "Q");
        EXPECT_EQ(countdown[35].seconds_left, 0u);
        EXPECT_EQ(countdown[35].action, c.action);
        EXPECT_EQ(countdown.back().action, std::nullopt);
        auto const toasts = only<ManagerEvent::Toast>(seen);
        if (c.failure.empty()) {
            EXPECT_TRUE(toasts.empty());
        } else {
            ASSERT_EQ(toasts.size(), 1u);
            EXPECT_EQ(toasts[0].message, "Could not perform the action: " + c.failure);
            EXPECT_EQ(toasts[0].level, "error");
        }
        ASSERT_TRUE(q.remove(queue.id));
    }
}

// A cancelled countdown and one replaced by a newer queue's end both end with the clearing event
// and do nothing; only the newest countdown acts.
TEST_F(QueueTest, cancelledOrReplacedCountdownDoesNothing)
{
    auto& q = open_queues();
    q.start_when_done(WhenDoneAction::shutdown, false, "first");
    q.cancel_when_done();
    q.start_when_done(WhenDoneAction::sleep, false, "second");
    q.start_when_done(WhenDoneAction::exit, false, "third");

    std::vector<ManagerEvent> seen;
    ASSERT_TRUE(collect_until(seen, [](auto const& all) { return !only<ManagerEvent::Quit>(all).empty(); })) << [&] {
        std::string out;
        for (auto const& e : only<ManagerEvent::WhenDoneCountdown>(seen)) {
            out += e.queue_name + ":" + std::to_string(e.seconds_left) + (e.action ? "" : "-") + " ";
        }
        return out;
    }();
    EXPECT_TRUE(power->calls().empty());
    EXPECT_FALSE(mgr->shutting_down());
    auto const countdown = only<ManagerEvent::WhenDoneCountdown>(seen);
    for (std::string const name : {"first", "second"}) {
        SCOPED_TRACE(name);
        auto const it = std::find_if(countdown.begin(), countdown.end(),
                                     [&](auto const& e) { return e.queue_name == name && !e.action; });
        EXPECT_NE(it, countdown.end());
    }
    auto const third =
        std::count_if(countdown.begin(), countdown.end(), [](auto const& e) { return e.queue_name == "third"; });
    EXPECT_EQ(third, 37);
}

// Membership moves: the ids leave every queue and join the end of the named one; without a
// queue a waiting download stops; ids that are no downloads vanish from the lists. A deleted
// queue leaves its downloads in no queue, saved so.
TEST_F(QueueTest, membershipMovesAndDeleteLeaveDownloadsConsistent)
{
    auto& q = open_queues();
    add_downloads({"/small", "/small", "/small"});
    auto const a = q.create("A");
    auto const b = q.create("  ");
    EXPECT_EQ(b.name, "New queue");
    q.set_queue({1, 2, 3}, a.id);
    q.set_queue({3, 1, 99}, b.id);
    auto const items = [&](std::string const& id) {
        for (auto const& queue : q.list()) {
            if (queue.id == id) {
                return queue.items;
            }
        }
        return std::vector<std::uint64_t>{};
    };
    EXPECT_EQ(items(a.id), std::vector<std::uint64_t>{2});
    EXPECT_EQ(items(b.id), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(mgr->downloads().get_download(1)->queue_id, b.id);
    EXPECT_EQ(mgr->store().load_downloads().at(0).queue_id, b.id);

    mgr->with_state([](manager::ManagerCore::State& s) { s.downloads.at(2).record.status = DownloadStatus::queued; });
    q.set_queue({2}, std::nullopt);
    EXPECT_EQ(status(2), DownloadStatus::stopped);
    EXPECT_EQ(mgr->downloads().get_download(2)->queue_id, std::nullopt);
    EXPECT_TRUE(items(a.id).empty());

    EXPECT_EQ(q.remove("sync").error(), "built-in queues cannot be deleted");
    EXPECT_EQ(q.remove("q-00000000").error(), "no such queue");
    ASSERT_TRUE(q.remove(b.id));
    for (auto const& r : mgr->store().load_downloads()) {
        EXPECT_EQ(r.queue_id, std::nullopt) << r.id;
    }
    auto const stored = mgr->store().load_queues();
    ASSERT_EQ(stored.texts.size(), 3u);  // main, sync, A
    EXPECT_EQ(queues::Queue::read(stored.texts[2]).value().id, a.id);

    // A deleted download leaves its queue, in memory and as stored.
    q.set_queue({1, 3}, a.id);
    auto removal = mgr->delete_downloads({3}, false);
    runtime.spawn(std::move(removal)).wait();
    EXPECT_EQ(items(a.id), std::vector<std::uint64_t>{1});
    EXPECT_EQ(queues::Queue::read(mgr->store().load_queues().texts[2]).value().items, std::vector<std::uint64_t>{1});
    std::vector<ManagerEvent> seen;
    EXPECT_TRUE(collect_until(seen, [&](auto const& all) { return !only<ManagerEvent::QueuesChanged>(all).empty(); }));
    EXPECT_EQ(q.list().size(), 3u);
}

// At opening: stored items that are no downloads are dropped, nothing runs, the list is saved
// back, and the queues marked to start at launch start (after the restart's resumption).
TEST_F(QueueTest, openingLoadsTheQueuesAndStartsThoseMarkedForLaunch)
{
    {
        auto db = store::Store::open(data_dir() / store::DatabaseFileName);
        ASSERT_TRUE(db);
        auto r = record(1, "/slow");
        r.queue_id = "q-0000000a";
        db->save_download(r);
        auto launch = queues::new_queue("q-0000000a", "launch");
        launch.items = {1, 42};
        launch.running = true;
        launch.start_on_launch = true;
        auto idle = queues::new_queue("q-0000000b", "idle");
        idle.running = true;
        db->save_queues(queues::rows_for_store(std::vector{launch, idle}));
    }
    auto& q = open_queues();
    ASSERT_TRUE(eventually([&] { return running(1); }));
    auto const list = q.list();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "main");
    EXPECT_EQ(list[2].items, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(list[2].running);
    EXPECT_FALSE(list[3].running);
    auto const stored = mgr->store().load_queues();
    ASSERT_EQ(stored.texts.size(), 4u);
    EXPECT_EQ(queues::Queue::read(stored.texts[2]).value().items, std::vector<std::uint64_t>{1});
}

// The wake timer follows the schedules that ask to wake the computer: armed 30 s before the next
// start, left alone while that stays, cancelled when none asks; a failing arm warns once per due.
TEST_F(QueueTest, wakeTimerFollowsTheSchedules)
{
    zorv::test::ScopedTimeZone zone{"UTC"};
    auto& q = open_queues();
    EXPECT_TRUE(wake->events().empty());
    auto queue = make_queue(q, {}, [](queues::Queue& x) {
        x.schedule.start_enabled = true;
        x.schedule.start_time = "23:00";
        x.schedule.wake_to_start = true;
    });
    using zorv::test::WakeEvent;
    auto const due = zorv_platform::WakeTime{std::chrono::milliseconds{Noon + (11 * 3600 - 30) * 1000LL}};
    EXPECT_EQ(wake->events(), (std::vector<WakeEvent>{{WakeEvent::Kind::armed, due}}));
    q.schedule_tick();
    q.schedule_tick();
    EXPECT_EQ(wake->events().size(), 1u);

    zorv::test::LogCapture log{"zorv_core::queues"};
    wake->fail_with("timerfd_create failed: Operation not permitted (os error 1)");
    queue.schedule.start_time = "22:00";
    queue = q.update(queue).value();
    q.schedule_tick();
    q.schedule_tick();
    auto const lines = log.entries();
    auto const warnings = std::count_if(lines.begin(), lines.end(), [](auto const& line) {
        return line.text == "cannot arm the wake timer: timerfd_create failed: Operation not permitted (os error 1)";
    });
    EXPECT_EQ(warnings, 1);
    // The Scheduler learns the reason once, and can ask for it later.
    auto const refused = only<ManagerEvent::WakeTimerRefused>(events());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reason, "timerfd_create failed: Operation not permitted (os error 1)");
    EXPECT_EQ(q.wake_refusal(), refused[0].reason);

    wake->fail_with("");
    q.schedule_tick();
    EXPECT_EQ(q.wake_refusal(), std::nullopt);  // armed after all
    queue.schedule.wake_to_start = false;
    q.update(queue).value();
    EXPECT_EQ(wake->armed(), std::nullopt);
    EXPECT_EQ(q.wake_refusal(), std::nullopt);
}

// The schedule's tick starts a queue in its minute once, however often it runs in that minute,
// and its stop minute stops it; both go through the queue's own start and stop.
TEST_F(QueueTest, scheduleTickStartsAndStopsQueuesInTheirMinutes)
{
    zorv::test::ScopedTimeZone zone{"UTC"};
    auto& q = open_queues();
    add_downloads({"/slow"});
    auto const queue = make_queue(q, {1}, [](queues::Queue& x) {
        x.schedule.start_enabled = true;
        x.schedule.start_time = "12:00";
        x.schedule.stop_enabled = true;
        x.schedule.stop_time = "12:05";
    });
    q.schedule_tick();
    q.schedule_tick();
    EXPECT_TRUE(queue_running(q, queue.id));
    EXPECT_EQ(only<ManagerEvent::QueueStarted>(events()).size(), 1u);
    EXPECT_TRUE(eventually([&] { return running(1); }));

    clock->advance(std::chrono::milliseconds{5 * 60'000});
    q.schedule_tick();
    EXPECT_FALSE(queue_running(q, queue.id));
}

}  // namespace
