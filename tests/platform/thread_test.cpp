/*
 * Starts detached threads through zorv_platform and has each one report its own name and stack
 * size from inside, handed back through a future. The test then checks a large stack, a tiny one
 * with an overlong name, and a requested size of zero.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>

namespace {

struct Seen {
    std::string name;
    std::size_t stack_size = 0;
};

Seen run_on_thread(std::string_view name, std::size_t stack_size)
{
    // Nothing joins the detached thread, so it shares ownership of the promise: it may still be
    // inside set_value when this function already has the result and returns.
    auto promise = std::make_shared<std::promise<Seen>>();
    auto future = promise->get_future();
    auto started = zorv_platform::start_detached_thread(name, stack_size, [promise] {
        Seen seen{zorv_platform::current_thread_name(), 0};
        pthread_attr_t attributes;
        // A failed query leaves stack_size at 0, which every check in the test below rejects.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &seen.stack_size);
            pthread_attr_destroy(&attributes);
        }
        promise->set_value(seen);
    });
    EXPECT_TRUE(started.has_value());
    EXPECT_EQ(future.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    return future.get();
}

}  // namespace

TEST(ThreadTest, namedThreadsGetTheStackTheyAskFor)
{
    auto const big = run_on_thread("zorv-pac-0", 4 * 1024 * 1024);
    EXPECT_EQ(big.name, "zorv-pac-0");
    EXPECT_GE(big.stack_size, 4u * 1024 * 1024);
    // The system keeps 15 bytes of a name; a tiny stack is raised to the system's minimum.
    auto const small = run_on_thread("a-name-longer-than-fifteen", 1);
    EXPECT_EQ(small.name, "a-name-longer-t");
    EXPECT_GE(small.stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    auto const plain = run_on_thread("default", 0);
    EXPECT_EQ(plain.name, "default");
    EXPECT_GT(plain.stack_size, 0u);
}
