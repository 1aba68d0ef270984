/*
 * Exercises the task runtime through its public calls: where spawned tasks run, how results and
 * exceptions reach a joiner, how cancellation spreads, how channels order and end, and how
 * blocking jobs stay off the workers. The usual path is that the test's thread spawns a coroutine,
 * steers it through tokens, channels or atomics, and blocks on its handle, which a worker thread
 * may not do. Tests that need a moment inside a task poll for an atomic flag first, so that the
 * cancel or release comes after it. Behaviour that ends the process, or that depends on the
 * process-wide runtime slot, is tested in child processes.
 */
#include "core/base/rt.hpp"

#include "platform/blocking.hpp"
#include "platform/log.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using zorv::test::eventually;

namespace asio = boost::asio;
namespace rt = zorv_core::rt;
using namespace std::chrono_literals;

// Blocks until the task ends, so it must be called off the workers. A task that returned a value
// gives false, and so does one that failed with an ordinary exception, because that exception is
// caught here and put to `is_cancellation` as well.
template <class T>
bool ended_by_cancellation(rt::JoinHandle<T>& handle)
{
    try {
        handle.wait();
    } catch (...) {
        return rt::is_cancellation(std::current_exception());
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Where tasks run

TEST(RtSpawnTest, spawnOnAWorkerUsesThatWorkersRuntime)
{
    rt::Runtime a;
    rt::Runtime b;
    // Two runtimes are tried because a spawn that fell back to one fixed runtime would still look
    // right for that one and fail only for the other.
    for (auto* runtime : {&a, &b}) {
        SCOPED_TRACE(runtime == &a ? "runtime a" : "runtime b");
        // No init anywhere yet: a worker needs none.
        bool const inner_on_same =
            runtime
                ->spawn([runtime]() -> rt::Task<bool> {
                    auto inner = [runtime]() -> rt::Task<bool> { co_return runtime->is_worker_thread(); };
                    auto handle = rt::spawn(inner);
                    // The inner handle is awaited, not waited on: this body runs on a worker,
                    // where `wait` stops the program.
                    co_return co_await handle.join();
                })
                .wait();
        EXPECT_TRUE(inner_on_same);
    }
}

// The runtime that `rt::init` stores is the process's, kept once for good: the body runs in a
// child process of its own, so that no test before it in the program has filled the slot.
TEST(RtDeathTest, offRuntimeSpawnUsesTheFirstRuntimeStoredByInit)
{
    // The threadsafe style starts the test program afresh for the child and runs only this test in
    // it. A plain fork would copy the parent's memory, and with it a slot that an earlier test had
    // filled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const body = [] {
        rt::Runtime a;
        rt::Runtime b;
        rt::init();  // the test's thread runs no runtime: ignored
        // Waiting here puts a's `init` before b's. Without the wait the two could race, and which
        // runtime is stored would be left to chance.
        a.spawn([]() -> rt::Task<> {
             rt::init();
             co_return;
         }).wait();
        b.spawn([]() -> rt::Task<> {
             rt::init();  // the slot is full: b is not stored
             co_return;
         }).wait();

        auto ran_on_a = [&a, &b]() -> rt::Task<bool> { co_return a.is_worker_thread() && !b.is_worker_thread(); };
        bool const from_test_thread = rt::spawn(ran_on_a).wait();
        bool from_plain_thread = false;
        // The join comes before the plain bool is read, so it needs no atomic.
        std::thread([&] { from_plain_thread = rt::spawn(ran_on_a).wait(); }).join();

        // b's workers still spawn on b, stored slot or not.
        bool const b_stays_b = b.spawn([&b]() -> rt::Task<bool> {
                                    auto inner = [&b]() -> rt::Task<bool> { co_return b.is_worker_thread(); };
                                    auto handle = rt::spawn(inner);
                                    co_return co_await handle.join();
                                }).wait();
        // Only the exit code decides the test. This line goes to the child's stderr, which gtest
        // shows on a failure, and tells which of the three checks was false.
        std::fprintf(stderr, "test thread on a: %d, plain thread on a: %d, b stays b: %d\n", from_test_thread,
                     from_plain_thread, b_stays_b);
        return from_test_thread && from_plain_thread && b_stays_b;
    };
    // `body` returns before `std::exit` is called, so both runtimes are already destroyed when the
    // process's static objects go.
    EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The expected text is a regular expression searched for in the child's stderr, hence the escaped
// parentheses. Dying for another reason, without this message, fails the test too.
TEST(RtDeathTest, spawnOffRuntimeBeforeInitStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rt::Runtime runtime;  // exists, but was never stored
            rt::init();           // from a thread outside it: ignored
            rt::spawn([]() -> rt::Task<> { co_return; });
        },
        "zorv_core::rt::init\\(\\) was not called inside the runtime");
}

