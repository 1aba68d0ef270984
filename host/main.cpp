// zorv-host: the native-messaging host that a browser starts for the Zorv extension. The browser's
// pipes carry the extension's side; the program's side is the loopback connection published in
// `ipc.json`. Every message is passed on, both ways.
//
// In order: find the program (`ipc.json` in the data folder, read only) and check that the process
// it names runs, connect within 5 s, have the program prove within 5 s that it holds the token
// and that its socket is this user's (host/proof.hpp), only then send the auth line and take the
// program's answer within 5 s, then relay the two directions
// independently, each in its own order. The end of standard input shuts down the sending side of
// the connection; the program's close of the connection ends the host with status 0. Any failure
// ends it with status 1 and one line "zorv-host: …" on standard error. The host writes no file,
// starts nothing and never prints the token.
#include "host/proof.hpp"
#include "host/relay.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"
#include "platform/standard_streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// How long the program may take to accept the connection, and to answer the auth line.
constexpr auto ConnectLimit = 5s;
constexpr auto HandshakeLimit = 5s;
// Each direction reads in pieces of this size.
constexpr std::size_t ReadBufferBytes = 65'536;

std::string error_text(boost::system::error_code const& ec)
{
    if (ec.category() == boost::system::system_category()) return zorv_platform::os_error_text(ec.value());
    return ec.message();
}

// The end of the host: the first outcome wins, says its line and stops the loop.
class Ending {
public:
    explicit Ending(asio::io_context& io) : io_{io} {}

    void operator()(int status, std::string const& message = {})
    {
        if (status_) return;
        status_ = status;
        if (!message.empty()) say(message);
        io_.stop();
    }
    int status() const { return status_.value_or(1); }

    static void say(std::string const& message)
    {
        std::fputs(fmt::format("zorv-host: {}\n", message).c_str(), stderr);
        std::fflush(stderr);
    }

private:
    asio::io_context& io_;
    std::optional<int> status_{};
};

// Where the running program listens. The folder is only looked up: a host started while Zorv
// has never run leaves no trace.
zorv::Expected<zorv_host::Endpoint> find_program()
{
    auto const path = zorv_platform::data_folder(zorv_platform::Environment::process()) / "ipc.json";
    if (!std::filesystem::exists(path))
        return zorv::unexpected(fmt::format("{} is missing (is Zorv running?)", path.string()));
    auto endpoint = zorv_host::read_endpoint(path);
    if (!endpoint) return zorv::unexpected(fmt::format("{} {}", path.string(), endpoint.error()));
    if (auto const running = zorv_host::check_process(*endpoint); !running) {
        return zorv::unexpected(fmt::format("Zorv is not running ({})", running.error()));
    }
    return endpoint;
}

asio::awaitable<zorv::Expected<void>> connect(tcp::socket& socket, std::uint16_t port)
{
    tcp::endpoint const program{asio::ip::address_v4::loopback(), port};
    asio::steady_timer limit{co_await asio::this_coro::executor, ConnectLimit};
    auto const outcome = co_await (socket.async_connect(program, as_result) || limit.async_wait(as_result));
    if (outcome.index() == 1) {
        co_return zorv::unexpected(fmt::format("Zorv did not take the connection to 127.0.0.1:{} within 5 s", port));
    }
    if (auto const [ec] = std::get<0>(outcome); ec) {
        co_return zorv::unexpected(
            fmt::format("cannot connect to Zorv at 127.0.0.1:{} (is Zorv running?): {}", port, error_text(ec)));
    }
    boost::system::error_code ignored;
    // Messages are small and each is awaited by the extension: no waiting to fill a packet.
    socket.set_option(tcp::no_delay{true}, ignored);
    co_return zorv::Expected<void>{};
}

// Sends the auth line and reads the program's answer; gives the bytes that came after the
// accepting line, which are the program's first lines already.
asio::awaitable<zorv::Expected<std::string>> authenticate(tcp::socket& socket, std::string const& token)
{
    auto const line = zorv_host::auth_line(token);
    if (auto const [ec, n] = co_await asio::async_write(socket, asio::buffer(line), as_result); ec) {
        co_return zorv::unexpected("cannot send the handshake to Zorv: " + error_text(ec));
    }
    std::string received(zorv_host::MaxHandshakeReplyBytes, '\0');
    std::size_t filled = 0;
    for (;;) {
        auto const [ec, n] = co_await socket.async_read_some(
            asio::buffer(received.data() + filled, received.size() - filled), as_result);
        if (ec == asio::error::eof)
            co_return zorv::unexpected(std::string{"Zorv closed the connection during the handshake"});
        if (ec) co_return zorv::unexpected("cannot read Zorv's answer to the handshake: " + error_text(ec));
        filled += n;
        // The accepting line is decided within its 26 bytes, long before the buffer is full.
        switch (zorv_host::judge_reply(std::string_view{received.data(), filled})) {
        case zorv_host::Reply::accepted:
            co_return received.substr(zorv_host::AcceptedLine.size(), filled - zorv_host::AcceptedLine.size());
        case zorv_host::Reply::refused: co_return zorv::unexpected(std::string{"Zorv refused the handshake"});
        case zorv_host::Reply::incomplete: break;
        }
    }
}

