// Steps queued behind one another: they run in order and one at a time, those that arrive while
// one runs are taken by the same pool job, and each caller gets its own step's outcome.
#include "core/base/serial_jobs.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zorv::test::eventually;

namespace rt = zorv_core::rt;

class SerialJobsTest : public ::testing::Test {
protected:
    // Runs `step` through the queue from a task of its own; the handle ends with the step.
    rt::JoinHandle<void> queue(std::function<void()> step)
    {
        auto body = [jobs = jobs, step = std::move(step)]() -> rt::Task<> { co_await jobs->run(step); };
        return runtime.spawn(std::move(body));
    }

    // What each step saw: its name, its thread, and whether another step was running.
    void record(std::string name)
    {
        bool const overlapped = running.exchange(true);
        {
            std::lock_guard lock{mutex};
            seen.push_back({std::move(name), std::this_thread::get_id(), overlapped});
        }
        running = false;
    }

    struct Seen {
        std::string name;
        std::thread::id thread;
        bool overlapped = false;
    };

    rt::Runtime runtime;
    std::shared_ptr<rt::SerialJobs> jobs = std::make_shared<rt::SerialJobs>();
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::vector<Seen> seen;
};

TEST_F(SerialJobsTest, stepsQueuedWhileOneRunsFollowItInTheSameJobWithTheirOwnOutcome)
{
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> started{false};
    auto first = queue([&, gate] {
        started = true;
        gate.wait();
        record("first");
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    auto failing = queue([&] {
        record("failing");
        throw std::runtime_error("no room");
    });
    // Queued one after the other: two tasks started together may queue in either order.
    ASSERT_TRUE(eventually([&] { return jobs->waiting() == 1; }));
    auto last = queue([&] { record("last"); });
    ASSERT_TRUE(eventually([&] { return jobs->waiting() == 2; }));
    release.set_value();

    EXPECT_NO_THROW(first.wait());
    try {
        failing.wait();
        ADD_FAILURE() << "the failing step's caller was not told";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "no room");
    }
    EXPECT_NO_THROW(last.wait());

    std::lock_guard lock{mutex};
    ASSERT_EQ(seen.size(), 3U);
    std::vector<std::string> order;
    for (auto const& step : seen) {
        order.push_back(step.name);
        EXPECT_FALSE(step.overlapped) << step.name;
        EXPECT_EQ(step.thread, seen.front().thread) << step.name << " ran in a job of its own";
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "failing", "last"}));
}

// The job that emptied the queue has ended: the next step needs a job of its own, not one that
// is gone.
TEST_F(SerialJobsTest, aStepAfterTheQueueEmptiedStillRuns)
{
    for (auto const* name : {"one", "two", "three"}) {
        EXPECT_NO_THROW(queue([&, name] { record(name); }).wait());
    }
    std::lock_guard lock{mutex};
    EXPECT_EQ(seen.size(), 3U);
}