TEST(RtDeathTest, blockingOnAJoinHandleFromAWorkerStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With a small worker pool this wait could starve the task it waits for; it is refused.
    EXPECT_DEATH(
        {
            rt::Runtime runtime;
            runtime
                .spawn([]() -> rt::Task<> {
                    // Spawned from a worker, so it lands on the same runtime whose worker is about
                    // to block.
                    auto other = rt::spawn([]() -> rt::Task<> { co_return; });
                    other.wait();
                    co_return;
                })
                .wait();
        },
        "JoinHandle::wait was called on a runtime worker");
}

// The expected text also fixes the order: the log line comes first, then the record. Both must
// carry the message of the exception, not just the fact that the program was terminated.
TEST(RtDeathTest, terminateLogsTheFatalLineAndReachesTheCrashRecordWriter)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rt::set_crash_record_writer([](std::string_view reason) noexcept {
                // A string_view need not end in a null character, so the length is passed along,
                // as the int that `%.*s` requires.
                std::fprintf(stderr, "crash record <%.*s>\n", static_cast<int>(reason.size()), reason.data());
            });
            rt::install_terminate_handler();
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                // Called inside the catch block, while the exception is still being handled, so
                // that a terminate handler can reach it through `std::current_exception`.
                std::terminate();
            }
        },
        "ERROR zorv_core::rt: terminate called after an uncaught exception: boom\n.*"
        "crash record <terminate called after an uncaught exception: boom>");
}

// ---------------------------------------------------------------------------------------------
// Join handles and failures

TEST(RtJoinTest, droppingAJoinHandleLeavesTheTaskRunning)
{
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<int>();
    std::atomic<int> received{0};
    // The handle is dropped at once; the task must still be there to take the value.
    runtime.spawn([rx = std::move(rx), &received]() mutable -> rt::Task<> {
        auto value = co_await rx.receive();
        // A channel that ended without a value would store -1, which is neither the initial 0 nor
        // the 7 that was sent, so the test would fail.
        received = value.value_or(-1);
    });
    ASSERT_TRUE(tx.send(7));
    // No handle is left to wait on, so the result can only be polled for.
    EXPECT_TRUE(eventually([&] { return received == 7; }));
}

TEST(RtJoinTest, cancellingAWaitOnAHandleLeavesTheJoinedTaskRunning)
{
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<int>();
    // Stays pending until the 5 is sent below, which keeps it unfinished through both cancelled
    // joins. Had the channel ended instead, `value()` would throw and the final `wait` would fail.
    auto worker =
        runtime.spawn([rx = std::move(rx)]() mutable -> rt::Task<int> { co_return (co_await rx.receive()).value(); });

    // Once by cancelling the joining task, then through an explicit token on the join.
    rt::CancelToken joiner_token;
    auto joiner = runtime.spawn(joiner_token, [&worker]() -> rt::Task<int> { co_return co_await worker.join(); });
    // This may arrive before the joiner has begun. That ends by cancellation as well, since a task
    // whose token is already cancelled never runs its body.
    joiner_token.cancel();
    EXPECT_TRUE(ended_by_cancellation(joiner));
    rt::CancelToken join_token;
    // The task's own token is left alone here. Only the token handed to `join` is cancelled, and
    // the cancellation leaves the task as an exception from that await.
    auto explicit_joiner =
        runtime.spawn([&worker, join_token]() -> rt::Task<int> { co_return co_await worker.join(join_token); });
    join_token.cancel();
    EXPECT_TRUE(ended_by_cancellation(explicit_joiner));

    EXPECT_FALSE(worker.finished());
    ASSERT_TRUE(tx.send(5));
    EXPECT_EQ(worker.wait(), 5);
}

