/*
 * Serves one in-memory file over FTP from coroutines that run on a single background thread.
 * accept_loop() starts a session() for each control connection; the session copies the options,
 * then reads, records and answers one command at a time, from the scripted overrides first and the
 * built-in replies after them. RETR sends the file over the listener that an earlier PASV or EPSV
 * opened. The mutex guards the options, the recorded commands and the connection counts, which the
 * test's threads share with the server's.
 */
#include "tests/support/ftp_server.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zorv::test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first element of a tuple instead of being thrown, so a coroutine can end
// quietly when its peer goes away.
constexpr auto Await = asio::as_tuple(asio::use_awaitable);
}

struct FtpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    // Mutable, like the mutex, so that the const queries can lock and wait.
    mutable std::condition_variable changed;
    FtpServerOptions options;
    std::vector<Command> received;
    // Counts up only, and so also supplies the next connection's index; `open` falls again as
    // sessions end.
    std::size_t accepted = 0;
    std::size_t open = 0;

    asio::ip::address local_address() const { return asio::ip::make_address(options.ipv6 ? "::1" : "127.0.0.1"); }

    void record(std::size_t connection, std::string line)
    {
        std::lock_guard lock{mutex};
        received.push_back({connection, std::move(line)});
    }

    asio::awaitable<void> accept_loop()
    {
        while (true) {
            auto [error, socket] = co_await acceptor.async_accept(Await);
            if (error) co_return;
            std::size_t index = 0;
            {
                // Both counts change before the session is spawned, so a waiter cannot see zero
                // open connections between the accept and the session's start.
                std::lock_guard lock{mutex};
                index = accepted++;
                ++open;
            }
            asio::co_spawn(io, session(std::move(socket), index), asio::detached);
        }
    }

    // Writes `body` in pieces of a tenth of the pace, one piece per tenth of a second; false
    // when the reader went away.
    asio::awaitable<bool> send_paced(tcp::socket& data, std::string_view body, std::uint64_t bytes_per_second)
    {
        if (bytes_per_second == 0) {
            auto [error, written] = co_await asio::async_write(data, asio::buffer(body), Await);
            co_return !error;
        }
        // At 1000 bytes per second a piece is 100 bytes, and a body of 250 takes three pieces and
        // about 0.3 seconds, as the pause follows the last one too. A pace below 10 would round to
        // an empty piece and never finish, hence the minimum of 1.
        auto const piece = std::max<std::uint64_t>(bytes_per_second / 10, 1);
        asio::steady_timer pause{io};
        while (!body.empty()) {
            auto const now = body.substr(0, piece);
            body.remove_prefix(now.size());
            auto [error, written] = co_await asio::async_write(data, asio::buffer(now), Await);
            if (error) co_return false;
            pause.expires_after(std::chrono::milliseconds{100});
            co_await pause.async_wait(Await);
        }
        co_return true;
    }

    asio::awaitable<void> session(tcp::socket control, std::size_t index)
    {
        // Lowers the count in its destructor, so each way out of the coroutine is covered, and
        // wakes wait_for_no_connections().
        struct Closed {
            Impl* impl;
            ~Closed()
            {
                std::lock_guard lock{impl->mutex};
                --impl->open;
                impl->changed.notify_all();
            }
        } closed{this};
        // With its own copy the session can read options across suspensions without the lock, and
        // a later configure() does not reach it.
        FtpServerOptions opts;
        {
            std::lock_guard lock{mutex};
            opts = options;
        }
        // The text is taken by value so that its bytes live in this coroutine's frame until the
        // write is done.
        auto send = [&control](std::string text) -> asio::awaitable<bool> {
            auto [error, n] = co_await asio::async_write(control, asio::buffer(text), Await);
            co_return !error;
        };
        if (opts.greeting_delay.count() > 0) {
            asio::steady_timer timer{io, opts.greeting_delay};
            co_await timer.async_wait(Await);
        }
        if (!co_await send(opts.greeting)) co_return;

        std::string buffer;
        std::optional<tcp::acceptor> passive;
        std::uint64_t offset = 0;
        std::string user;
        while (true) {
            auto [error, n] = co_await asio::async_read_until(control, asio::dynamic_buffer(buffer), "\r\n", Await);
            if (error) co_return;
            // n includes the CR LF: "SIZE /a" arrives as 9 bytes and leaves 7. The read may fetch
            // more than one line, so only n bytes are erased and the rest waits for the next turn.
            std::string line = buffer.substr(0, n - 2);
            buffer.erase(0, n);
            record(index, line);
            auto const space = line.find(' ');
            // Without a space the whole line is the verb. It is upper-cased before the lookups, so
            // the options must name verbs in capitals.
            std::string verb = line.substr(0, space);
            std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
            std::string const arg = space == std::string::npos ? "" : line.substr(space + 1);

            // Hanging up wins over silence, and silence over a raw reply. A raw reply also skips
            // the command's effect: a scripted PASV opens no listener, and a scripted REST leaves
            // the offset alone.
            if (opts.hang_up_on.contains(verb)) co_return;
            if (opts.silent_on.contains(verb)) continue;
            if (auto it = opts.replies.find(verb); it != opts.replies.end()) {
                if (!co_await send(it->second)) co_return;
                continue;
            }
            std::string reply;
            if (verb == "USER") {
                // Kept for PASS: when a password is asked for, a wrong user name is refused only
                // there.
                user = arg;
                bool const known = opts.user.empty() || arg == opts.user;
                reply = opts.ask_password ? "331 Password required\r\n"
                        : known           ? "230 Logged in\r\n"
                                          : "530 Login incorrect\r\n";
            } else if (verb == "PASS") {
                bool const known = opts.user.empty() || (user == opts.user && arg == opts.password);
                reply = known ? "230 Logged in\r\n" : "530 Login incorrect\r\n";
            } else if (verb == "TYPE") {
                reply = "200 Type set\r\n";
            } else if (verb == "SIZE") {
                reply = arg == opts.file_path ? fmt::format("213 {}\r\n", opts.file.size()) : "550 No such file\r\n";
            } else if (verb == "MDTM") {
                reply = arg == opts.file_path ? "213 20030701105237\r\n" : "550 No such file\r\n";
            } else if (verb == "REST") {
                offset = std::stoull(arg);
                reply = fmt::format("350 Restarting at {}\r\n", offset);
            } else if (verb == "PASV" || verb == "EPSV") {
                // Replaces a listener left from an earlier PASV or EPSV; port 0 lets the system
                // pick a new one.
                passive.emplace(io, tcp::endpoint{local_address(), 0});
                auto const port = passive->local_endpoint().port();
                // EPSV names the port as one number, PASV as two bytes: 50000 becomes 195,80,
                // since 195 * 256 + 80 = 50000.
                reply = verb == "EPSV" ? fmt::format("229 Entering Extended Passive Mode (|||{}|)\r\n", port)
                                       : fmt::format("227 Entering Passive Mode ({},{},{})\r\n", opts.pasv_host,
                                                     port / 256, port % 256);
            } else if (verb == "RETR") {
                if (!passive) {
                    reply = "425 Use PASV first\r\n";
                } else if (arg != opts.file_path) {
                    passive.reset();
                    reply = "550 No such file\r\n";
                } else {
                    asio::steady_timer limit{io, std::chrono::seconds{10}};
                    // Whichever finishes first cancels the other. Index 0 is the accept; a client
                    // that does not connect within ten seconds loses its session.
                    auto accepted = co_await (passive->async_accept(Await) || limit.async_wait(Await));
                    // A listener serves one transfer, so the next RETR needs a new PASV or EPSV.
                    passive.reset();
                    if (accepted.index() != 0) co_return;
                    auto [accept_error, data] = std::move(std::get<0>(accepted));
                    if (accept_error) co_return;
                    if (!co_await send("150 Opening BINARY mode data connection\r\n")) co_return;
                    std::string_view body{opts.file};
                    // The offset is capped because substr() throws past the end. drop_after counts
                    // from the restart point: with 10 bytes, offset 4 and drop_after 3, bytes 4, 5
                    // and 6 are sent.
                    body = body.substr(std::min<std::uint64_t>(offset, body.size()));
                    if (opts.drop_after) body = body.substr(0, *opts.drop_after);
                    // A REST holds for one transfer only.
                    offset = 0;
                    bool const write_error = !co_await send_paced(data, body, opts.bytes_per_second);
                    boost::system::error_code ignored;
                    if (opts.reset_data) {
                        // A linger time of zero makes close() send a reset, which the client sees
                        // as an error, not as the end of the data.
                        data.set_option(asio::socket_base::linger{true, 0}, ignored);
                    } else {
                        data.shutdown(tcp::socket::shutdown_both, ignored);
                    }
                    data.close(ignored);
                    // Nothing more is said on the control connection in these cases, but the
                    // session goes on reading commands.
                    if (write_error || opts.final_reply.empty()) continue;
                    reply = opts.final_reply;
                }
            } else {
                reply = "502 Command not implemented\r\n";
            }
            if (!co_await send(reply)) co_return;
        }
    }
};

