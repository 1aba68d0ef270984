// Machinery behind core/rt.hpp (templates must live in a header); nothing here is for callers.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorv_core::rt::detail {

class Core;

// The calling thread's runtime, else the stored one; stops the program when there is neither.
std::shared_ptr<Core> current_core();

[[noreturn]] void throw_cancelled();

// Stops the program when called on a runtime worker, where a blocking wait could starve the
// very task it waits for.
void forbid_blocking_on_worker();

// The error a spawn gets once its runtime has stopped.
std::exception_ptr stopped_error();

// A one-waiter wake-up: `notify` completes the pending `wait`, or the next one when none is
// pending (so a wake-up between a check and a wait is never lost). The wait ends with
// operation_aborted through the awaiting task's Asio cancellation slot or through `token`.
class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(Notifier const&) = delete;
    Notifier& operator=(Notifier const&) = delete;

    void notify();
    Task<> wait(std::optional<CancelToken> token);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// The outcome of a task or a blocking job, handed to whoever joins it.

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
template <class T>
using Outcome = std::variant<Stored<T>, std::exception_ptr>;

template <class T>
class JoinState {
public:
    void succeed(Stored<T> value) { settle(Outcome<T>(std::in_place_index<0>, std::move(value))); }
    void fail(std::exception_ptr error) { settle(Outcome<T>(std::in_place_index<1>, std::move(error))); }

    bool finished() const
    {
        std::lock_guard lock{mutex_};
        return outcome_.has_value() || taken_;
    }

    // The outcome when there is one; it can be taken once.
    std::optional<Outcome<T>> try_take()
    {
        std::lock_guard lock{mutex_};
        if (!outcome_) {
            if (taken_) {
                throw std::logic_error("the task's result was already taken");
            }
            return std::nullopt;
        }
        return take_locked();
    }

    Outcome<T> wait_blocking()
    {
        std::unique_lock lock{mutex_};
        settled_.wait(lock, [&] { return outcome_.has_value() || taken_; });
        if (!outcome_) {
            throw std::logic_error("the task's result was already taken");
        }
        return std::move(*take_locked());
    }

    Notifier notifier;

private:
    void settle(Outcome<T> outcome)
    {
        {
            std::lock_guard lock{mutex_};
            if (outcome_ || taken_) {
                return;
            }
            outcome_.emplace(std::move(outcome));
        }
        settled_.notify_all();
        notifier.notify();
    }

    std::optional<Outcome<T>> take_locked()
    {
        taken_ = true;
        std::optional<Outcome<T>> out = std::move(outcome_);
        outcome_.reset();
        return out;
    }

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::optional<Outcome<T>> outcome_;
    bool taken_ = false;
};

template <class T>
T unwrap(Outcome<T>&& outcome)
{
    if (outcome.index() == 1) {
        std::rethrow_exception(std::get<1>(outcome));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(std::get<0>(outcome));
    }
}

template <class T>
Task<T> join(std::shared_ptr<JoinState<T>> state, std::optional<CancelToken> token)
{
    for (;;) {
        if (token && token->cancelled()) {
            throw_cancelled();
        }
        if (auto outcome = state->try_take()) {
            co_return unwrap<T>(std::move(*outcome));
        }
        co_await state->notifier.wait(token);
    }
}

// The constructors of the public handles are private; this is their one door.
struct Access {
    template <class T>
    static JoinHandle<T> join_handle(std::shared_ptr<JoinState<T>> state, CancelToken token)
    {
        return JoinHandle<T>(std::move(state), std::move(token));
    }
    template <class T, class State>
    static Sender<T> sender(std::shared_ptr<State> state)
    {
        return Sender<T>(std::move(state));
    }
    template <class T, class State>
    static Receiver<T> receiver(std::shared_ptr<State> state)
    {
        return Receiver<T>(std::move(state));
    }
};

// ---------------------------------------------------------------------------------------------
// Spawning.

template <class F, class = void>
struct TaskValueOf {
    using type = typename TaskValueOf<std::invoke_result_t<F&>>::type;
};
template <class T, class E>
struct TaskValueOf<boost::asio::awaitable<T, E>, void> {
    using type = T;
};
// The value type of a task given as an awaitable or as a callable returning one.
template <class F>
using task_value_t = typename TaskValueOf<F>::type;

template <class F>
auto start_task(F& task)
{
    if constexpr (requires {
                      typename F::value_type;
                      typename F::executor_type;
                  }) {
        return std::move(task);
    } else {
        return std::invoke(task);
    }
}

