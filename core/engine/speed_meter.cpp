/*
 * Turns running byte totals into a speed and a time left. Samples join the back of one queue, and
 * each rate compares the newest with the oldest inside its window, so both windows share the same
 * samples.
 */
#include "core/engine/speed_meter.hpp"

#include <limits>

namespace zorv_core::engine {

SpeedMeter::SpeedMeter(Clock::duration short_window, Clock::duration long_window)
    : short_window_(short_window), long_window_(long_window)
{
}

void SpeedMeter::push(std::uint64_t total, Clock::time_point now)
{
    samples_.push_back({now, total});
    auto const keep = long_window_ + std::chrono::seconds{1};
    while (samples_.size() >= 3 && now - samples_.front().at > keep) {
        samples_.pop_front();
    }
}

std::uint64_t SpeedMeter::rate(Clock::duration window) const
{
    if (samples_.empty()) {
        return 0;
    }
    auto const& newest = samples_.back();
    auto oldest = samples_.begin();
    // Stops at the newest sample at the latest, where the difference is zero, provided `window` is
    // not negative.
    while (newest.at - oldest->at > window) {
        ++oldest;
    }
    double const span = std::chrono::duration<double>(newest.at - oldest->at).count();
    if (span < 0.2) {
        return 0;
    }
    // A total that went down counts as no bytes, since the unsigned difference would wrap around.
    auto const bytes = newest.total > oldest->total ? newest.total - oldest->total : 0;
    double const per_second = static_cast<double>(bytes) / span;
    constexpr double Max = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    // Converting a double of 2^64 or more to this type is undefined, hence the cap.
    return per_second >= Max ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(per_second);
}

std::optional<std::uint64_t> time_left(SpeedMeter const& meter, std::optional<std::uint64_t> size,
                                       std::uint64_t downloaded)
{
    constexpr std::uint64_t MinRate = 16;
    if (!size) {
        return std::nullopt;
    }
    auto const remaining = *size > downloaded ? *size - downloaded : 0;
    auto rate = meter.long_rate();
    if (rate == 0) {
        rate = meter.short_rate();
    }
    if (rate < MinRate) {
        return std::nullopt;
    }
    // Rounds down: 1000 bytes at 300 per second give 3.
    return remaining / rate;
}

}  // namespace zorv_core::engine
