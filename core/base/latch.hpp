// A one-way gate for tasks: closed until `open`, then open for good. Any number of tasks wait
// for it at once, each with its own time limit, without holding a runtime thread.
//
//   rt::Latch ended;                                        // shared by the worker and the waiters
//   bool const done = co_await ended.wait_for(10s);         // false: the limit passed first
//   ended.open();                                           // wakes every waiter, now and later
#pragma once

#include "core/base/rt.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace zorv_core::rt {

class Latch {
public:
    Latch() = default;
    Latch(Latch const&) = delete;
    Latch& operator=(Latch const&) = delete;

    // Opens the latch and wakes every waiting task; opening it again does nothing. Any thread.
    void open();
    bool is_open() const;

    // Whether the latch is open, once it opens or `limit` has passed, whichever comes first.
    // Throws `operation_aborted` when the awaiting task is cancelled. The latch must outlive the
    // wait.
    Task<bool> wait_for(std::chrono::steady_clock::duration limit);
    // How many tasks wait now (for tests and log lines).
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    bool open_ = false;                              // guarded by mutex_
    std::uint64_t next_waiter_ = 0;                  // guarded by mutex_
    std::map<std::uint64_t, Sender<bool>> waiters_;  // guarded by mutex_
};

}  // namespace zorv_core::rt
