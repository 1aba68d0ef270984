// The received bytes by minute, which the download quota sums. Every received chunk is counted
// here beside the global limiter; the queues' quota check reads the sum of a period every tick.
//
// Any thread; one mutex of its own, held only for one count, sum or copy.
#pragma once

#include "core/base/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zorv_core::traffic {

// One minute of received bytes.
struct Bucket {
    clock::Clock::time_point started;
    std::uint64_t bytes = 0;
};

class History {
public:
    // At most 720 hours of buckets are kept: the longest quota period the options allow.
    static constexpr std::size_t MaxBuckets = 43'200;

    History() = default;
    History(History const&) = delete;
    History& operator=(History const&) = delete;

    // Counts bytes received at `now` into the bucket of that minute, which begins when the newest
    // one is a minute old; the oldest bucket beyond `MaxBuckets` goes.
    void count(clock::Clock::time_point now, std::uint64_t bytes);
    // The bytes of the buckets begun no further back than `window` from `now`, summed under the
    // lock (nothing is copied).
    std::uint64_t sum_within(clock::Clock::time_point now, clock::Clock::duration window) const;
    // The buckets, oldest first.
    std::deque<Bucket> buckets() const;

private:
    mutable std::mutex mutex_;
    std::deque<Bucket> buckets_;  // by mutex_, in start order
};

}  // namespace zorv_core::traffic
