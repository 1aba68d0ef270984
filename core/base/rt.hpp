// The asynchronous runtime: where every background task of the core runs.
//
//   rt::Runtime runtime;                                  // workers + blocking pool (app start-up)
//   runtime.spawn([]() -> rt::Task<> { rt::init(); co_return; }).wait();
//
//   rt::CancelToken download;                             // a download's token ...
//   auto conn = download.child();                         // ... parents its connections' tokens
//   auto handle = rt::spawn(conn, fetch(url));            // a task, cancelled through `conn`
//   co_await rt::sleep(1s);                               // ends early when the task is cancelled
//   auto read = [&] { return read_file(p); };             // (named first: see below)
//   auto bytes = co_await rt::blocking(std::move(read));  // on the blocking pool
//   auto [tx, rx] = rt::channel<Event>();                 // unbounded, many senders, one receiver
//   while (auto ev = co_await rx.receive()) { ... }       // nullopt once closed and drained
//   download.cancel();                                    // every connection task stops
//
// Ownership and lifetimes:
// - `Runtime` owns its worker threads, its Asio io_context and its blocking pool. Destroying it
//   cancels every task still running, waits up to `shutdown_grace` for them to unwind, then
//   stops and joins all threads. It must not be destroyed on one of its own threads.
// - `rt::init` stores a shared handle of the calling worker's runtime in a process-wide slot
//   (first call wins, never replaced). `rt::spawn` uses the calling thread's runtime, else the
//   stored one, else stops the program: a spawn outside any runtime before `init` is a bug.
// - A task owns everything it uses: write task coroutines that take their inputs by value, or
//   pass a callable (a lambda with captures) which the task keeps alive until it ends.
// - `JoinHandle` is optional: dropping it leaves the task running. Cancelling is always explicit,
//   through the task's `CancelToken`.
//
// Cancellation: one token type, in a tree. Cancelling a token cancels all its descendants. Each
// spawned task runs on its own strand with its token wired to the task's Asio cancellation slot,
// so whatever the task is awaiting when its token is cancelled (a timer, a socket operation, a
// channel receive, a join, a blocking job's result) ends with `operation_aborted` thrown as
// `boost::system::system_error`, and so does every later `co_await` of that task. Waits that take
// an explicit token as well (`sleep(d, token)`, `receive(token)`, `join(token)`) also end when that
// token is cancelled, and throw at once when it already is. Non-Asio work (a curl transfer, a
// child process) subscribes with `token.on_cancel(...)`. `rt::is_cancellation` tells such an
// ending apart from a failure.
//
// A compiler fault to steer around (g++ 12): a lambda or a braced aggregate created inside a
// `co_await` expression, including a braced argument such as `send({.url = u})`, is destroyed
// twice. Name it first, then await:
//   auto job = [path] { return read_file(path); };       // not: co_await rt::blocking([path] {...})
//   auto bytes = co_await rt::blocking(std::move(job));
//
// Failures: an exception that escapes a task or a blocking job is caught at its boundary, logged
// (target zorv_core::rt), handed to the failure recorder the shell installs (the crash record) and
// to whoever joins it; it never ends the process.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace zorv_core::rt {

// Whether `error` is the `operation_aborted` that a cancelled wait throws.
bool is_cancellation(std::exception_ptr const& error) noexcept;

// Where the crash subsystem hears of a defect that did not end the program. Called on the thread
// that caught it; the exception then goes on to whoever joins the task, as before.
using FailureRecorder = void (*)(std::exception_ptr const& error) noexcept;
void set_failure_recorder(FailureRecorder recorder) noexcept;

}  // namespace zorv_core::rt

#include "core/base/rt_detail.hpp"

namespace zorv_core::rt {

// The end of a task or blocking job: await its value, wait for it from a thread outside the
// runtime, or cancel it. Move-only; the value can be taken once, by one waiter at a time.
template <class T>
class JoinHandle {
public:
    // The task's value, or its exception rethrown. Cancelling the awaiting task (or `token`)
    // stops the wait only; the joined task keeps running.
    Task<T> join() { return detail::join<T>(state_, std::nullopt); }
    Task<T> join(CancelToken token) { return detail::join<T>(state_, std::move(token)); }

