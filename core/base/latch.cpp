#include "core/base/latch.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace zorv_core::rt {

void Latch::open()
{
    std::map<std::uint64_t, Sender<bool>> woken;
    {
        std::lock_guard lock{mutex_};
        open_ = true;
        woken.swap(waiters_);
    }
    for (auto const& [key, wake] : woken) {
        wake.send(true);
    }
}

bool Latch::is_open() const
{
    std::lock_guard lock{mutex_};
    return open_;
}

std::size_t Latch::waiting() const
{
    std::lock_guard lock{mutex_};
    return waiters_.size();
}

Task<bool> Latch::wait_for(std::chrono::steady_clock::duration limit)
{
    // Each waiter parks on a channel of its own, woken by `open` or by its own timer task; a
    // wake-up sent before the waiter reaches its receive is kept in the channel.
    auto [wake, woken] = channel<bool>();
    std::uint64_t key = 0;
    {
        std::lock_guard lock{mutex_};
        if (open_) {
            co_return true;
        }
        key = next_waiter_++;
        waiters_.emplace(key, wake);
    }
    auto expire = [wake = std::move(wake), limit]() -> Task<> {
        co_await sleep(limit);
        wake.send(false);
    };
    auto timer = spawn(std::move(expire));
    std::exception_ptr cancelled;
    try {
        co_await woken.receive();
    } catch (...) {
        cancelled = std::current_exception();
    }
    timer.cancel();
    {
        std::lock_guard lock{mutex_};
        waiters_.erase(key);
    }
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
    co_return is_open();
}

}  // namespace zorv_core::rt
