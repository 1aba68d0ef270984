// Token buckets that cap download speed. One global bucket belongs to the manager, one per
// running download; every received chunk passes the global bucket first, then its download's,
// before it is written. A bucket only delays readers; it never drops or splits data.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zorv_core::limiter {

class Limiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // A sleeping reader checks for a rate change at least this often.
    static constexpr std::chrono::seconds MaxSleepStep{1};

    // `bytes_per_second` 0 means unlimited. `now` is replaceable for tests.
    explicit Limiter(std::uint64_t bytes_per_second = 0, Now now = Clock::now);

    // Refills by the time elapsed, charges `bytes` at once (a large chunk leaves a debt that later
    // readers also wait for) and returns how long the caller must wait. No lock and no clock read
    // when unlimited.
    Clock::duration refill(std::uint64_t bytes);

    // Returns when `bytes` may be used; returns early, without paying the rest of the debt, when
    // the rate changes meanwhile. Cancelled like any other Asio wait of the calling coroutine.
    boost::asio::awaitable<void> acquire(std::uint64_t bytes);

    // Replaces the rate; a changed rate empties the bucket and wakes waiting readers.
    void set_rate(std::uint64_t bytes_per_second);
    std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    Now now_;
    std::mutex mutex_;
    double tokens_ = 0;
    Clock::time_point last_refill_;
    std::atomic<std::uint64_t> rate_;
    std::atomic<std::uint64_t> generation_{0};
};

// The bytes per second of a limit given in KiB per second; a limit too large to count in bytes
// is no limit (0) rather than a wrapped-around small one.
constexpr std::uint64_t kib_per_second(std::uint64_t kib) { return kib > UINT64_MAX / 1024 ? 0 : kib * 1024; }

}  // namespace zorv_core::limiter