    // Blocks the calling thread until the task ends, for threads outside the runtime (start-up,
    // the desktop thread, blocking jobs). On a runtime worker it is a bug: it stops the program.
    T wait()
    {
        detail::forbid_blocking_on_worker();
        return detail::unwrap<T>(state_->wait_blocking());
    }

    bool finished() const { return state_->finished(); }
    void cancel() const { token_.cancel(); }
    CancelToken const& token() const { return token_; }

private:
    friend struct detail::Access;
    JoinHandle(std::shared_ptr<detail::JoinState<T>> state, CancelToken token)
        : state_(std::move(state)), token_(std::move(token))
    {
    }

    std::shared_ptr<detail::JoinState<T>> state_;
    CancelToken token_;
};

struct RuntimeOptions {
    // Threads running tasks; 0 picks the number of cores, between 2 and 4.
    std::size_t workers = 0;
    // Threads running blocking jobs (file and database work, waits on outside libraries).
    std::size_t blocking_threads = 4;
    // How long destruction waits for cancelled tasks to unwind before stopping them mid-way.
    std::chrono::milliseconds shutdown_grace{5000};
    // Marks every worker as the window thread's command bodies are marked (platform/blocking.hpp):
    // a wait for the disk, the database or the bus made on a worker is counted. Tests turn it on.
    bool workers_may_not_block = false;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Starts a task on this runtime; `task` is a `Task<T>` or a callable returning one.
    template <class F>
    auto spawn(F task)
    {
        return spawn(CancelToken{}, std::move(task));
    }
    template <class F>
    auto spawn(CancelToken token, F task)
    {
        return detail::spawn_on<detail::task_value_t<F>>(core_, std::move(token), std::move(task));
    }

    // Whether the calling thread is one of this runtime's workers.
    bool is_worker_thread() const noexcept;
    // How many jobs were handed to the blocking pool so far: what a test counts to see that a
    // path takes no more trips to the pool than it should.
    std::uint64_t blocking_jobs() const noexcept;

private:
    std::shared_ptr<detail::Core> core_;
};

// Stores the calling worker's runtime in the process-wide slot when the slot is empty. Does
// nothing on a thread that runs no runtime.
void init();

// Whether the calling thread is a worker of any runtime, where nothing may wait on the disk, the
// database or the bus (a blocking-pool thread is none).
bool on_worker() noexcept;

// Hands `job` to the blocking pool of the calling thread's runtime, else of the runtime stored by
// `init`. False, with nothing handed over, when there is no runtime or it is stopping: the caller
// then does the work itself.
bool try_post_blocking(std::function<void()> job);

// Starts a task on the calling thread's runtime, else on the runtime stored by `init`. With no
// token the task gets a fresh root token of its own (see `JoinHandle::token`).
template <class F>
auto spawn(F task)
{
    return spawn(CancelToken{}, std::move(task));
}
template <class F>
auto spawn(CancelToken token, F task)
{
    return detail::spawn_on<detail::task_value_t<F>>(detail::current_core(), std::move(token), std::move(task));
}

// A runtime kept to start tasks on it later from any thread, including threads outside every
// runtime. An object that lives as long as the process (and so outlives test runtimes) keeps the
// runtime it was made on instead of relying on the slot of `init`. Does not keep the runtime
// alive: once it is gone, spawns fail with "the runtime has stopped".
class RuntimeHandle {
public:
    // The calling thread's runtime, else the one stored by `init`.
    static RuntimeHandle current() { return RuntimeHandle{detail::current_core()}; }

