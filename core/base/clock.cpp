/*
 * Implements the clock interface over the standard steady and system clocks, with waits handed to
 * the runtime's sleep.
 */
#include "core/base/clock.hpp"

namespace zorv_core::clock {

namespace {

class RealClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_ms() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    rt::Task<void> sleep(duration d) override { return rt::sleep(d); }
    rt::Task<void> sleep(duration d, rt::CancelToken token) override { return rt::sleep(d, std::move(token)); }
};

}  // namespace

std::shared_ptr<Clock> real()
{
    // Built on the first call, which the language makes thread-safe; later calls share the same
    // object.
    static auto const clock = std::make_shared<RealClock>();
    return clock;
}

}  // namespace zorv_core::clock
