#include "core/base/parallel.hpp"

#include "core/base/rt.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zorv_core::parallel {

std::size_t parts_for(std::size_t items, std::size_t min_items)
{
    // 0 when the machine does not say: one part then.
    std::size_t const processors = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    std::size_t const wanted = items / std::max<std::size_t>(min_items, 1);
    return std::clamp<std::size_t>(wanted, 1, std::min(processors, MaxParts));
}

namespace {

// The parts of one call, shared with the pool's jobs: a job that starts after every part was
// taken finds nothing to do and never touches the body, which may be gone by then.
struct Parts {
    explicit Parts(std::size_t count, std::function<void(std::size_t)> const& body) : count{count}, body{&body} {}

    // The next part nobody has taken, taken now.
    std::optional<std::size_t> take(bool by_pool)
    {
        std::lock_guard lock{mutex};
        if (next == count) {
            return std::nullopt;
        }
        running += by_pool ? 1 : 0;
        return next++;
    }

    void pool_part_ended()
    {
        {
            std::lock_guard lock{mutex};
            --running;
        }
        ended.notify_all();
    }

    std::size_t const count;
    std::function<void(std::size_t)> const* const body;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t next = 1;     // part 0 is the caller's
    std::size_t running = 0;  // taken by pool threads and not ended yet
};

}  // namespace

void run_parts(std::size_t parts, std::function<void(std::size_t)> const& body)
{
    if (parts == 0) {
        return;
    }
    auto const shared = std::make_shared<Parts>(parts, body);
    for (std::size_t i = 1; i < parts; ++i) {
        bool const handed = rt::try_post_blocking([shared] {
            if (auto const part = shared->take(true)) {
                (*shared->body)(*part);
                shared->pool_part_ended();
            }
        });
        if (!handed) {
            break;  // no pool: the caller does the rest
        }
    }
    body(0);
    while (auto const part = shared->take(false)) {
        body(*part);
    }
    std::unique_lock lock{shared->mutex};
    shared->ended.wait(lock, [&] { return shared->running == 0; });
}

}  // namespace zorv_core::parallel
