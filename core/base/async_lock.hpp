// A lock for tasks: held across `co_await`, taken in arrival order, and waited for without
// blocking a runtime thread. A task cancelled while it waits leaves the queue and never holds
// the lock; the lock then passes straight on to the next waiter.
//
//   auto hold = co_await lock.lock();   // released when `hold` goes
#pragma once

#include "core/base/rt.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace zorv_core::rt {

class AsyncLock {
public:
    // Holds the lock until destroyed or moved from.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        bool owns() const { return lock_ != nullptr; }

    private:
        friend class AsyncLock;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        void release()
        {
            if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
        }
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(AsyncLock const&) = delete;
    AsyncLock& operator=(AsyncLock const&) = delete;

    // Waits for the lock; throws `operation_aborted` when the task is cancelled first. The lock
    // must outlive the guard.
    Task<Guard> lock();
    // Whether a task holds the lock now, and how many wait for it (for tests and log lines).
    bool held() const;
    std::size_t waiting() const;

private:
    struct Waiter;
    void unlock();

    mutable std::mutex mutex_;
    bool held_ = false;                            // guarded by mutex_
    std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_; first come, first served
};

}  // namespace zorv_core::rt
