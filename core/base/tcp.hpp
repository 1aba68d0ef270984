// TCP sockets and listeners whose descriptors are close-on-exec from their creation.
//
// Asio opens and accepts sockets without close-on-exec, and the web views start their own
// processes: each would hold a copy of every socket open at that moment, so a connection we close
// stays open for its peer and a listener we close keeps its port. These open them the same way
// Asio would, but never leave a descriptor open across exec.
//
//   tcp::socket socket{executor};
//   if (auto error = tcp_open(socket, endpoint.protocol())) ...;
//   co_await socket.async_connect(endpoint, Await);       // connects the open socket
//
//   auto [error, peer] = co_await tcp_accept(acceptor);   // instead of acceptor.async_accept
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <tuple>

namespace zorv_core {

// Opens `socket` (closed before) for `protocol`.
boost::system::error_code tcp_open(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp const& protocol);
// Opens `acceptor` (closed before) for `protocol`; bind and listen as usual afterwards.
boost::system::error_code tcp_open(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp const& protocol);
// The next connection of a listening `acceptor`, on the acceptor's executor. Errors as those of
// `async_accept` (operation_aborted once the acceptor is closed or the wait cancelled).
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> tcp_accept(
    boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace zorv_core