asio::awaitable<zorv::Expected<void>> prove_in_time(tcp::socket& socket, zorv_host::Endpoint const& endpoint)
{
    asio::steady_timer limit{co_await asio::this_coro::executor, HandshakeLimit};
    auto outcome = co_await (zorv_host::prove_program(socket, endpoint) || limit.async_wait(as_result));
    if (outcome.index() == 1) co_return zorv::unexpected(std::string{"Zorv did not prove itself within 5 s"});
    if (auto const& proven = std::get<0>(outcome); !proven)
        co_return zorv::unexpected("refused to send the token: " + proven.error());
    co_return zorv::Expected<void>{};
}

asio::awaitable<zorv::Expected<std::string>> authenticate_in_time(tcp::socket& socket, std::string const& token)
{
    asio::steady_timer limit{co_await asio::this_coro::executor, HandshakeLimit};
    auto outcome = co_await (authenticate(socket, token) || limit.async_wait(as_result));
    if (outcome.index() == 1) co_return zorv::unexpected(std::string{"Zorv did not answer the handshake within 5 s"});
    co_return std::get<0>(std::move(outcome));
}

// The browser's messages to the program, one line per frame.
asio::awaitable<void> browser_to_program(zorv_platform::StandardStreams& streams, tcp::socket& socket, Ending& end)
{
    std::vector<char> buffer(ReadBufferBytes);
    zorv_host::FrameDecoder frames;
    for (;;) {
        auto const n = co_await streams.read_input(buffer);
        if (!n) co_return end(1, "cannot read from the browser: " + n.error());
        if (*n == 0) break;
        std::string_view input{buffer.data(), *n};
        for (;;) {
            auto const step = frames.take(input);
            if (step == zorv_host::FrameDecoder::Step::more) break;
            if (step == zorv_host::FrameDecoder::Step::too_long) {
                co_return end(1, fmt::format("the browser sent a message of {} bytes; the limit is {}",
                                             frames.announced(), zorv_host::MaxFrameBytes));
            }
            if (auto const [ec, written] = co_await asio::async_write(socket, asio::buffer(frames.line()), as_result);
                ec) {
                co_return end(1, "cannot write to Zorv: " + error_text(ec));
            }
        }
    }
    // The browser is done (a frame it left unfinished is dropped). The program sees the end of
    // the connection's input and closes it, which ends the other direction and the host.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The program's lines to the browser, one frame per line; `first` is what came with the handshake.
asio::awaitable<void> program_to_browser(zorv_platform::StandardStreams& streams, tcp::socket& socket,
                                         std::string first, Ending& end)
{
    std::vector<char> buffer(ReadBufferBytes);
    zorv_host::LineDecoder lines;
    std::string_view input{first};
    for (;;) {
        for (;;) {
            auto const step = lines.take(input);
            if (step == zorv_host::LineDecoder::Step::more) break;
            if (step == zorv_host::LineDecoder::Step::dropped) {
                Ending::say(fmt::format("dropped a message of {} bytes from Zorv; a browser takes at most {}",
                                        lines.dropped(), zorv_host::MaxLineBytes));
                continue;
            }
            if (auto const written = co_await streams.write_output(lines.frame()); !written) {
                co_return end(1, "cannot write to the browser: " + written.error());
            }
        }
        auto const [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_result);
        // The program closed the connection: a line it left unfinished is no message, and the
        // host's work is done.
        if (ec == asio::error::eof) co_return end(0);
        if (ec) co_return end(1, "cannot read from Zorv: " + error_text(ec));
        input = std::string_view{buffer.data(), n};
    }
}

asio::awaitable<void> host(Ending& end)
{
    auto const executor = co_await asio::this_coro::executor;
    auto const endpoint = find_program();
    if (!endpoint) co_return end(1, endpoint.error());

    tcp::socket socket{executor};
    if (auto const connected = co_await connect(socket, endpoint->port); !connected)
        co_return end(1, connected.error());
    // The token leaves only for the program that proves it holds it already.
    if (auto const proven = co_await prove_in_time(socket, *endpoint); !proven) co_return end(1, proven.error());
    auto first = co_await authenticate_in_time(socket, endpoint->token);
    if (!first) co_return end(1, first.error());

    auto streams = zorv_platform::StandardStreams::open(executor);
    if (!streams) co_return end(1, streams.error());
    // Each direction waits only on its own reads and writes; whichever ends the host stops the
    // loop, and the other is abandoned with it.
    co_await (browser_to_program(*streams, socket, end) &&
              program_to_browser(*streams, socket, std::move(*first), end));
}

}  // namespace

int main()
{
    asio::io_context io{1};
    Ending end{io};
    asio::co_spawn(io, host(end), [&](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& e) {
            end(1, e.what());
        } catch (...) {
            end(1, "an unknown failure");
        }
    });
    io.run();
    return end.status();
}
