#include "core/base/serial_jobs.hpp"

#include <stdexcept>
#include <utility>

namespace zorv_core::rt {

Task<> SerialJobs::run(std::function<void()> step)
{
    auto [done, answer] = channel<std::exception_ptr>();
    bool start = false;
    {
        std::lock_guard lock{mutex_};
        waiting_.push_back(Waiting{.step = std::move(step), .done = std::move(done)});
        start = !std::exchange(draining_, true);
    }
    if (start) {
        auto job = [self = shared_from_this()] { self->drain(); };
        if (!detail::post_blocking(detail::current_core(), std::move(job))) {
            // The runtime has stopped and the job will never run: the steps are dropped, which
            // ends their callers' waits, and a later step does not wait for this job.
            std::vector<Waiting> dropped;
            std::lock_guard lock{mutex_};
            dropped.swap(waiting_);
            draining_ = false;
        }
    }
    auto error = co_await answer.receive();
    if (!error) {
        throw std::runtime_error("the step was dropped before it ran");
    }
    if (*error) {
        std::rethrow_exception(*error);
    }
}

std::size_t SerialJobs::waiting() const
{
    std::lock_guard lock{mutex_};
    return waiting_.size();
}

void SerialJobs::drain()
{
    for (;;) {
        std::vector<Waiting> batch;
        {
            std::lock_guard lock{mutex_};
            if (waiting_.empty()) {
                draining_ = false;
                return;
            }
            batch.swap(waiting_);
        }
        for (auto& waiting : batch) {
            std::exception_ptr error;
            try {
                waiting.step();
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                report_failure("blocking job", error);
            }
            // The step's own objects go before its caller resumes, as a job's do.
            waiting.step = nullptr;
            waiting.done.send(std::move(error));
        }
    }
}

}  // namespace zorv_core::rt
