/*
 * Keeps a list of sleepers ordered by deadline, each waiting on a channel of its own. A sleep adds
 * an entry and suspends; advance() moves the time, takes out the entries now due and sends on
 * their channels. One mutex guards the times and the list, and is held neither across a suspension
 * nor while waking.
 */
#include "tests/support/fake_clock.hpp"

#include <vector>

namespace zorv::test {

namespace rt = zorv_core::rt;

struct FakeClock::Sleeper {
    rt::Sender<int> wake;
};

// An arbitrary start far from zero, so that "now - 5 s" stays a valid instant.
FakeClock::FakeClock(std::int64_t unix_ms)
    : now_(time_point{} + std::chrono::hours{1000}), wall_set_to_(unix_ms), wall_set_at_(now_)
{
}

FakeClock::time_point FakeClock::now() const
{
    std::lock_guard lock{mutex_};
    return now_;
}

std::int64_t FakeClock::unix_ms() const
{
    std::lock_guard lock{mutex_};
    // For example, set to 500 and then advanced by 1 s, the wall clock reads 1500, whatever it
    // showed before.
    return wall_set_to_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - wall_set_at_).count();
}

void FakeClock::set_unix_ms(std::int64_t unix_ms)
{
    std::lock_guard lock{mutex_};
    wall_set_to_ = unix_ms;
    wall_set_at_ = now_;
}

rt::Task<void> FakeClock::sleep(duration d) { return wait(d, std::nullopt); }

rt::Task<void> FakeClock::sleep(duration d, rt::CancelToken token) { return wait(d, std::move(token)); }

rt::Task<void> FakeClock::wait(duration d, std::optional<rt::CancelToken> token)
{
    auto [sender, receiver] = rt::channel<int>();
    std::uint64_t id = 0;
    time_point deadline;
    {
        std::lock_guard lock{mutex_};
        id = next_id_++;
        // A negative duration counts as zero, so no deadline lies before the current time.
        deadline = now_ + std::max(d, duration::zero());
        sleepers_.emplace(deadline, std::pair{id, std::make_shared<Sleeper>(Sleeper{std::move(sender)})});
    }
    // Leaves the list however the wait ends, so that a cancelled sleeper is not counted.
    struct Leave {
        FakeClock* clock;
        time_point deadline;
        std::uint64_t id;
        ~Leave()
        {
            std::lock_guard lock{clock->mutex_};
            // Several sleepers may share a deadline, so the id picks out this one. After advance()
            // has already removed the entry, the search finds nothing, which is fine.
            auto [first, last] = clock->sleepers_.equal_range(deadline);
            for (auto it = first; it != last; ++it) {
                if (it->second.first == id) {
                    clock->sleepers_.erase(it);
                    break;
                }
            }
        }
    } const leave{this, deadline, id};
    if (d <= duration::zero()) {
        co_return;
    }
    if (token) {
        co_await receiver.receive(*token);
    } else {
        co_await receiver.receive();
    }
}

void FakeClock::advance(duration d)
{
    std::vector<std::shared_ptr<Sleeper>> due;
    {
        std::lock_guard lock{mutex_};
        now_ += d;
        // upper_bound includes deadlines equal to the new time: a 5 s sleep wakes on advance(5s)
        // exactly.
        auto const end = sleepers_.upper_bound(now_);
        for (auto it = sleepers_.begin(); it != end;) {
            due.push_back(it->second.second);
            it = sleepers_.erase(it);
        }
    }
    // Sent without the lock, because a sleeper that resumes during send() takes the same mutex in
    // Leave. The shared pointers keep the senders alive although their entries are gone.
    for (auto const& sleeper : due) {
        sleeper->wake.send(1);
    }
}

std::size_t FakeClock::sleepers() const
{
    std::lock_guard lock{mutex_};
    return sleepers_.size();
}

std::optional<FakeClock::time_point> FakeClock::next_deadline() const
{
    std::lock_guard lock{mutex_};
    if (sleepers_.empty()) {
        return std::nullopt;
    }
    return sleepers_.begin()->first;
}

}  // namespace zorv::test
