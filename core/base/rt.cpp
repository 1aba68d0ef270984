#include "core/base/rt.hpp"

#include "platform/blocking.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace asio = boost::asio;

namespace zorv_core::rt {

namespace {

std::shared_ptr<spdlog::logger> const& logger() { return zorv::log::logger<"zorv_core::rt">(); }

std::string describe(std::exception_ptr const& error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

std::atomic<CrashRecordWriter> crash_record_writer{nullptr};
std::atomic<FailureRecorder> failure_recorder{nullptr};

// What a spawn gets once its runtime has stopped: the program is ending, which is no defect.
struct RuntimeStopped : std::runtime_error {
    RuntimeStopped() : std::runtime_error("the runtime has stopped") {}
};

bool is_runtime_stopped(std::exception_ptr const& error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (RuntimeStopped const&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cancellation tokens: a tree of std::stop_source nodes, each child linked to its parent by a
// stop_callback that the child owns (so a dropped child unsubscribes from its parent).

struct CancelToken::State {
    struct Link {
        std::stop_source child;
        void operator()() noexcept { child.request_stop(); }
    };
    std::stop_source source;
    std::optional<std::stop_callback<Link>> parent_link;
};

struct CancelRegistration::Impl {
    Impl(std::stop_token const& token, std::function<void()> callback) : subscription(token, std::move(callback)) {}
    std::stop_callback<std::function<void()>> subscription;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancelToken CancelToken::child() const
{
    auto state = std::make_shared<State>();
    state->parent_link.emplace(state_->source.get_token(), State::Link{state->source});
    return CancelToken(std::move(state));
}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::cancelled() const noexcept { return state_->source.stop_requested(); }

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const
{
    return CancelRegistration(
        std::make_unique<CancelRegistration::Impl>(state_->source.get_token(), std::move(callback)));
}

CancelRegistration::CancelRegistration() noexcept = default;
CancelRegistration::CancelRegistration(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&&) noexcept = default;
CancelRegistration::~CancelRegistration() = default;

bool is_cancellation(std::exception_ptr const& error) noexcept
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (boost::system::system_error const& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void report_failure(std::string_view where, std::exception_ptr const& error) noexcept
{
    // A wait ended by cancellation (of this task, of a token it passed, of a socket it owned)
    // is the normal way for a task to stop, not a failure.
    if (is_cancellation(error)) {
        try {
            logger()->debug("{} cancelled", where);
        } catch (...) {
        }
        return;
    }
    try {
        logger()->error("{} failed: {}", where, describe(error));
    } catch (...) {
        // The record below still tells of the defect.
    }
    auto recorder = failure_recorder.load();
    if (recorder == nullptr || is_runtime_stopped(error)) {
        return;
    }
    // An exception that passes several boundaries (a blocking job's, then the awaiting task's,
    // which rethrows the same object) is one defect, recorded where it was caught first.
    static std::mutex last_mutex;
    static std::exception_ptr last;
    try {
        std::lock_guard lock{last_mutex};
        if (last == error) {
            return;
        }
        last = error;
    } catch (...) {
    }
    recorder(error);
}

void set_failure_recorder(FailureRecorder recorder) noexcept { failure_recorder = recorder; }

namespace detail {

namespace {

// The runtime whose worker (or blocking job) is running on this thread; cleared before the
// thread ends, so a thread that is ending counts as outside a runtime.
thread_local Core* current_thread_core = nullptr;
// Set on worker threads only (not on blocking-pool threads).
thread_local Core* current_worker_core = nullptr;

class CoreScope {
public:
    explicit CoreScope(Core* core) : previous_(std::exchange(current_thread_core, core)) {}
    ~CoreScope() { current_thread_core = previous_; }
    CoreScope(CoreScope const&) = delete;
    CoreScope& operator=(CoreScope const&) = delete;

private:
    Core* previous_;
};

// The process-wide slot of `init`: filled once, never emptied. Deliberately never destroyed, so
// that no static destructor can tear a runtime down under a thread that still uses it.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<Core> core;
};

Slot& slot()
{
    static auto* const instance = new Slot;
    return *instance;
}

}  // namespace

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

void forbid_blocking_on_worker()
{
    if (current_worker_core != nullptr) {
        fatal("JoinHandle::wait was called on a runtime worker; await join() there instead");
    }
}

std::exception_ptr stopped_error() { return std::make_exception_ptr(RuntimeStopped{}); }

// ---------------------------------------------------------------------------------------------
// Notifier

namespace {

// A parked completion handler; completing it posts it to its own executor, never inline.
class PendingWait {
public:
    virtual ~PendingWait() = default;
    virtual void complete(boost::system::error_code error) = 0;
};

template <class Handler>
class PendingWaitFor final : public PendingWait {
public:
    explicit PendingWaitFor(Handler handler) : handler_(std::move(handler)) {}

    void complete(boost::system::error_code error) override
    {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
    }

private:
    Handler handler_;
};

}  // namespace

struct Notifier::State : std::enable_shared_from_this<Notifier::State> {
    std::mutex mutex;
    bool notified = false;
    std::unique_ptr<PendingWait> waiter;
    std::uint64_t generation = 0;  // tells a stale cancellation from one meant for this waiter
    CancelRegistration registration;

    bool consume_notification()
    {
        std::lock_guard lock{mutex};
        return std::exchange(notified, false);
    }

    // Runs on the waiting task's strand, inside the Asio initiation.
    template <class Handler>
    void start(Handler handler, std::optional<CancelToken> const& token)
    {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_ptr<PendingWait> pending = std::make_unique<PendingWaitFor<Handler>>(std::move(handler));
        std::uint64_t id = 0;
        std::unique_ptr<PendingWait> ready_now;  // already notified: completed at once, outside the lock
        {
            std::lock_guard lock{mutex};
            if (waiter) {
                fatal("two tasks wait at once on the same channel receiver or join handle");
            }
            if (std::exchange(notified, false)) {
                ready_now = std::move(pending);
            } else {
                waiter = std::move(pending);
                id = ++generation;
            }
        }
        if (ready_now) {
            ready_now->complete({});
            return;
        }
        auto abort_this = [weak = weak_from_this(), id] {
            if (auto self = weak.lock()) {
                self->abort(id);
            }
        };
        if (slot.is_connected()) {
            slot.assign([abort_this](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) {
                    abort_this();
                }
            });
        }
        if (token) {
            // May run abort_this at once when the token is already cancelled: the lock is free.
            auto subscription = token->on_cancel(abort_this);
            std::lock_guard lock{mutex};
            if (waiter && generation == id) {
                registration = std::move(subscription);
            }
        }
    }

    void abort(std::uint64_t id)
    {
        std::unique_ptr<PendingWait> aborted;
        CancelRegistration subscription;  // destroyed last, outside the lock
        {
            std::lock_guard lock{mutex};
            if (!waiter || generation != id) {
                return;
            }
            aborted = std::move(waiter);
            subscription = std::move(registration);
        }
        aborted->complete(asio::error::operation_aborted);
    }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() = default;

void Notifier::notify()
{
    std::unique_ptr<PendingWait> woken;
    CancelRegistration subscription;
    {
        std::lock_guard lock{state_->mutex};
        if (state_->waiter) {
            woken = std::move(state_->waiter);
            subscription = std::move(state_->registration);
        } else {
            state_->notified = true;
        }
    }
    if (woken) {
        woken->complete({});
    }
}

Task<> Notifier::wait(std::optional<CancelToken> token)
{
    if (token && token->cancelled()) {
        throw_cancelled();
    }
    auto state = state_;
    if (state->consume_notification()) {
        co_return;
    }
    // A named local, not a temporary: see the note on co_await in rt.hpp.
    auto initiation = [state, token](auto handler) { state->start(std::move(handler), token); };
    co_await asio::async_initiate<decltype(asio::use_awaitable) const, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// The runtime core: io_context, workers, blocking pool, live tasks.

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(RuntimeOptions const& options)
        : io(static_cast<int>(worker_count(options))),
          blocking(std::max<std::size_t>(options.blocking_threads, 1)),
          grace_(options.shutdown_grace),
          workers_may_not_block_(options.workers_may_not_block),
          worker_count_(worker_count(options))
    {
    }

    static std::size_t worker_count(RuntimeOptions const& options)
    {
        if (options.workers > 0) {
            return options.workers;
        }
        return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    }

    void start()
    {
        work_.emplace(io.get_executor());
        for (std::size_t i = 0; i < worker_count_; ++i) {
            workers_.emplace_back([this] { run_worker(); });
        }
    }

    bool runs_this_thread() const noexcept { return current_worker_core == this; }

    // Cancels every live task, gives them the grace period to unwind, then stops all threads.
    void shutdown()
    {
        std::vector<std::shared_ptr<TaskControl>> running;
        {
            std::lock_guard lock{mutex};
            stopping = true;
            running.assign(live.begin(), live.end());
        }
        for (auto const& task : running) {
            task->abort();
        }
        running.clear();
        {
            std::unique_lock lock{mutex};
            if (!idle.wait_for(lock, grace_, [&] { return live.empty(); })) {
                logger()->warn(
                    "{} tasks did not end within {} ms of the runtime's shutdown; stopping them where they are",
                    live.size(), grace_.count());
            }
        }
        stopped = true;
        work_.reset();
        io.stop();
        for (auto& worker : workers_) {
            worker.join();
        }
        blocking.stop();
        blocking.join();
    }

    asio::io_context io;
    asio::thread_pool blocking;

    std::mutex mutex;
    std::condition_variable idle;
    std::unordered_set<std::shared_ptr<TaskControl>> live;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> blocking_jobs{0};  // handed to the pool so far

private:
    void run_worker()
    {
        // Named for the system's tools and for crash records, which give the failing thread.
        zorv_platform::name_this_thread("zorv-runtime");
        CoreScope scope(this);
        current_worker_core = this;
        std::optional<zorv_platform::NoBlockingHere> mark;
        if (workers_may_not_block_) mark.emplace();
        for (;;) {
            // Handlers posted by outside code may throw; one failure must not stop a worker.
            try {
                io.run();
                break;
            } catch (...) {
                report_failure("handler", std::current_exception());
            }
        }
        current_worker_core = nullptr;
    }

    std::chrono::milliseconds grace_;
    bool workers_may_not_block_ = false;
    std::size_t worker_count_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

std::shared_ptr<Core> current_core()
{
    if (current_thread_core != nullptr) {
        if (auto core = current_thread_core->weak_from_this().lock()) {
            return core;
        }
    }
    {
        auto& s = slot();
        std::lock_guard lock{s.mutex};
        if (s.core) {
            return s.core;
        }
    }
    fatal("zorv_core::rt::init() was not called inside the runtime: rt::spawn has no runtime to start the task on");
}

bool post_blocking(std::shared_ptr<Core> const& core, std::function<void()> job)
{
    if (core->stopped) {
        return false;
    }
    core->blocking_jobs.fetch_add(1, std::memory_order_relaxed);
    // The pool is joined before its core goes away, so the raw pointer outlives every job.
    asio::post(core->blocking, [core = core.get(), job = std::move(job)] {
        // Asio makes the pool's threads; each is named at its first job.
        thread_local bool named = false;
        if (!std::exchange(named, true)) {
            zorv_platform::name_this_thread("zorv-blocking");
        }
        CoreScope scope(core);
        job();
    });
    return true;
}

// ---------------------------------------------------------------------------------------------
// TaskControl

std::shared_ptr<TaskControl> TaskControl::create(Core& core, CancelToken token)
{
    if (core.stopped) {
        return nullptr;
    }
    return std::make_shared<TaskControl>(core, asio::make_strand(core.io), std::move(token));
}

TaskControl::TaskControl(Core& core, Executor executor, CancelToken token)
    : core_(core), executor_(std::move(executor)), token_(std::move(token))
{
}

void TaskControl::arm()
{
    bool abort_now = false;
    {
        std::lock_guard lock{core_.mutex};
        if (done_) {
            return;
        }
        abort_now = core_.stopping;
        core_.live.insert(shared_from_this());
    }
    auto subscription = token_.on_cancel([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->abort();
        }
    });
    {
        std::lock_guard lock{mutex_};
        if (!done_) {
            registration_ = std::move(subscription);
        }
    }
    if (abort_now) {
        abort();
    }
}

void TaskControl::check_start() const
{
    if (token_.cancelled()) {
        throw_cancelled();
    }
}

void TaskControl::finished()
{
    CancelRegistration subscription;  // destroyed outside both locks
    {
        std::lock_guard lock{core_.mutex};
        if (done_.exchange(true)) {
            return;
        }
        core_.live.erase(shared_from_this());
        if (core_.live.empty()) {
            core_.idle.notify_all();
        }
    }
    std::lock_guard lock{mutex_};
    subscription = std::move(registration_);
}

// The signal belongs to the strand: emitting from elsewhere would race with the task installing
// its next cancellation handler. A finished task's handlers are gone, so it is skipped.
void TaskControl::abort()
{
    asio::post(executor_, [self = shared_from_this()] {
        if (!self->done_) {
            self->signal_.emit(asio::cancellation_type::terminal);
        }
    });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public entry points

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<detail::Core>(options))
{
    install_terminate_handler();
    core_->start();
}

Runtime::~Runtime()
{
    if (core_->runs_this_thread()) {
        fatal("a runtime was destroyed on one of its own threads");
    }
    core_->shutdown();
}

bool Runtime::is_worker_thread() const noexcept { return core_->runs_this_thread(); }

std::uint64_t Runtime::blocking_jobs() const noexcept { return core_->blocking_jobs.load(std::memory_order_relaxed); }

bool on_worker() noexcept { return detail::current_worker_core != nullptr; }

bool try_post_blocking(std::function<void()> job)
{
    std::shared_ptr<detail::Core> core;
    if (detail::current_thread_core != nullptr) {
        core = detail::current_thread_core->weak_from_this().lock();
    }
    if (!core) {
        auto& s = detail::slot();
        std::lock_guard lock{s.mutex};
        core = s.core;
    }
    return core && detail::post_blocking(core, std::move(job));
}

void init()
{
    if (detail::current_thread_core == nullptr) {
        return;
    }
    auto core = detail::current_thread_core->weak_from_this().lock();
    if (!core) {
        return;
    }
    auto& s = detail::slot();
    std::lock_guard lock{s.mutex};
    if (!s.core) {
        s.core = std::move(core);
    }
}

Task<> sleep(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The token's callback may run on any thread; the timer is touched only on the task's strand,
// where the cancel is posted.
Task<> sleep(std::chrono::steady_clock::duration duration, CancelToken token)
{
    if (token.cancelled()) {
        detail::throw_cancelled();
    }
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, duration);
    auto subscription = token.on_cancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::use_awaitable);
    if (token.cancelled()) {
        detail::throw_cancelled();
    }
}

// Like the token form of `sleep`, but it waits for nothing else and ends normally; when a race
// drops it first, the timer is gone and the posted cancel finds nothing.
Task<> until_cancelled(CancelToken token)
{
    auto const executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto subscription = token.on_cancel([executor, weak = std::weak_ptr<asio::steady_timer>{timer}] {
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// ---------------------------------------------------------------------------------------------
// Fatal errors

void set_crash_record_writer(CrashRecordWriter writer) noexcept { crash_record_writer = writer; }

void fatal(std::string_view message) noexcept
{
    // A failure inside this path (a logger that throws) must not loop back through terminate.
    static thread_local bool inside = false;
    if (!std::exchange(inside, true)) {
        try {
            logger()->critical("{}", message);
            logger()->flush();
        } catch (...) {
            std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
        }
        if (auto writer = crash_record_writer.load()) {
            writer(message);
        }
    }
    std::abort();
}

namespace {

[[noreturn]] void on_terminate() noexcept
{
    std::string reason = "terminate called without an active exception";
    if (auto error = std::current_exception()) {
        reason = "terminate called after an uncaught exception: " + describe(error);
    }
    fatal(reason);
}

}  // namespace

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace zorv_core::rt
