// Blocking steps that run one after another, as few pool jobs as the timing allows: a step queued
// while another is queued or running is run by the same job after it, instead of a job of its own.
// Each pool job costs two hand-offs between threads (the post and the result); steps that arrive
// together, such as those of downloads that finish in one batch, share one.
//
//   rt::SerialJobs steps;                                   // outlives every job it starts
//   co_await steps.run([m] { m->observer().step(); });      // on the blocking pool, in order
//
// The steps run in the order they were queued and never two at once. Each caller returns once its
// own step has run, with the step's exception rethrown when it threw. A caller that is cancelled
// stops waiting; its step still runs.
#pragma once

#include "core/base/rt.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorv_core::rt {

class SerialJobs : public std::enable_shared_from_this<SerialJobs> {
public:
    SerialJobs() = default;
    SerialJobs(SerialJobs const&) = delete;
    SerialJobs& operator=(SerialJobs const&) = delete;

    // Runs `step` on the blocking pool after the steps queued before it. Must be held by a
    // shared_ptr: the pool job keeps it alive.
    Task<> run(std::function<void()> step);

    // How many steps wait for a job to run them (for tests).
    std::size_t waiting() const;

private:
    struct Waiting {
        std::function<void()> step;
        Sender<std::exception_ptr> done;
    };
    // Runs steps until none waits; one job at a time.
    void drain();

    mutable std::mutex mutex_;
    std::vector<Waiting> waiting_;  // by mutex_
    bool draining_ = false;         // by mutex_: a job runs or is queued to run the steps
};

}  // namespace zorv_core::rt
