// A clock for tests whose time moves only when the test calls advance(). Sleepers wake when
// time passes their deadline, in deadline order; a cancelled sleeper ends as a real sleep would.
// The wall time moves with advance() too, and set_unix_ms() sets it alone, as a user setting the
// computer's clock would.
//
//   auto clock = std::make_shared<zorv::test::FakeClock>();
//   params.clock = clock;                       // the run under test sleeps on it
//   zorv::test::wait_until([&] { return clock->sleepers() > 0; });
//   clock->advance(20s);                        // wakes what was due within those 20 s
#pragma once

#include "core/base/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace zorv::test {

class FakeClock final : public zorv_core::clock::Clock {
public:
    // The wall time starts at `unix_ms` (2026-01-01 12:00 UTC unless given).
    explicit FakeClock(std::int64_t unix_ms = 1'767'268'800'000);

    time_point now() const override;
    std::int64_t unix_ms() const override;
    zorv_core::rt::Task<void> sleep(duration d) override;
    zorv_core::rt::Task<void> sleep(duration d, zorv_core::rt::CancelToken token) override;

    // Moves the time forward by `d` and wakes every sleeper whose deadline is now reached.
    void advance(duration d);
    // Sets the wall time; the monotonic time and the sleepers do not notice.
    void set_unix_ms(std::int64_t unix_ms);
    // How many sleepers are waiting.
    std::size_t sleepers() const;
    // The earliest deadline of a waiting sleeper.
    std::optional<time_point> next_deadline() const;

private:
    struct Sleeper;
    zorv_core::rt::Task<void> wait(duration d, std::optional<zorv_core::rt::CancelToken> token);

    mutable std::mutex mutex_;
    time_point now_;
    // The wall time is the one last set plus the monotonic time passed since.
    std::int64_t wall_set_to_;
    time_point wall_set_at_;
    std::uint64_t next_id_ = 0;
    // By deadline, then by arrival: each entry holds the sender that wakes one sleeper.
    std::multimap<time_point, std::pair<std::uint64_t, std::shared_ptr<Sleeper>>> sleepers_;
};

}  // namespace zorv::test
