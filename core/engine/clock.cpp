/*
 * Implements the real-time Clock by forwarding to std::chrono::steady_clock and the rt timers. The
 * first steady() call builds its one stateless instance, which callers then share.
 */
#include "core/engine/clock.hpp"

namespace zorv_core::clock {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    rt::Task<void> sleep(duration d) override { return rt::sleep(d); }
    rt::Task<void> sleep(duration d, rt::CancelToken token) override { return rt::sleep(d, std::move(token)); }
};

}  // namespace

std::shared_ptr<Clock> steady()
{
    static auto const clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace zorv_core::clock