TEST(RtJoinTest, anEscapingExceptionIsLoggedAndHandedToTheJoiner)
{
    auto const log = zorv::log::target("zorv_core::rt");
    // Keeps the last 64 lines in memory. The locking variant of the sink is used because the lines
    // are written by worker threads while this thread reads them.
    auto const lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    lines->set_pattern("%l %n: %v");
    // The logger's sink list is not guarded against concurrent use, so it is changed only before
    // the runtime starts and after it is destroyed.
    log->sinks().push_back(lines);
    auto const logged = [&](std::string const& text) {
        auto const all = lines->last_formatted();
        return std::any_of(all.begin(), all.end(),
                           [&](auto const& line) { return line.find(text) != std::string::npos; });
    };
    {
        rt::Runtime runtime;
        // The `co_return` after the throw is never reached but is needed: it makes the lambda a
        // coroutine. Without it the lambda would be a plain function that throws when called, not
        // a task that fails.
        auto kept = runtime.spawn([]() -> rt::Task<int> {
            throw std::runtime_error("disk on fire");
            co_return 1;
        });
        EXPECT_THROW(
            {
                try {
                    kept.wait();
                } catch (std::runtime_error const& e) {
                    EXPECT_STREQ(e.what(), "disk on fire");
                    // Thrown again so that the enclosing EXPECT_THROW sees it too. The inner catch
                    // is only there to check the message.
                    throw;
                }
            },
            std::runtime_error);
        // Nobody joins this one: the boundary still catches and logs it, the process goes on.
        runtime.spawn([]() -> rt::Task<> {
            // Gives the unnamed handle time to go before the task fails.
            co_await rt::sleep(1ms);
            throw std::logic_error("nobody listens");
        });
        EXPECT_TRUE(eventually([&] { return logged("error zorv_core::rt: task failed: nobody listens"); }));
        EXPECT_TRUE(logged("error zorv_core::rt: task failed: disk on fire"));
        EXPECT_EQ(runtime.spawn([]() -> rt::Task<int> { co_return 3; }).wait(), 3);
    }
    // Takes off the sink added above, so that later tests do not log into it. The runtime's block
    // has ended by now, so none of its workers can be logging.
    log->sinks().pop_back();
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST(RtCancelTest, cancellingAParentReachesEveryDescendantAndNothingElse)
{
    // The tree is root with children left and right, and left_leaf under left. Cancelling left
    // must reach left_leaf but neither its parent root nor its sibling right.
    rt::CancelToken root;
    auto left = root.child();
    auto left_leaf = left.child();
    auto right = root.child();

    int leaf_calls = 0;
    // The subscription lasts as long as the returned object, so it is kept in a variable. The one
    // below goes out of scope at once and must therefore never be called.
    auto leaf_registration = left_leaf.on_cancel([&] { ++leaf_calls; });
    int dropped_calls = 0;
    {
        auto dropped = right.on_cancel([&] { ++dropped_calls; });
    }

    left.cancel();
    EXPECT_TRUE(left.cancelled());
    EXPECT_TRUE(left_leaf.cancelled());
    EXPECT_FALSE(root.cancelled());
    EXPECT_FALSE(right.cancelled());
    // Read straight after `cancel`, without polling: the callbacks have to be done by the time it
    // returns.
    EXPECT_EQ(leaf_calls, 1);

    // Neither the repeated cancel nor the second path to left_leaf, through root after left, may
    // call the leaf's callback again, so its count stays at 1.
    root.cancel();
    root.cancel();
    EXPECT_TRUE(right.cancelled());
    EXPECT_EQ(leaf_calls, 1);
    EXPECT_EQ(dropped_calls, 0);

    // Made after the fact: already cancelled, and a subscription runs at once.
    auto late = root.child();
    EXPECT_TRUE(late.cancelled());
    int late_calls = 0;
    auto late_registration = late.on_cancel([&] { ++late_calls; });
    EXPECT_EQ(late_calls, 1);
}

TEST(RtCancelTest, aParentTokenStopsSleepingChildTasksPromptly)
{
    rt::Runtime runtime;
    rt::CancelToken download;
    auto first = download.child();
    auto second = download.child();
    auto grandchild = first.child();

    std::atomic<int> asleep{0};
    // The count is raised just before the sleep. It reaches 5 with three children running this
    // body, the one that passes its token to `sleep`, and the bystander.
    auto sleeper = [&asleep]() -> rt::Task<> {
        ++asleep;
        co_await rt::sleep(1h);
    };
    std::vector<rt::JoinHandle<void>> children;
    children.push_back(runtime.spawn(first, sleeper));
    children.push_back(runtime.spawn(second, sleeper));
    children.push_back(runtime.spawn(grandchild, sleeper));
    // A task with a token of its own whose sleep waits on a token of the tree.
    children.push_back(runtime.spawn([&asleep, second]() -> rt::Task<> {
        ++asleep;
        co_await rt::sleep(1h, second);
    }));
    rt::CancelToken unrelated;
    auto bystander = runtime.spawn(unrelated, sleeper);
    ASSERT_TRUE(eventually([&] { return asleep == 5; }));

    download.cancel();
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE("child " + std::to_string(i));
        // Polled with a limit first, because `wait` has none. Two seconds against a sleep of an
        // hour leaves no doubt that the cancellation ended it.
        EXPECT_TRUE(eventually([&] { return children[i].finished(); }, 2s));
        EXPECT_TRUE(ended_by_cancellation(children[i]));
    }
    // Checked after all the children have ended, when a cancellation that wrongly spread would
    // have had time to arrive.
    EXPECT_FALSE(bystander.finished());
    bystander.cancel();
    EXPECT_TRUE(ended_by_cancellation(bystander));

    // Spawned under a token that is already cancelled: the body never runs.
    bool ran = false;
    auto late = runtime.spawn(download.child(), [&ran]() -> rt::Task<> {
        ran = true;
        co_return;
    });
    EXPECT_TRUE(ended_by_cancellation(late));
    EXPECT_FALSE(ran);
}

