#include "core/ipc/connection.hpp"
#include "core/base/await.hpp"

#include "core/base/json_value.hpp"
#include "core/base/peer_proof.hpp"
#include "core/base/text.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/events.hpp"

#include "platform/log.hpp"
#include "platform/sockets.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <variant>

namespace zorv_core::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

using zorv_core::rt::Await;

spdlog::logger& connection_log() { return *zorv::log::logger<"zorv_core::ipc">(); }

// The first line within the time limit; "deadline has elapsed" when the limit passes first.
rt::Task<zorv::Expected<std::optional<std::string>>> read_first_line(LineReader& reader,
                                                                     std::chrono::milliseconds limit)
{
    asio::steady_timer timer{co_await asio::this_coro::executor, limit};
    auto read = read_line_limited(reader, HandshakeLineLimit);
    auto raced = co_await (std::move(read) || timer.async_wait(Await));
    if (raced.index() == 1) {
        co_return zorv::unexpected(std::string{"deadline has elapsed"});
    }
    co_return std::get<0>(std::move(raced));
}

void close_socket(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// What a connection leaves behind whichever way it ends (the peer left, or the runtime cancelled
// it): the registry entry goes, the writer stops without writing what is still queued, and the
// front end hears of it when the connection had introduced itself.
struct Registered {
    std::shared_ptr<ChannelFaces const> channel;
    std::uint64_t number;
    rt::CancelToken writer;

    Registered(std::shared_ptr<ChannelFaces const> c, std::uint64_t n, rt::CancelToken w)
        : channel{std::move(c)}, number{n}, writer{std::move(w)}
    {
    }
    Registered(Registered const&) = delete;
    Registered& operator=(Registered const&) = delete;
    ~Registered()
    {
        auto const hello = channel->browsers.remove(number);
        if (hello) {
            channel->events->send(manager::ManagerEvent::IntegrationChanged{});
        }
        writer.cancel();
    }
};

// The lines after the handshake, one message each, until the end of the stream, a read error or
// an over-long line; none of these is an error of the connection.
rt::Task<> serve_messages(LineReader& reader, std::shared_ptr<ChannelFaces const> const& channel, std::uint64_t number,
                          rt::Sender<std::string> const& outbox)
{
    while (true) {
        auto line = co_await read_line_limited(reader, MessageLineLimit);
        if (!line || !*line) {
            co_return;
        }
        // Blank lines and lines that are no JSON are skipped.
        auto message = json::parse(**line);
        if (!message) {
            continue;
        }
        // A message may add a download, which writes the database and may ask the credential
        // store: it is handled on the blocking pool, one at a time in the order they came.
        auto handle = [&channel, number, &message] { return handle_browser_message(channel, number, *message); };
        if (auto reply = co_await rt::blocking(std::move(handle))) {
            // Dropped when the writer has stopped.
            outbox.send(json::dump(*reply));
        }
    }
}

}  // namespace

rt::Task<zorv::Expected<std::size_t>> LineReader::fill()
{
    begin_ = 0;
    end_ = 0;
    // A read after the end of the stream would wait for a readiness event that never comes again.
    if (ended_) {
        co_return std::size_t{0};
    }
    auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer_), Await);
    if (error == asio::error::eof) {
        ended_ = true;
        co_return std::size_t{0};
    }
    if (error) {
        co_return zorv::unexpected(error.message());
    }
    end_ = count;
    co_return count;
}

rt::Task<zorv::Expected<std::optional<std::string>>> read_line_limited(LineReader& reader, std::size_t limit)
{
    std::string line;
    while (true) {
        auto const pending = reader.pending();
        auto const end = pending.find('\n');
        auto const taken = end == std::string_view::npos ? pending.size() : end;
        // More than `limit` bytes without a line feed: the limit plus one byte is as far as a
        // line is ever collected.
        if (line.size() + taken > limit) {
            co_return zorv::unexpected(std::string{"message too long"});
        }
        line.append(pending.substr(0, taken));
        if (end != std::string_view::npos) {
            reader.consume(end + 1);
            break;
        }
        reader.consume(taken);
        auto const read = co_await reader.fill();
        if (!read) {
            co_return zorv::unexpected(read.error());
        }
        if (*read == 0) {
            if (line.empty()) {
                co_return std::optional<std::string>{};
            }
            break;
        }
    }
    if (!text::is_valid_utf8(line)) {
        line = text::utf8_lossy(line);
    }
    co_return std::optional<std::string>{std::move(line)};
}

