/*
 * Each step goes to the blocking pool together with the sending end of a channel made for it, and
 * its caller sleeps on the receiving end until an exception_ptr comes back, null meaning success.
 */
#include "core/base/serial_jobs.hpp"

#include <stdexcept>
#include <utility>

namespace zorv_core::rt {

Task<> SerialJobs::run(std::function<void()> step)
{
    auto [done, answer] = channel<std::exception_ptr>();
    steps_.queue(Waiting{.step = std::move(step), .done = std::move(done)},
                 [self = shared_from_this()](std::vector<Waiting>& batch) { run_each(batch); });
    auto error = co_await answer.receive();
    // Nothing received means the sender went away without an answer, as when the queue drops the
    // item unserved.
    if (!error) {
        throw std::runtime_error("the step was dropped before it ran");
    }
    if (*error) {
        std::rethrow_exception(*error);
    }
}

void SerialJobs::run_each(std::vector<Waiting>& batch)
{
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

}  // namespace zorv_core::rt
