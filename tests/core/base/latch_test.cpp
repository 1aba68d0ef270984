// The one-way gate: every waiter wakes when it opens, a late waiter passes at once, a waiter
// whose limit passes first is told so, and a cancelled waiter leaves without disturbing the rest.
#include "core/base/latch.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using zorv::test::eventually;

namespace rt = zorv_core::rt;
using namespace std::chrono_literals;

class LatchTest : public ::testing::Test {
protected:
    rt::JoinHandle<bool> wait(std::chrono::steady_clock::duration limit, rt::CancelToken token = {})
    {
        auto body = [this, limit]() -> rt::Task<bool> { co_return co_await latch.wait_for(limit); };
        return runtime.spawn(std::move(token), std::move(body));
    }

    rt::Runtime runtime;
    rt::Latch latch;
};

TEST_F(LatchTest, openingWakesEveryWaiterAndLetsLaterOnesThrough)
{
    std::vector<rt::JoinHandle<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(wait(1h));
    }
    rt::CancelToken token;
    auto cancelled = wait(1h, token);
    ASSERT_TRUE(eventually([&] { return latch.waiting() == 4; }));
    token.cancel();
    EXPECT_THROW(cancelled.wait(), std::exception);
    EXPECT_TRUE(eventually([&] { return latch.waiting() == 3; }));

    latch.open();
    for (auto& waiter : waiters) {
        EXPECT_TRUE(waiter.wait());
    }
    EXPECT_EQ(latch.waiting(), 0U);
    latch.open();
    EXPECT_TRUE(wait(0s).wait()) << "an open latch is passed without waiting";
}

TEST_F(LatchTest, aWaiterWhoseLimitPassesFirstIsToldSoAndLeaves)
{
    EXPECT_FALSE(wait(0s).wait());
    EXPECT_FALSE(wait(20ms).wait());
    EXPECT_EQ(latch.waiting(), 0U);
    EXPECT_FALSE(latch.is_open());
}

}  // namespace