// The plumbing of one spawned task: its strand, its Asio cancellation signal (driven by its
// token and by the runtime's shutdown), and its entry in the runtime's set of live tasks.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Null when the runtime has stopped.
    static std::shared_ptr<TaskControl> create(Core& core, CancelToken token);
    TaskControl(Core& core, Executor executor, CancelToken token);

    Executor const& executor() const { return executor_; }
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // Called once the task is handed to Asio: joins the live set and subscribes to the token.
    void arm();
    // Throws operation_aborted when the token was cancelled before the task started.
    void check_start() const;
    // Leaves the live set and drops the token subscription; later cancellations do nothing.
    void finished();
    // Cancels whatever the task awaits now and every later wait of it (not its token).
    void abort();

private:
    Core& core_;
    Executor executor_;
    CancelToken token_;
    boost::asio::cancellation_signal signal_;  // emitted only on the strand
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    CancelRegistration registration_;
};

template <class T, class F>
Task<> run_task(std::shared_ptr<TaskControl> control, std::shared_ptr<JoinState<T>> state, F task)
{
    // The error is handed over after the catch block has ended, so that this thread holds no
    // part of the exception once the joiner can see it.
    std::exception_ptr error;
    try {
        control->check_start();
        if constexpr (std::is_void_v<T>) {
            co_await start_task(task);
            state->succeed({});
        } else {
            state->succeed(co_await start_task(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        report_failure("task", error);
        state->fail(std::move(error));
    }
    control->finished();
}

template <class T, class F>
JoinHandle<T> spawn_on(std::shared_ptr<Core> const& core, CancelToken token, F task)
{
    auto state = std::make_shared<JoinState<T>>();
    auto control = TaskControl::create(*core, token);
    if (!control) {
        state->fail(stopped_error());
        return Access::join_handle<T>(std::move(state), std::move(token));
    }
    // The completion sees an exception only when the task was stopped before its body ran.
    boost::asio::co_spawn(
        control->executor(), run_task<T>(control, state, std::move(task)),
        boost::asio::bind_cancellation_slot(control->slot(), [control, state](std::exception_ptr error) {
            if (error) {
                report_failure("task", error);
                state->fail(std::move(error));
            }
            control->finished();
        }));
    control->arm();
    return Access::join_handle<T>(std::move(state), std::move(token));
}

// ---------------------------------------------------------------------------------------------
// Blocking jobs.

// Queues `job` on the blocking pool; false when the runtime has stopped.
bool post_blocking(std::shared_ptr<Core> const& core, std::function<void()> job);

template <class R, class F>
void run_job(JoinState<R>& state, CancelToken const& token, F& job)
{
    std::exception_ptr error;
    try {
        if (token.cancelled()) {
            throw_cancelled();
        }
        if constexpr (std::is_void_v<R>) {
            job();
            state.succeed({});
        } else {
            state.succeed(job());
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        report_failure("blocking job", error);
        state.fail(std::move(error));
    }
}

// ---------------------------------------------------------------------------------------------
// Channels.

template <class T>
class ChannelState {
public:
    bool send(T value)
    {
        {
            std::lock_guard lock{mutex_};
            if (closed_) {
                return false;
            }
            items_.push_back(std::move(value));
        }
        notifier.notify();
        return true;
    }

    void close()
    {
        {
            std::lock_guard lock{mutex_};
            closed_ = true;
        }
        notifier.notify();
    }

    void add_sender()
    {
        std::lock_guard lock{mutex_};
        ++senders_;
    }

    void remove_sender()
    {
        bool last = false;
        {
            std::lock_guard lock{mutex_};
            last = --senders_ == 0;
        }
        if (last) {
            close();
        }
    }

    void drop_receiver()
    {
        std::deque<T> dropped;  // destroyed after the lock is released
        std::lock_guard lock{mutex_};
        closed_ = true;
        dropped.swap(items_);
    }

    std::optional<T> try_pop()
    {
        bool closed = false;
        return pop(closed);
    }

    // The next value; when there is none, `closed` tells whether one can still come.
    std::optional<T> pop(bool& closed)
    {
        std::lock_guard lock{mutex_};
        if (items_.empty()) {
            closed = closed_;
            return std::nullopt;
        }
        std::optional<T> value{std::move(items_.front())};
        items_.pop_front();
        return value;
    }

    Notifier notifier;

private:
    std::mutex mutex_;
    std::deque<T> items_;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

template <class T>
Task<std::optional<T>> receive(std::shared_ptr<ChannelState<T>> state, std::optional<CancelToken> token)
{
    for (;;) {
        if (token && token->cancelled()) {
            throw_cancelled();
        }
        bool closed = false;
        if (auto value = state->pop(closed)) {
            co_return std::move(value);
        }
        if (closed) {
            co_return std::nullopt;
        }
        co_await state->notifier.wait(token);
    }
}

}  // namespace zorv_core::rt::detail
