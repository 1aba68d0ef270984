/*
 * Keeps a token bucket as a running balance that may fall below zero. refill tops the balance up
 * for the time passed, takes the charge at once and turns a debt into a waiting time, which
 * acquire then sleeps off. set_rate starts the balance afresh and raises the generation, which is
 * how a sleeping acquire learns of the change.
 */
#include "core/engine/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace zorv_core::limiter {

namespace {
// A bucket holds a quarter second of its rate, but never less than 16 KiB.
double capacity(std::uint64_t rate) { return std::max(0.25 * static_cast<double>(rate), 16384.0); }
}  // namespace

Limiter::Limiter(std::uint64_t bytes_per_second, std::shared_ptr<clock::Clock> clock)
    : clock_(std::move(clock)), last_refill_(clock_->now()), rate_(bytes_per_second)
{
}

Limiter::Clock::duration Limiter::refill(std::uint64_t bytes)
{
    auto const rate = rate_.load(std::memory_order_relaxed);
    if (rate == 0) {
        return Clock::duration::zero();
    }
    charged_.fetch_add(bytes, std::memory_order_relaxed);
    std::lock_guard lock{mutex_};
    auto const now = clock_->now();
    auto const elapsed = std::max(now - last_refill_, Clock::duration::zero());
    last_refill_ = now;
    double const refilled = tokens_ + std::chrono::duration<double>(elapsed).count() * static_cast<double>(rate);
    // The cap comes before the charge, so idle time saves up at most one capacity while a debt has
    // no floor: at 102400 bytes per second a full bucket holds 25600, and a charge of 128000
    // leaves -102400, a wait of one second.
    tokens_ = std::min(refilled, capacity(rate)) - static_cast<double>(bytes);
    if (tokens_ >= 0) {
        return Clock::duration::zero();
    }
    auto const wait = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate));
    return std::chrono::ceil<std::chrono::nanoseconds>(wait);
}

boost::asio::awaitable<void> Limiter::acquire(std::uint64_t bytes)
{
    // Read before the charge, so that a rate change between the two also ends the wait.
    auto const generation_at_start = generation();
    auto const wait = refill(bytes);
    if (wait == Clock::duration::zero()) {
        co_return;
    }
    auto const deadline = clock_->now() + wait;
    for (auto now = clock_->now(); now < deadline; now = clock_->now()) {
        auto const step = std::min<Clock::duration>(deadline - now, MaxSleepStep);
        co_await clock_->sleep(step);
        if (generation() != generation_at_start) {
            co_return;
        }
    }
}

void Limiter::set_rate(std::uint64_t bytes_per_second)
{
    if (rate_.exchange(bytes_per_second) == bytes_per_second) {
        return;
    }
    std::lock_guard lock{mutex_};
    tokens_ = 0;
    // Keeps the time before the change from being credited at the new rate.
    last_refill_ = clock_->now();
    generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace zorv_core::limiter
