#include "core/base/tcp.hpp"

#include "core/base/await.hpp"
#include "platform/sockets.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <utility>

namespace zorv_core {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Asio reports the system's error numbers in the system category.
error_code system_error(int number) { return error_code{number, boost::system::system_category()}; }

template <typename Socket>
error_code open_close_on_exec(Socket& socket, tcp const& protocol)
{
    auto descriptor = zorv_platform::open_socket(protocol.family(), protocol.type(), protocol.protocol());
    if (!descriptor) return system_error(errno != 0 ? errno : EMFILE);
    error_code error;
    socket.assign(protocol, *descriptor, error);
    if (error) zorv_platform::close_descriptor(*descriptor);
    return error;
}

}  // namespace

error_code tcp_open(tcp::socket& socket, tcp const& protocol) { return open_close_on_exec(socket, protocol); }

error_code tcp_open(tcp::acceptor& acceptor, tcp const& protocol) { return open_close_on_exec(acceptor, protocol); }

asio::awaitable<std::tuple<error_code, tcp::socket>> tcp_accept(tcp::acceptor& acceptor)
{
    tcp::socket peer{acceptor.get_executor()};
    // The accept below must not block the worker while no peer waits.
    error_code mode_error;
    acceptor.non_blocking(true, mode_error);
    if (mode_error) co_return std::tuple{mode_error, std::move(peer)};
    for (;;) {
        int const descriptor = zorv_platform::accept_connection(acceptor.native_handle());
        if (descriptor >= 0) {
            error_code error;
            auto const protocol = acceptor.local_endpoint(error).protocol();
            if (!error) peer.assign(protocol, descriptor, error);
            if (error) zorv_platform::close_descriptor(descriptor);
            co_return std::tuple{error, std::move(peer)};
        }
        int const number = -descriptor;
        // A peer that gave up before we took it, or a signal, leaves the listener as it was.
        if (number == ECONNABORTED || number == EINTR) continue;
        if (number != EAGAIN && number != EWOULDBLOCK) co_return std::tuple{system_error(number), std::move(peer)};
        auto [error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, rt::Await);
        if (error) co_return std::tuple{error, std::move(peer)};
    }
}

}  // namespace zorv_core
