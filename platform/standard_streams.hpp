// This process's standard input and output as asynchronous streams, for a program that talks to
// its parent over them (the browser's native-messaging host), so that reading one never holds up
// writing the other.
//
//   auto streams = StandardStreams::open(executor);
//   auto n = co_await streams->read_input(buffer);       // 0: the input has ended
//   auto written = co_await streams->write_output(bytes);
#pragma once

#include "platform/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace zorv_platform {

class StandardStreams {
public:
    // Takes standard input and output over for operations that complete on `executor`. From then
    // on a write to an output whose reader has gone fails with an error instead of ending the
    // process. Fails when either stream is not open.
    static zorv::Expected<StandardStreams> open(boost::asio::any_io_executor executor);

    StandardStreams(StandardStreams&&) noexcept;
    StandardStreams& operator=(StandardStreams&&) noexcept;
    ~StandardStreams();

    // Reads what has arrived on standard input; 0 means the input has ended. `buffer` must not be
    // empty and must stay valid until the read completes. One read at a time.
    boost::asio::awaitable<zorv::Expected<std::size_t>> read_input(std::span<char> buffer);
    // Writes all of `bytes` to standard output; they must stay valid until the write completes.
    // One write at a time.
    boost::asio::awaitable<zorv::Expected<void>> write_output(std::string_view bytes);

private:
    struct Impl;
    explicit StandardStreams(std::unique_ptr<Impl> impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv_platform
