// Blocking work that runs one batch after another, in as few pool jobs as the timing allows: work
// queued while a job is queued or running is served by that same job, after it, instead of a job
// of its own. Each pool job costs two hand-offs between threads (the post and the result); work
// that arrives together, such as that of downloads that finish in one batch, shares one.
//
// `BatchQueue` is that queue: whoever owns one says how a batch is served. `SerialJobs` serves a
// batch one step after another; the manager's completions serve a batch at once, one transaction
// for all of its downloads.
//
//   rt::SerialJobs steps;                                   // outlives every job it starts
//   co_await steps.run([m] { m->observer().step(); });      // on the blocking pool, in order
//
// The steps run in the order they were queued and never two at once. Each caller returns once its
// own step has run, with the step's exception rethrown when it threw. A caller that is cancelled
// stops waiting; its step still runs, unless the runtime stops before the step's job has begun.
#pragma once

#include "core/base/rt.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zorv_core::rt {

// Items served on the blocking pool in batches, by one job at a time: a batch is every item
// queued since the job took the last one, in the order they were queued. An item holds what its
// caller waits for (the sending end of a channel), so an item dropped unserved ends that wait.
template <class Item>
class BatchQueue {
public:
    // Queues `item`. When no job serves this queue, posts one that hands each batch to `serve`
    // (called as `serve(std::vector<Item>&)`, which answers every item) until none waits. `serve`
    // is copied into that job and must keep the owner of this queue alive. A job that never runs,
    // refused by a stopped runtime or still queued in the pool when the runtime stops, drops every
    // waiting item as it goes, and a later item starts a job of its own.
    template <class Serve>
    void queue(Item item, Serve const& serve)
    {
        {
            std::lock_guard lock{mutex_};
            waiting_.push_back(std::move(item));
            if (std::exchange(draining_, true)) {
                return;
            }
        }
        // A refused job is dropped here and then, like one the pool drops unrun, lets go of the items.
        detail::post_blocking(detail::current_core(),
                              [job = std::make_shared<Job<Serve>>(*this, serve)] { job->run(); });
    }

    // As `queue`, for a caller that may block (a job on the blocking pool): when no job serves
    // this queue, the caller serves its own item's batch itself instead of handing it to another
    // thread and waiting for it. What was queued meanwhile goes to a job of its own, so that the
    // caller's own work is not held up by batches that are not its own.
    template <class Serve>
    void queue_here(Item item, Serve const& serve)
    {
        std::vector<Item> batch;
        {
            std::lock_guard lock{mutex_};
            waiting_.push_back(std::move(item));
            if (std::exchange(draining_, true)) {
                return;
            }
            batch.swap(waiting_);
        }
        serve_one(batch, serve);
        {
            std::lock_guard lock{mutex_};
            if (waiting_.empty()) {
                draining_ = false;
                return;
            }
        }
        detail::post_blocking(detail::current_core(),
                              [job = std::make_shared<Job<Serve>>(*this, serve)] { job->run(); });
    }

    // How many items wait for a job to serve them (for tests).
    std::size_t waiting() const
    {
        std::lock_guard lock{mutex_};
        return waiting_.size();
    }

private:
    // The pool job that serves the queue. Items often hold the owner of the queue (a manager's
    // steps hold the manager): left waiting after their job is gone, they would keep the owner, and
    // through it themselves, alive for good.
    template <class Serve>
    struct Job {
        Job(BatchQueue& queue, Serve serve) : queue(queue), serve(std::move(serve)) {}
        Job(Job const&) = delete;
        Job& operator=(Job const&) = delete;
        // `serve` still keeps the queue alive here: members go after this body.
        ~Job()
        {
            if (!ran) queue.drop_waiting();
        }
        void run()
        {
            ran = true;
            queue.drain(serve);
        }

        BatchQueue& queue;
        Serve serve;
        bool ran = false;
    };

    void drop_waiting()
    {
        std::vector<Item> dropped;  // declared first: they go after the lock is let go
        std::lock_guard lock{mutex_};
        dropped.swap(waiting_);
        draining_ = false;
    }

    template <class Serve>
    void drain(Serve const& serve)
    {
        for (;;) {
            std::vector<Item> batch;
            {
                std::lock_guard lock{mutex_};
                if (waiting_.empty()) {
                    draining_ = false;
                    return;
                }
                batch.swap(waiting_);
            }
            serve_one(batch, serve);
        }
    }

    template <class Serve>
    static void serve_one(std::vector<Item>& batch, Serve const& serve)
    {
        try {
            serve(batch);
        } catch (...) {
            // A defect of the owner's; the batch's items go unanswered, which ends their callers'
            // waits, and the next batch is still served.
            report_failure("blocking job", std::current_exception());
        }
    }

    mutable std::mutex mutex_;
    std::vector<Item> waiting_;  // by mutex_
    bool draining_ = false;      // by mutex_: a job serves the queue or is posted to
};

class SerialJobs : public std::enable_shared_from_this<SerialJobs> {
public:
    SerialJobs() = default;
    SerialJobs(SerialJobs const&) = delete;
    SerialJobs& operator=(SerialJobs const&) = delete;

    // Runs `step` on the blocking pool after the steps queued before it. Must be held by a
    // shared_ptr: the pool job keeps it alive.
    Task<> run(std::function<void()> step);

    // How many steps wait for a job to run them (for tests).
    std::size_t waiting() const { return steps_.waiting(); }

private:
    struct Waiting {
        std::function<void()> step;
        Sender<std::exception_ptr> done;
    };
    // Runs the steps of a batch one after another, each caller told its own step's outcome.
    static void run_each(std::vector<Waiting>& batch);

    BatchQueue<Waiting> steps_;
};

}  // namespace zorv_core::rt
