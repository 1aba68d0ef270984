// The task lock: holders take turns in arrival order, and a waiter cancelled before its turn
// neither keeps the lock nor blocks the waiters behind it.
#include "core/base/async_lock.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zorv::test::eventually;

namespace rt = zorv_core::rt;
using namespace std::chrono_literals;

template <class T>
bool ended_cancelled(rt::JoinHandle<T>& handle)
{
    try {
        handle.wait();
    } catch (...) {
        return rt::is_cancellation(std::current_exception());
    }
    return false;
}

// A task that takes the lock, notes its name, and holds the lock until its gate opens.
struct Holder {
    rt::Sender<int> gate;
    rt::JoinHandle<void> task;
};

class AsyncLockTest : public ::testing::Test {
protected:
    Holder hold(std::string name, rt::CancelToken token = {})
    {
        auto [gate, opened] = rt::channel<int>();
        auto body = [this, name, opened = std::move(opened)]() mutable -> rt::Task<> {
            auto held = co_await lock.lock();
            {
                std::lock_guard guard{mutex};
                order.push_back(name);
            }
            (void)co_await opened.receive();
        };
        return Holder{.gate = std::move(gate), .task = runtime.spawn(std::move(token), std::move(body))};
    }

    std::vector<std::string> taken()
    {
        std::lock_guard guard{mutex};
        return order;
    }

    rt::Runtime runtime;
    rt::AsyncLock lock;
    std::mutex mutex;
    std::vector<std::string> order;  // guarded by mutex
};

TEST_F(AsyncLockTest, holdersTakeTurnsInArrivalOrder)
{
    auto first = hold("first");
    ASSERT_TRUE(eventually([&] { return taken().size() == 1; }));
    auto second = hold("second");
    // The second must be queued before the third arrives, or the order would be a race.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    auto third = hold("third");
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

    first.gate.send(1);
    first.task.wait();
    ASSERT_TRUE(eventually([&] { return taken().size() == 2; }));
    second.gate.send(1);
    second.task.wait();
    third.gate.send(1);
    third.task.wait();
    EXPECT_EQ(taken(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_FALSE(lock.held());
}

TEST_F(AsyncLockTest, cancelledWaiterLeavesTheQueueAndTheLockPassesOnToTheNext)
{
    auto first = hold("first");
    ASSERT_TRUE(eventually([&] { return taken().size() == 1; }));
    rt::CancelToken token;
    auto cancelled = hold("cancelled", token);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    auto last = hold("last");
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    token.cancel();
    EXPECT_TRUE(ended_cancelled(cancelled.task));
    EXPECT_EQ(lock.waiting(), 1U);

    first.gate.send(1);
    first.task.wait();
    ASSERT_TRUE(eventually([&] { return taken().size() == 2; }));
    last.gate.send(1);
    last.task.wait();
    EXPECT_EQ(taken(), (std::vector<std::string>{"first", "last"}));
    EXPECT_FALSE(lock.held());
}

}  // namespace
