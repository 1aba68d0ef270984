// Token buckets that cap download speed. One global bucket belongs to the manager, one per
// running download; every received chunk passes the global bucket first, then its download's,
// before it is written. A bucket only delays readers; it never drops or splits data.
#pragma once

#include "core/base/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zorv_core::limiter {

class Limiter {
public:
    using Clock = std::chrono::steady_clock;
    // A waiting reader looks for a rate change this often: a change does not wake it, so this is
    // how late a lowered or lifted limit reaches a reader already waiting.
    static constexpr std::chrono::seconds MaxSleepStep{1};

    // `bytes_per_second` 0 means unlimited. The clock gives the time and the waits.
    explicit Limiter(std::uint64_t bytes_per_second = 0, std::shared_ptr<clock::Clock> clock = clock::real());

    // Refills by the time elapsed, charges `bytes` at once (a large chunk leaves a debt that later
    // readers also wait for) and returns how long the caller must wait. No lock and no clock read
    // when unlimited.
    Clock::duration refill(std::uint64_t bytes);

    // Returns when `bytes` may be used; returns early, without paying the rest of the debt, when
    // it sees at its next look (at most MaxSleepStep later) that the rate changed meanwhile.
    // Cancelled like any other Asio wait of the calling coroutine.
    boost::asio::awaitable<void> acquire(std::uint64_t bytes);

    // Replaces the rate; a changed rate empties the bucket. Readers already waiting notice it at
    // their next look and stop waiting then.
    void set_rate(std::uint64_t bytes_per_second);
    std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // The bytes charged while a rate was set, over the bucket's life: what its readers waited for.
    std::uint64_t charged() const { return charged_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<clock::Clock> clock_;
    std::mutex mutex_;
    double tokens_ = 0;
    Clock::time_point last_refill_;
    std::atomic<std::uint64_t> rate_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> charged_{0};
};

// The bytes per second of a limit given in KiB per second; a limit too large to count in bytes
// is no limit (0) rather than a wrapped-around small one.
constexpr std::uint64_t kib_per_second(std::uint64_t kib) { return kib > UINT64_MAX / 1024 ? 0 : kib * 1024; }

}  // namespace zorv_core::limiter