FtpServer::FtpServer(FtpServerOptions options) : impl_{std::make_unique<Impl>()}
{
    impl_->options = std::move(options);
    // The options must be stored by now, as local_address() reads ipv6 from them.
    tcp::endpoint const endpoint{impl_->local_address(), 0};
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Spawned before the thread starts, so that run() has work and does not return at once. The
    // socket already listens, so port() is known when the constructor ends.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread{[impl = impl_.get()] { impl->io.run(); }};
}

FtpServer::~FtpServer()
{
    // stop() makes run() return without waiting for open sessions; the join then keeps the thread
    // from outliving Impl.
    impl_->io.stop();
    impl_->thread.join();
}

void FtpServer::configure(std::function<void(FtpServerOptions&)> change)
{
    // The callback runs under the lock, so it must not call url(), received() or other members
    // that take it.
    std::lock_guard lock{impl_->mutex};
    change(impl_->options);
}

std::uint16_t FtpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FtpServer::url(std::string_view path) const
{
    // port() takes no lock itself, so it can be called while this one is held.
    std::lock_guard lock{impl_->mutex};
    return fmt::format("ftp://{}:{}{}", impl_->options.ipv6 ? "[::1]" : "127.0.0.1", port(), path);
}

std::vector<FtpServer::Command> FtpServer::received() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->received;
}

std::vector<std::string> FtpServer::commands() const
{
    std::vector<std::string> lines;
    for (auto& command : received()) lines.push_back(command.line);
    return lines;
}

std::vector<std::string> FtpServer::verbs_of(std::size_t connection) const
{
    std::vector<std::string> verbs;
    // The recorded line is as the client sent it, so these verbs are not upper-cased.
    for (auto& command : received())
        if (command.connection == connection) verbs.push_back(command.line.substr(0, command.line.find(' ')));
    return verbs;
}

std::size_t FtpServer::connections_accepted() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->accepted;
}

bool FtpServer::wait_for_no_connections(std::chrono::milliseconds limit) const
{
    std::unique_lock lock{impl_->mutex};
    // The condition is tested before any waiting, so this returns true at once when no client has
    // connected yet.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->open == 0; });
}

}  // namespace zorv::test
