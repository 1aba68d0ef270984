// Runs a coroutine to its end on an io_context of its own, for tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace zorv::test {

// Runs `task` on the calling thread until it ends; an exception inside it is rethrown here,
// and a task still running after `limit` fails the call. The limit only catches a hang: a
// sanitizer build beside seven other test shards may take minutes over what takes a second alone.
inline void run_async(boost::asio::awaitable<void> task, std::chrono::milliseconds limit = std::chrono::minutes{5})
{
    boost::asio::io_context io;
    bool finished = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        finished = true;
        error = e;
    });
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    if (!finished) throw std::runtime_error("the task did not finish in time");
}

// The same on a context the test keeps (its servers and pipes run there too); the context is
// stopped as soon as the task ends, so whatever the task left running stops with it.
inline void run_async(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                      std::chrono::milliseconds limit = std::chrono::minutes{5})
{
    bool finished = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        finished = true;
        error = e;
        io.stop();
    });
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    if (!finished) throw std::runtime_error("the test did not finish in time");
}

}  // namespace zorv::test
