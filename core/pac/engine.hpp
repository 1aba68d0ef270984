// One proxy auto-config worker: a QuickJS engine of its own on the calling thread, loaded once
// with the prelude and the script, then answering requests from the pool's queue.
//
// The engine never leaves the thread that runs `run_worker`. Each call runs under a time limit
// enforced by QuickJS's interrupt handler, inside a 64 MiB heap and a 1 MiB JavaScript stack,
// so a looping, greedy or deeply recursive script costs one failed answer, never the worker.
#pragma once

#include "core/pac/channel.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::pac {

inline constexpr std::size_t EngineMemoryLimit = 64 * 1024 * 1024;
inline constexpr std::size_t EngineStackLimit = 1024 * 1024;
// Covers registering the host functions and running the prelude, the script and the check.
inline constexpr std::chrono::seconds SetupLimit{5};

// The script's answer text, or why there is none.
using PacReply = zorv::Expected<std::string>;

struct PacRequest {
    std::string url;   // what the script sees as its first argument
    std::string host;  // ... and as its second
    // A worker that takes the request at or after this instant answers "queued too long".
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::duration time_limit{std::chrono::seconds{2}};
    Sender<PacReply> reply;  // exactly one reply goes here
};

// The pool's request queue, shared by its workers: a worker holds `mutex` only while it waits
// for and takes one request, so requests are served in order by whichever worker is free.
struct SharedRequests {
    std::mutex mutex;
    Receiver<PacRequest> receiver;
};

// Success, or why the engine could not load the script.
using Readiness = zorv::Expected<void>;

// What a worker may spend on loading its script, and who answers the script's name lookups.
struct WorkerOptions {
    std::chrono::steady_clock::duration setup_limit = SetupLimit;
    // The addresses of a name or literal, as `lookup_addresses` gives them; empty: that function.
    // A replacement keeps the scripts of tests and fuzzing off the system's resolver.
    std::function<std::vector<std::string>(std::string_view)> lookup{};
    // The clock the loading and call limits are measured on; empty: the steady clock. A test's
    // clock that moves at each reading tells how long a limit the worker set.
    std::function<std::chrono::steady_clock::time_point()> now{};
};

// The body of one worker thread: sets up, sends one readiness message, then serves until the
// request queue is closed and empty. Returns at once after a failed set-up.
void run_worker(std::shared_ptr<std::string const> script, std::shared_ptr<SharedRequests> requests,
                Sender<Readiness> ready, WorkerOptions options = {});

}  // namespace zorv_core::pac
