// Running FTP coroutines to their end in tests, reading whole bodies, and the bytes served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include "core/http/source.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorv::test {

// `size` bytes in which a shifted or repeated piece shows: no short period, every byte value.
inline std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out)
{
    out.emplace(co_await std::move(task));
}

// Runs `task` to its end on one io_context that every call shares, so that sockets a task
// hands out (a body to read later) stay on a live context.
inline boost::asio::io_context& shared_test_io()
{
    static boost::asio::io_context io;
    return io;
}

template <class T>
T run_task(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds{30})
{
    auto& io = shared_test_io();
    io.restart();
    std::optional<T> out;
    bool finished = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, store_result(std::move(task), out), [&](std::exception_ptr e) {
        finished = true;
        error = e;
    });
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        if (io.run_one_until(deadline) == 0) break;
    }
    if (error) std::rethrow_exception(error);
    if (!finished) throw std::runtime_error("the task did not finish in time");
    return std::move(*out);
}

// Reads `body` to its end, stopping early after `stop_after` bytes when given.
inline boost::asio::awaitable<zorv::Expected<std::string, zorv_core::http_source::SourceError>> read_body(
    zorv_core::http_source::BodyStream& body, std::optional<std::size_t> stop_after = std::nullopt)
{
    std::string out;
    while (!stop_after || out.size() < *stop_after) {
        auto chunk = co_await body.next_chunk(std::chrono::seconds{10});
        if (!chunk) co_return zorv::unexpected(std::move(chunk).error());
        if (chunk->empty()) break;
        out.append(chunk->data(), chunk->size());
    }
    co_return out;
}

}  // namespace zorv::test