bool token_matches(std::string_view given, std::string_view expected)
{
    if (given.size() != expected.size()) {
        return false;
    }
    unsigned difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

bool accepts_handshake(std::string_view line, std::string_view token)
{
    auto const value = json::parse(line);
    if (!value || !value->is_object()) {
        return false;
    }
    auto const type = value->find("type");
    auto const given = value->find("token");
    if (type == value->end() || !type->is_string() || type->get_ref<std::string const&>() != "auth") {
        return false;
    }
    if (given == value->end() || !given->is_string()) {
        return false;
    }
    return token_matches(given->get_ref<std::string const&>(), token);
}

rt::Task<> connection_writer(tcp::socket socket, rt::Receiver<std::string> outbox)
{
    // However the writer stops (the queue ended, a write failed, the connection cancelled it),
    // the peer sees the end of the stream; the queue refuses lines once the receiver is gone.
    struct ShutDown {
        tcp::socket& socket;
        ~ShutDown()
        {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
    } shut_down{socket};

    static constexpr char LineFeed = '\n';
    while (auto line = co_await outbox.receive()) {
        std::array<asio::const_buffer, 2> const buffers{asio::buffer(*line), asio::buffer(&LineFeed, 1)};
        auto [error, written] = co_await asio::async_write(socket, buffers, Await);
        if (error || written == 0) {
            break;
        }
    }
}

rt::Task<> browser_connection(tcp::socket socket, std::shared_ptr<ChannelFaces const> channel, std::string token,
                              std::optional<ProofGate::Pass> unproven, ChannelOptions options)
{
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay{true}, ignored);
    LineReader reader{socket};

    // The limit covers the whole handshake, the host's proof request included.
    auto const deadline = std::chrono::steady_clock::now() + options.handshake_limit;
    auto first = co_await read_first_line(reader, options.handshake_limit);
    if (!first) {
        connection_log().debug("ipc connection ended: {}", first.error());
        close_socket(socket);
        co_return;
    }
    // A host that asks first is shown that this program knows the token before it sends it.
    if (auto const nonce = proof::nonce_of(first->value_or(std::string{})); !nonce.empty()) {
        auto const answer = proof::proof_line(token, nonce);
        if (auto [error, written] = co_await asio::async_write(socket, asio::buffer(answer), Await); error) {
            connection_log().debug("ipc connection ended: {}", error.message());
            close_socket(socket);
            co_return;
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        first = co_await read_first_line(reader, std::max(left, std::chrono::milliseconds{0}));
        if (!first) {
            connection_log().debug("ipc connection ended: {}", first.error());
            close_socket(socket);
            co_return;
        }
    }
    // The end of the stream before any byte is an empty line, and so a refusal.
    if (!accepts_handshake(first->value_or(std::string{}), token)) {
        co_await asio::async_write(socket, asio::buffer(AuthRefused), Await);
        close_socket(socket);
        co_return;
    }
    if (unproven) unproven->proven();
    // Written before the writer exists, so that it is the first line the peer reads.
    if (auto [error, written] = co_await asio::async_write(socket, asio::buffer(AuthAccepted), Await); error) {
        connection_log().debug("ipc connection ended: {}", error.message());
        close_socket(socket);
        co_return;
    }

    // The writer gets a sending side of its own, a second descriptor of the same connection, so
    // that each task alone uses its socket object.
    auto const copy = zorv_platform::duplicate_socket(socket.native_handle());
    if (!copy) {
        connection_log().debug("ipc connection ended: {}", copy.error());
        close_socket(socket);
        co_return;
    }
    tcp::socket sending{socket.get_executor()};
    sending.assign(tcp::v4(), *copy, ignored);
    if (ignored) {
        zorv_platform::close_descriptor(*copy);
        connection_log().debug("ipc connection ended: {}", ignored.message());
        close_socket(socket);
        co_return;
    }

    auto [outbox, queue] = rt::channel<std::string>();
    rt::CancelToken writer_token;
    rt::spawn(writer_token, connection_writer(std::move(sending), std::move(queue)));
    {
        Registered const registered{channel, channel->browsers.add(outbox), writer_token};
        co_await serve_messages(reader, channel, registered.number, outbox);
    }
    // Closed only once the entry is gone, so that a peer that sees the end sees it complete.
    close_socket(socket);
}

}  // namespace zorv_core::ipc
