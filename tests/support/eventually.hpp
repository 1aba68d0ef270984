// Waiting in tests for something another thread does.
#pragma once

#include <chrono>
#include <thread>

namespace zorv::test {

// Polls `done` every millisecond until it holds or `limit` passes; true when it held. The limit
// is only a safety net that turns a hang into a failure.
template <class Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds{20})
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

}  // namespace zorv::test
