/*
 * Drives one loopback TCP exchange inside a coroutine and checks that its three descriptors are
 * absent from the list of those kept across exec. The acceptor must be open, bound and listening
 * before the client connects; the accepted peer completes the set, so the list is read once all
 * three exist. Four bytes then go from client to peer, and the acceptor is closed last to see an
 * accept fail.
 */
#include "core/base/tcp.hpp"

#include "core/base/await.hpp"
#include "platform/sockets.hpp"

#include "tests/support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

// The listener, the connecting socket and the accepted one are all left out of a started
// program, and a connection made through them carries bytes as usual.
TEST(Tcp, listenersAndBothEndsOfAConnectionStayOutOfStartedPrograms)
{
    zorv::test::run_async([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor{executor};
        EXPECT_FALSE(zorv_core::tcp_open(acceptor, tcp::v4()));
        boost::system::error_code error;
        // Port 0 lets the system choose a free port, which local_endpoint() hands to the connect
        // below.
        acceptor.bind({asio::ip::address_v4::loopback(), 0}, error);
        EXPECT_FALSE(error);
        acceptor.listen(4, error);
        EXPECT_FALSE(error);

        tcp::socket client{executor};
        EXPECT_FALSE(zorv_core::tcp_open(client, tcp::v4()));
        // The listen backlog lets this connect finish before an accept is awaited, so the two can
        // run one after the other.
        auto [connect_error] = co_await client.async_connect(acceptor.local_endpoint(), zorv_core::rt::Await);
        EXPECT_FALSE(connect_error);
        auto [accept_error, peer] = co_await zorv_core::tcp_accept(acceptor);
        EXPECT_FALSE(accept_error);
        EXPECT_TRUE(peer.is_open());

        auto const kept = zorv_platform::descriptors_kept_across_exec();
        for (int descriptor : {static_cast<int>(acceptor.native_handle()), static_cast<int>(client.native_handle()),
                               static_cast<int>(peer.native_handle())}) {
            // binary_search needs the list in ascending order.
            EXPECT_FALSE(std::ranges::binary_search(kept, descriptor)) << descriptor;
        }

        char const sent[] = "ping";
        // Length 4 leaves out the array's closing NUL.
        auto [write_error, written] = co_await client.async_write_some(asio::buffer(sent, 4), zorv_core::rt::Await);
        EXPECT_FALSE(write_error);
        char received[4] = {};
        auto [read_error, read] = co_await peer.async_read_some(asio::buffer(received), zorv_core::rt::Await);
        EXPECT_FALSE(read_error);
        EXPECT_EQ(std::string_view(received, read), "ping");

        // Closing the listener ends a pending accept as async_accept would.
        acceptor.close();
        auto [closed_error, none] = co_await zorv_core::tcp_accept(acceptor);
        EXPECT_TRUE(closed_error);
    }());
}
