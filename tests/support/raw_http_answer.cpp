/*
 * Serves canned bytes from one background thread. The constructor stores the bytes, queues the
 * serve() coroutine and only then starts the thread, so the coroutine sees them complete.
 * Connections are handled one after another, and the destructor stops the loop and joins the
 * thread.
 */
#include "tests/support/raw_http_answer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <thread>

namespace zorv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawHttpAnswer::Impl {
    asio::io_context io;
    // Bound and listening as soon as Impl exists, so port() is valid and clients can connect
    // before the thread runs.
    tcp::acceptor acceptor{io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
    std::string bytes;
    std::thread thread;

    asio::awaitable<void> serve()
    {
        constexpr auto await = asio::as_tuple(asio::use_awaitable);
        while (true) {
            auto [error, socket] = co_await acceptor.async_accept(await);
            if (error) co_return;
            std::string head;
            auto [read_error, n] =
                co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", await);
            // A client that leaves before finishing its request head gets no answer, and the next
            // one is awaited.
            if (read_error) continue;
            co_await asio::async_write(socket, asio::buffer(bytes), await);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
};

RawHttpAnswer::RawHttpAnswer(std::string bytes) : impl_{std::make_unique<Impl>()}
{
    impl_->bytes = std::move(bytes);
    asio::co_spawn(impl_->io, impl_->serve(), asio::detached);
    impl_->thread = std::thread{[impl = impl_.get()] { impl->io.run(); }};
}

RawHttpAnswer::~RawHttpAnswer()
{
    // Stopping makes run() return; without it the join would wait forever on the pending accept.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t RawHttpAnswer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace zorv::test
