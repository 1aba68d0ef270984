// Parts of one call spread over the blocking pool: every part runs once, they run at the same
// time when the pool is free, and the caller never waits for a part that no pool thread took.
#include "core/base/parallel.hpp"
#include "core/base/rt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace parallel = zorv_core::parallel;
namespace rt = zorv_core::rt;

// Runs `job` as a job of `runtime`'s blocking pool and waits for it.
void on_pool(rt::Runtime& runtime, std::function<void()> job)
{
    auto body = [job = std::move(job)]() -> rt::Task<> {
        auto run = job;
        co_await rt::blocking(std::move(run));
    };
    runtime.spawn(std::move(body)).wait();
}

// Which thread ran each part, and how often each part ran.
struct Seen {
    void note(std::size_t part)
    {
        std::lock_guard lock{mutex};
        threads[part] = std::this_thread::get_id();
        ++runs[part];
    }
    std::mutex mutex;
    std::vector<std::thread::id> threads = std::vector<std::thread::id>(parallel::MaxParts);
    std::vector<int> runs = std::vector<int>(parallel::MaxParts);
};

TEST(ParallelParts, withoutARuntimeEveryPartRunsOnceOnTheCaller)
{
    Seen seen;
    parallel::run_parts(parallel::MaxParts, [&](std::size_t part) { seen.note(part); });
    for (std::size_t part = 0; part < parallel::MaxParts; ++part) {
        EXPECT_EQ(seen.runs[part], 1) << part;
        EXPECT_EQ(seen.threads[part], std::this_thread::get_id()) << part;
    }
    parallel::run_parts(0, [&](std::size_t) { ADD_FAILURE() << "no part was asked for"; });
}

TEST(ParallelParts, onAFreePoolThePartsRunAtTheSameTime)
{
    rt::Runtime runtime{rt::RuntimeOptions{.blocking_threads = parallel::MaxParts}};
    Seen seen;
    bool all_met = false;
    on_pool(runtime, [&] {
        // Each part waits until every part has started: only parts on threads of their own meet.
        std::mutex mutex;
        std::condition_variable started;
        std::size_t count = 0;
        parallel::run_parts(parallel::MaxParts, [&](std::size_t part) {
            seen.note(part);
            std::unique_lock lock{mutex};
            ++count;
            started.notify_all();
            // A guard against a hang if they never meet, not a judge of speed.
            bool const met =
                started.wait_for(lock, std::chrono::seconds{60}, [&] { return count == parallel::MaxParts; });
            if (part == 0) {
                all_met = met;
            }
        });
    });
    EXPECT_TRUE(all_met);
    for (std::size_t part = 0; part < parallel::MaxParts; ++part) {
        EXPECT_EQ(seen.runs[part], 1) << part;
    }
}

TEST(ParallelParts, aPoolWhoseThreadsWaitForTheCallersLockLeavesThePartsToTheCaller)
{
    rt::Runtime runtime{rt::RuntimeOptions{.blocking_threads = parallel::MaxParts}};
    Seen seen;
    std::thread::id caller;
    std::mutex held;
    std::latch waiting{parallel::MaxParts - 1};
    std::vector<rt::JoinHandle<void>> blocked;
    on_pool(runtime, [&] {
        caller = std::this_thread::get_id();
        std::lock_guard hold{held};
        // Every other pool thread waits for the lock this caller holds through the parts.
        for (std::size_t i = 1; i < parallel::MaxParts; ++i) {
            auto body = [&]() -> rt::Task<> {
                auto wait = [&] {
                    waiting.count_down();
                    std::lock_guard lock{held};
                };
                co_await rt::blocking(std::move(wait));
            };
            blocked.push_back(runtime.spawn(std::move(body)));
        }
        waiting.wait();
        parallel::run_parts(parallel::MaxParts, [&](std::size_t part) { seen.note(part); });
    });
    for (auto& handle : blocked) {
        handle.wait();
    }
    for (std::size_t part = 0; part < parallel::MaxParts; ++part) {
        EXPECT_EQ(seen.runs[part], 1) << part;
        EXPECT_EQ(seen.threads[part], caller) << part;
    }
}

}  // namespace
