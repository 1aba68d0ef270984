// The completion token of the socket code: a coroutine's wait that hands back the error beside the
// result instead of throwing it, so that an expected failure (a closed peer, a time-out) is a value.
//
//   auto [failure, read] = co_await socket.async_read_some(buffer, rt::Await);
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv_core::rt {

inline constexpr auto Await = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zorv_core::rt