// A batch whose serving throws is the owner's defect: its items are let go, which ends their
// callers' waits, and the queue still starts a job for the next item.
TEST_F(SerialJobsTest, aBatchWhoseServingThrowsLetsGoOfItsItemsAndTheNextIsServed)
{
    auto batches = std::make_shared<rt::BatchQueue<std::promise<int>>>();
    std::atomic<bool> throws{true};
    // Keeps the queue alive for its job, as an owner does.
    auto serve = [&, owner = batches](std::vector<std::promise<int>>& batch) {
        if (throws) throw std::runtime_error("a defect");
        for (auto& item : batch) item.set_value(static_cast<int>(batch.size()));
    };
    auto queue_one = [&] {
        std::promise<int> item;
        auto answer = item.get_future();
        auto body = [&, item = std::move(item)]() mutable -> rt::Task<> {
            batches->queue(std::move(item), serve);
            co_return;
        };
        runtime.spawn(std::move(body)).wait();
        return answer;
    };

    auto dropped = queue_one();
    ASSERT_EQ(dropped.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    EXPECT_THROW(dropped.get(), std::future_error);
    throws = false;
    auto served = queue_one();
    ASSERT_EQ(served.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    EXPECT_EQ(served.get(), 1);
}

// A caller that may block serves its own item when no job serves the queue, and leaves what came
// meanwhile to a job of its own, so that it is not held up by it; while a job serves, its item
// waits for that job's next batch. Items named "held ..." wait for their gate while served.
TEST_F(SerialJobsTest, anItemQueuedHereIsServedByItsCallerOnlyWhenNoJobServes)
{
    struct Served {
        std::vector<std::string> names;
        std::thread::id thread;
    };
    auto batches = std::make_shared<rt::BatchQueue<std::string>>();
    std::mutex served_mutex;
    std::vector<Served> served;
    std::map<std::string, std::promise<void>> gates;
    gates["held later"];
    gates["held first"];
    std::map<std::string, std::shared_future<void>> opened;
    for (auto& [name, gate] : gates) opened[name] = gate.get_future().share();
    std::atomic<int> holding{0};
    auto serve = [&, owner = batches](std::vector<std::string>& batch) {
        if (auto const gate = opened.find(batch.front()); gate != opened.end()) {
            ++holding;
            gate->second.wait();
        }
        std::lock_guard lock{served_mutex};
        served.push_back({batch, std::this_thread::get_id()});
    };
    auto served_count = [&] {
        std::lock_guard lock{served_mutex};
        return served.size();
    };
    auto queued = [&](std::string name) {
        auto body = [&, name]() -> rt::Task<> {
            batches->queue(name, serve);
            co_return;
        };
        runtime.spawn(std::move(body)).wait();
    };
    // Queues from a job on the blocking pool, as callers of `queue_here` do; gives that job's thread.
    auto here = [&](std::string name, auto const& serve_with) {
        auto job = [&, name] {
            batches->queue_here(name, serve_with);
            return std::this_thread::get_id();
        };
        auto body = [job]() -> rt::Task<std::thread::id> { co_return co_await rt::blocking(job); };
        return runtime.spawn(std::move(body)).wait();
    };

    // Nobody serves: the caller does, and returns while what was queued meanwhile waits in a job.
    auto serve_first = [&](std::vector<std::string>& batch) {
        if (batch.front() == "mine") queued("held later");
        serve(batch);
    };
    auto const caller = here("mine", serve_first);
    ASSERT_TRUE(eventually([&] { return holding == 1; }));
    EXPECT_EQ(served_count(), 1U);
    gates["held later"].set_value();
    ASSERT_TRUE(eventually([&] { return served_count() == 2; }));
    {
        std::lock_guard lock{served_mutex};
        EXPECT_EQ(served[0].names, (std::vector<std::string>{"mine"}));
        EXPECT_EQ(served[0].thread, caller);
        EXPECT_EQ(served[1].names, (std::vector<std::string>{"held later"}));
        served.clear();
    }

    // A job serves: the caller's item waits for it and the caller goes on at once.
    queued("held first");
    ASSERT_TRUE(eventually([&] { return holding == 2; }));
    auto const joining = here("joining", serve);
    EXPECT_EQ(batches->waiting(), 1U);
    gates["held first"].set_value();
    ASSERT_TRUE(eventually([&] { return served_count() == 2; }));
    std::lock_guard lock{served_mutex};
    EXPECT_EQ(served[1].names, (std::vector<std::string>{"joining"}));
    EXPECT_EQ(served[1].thread, served[0].thread);
    EXPECT_NE(served[1].thread, joining);
}

// A step still waiting for its pool job when the runtime stops is let go with the runtime, and
// with it what it holds. A step that holds the owner of its queue, as the manager's steps hold the
// manager, would otherwise keep that owner alive through its own queue for good.
TEST(SerialJobsAtShutdown, aStepLeftUnrunByTheStoppedPoolLetsGoOfWhatItHolds)
{
    struct Owner {
        std::shared_ptr<rt::SerialJobs> steps = std::make_shared<rt::SerialJobs>();
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> const watched = owner;
    auto const steps = owner->steps;
    std::atomic<bool> holding{false};
    {
        rt::Runtime runtime{{.blocking_threads = 1}};
        // Keeps the pool's one thread until the runtime has stopped and a moment more, so that the
        // step's job is still queued when the pool stops (had it not stopped yet, the step runs
        // and lets go all the same).
        auto hold = [&holding] {
            holding = true;
            while (rt::try_post_blocking([] {})) std::this_thread::sleep_for(std::chrono::milliseconds{1});
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        };
        auto step = [held = std::move(owner)] { (void)held; };
        auto caller = [steps, hold, step = std::move(step)]() -> rt::Task<> {
            (void)rt::spawn_blocking(hold);
            co_await steps->run(step);
        };
        runtime.spawn(std::move(caller));
        ASSERT_TRUE(eventually([&] { return holding && steps->waiting() == 1; }));
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(steps->waiting(), 0U);
}

// Once the runtime has stopped, the job an item needs is refused: the item goes at once, which
// ends its caller's wait.
TEST(SerialJobsAtShutdown, anItemQueuedOnceTheRuntimeHasStoppedGoesAtOnce)
{
    auto batches = std::make_shared<rt::BatchQueue<std::promise<int>>>();
    std::future<int> answer;
    std::atomic<bool> started{false};
    {
        rt::Runtime runtime{{.blocking_threads = 1}};
        auto late = [&] {
            started = true;
            while (rt::try_post_blocking([] {})) std::this_thread::sleep_for(std::chrono::milliseconds{1});
            std::promise<int> item;
            answer = item.get_future();
            batches->queue(std::move(item), [owner = batches](std::vector<std::promise<int>>& batch) {
                for (auto& waiting : batch) waiting.set_value(1);
            });
        };
        auto caller = [late]() -> rt::Task<> {
            (void)rt::spawn_blocking(late);
            co_return;
        };
        runtime.spawn(std::move(caller)).wait();
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    ASSERT_TRUE(answer.valid());
    ASSERT_EQ(answer.wait_for(std::chrono::seconds{0}), std::future_status::ready);
    EXPECT_THROW(answer.get(), std::future_error);
    EXPECT_EQ(batches->waiting(), 0U);
}

}  // namespace