    template <class F>
    auto spawn(CancelToken token, F task)
    {
        using T = detail::task_value_t<F>;
        if (auto core = core_.lock()) {
            return detail::spawn_on<T>(core, std::move(token), std::move(task));
        }
        auto state = std::make_shared<detail::JoinState<T>>();
        state->fail(detail::stopped_error());
        return detail::Access::join_handle<T>(std::move(state), std::move(token));
    }
    template <class F>
    auto spawn(F task)
    {
        return spawn(CancelToken{}, std::move(task));
    }

private:
    explicit RuntimeHandle(std::shared_ptr<detail::Core> const& core) : core_(core) {}
    std::weak_ptr<detail::Core> core_;
};

// Runs `job` on the blocking pool of the current (or stored) runtime. Its handle's token only
// keeps a job that has not started yet from starting; a running job finishes.
template <class F>
auto spawn_blocking(F job) -> JoinHandle<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JoinState<R>>();
    CancelToken token;
    auto shared_job = std::make_shared<F>(std::move(job));
    if (!detail::post_blocking(detail::current_core(),
                               [state, token, shared_job] { detail::run_job<R>(*state, token, *shared_job); })) {
        state->fail(detail::stopped_error());
    }
    return detail::Access::join_handle<R>(std::move(state), std::move(token));
}

// Awaits `job` run on the blocking pool; the wait is cancelled with the awaiting task.
template <class F>
Task<std::invoke_result_t<F&>> blocking(F job)
{
    auto handle = spawn_blocking(std::move(job));
    co_return co_await handle.join();
}

// Waits `duration`; throws `operation_aborted` when the task (or `token`) is cancelled first.
// Await them inside tasks started by `spawn`: the token form relies on the task's strand.
Task<> sleep(std::chrono::steady_clock::duration duration);
Task<> sleep(std::chrono::steady_clock::duration duration, CancelToken token);

// Completes, without throwing, once `token` is cancelled (soon after the call when it already
// is): the side of a race `co_await (work() || rt::until_cancelled(token))` that ends a long wait
// with a stop that the task's own token does not carry.
Task<> until_cancelled(CancelToken token);

// An unbounded channel with many senders and one receiver; values arrive in the order each
// sender sent them. The channel closes when a sender calls `close`, or when every sender is
// gone; the receiver then gets what was already sent, then nullopt. When the receiver is gone,
// sends fail and their values are dropped.
template <class T>
class Sender {
public:
    // False (and the value is dropped) when the channel is closed.
    bool send(T value) const { return state_->send(std::move(value)); }
    void close() const { state_->close(); }

    Sender(Sender const& other) : state_(other.state_) { state_->add_sender(); }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept
    {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender()
    {
        if (state_) {
            state_->remove_sender();
        }
    }

private:
    friend struct detail::Access;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { state_->add_sender(); }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    // The next value, or nullopt once the channel is closed and drained. One receive at a time.
    Task<std::optional<T>> receive() { return detail::receive<T>(state_, std::nullopt); }
    Task<std::optional<T>> receive(CancelToken token) { return detail::receive<T>(state_, std::move(token)); }
    // The next value when one is waiting, without waiting.
    std::optional<T> try_receive() { return state_->try_pop(); }

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver()
    {
        if (state_) {
            state_->drop_receiver();
        }
    }

private:
    friend struct detail::Access;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {detail::Access::sender<T>(state), detail::Access::receiver<T>(state)};
}

// Stops the program: logs `message` as a fatal line (target zorv_core::rt), lets the crash
// record writer record it, then aborts.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Where the crash subsystem plugs in: called with the fatal message just before the process
// aborts (from `fatal` and from the terminate handler). Must be async-signal-tolerant in spirit:
// no locks that a crashing thread may hold.
using CrashRecordWriter = void (*)(std::string_view reason) noexcept;
void set_crash_record_writer(CrashRecordWriter writer) noexcept;

// Installs the std::terminate handler that logs the fatal line (with the uncaught exception's
// message) and ends through `fatal`. Every Runtime installs it; calling it again is harmless.
void install_terminate_handler();

}  // namespace zorv_core::rt
