/*
 * Adds received bytes into buckets of about a minute and sums the recent ones, under one lock.
 */
#include "core/engine/traffic.hpp"

#include <chrono>

namespace zorv_core::traffic {

void History::count(clock::Clock::time_point now, std::uint64_t bytes)
{
    constexpr auto BucketLength = std::chrono::seconds{60};
    std::lock_guard lock{mutex_};
    // Buckets start with a count, not on the clock's minute: counts at 0 s, 59 s and 61 s make
    // buckets begun at 0 s and 61 s.
    if (buckets_.empty() || now - buckets_.back().started >= BucketLength) {
        buckets_.push_back({now, 0});
        if (buckets_.size() > MaxBuckets) {
            buckets_.pop_front();
        }
    }
    buckets_.back().bytes += bytes;
}

std::uint64_t History::sum_within(clock::Clock::time_point now, clock::Clock::duration window) const
{
    std::lock_guard lock{mutex_};
    std::uint64_t sum = 0;
    // Newest first: the buckets are in start order, so the first one outside the window ends it.
    for (auto bucket = buckets_.rbegin(); bucket != buckets_.rend(); ++bucket) {
        // A bucket counts whole or not at all, judged by its start.
        if (bucket->started + window < now) break;
        sum += bucket->bytes;
    }
    return sum;
}

std::deque<Bucket> History::buckets() const
{
    std::lock_guard lock{mutex_};
    return buckets_;
}

}  // namespace zorv_core::traffic
