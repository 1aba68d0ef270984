// Transfer speed over a sliding window of (instant, total bytes) samples: a 3 s window for the
// speed shown, a 20 s window for the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace zorv_core::engine {

class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds ShortWindow{3};
    static constexpr std::chrono::seconds LongWindow{20};

    SpeedMeter(Clock::duration short_window = ShortWindow, Clock::duration long_window = LongWindow);

    // Records the total at `now`; samples older than the long window plus 1 s are dropped, but
    // at least two always remain.
    void push(std::uint64_t total, Clock::time_point now = Clock::now());
    // Bytes per second between the newest sample and the oldest one within `window` of it; 0
    // when that span is below 0.2 s.
    std::uint64_t rate(Clock::duration window) const;
    std::uint64_t short_rate() const { return rate(short_window_); }
    std::uint64_t long_rate() const { return rate(long_window_); }

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t total;
    };
    Clock::duration short_window_;
    Clock::duration long_window_;
    std::deque<Sample> samples_;
};

// Whole seconds left at the long-window rate (the short one when that gives 0); none below
// 16 bytes per second or while the size is unknown.
std::optional<std::uint64_t> time_left(SpeedMeter const& meter, std::optional<std::uint64_t> size,
                                       std::uint64_t downloaded);

}  // namespace zorv_core::engine
