/*
 * Runs a small SOCKS5 server on one background thread and notes its connections for the test.
 * accept_loop() starts a session() per client, which agrees on a login method, checks the login if
 * one is required, reads the target, connects to it and passes both sockets to two relay()
 * coroutines. remember() stores the record under the mutex that connections() also takes. A
 * session that ends before a refused login or a connection attempt leaves no record.
 */
#include "tests/support/socks_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Socks5Proxy::Impl {
    // Outlives the io_context: suspended sessions are destroyed with the context.
    mutable std::mutex mutex;
    std::vector<Connection> connections;
    std::optional<Login> required;

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) co_return;
            // Each client gets its own coroutine, so a slow one does not hold up the next accept.
            if (!ec) asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    struct Pair {
        tcp::socket client;
        tcp::socket upstream;
    };

    // Copies one direction until it ends; each direction holds the pair, so the sockets live
    // until both are done.
    static asio::awaitable<void> relay(std::shared_ptr<Pair> pair, bool from_client)
    {
        tcp::socket& from = from_client ? pair->client : pair->upstream;
        tcp::socket& to = from_client ? pair->upstream : pair->client;
        std::array<char, 64 * 1024> buffer{};
        boost::system::error_code ec;
        for (;;) {
            std::size_t n =
                co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        // Closes only the sending half, so the other direction can go on: a client that has
        // finished sending still receives the rest of its answer.
        to.shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::awaitable<void> session(tcp::socket client)
    {
        boost::system::error_code ec;
        // Every operation given this token overwrites `ec`, so it has to be checked before the
        // next one starts.
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        Connection record;
        std::array<unsigned char, 2> greeting{};
        co_await asio::async_read(client, asio::buffer(greeting), token);
        if (ec || greeting[0] != 5) co_return;
        // The second greeting byte says how many method bytes follow.
        std::vector<unsigned char> methods(greeting[1]);
        co_await asio::async_read(client, asio::buffer(methods), token);
        if (ec) co_return;
        // Method 2 is user name and password, 0 is no login. A client that offers only 0 when a
        // login is required is answered with 0xFF, meaning no acceptable method, and dropped.
        unsigned char const wanted = required ? 2 : 0;
        bool const offered = std::find(methods.begin(), methods.end(), wanted) != methods.end();
        std::array<unsigned char, 2> choice{5, static_cast<unsigned char>(offered ? wanted : 0xFF)};
        co_await asio::async_write(client, asio::buffer(choice), token);
        if (ec || !offered) co_return;

        if (required) {
            // Reads one length byte and then that many characters, so a field has at most 255. An
            // empty field is valid and needs no second read.
            auto read_field = [&](std::string& out) -> asio::awaitable<bool> {
                unsigned char size = 0;
                co_await asio::async_read(client, asio::buffer(&size, 1), token);
                if (ec) co_return false;
                out.resize(size);
                if (size) co_await asio::async_read(client, asio::buffer(out.data(), size), token);
                co_return !ec;
            };
            unsigned char version = 0;
            co_await asio::async_read(client, asio::buffer(&version, 1), token);
            Login given;
            if (ec || !co_await read_field(given.user) || !co_await read_field(given.password)) co_return;
            // Kept even when the login is wrong, so a test can see what the client sent.
            record.login = given;
            bool const ok = given.user == required->user && given.password == required->password;
            // Recorded before the answer, so a client that sees the refusal finds it recorded.
            if (!ok) remember(record);
            // Zero means success here, and anything else a refusal.
            std::array<unsigned char, 2> status{1, static_cast<unsigned char>(ok ? 0 : 1)};
            co_await asio::async_write(client, asio::buffer(status), token);
            if (!ok) co_return;
        }

        std::array<unsigned char, 4> head{};
        co_await asio::async_read(client, asio::buffer(head), token);
        // Only command 1, a connection to a target, is served; other requests are closed without a
        // reply.
        if (ec || head[0] != 5 || head[1] != 1) co_return;
        // Type 1 is a four-byte IPv4 address, stored as dotted text so that both kinds of target
        // go through the same resolver call below.
        if (head[3] == 1) {
            std::array<unsigned char, 4> address{};
            co_await asio::async_read(client, asio::buffer(address), token);
            record.host = asio::ip::make_address_v4(address).to_string();
        } else if (head[3] == 3) {
            unsigned char size = 0;
            co_await asio::async_read(client, asio::buffer(&size, 1), token);
            record.host.resize(size);
            co_await asio::async_read(client, asio::buffer(record.host.data(), size), token);
            // Tells a test that the client left looking up the name to the proxy.
            record.by_name = true;
        } else {
            co_return;  // IPv6 is not needed on loopback
        }
        std::array<unsigned char, 2> port_bytes{};
        co_await asio::async_read(client, asio::buffer(port_bytes), token);
        if (ec) co_return;
        // The high byte comes first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
        record.port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);

        tcp::socket upstream{io};
        tcp::resolver resolver{io};
        auto endpoints = co_await resolver.async_resolve(record.host, std::to_string(record.port), token);
        // Skipped when the lookup failed, which leaves that error in `ec` for the record and the
        // reply.
        if (!ec) co_await asio::async_connect(upstream, endpoints, token);
        record.accepted = !ec;
        // Stored before the reply is sent, so a client that has its answer finds the connection
        // listed.
        remember(record);
        // Any lookup or connection failure is reported as code 5, connection refused. The zeros at
        // the end fill the four address bytes and two port bytes the reply must have.
        std::array<unsigned char, 10> reply{5, static_cast<unsigned char>(ec ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
        // A separate error keeps the write from overwriting the connection result, which is still
        // needed in the check below.
        boost::system::error_code write_ec;
        co_await asio::async_write(client, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, write_ec));
        if (ec || write_ec) co_return;
        auto pair = std::make_shared<Pair>(Pair{std::move(client), std::move(upstream)});
        // The two directions run side by side; one after the other, an upstream that speaks first
        // would be held up until the client had finished.
        asio::co_spawn(io, relay(pair, false), asio::detached);
        co_await relay(pair, true);
    }

    void remember(Connection const& record)
    {
        std::lock_guard lock{mutex};
        connections.push_back(record);
    }
};

Socks5Proxy::Socks5Proxy(std::optional<Login> required) : impl_{std::make_unique<Impl>()}
{
    // Set before the thread starts, so sessions can read it without the lock.
    impl_->required = std::move(required);
    tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), 0};
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Read once after binding, when the system has chosen the port, so port() need not touch the
    // acceptor while the thread uses it.
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread{[impl = impl_.get()] { impl->io.run(); }};
}

Socks5Proxy::~Socks5Proxy()
{
    // The thread works on Impl through a plain pointer, so it must have ended before the members
    // are destroyed. Sessions still waiting are dropped, not finished.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t Socks5Proxy::port() const { return impl_->port; }

// Returns a copy made under the lock, so the caller can go through it while sessions add more.
std::vector<Socks5Proxy::Connection> Socks5Proxy::connections() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->connections;
}

}  // namespace zorv::test