TEST(RtCancelTest, cancellingATaskAbortsItsSocketRead)
{
    rt::Runtime runtime;
    rt::CancelToken token;
    std::atomic<bool> reading{false};
    auto reader = runtime.spawn(token, [&reading]() -> rt::Task<std::size_t> {
        auto executor = co_await asio::this_coro::executor;
        // Port 0 lets the system pick a free port, which the client then learns from
        // `local_endpoint`. A fixed number could clash with another program.
        asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(executor);
        // Connecting before accepting does not deadlock in this single coroutine: the acceptor
        // already listens, and the system completes the connection into its backlog.
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        // Held in a local for the whole read. If this socket were closed, the client's read would
        // end with end-of-file and not by cancellation.
        auto server = co_await acceptor.async_accept(asio::use_awaitable);
        char byte = 0;
        // Set before the read because the coroutine is suspended during it. The cancel can thus
        // arrive just before the read or in the middle of it, and must end the task either way.
        reading = true;
        // The server never writes: only cancellation can end this read.
        co_return co_await client.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    token.cancel();
    EXPECT_TRUE(eventually([&] { return reader.finished(); }, 2s));
    EXPECT_TRUE(ended_by_cancellation(reader));
}

TEST(RtCancelTest, destroyingTheRuntimeUnwindsItsTasks)
{
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    {
        rt::Runtime runtime;
        runtime.spawn([&started, &released]() -> rt::Task<> {
            // Its destructor runs only if the suspended coroutine is really unwound. `started` is
            // set after it exists, so the runtime is not destroyed before there is something to
            // release.
            struct Owned {
                std::atomic<bool>& released;
                ~Owned() { released = true; }
            } owned{released};
            started = true;
            co_await rt::sleep(1h);
        });
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    // Not polled: the unwinding must be complete when the runtime's destructor returns. The flags
    // are declared outside the block so that they outlive the tasks that write to them.
    EXPECT_TRUE(released);
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST(RtChannelTest, keepsEachSendersOrderAndEndsAfterClose)
{
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<std::pair<int, int>>();
    constexpr int Senders = 4;
    constexpr int PerSender = 2000;
    auto collector = runtime.spawn([rx = std::move(rx)]() mutable -> rt::Task<std::vector<std::pair<int, int>>> {
        std::vector<std::pair<int, int>> got;
        while (auto value = co_await rx.receive()) {
            got.push_back(*value);
        }
        co_return got;
    });
    std::vector<std::thread> threads;
    for (int s = 0; s < Senders; ++s) {
        // Each thread owns a copy of the sender, and the original `tx` stays open in the test, so
        // the channel cannot end before the explicit close.
        threads.emplace_back([s, sender = tx] {
            for (int i = 0; i < PerSender; ++i) {
                sender.send({s, i});
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // All threads are joined, so all 4 * 2000 = 8000 values have been sent. The collector still
    // gets those left in the queue, and only then the empty value that ends its loop.
    tx.close();
    EXPECT_FALSE(tx.send({0, -1}));

    auto const got = collector.wait();
    ASSERT_EQ(got.size(), std::size_t{Senders * PerSender});
    // Holds the next number expected from each sender. Senders may interleave freely: (0,0),
    // (2,0), (0,1) passes, while (0,1) before (0,0) fails, as does a lost or repeated value.
    std::vector<int> next(Senders, 0);
    for (auto const& [sender, i] : got) {
        ASSERT_EQ(i, next[sender]) << "sender " << sender;
        ++next[sender];
    }
}

TEST(RtChannelTest, lifecycleOfSendersAndReceiver)
{
    rt::Runtime runtime;
    {
        SCOPED_TRACE("every sender gone: what was sent arrives, then the end");
        auto [tx, rx] = rt::channel<int>();
        auto copy = tx;
        EXPECT_TRUE(tx.send(1));
        {
            // Moving the sender into an inner scope destroys it early. The copy still holds the
            // channel open, so the next send succeeds.
            auto gone = std::move(tx);
        }
        EXPECT_TRUE(copy.send(2));
        {
            auto gone = std::move(copy);
        }
        auto drained = runtime.spawn([rx = std::move(rx)]() mutable -> rt::Task<std::vector<int>> {
            std::vector<int> got;
            while (auto value = co_await rx.receive()) {
                got.push_back(*value);
            }
            co_return got;
        });
        // That `wait` returns at all shows that the receive loop ended, without any call to
        // `close`.
        EXPECT_EQ(drained.wait(), (std::vector<int>{1, 2}));
    }
    {
        SCOPED_TRACE("receiver gone: sends fail");
        auto [tx, rx] = rt::channel<int>();
        {
            auto gone = std::move(rx);
        }
        EXPECT_FALSE(tx.send(1));
    }
    {
        SCOPED_TRACE("a cancelled receive loses nothing");
        auto [tx, rx] = rt::channel<std::string>();
        auto& receiver = rx;  // clang 14 lambdas cannot capture a structured binding
        rt::CancelToken token;
        auto waiting = runtime.spawn([&receiver, token]() -> rt::Task<std::optional<std::string>> {
            co_return co_await receiver.receive(token);
        });
        token.cancel();
        EXPECT_TRUE(ended_by_cancellation(waiting));
        EXPECT_TRUE(tx.send("kept"));
        // The abandoned receive must not swallow a value sent after it was cancelled. The second
        // `try_receive` shows that the value arrives once only.
        EXPECT_EQ(rx.try_receive(), "kept");
        EXPECT_EQ(rx.try_receive(), std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------------
// Blocking pool

TEST(RtBlockingTest, jobsRunOffTheWorkersAndTheirResultsAreAwaited)
{
    rt::Runtime runtime;
    auto const [on_worker, value, spawned_on_worker] =
        runtime
            .spawn([&runtime]() -> rt::Task<std::tuple<bool, int, bool>> {
                // Runs on a pool thread, so it may block on a handle. The task it spawns runs on a
                // worker, which is why the first and last results differ.
                auto job = [&runtime] {
                    // A blocking job may spawn tasks: it runs inside its runtime.
                    bool const spawned =
                        rt::spawn([&runtime]() -> rt::Task<bool> { co_return runtime.is_worker_thread(); }).wait();
                    return std::tuple{runtime.is_worker_thread(), 42, spawned};
                };
                co_return co_await rt::blocking(std::move(job));
            })
            .wait();
    EXPECT_FALSE(on_worker);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(spawned_on_worker);

    auto failing = runtime.spawn([]() -> rt::Task<> {
        auto job = [] { throw std::runtime_error("no space"); };
        co_await rt::blocking(std::move(job));
    });
    // The job's exception passes through the `co_await` into the task and from there to whoever
    // waits on its handle.
    EXPECT_THROW(failing.wait(), std::runtime_error);
}

TEST(RtBlockingTest, cancellingTheAwaitingTaskStopsTheWaitNotTheJob)
{
    rt::Runtime runtime;
    std::atomic<bool> job_started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> job_finished{false};
    rt::CancelToken token;
    auto waiter = runtime.spawn(token, [&]() -> rt::Task<> {
        // The job outlives the task that awaits it, so it refers only to the test's own atomics
        // and to nothing that belongs to the task.
        auto job = [&] {
            job_started = true;
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            job_finished = true;
        };
        co_await rt::blocking(std::move(job));
    });
    // The cancel must find a running job. Sent earlier, it could end the task before the job was
    // ever posted, and the last check would never come true.
    ASSERT_TRUE(eventually([&] { return job_started.load(); }));
    token.cancel();
    EXPECT_TRUE(eventually([&] { return waiter.finished(); }, 2s));
    EXPECT_TRUE(ended_by_cancellation(waiter));
    release = true;
    // This wait is also needed for lifetime: the atomics are declared after the runtime and so
    // destroyed before it. Setting `job_finished` is the job's last access to them.
    EXPECT_TRUE(eventually([&] { return job_finished.load(); }));
}

// A runtime made for tests marks its workers as the window thread is marked: a wait there is
// counted, the same wait on the blocking pool is not, and an ordinary runtime counts nothing.
TEST(RtWorkerGuardTest, markedWorkersCountWaitsAndTheBlockingPoolDoesNot)
{
    auto wait_here = []() -> rt::Task<> {
        zorv_platform::assert_may_block("use a file");
        co_return;
    };
    auto wait_on_pool = []() -> rt::Task<> {
        auto job = [] { zorv_platform::assert_may_block("use a file"); };
        co_await rt::blocking(std::move(job));
    };
    {
        rt::Runtime runtime{{.workers_may_not_block = true}};
        // The count is for the whole process and other tests may have raised it, so only the
        // difference is compared.
        auto const before = zorv_platform::blocking_violations_anywhere();
        runtime.spawn(wait_on_pool).wait();
        EXPECT_EQ(zorv_platform::blocking_violations_anywhere(), before);
        runtime.spawn(wait_here).wait();
        EXPECT_EQ(zorv_platform::blocking_violations_anywhere(), before + 1);
    }
    rt::Runtime plain;
    auto const before = zorv_platform::blocking_violations_anywhere();
    plain.spawn(wait_here).wait();
    EXPECT_EQ(zorv_platform::blocking_violations_anywhere(), before);
}

}  // namespace
