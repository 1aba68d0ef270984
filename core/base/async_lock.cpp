#include "core/base/async_lock.hpp"

#include <algorithm>
#include <exception>

namespace zorv_core::rt {

// Each waiter parks on a channel of its own: a wake-up sent before the waiter reaches its
// receive is kept, so no grant is ever lost between the queueing and the wait.
struct AsyncLock::Waiter {
    Sender<bool> wake;
    bool granted = false;  // guarded by the lock's mutex_
};

Task<AsyncLock::Guard> AsyncLock::lock()
{
    auto [wake, woken] = channel<bool>();
    auto waiter = std::make_shared<Waiter>(Waiter{.wake = std::move(wake)});
    bool taken = false;
    {
        std::lock_guard hold{mutex_};
        if (!held_) {
            held_ = true;
            taken = true;
        } else {
            waiters_.push_back(waiter);
        }
    }
    if (taken) {
        co_return Guard{this};
    }
    std::exception_ptr cancelled;
    try {
        co_await woken.receive();
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        bool granted = false;
        {
            std::lock_guard hold{mutex_};
            granted = waiter->granted;
            if (!granted) {
                std::erase(waiters_, waiter);
            }
        }
        // The grant raced with the cancellation: pass the lock on rather than keep it.
        if (granted) {
            unlock();
        }
        std::rethrow_exception(cancelled);
    }
    co_return Guard{this};
}

bool AsyncLock::held() const
{
    std::lock_guard hold{mutex_};
    return held_;
}

std::size_t AsyncLock::waiting() const
{
    std::lock_guard hold{mutex_};
    return waiters_.size();
}

void AsyncLock::unlock()
{
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard hold{mutex_};
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    next->wake.send(true);
}

}  // namespace zorv_core::rt
