/*
 * Decides whether the process listening on the port named in an endpoint file may be trusted with
 * the token it shares with this host. The checks build on each other: the file gives pid, port and
 * token, the pid must belong to a running process, and the connected peer must then answer a nonce
 * and have its socket owned by the current user. Failures travel as text in Expected, except in
 * the last function, which runs the whole chain on a private io_context and gives only yes or no.
 */
#include "host/proof.hpp"

#include "core/base/peer_proof.hpp"
#include "platform/files.hpp"
#include "platform/peer_user.hpp"
#include "platform/program.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <string>
#include <variant>

namespace zorv_host {

namespace {

namespace asio = boost::asio;
namespace proof = zorv_core::proof;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Errors come back as values, not exceptions. In a race written with ||, a failed connect
// therefore counts as finished at once, where a thrown error would leave the race waiting for the
// timer.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// `ipc.json` holds a few short members; anything this large is not the program's file.
constexpr std::uint64_t MaxEndpointFileBytes = 65'536;

zorv_platform::TcpEnd tcp_end(tcp::endpoint const& endpoint)
{
    zorv_platform::TcpEnd end;
    end.port = endpoint.port();
    if (endpoint.address().is_v4()) {
        auto const bytes = endpoint.address().to_v4().to_bytes();
        std::memcpy(end.address.data(), bytes.data(), bytes.size());
    } else {
        end.v6 = true;
        auto const bytes = endpoint.address().to_v6().to_bytes();
        std::memcpy(end.address.data(), bytes.data(), bytes.size());
    }
    return end;
}

}  // namespace

// Error texts start without a subject because find_program puts the path in front of them.
zorv::Expected<Endpoint> read_endpoint(std::filesystem::path const& path)
{
    auto file = zorv_platform::File::open(path);
    if (!file) return zorv::unexpected("cannot be read: " + std::move(file).error());
    auto const size = file->size();
    if (!size) return zorv::unexpected("cannot be read: " + size.error());
    if (*size > MaxEndpointFileBytes) {
        return zorv::unexpected(fmt::format("is too large ({} bytes)", *size));
    }
    std::string text(static_cast<std::size_t>(*size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        auto const n = file->read_at(std::as_writable_bytes(std::span{text}.subspan(filled)), filled);
        if (!n) return zorv::unexpected("cannot be read: " + n.error());
        // The file became shorter after its size was taken; the resize below cuts off the unread
        // zero bytes.
        if (*n == 0) break;
        filled += *n;
    }
    text.resize(filled);
    return parse_endpoint(text);
}

zorv::Expected<void> check_process(Endpoint const& endpoint)
{
    auto const running = zorv_platform::program_of_process(endpoint.pid);
    if (!running) {
        return zorv::unexpected(fmt::format("the process {} that wrote the file is gone", endpoint.pid));
    }
    // A pid can be reused by another program, so the path is compared too when the file gives one.
    // The comparison is by path text; links are not resolved.
    if (endpoint.exe && std::filesystem::path{*endpoint.exe} != *running) {
        return zorv::unexpected(fmt::format("the process {} runs {}, not Zorv", endpoint.pid, running->string()));
    }
    return {};
}

zorv::Expected<void> check_listener_owner(tcp::socket const& socket)
{
    boost::system::error_code error;
    auto const mine = socket.local_endpoint(error);
    // Asking for the remote end after a failure would overwrite the first error, hence the
    // condition.
    auto const theirs = error ? tcp::endpoint{} : socket.remote_endpoint(error);
    if (error) return zorv::unexpected("the connection's ends cannot be read: " + error.message());
    // The listener's side of the connection: its local end is our remote one.
    auto const owner = zorv_platform::socket_owner(tcp_end(theirs), tcp_end(mine));
    if (!owner) return zorv::unexpected(std::string{"the owner of the listening socket cannot be found"});
    if (*owner != zorv_platform::current_user()) {
        return zorv::unexpected(fmt::format("the port is held by another user (uid {})", *owner));
    }
    return {};
}

// Sets no time limit itself: callers race it against a timer. On success the socket stays open for
// the auth line.
asio::awaitable<zorv::Expected<void>> prove_program(tcp::socket& socket, Endpoint const& endpoint)
{
    auto const nonce = proof::new_nonce();
    auto const line = proof::prove_line(nonce);
    if (auto const [ec, n] = co_await asio::async_write(socket, asio::buffer(line), as_result); ec) {
        co_return zorv::unexpected("cannot ask the program to prove itself: " + ec.message());
    }
    // The program says nothing more before the auth line, so everything read belongs to the answer.
    std::string received(proof::MaxProofLineBytes + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        auto const [ec, n] = co_await socket.async_read_some(
            asio::buffer(received.data() + filled, received.size() - filled), as_result);
        if (ec == asio::error::eof) co_return zorv::unexpected(std::string{"the program closed the connection"});
        if (ec) co_return zorv::unexpected("cannot read the program's proof: " + ec.message());
        filled += n;
        // An answer may arrive in pieces, so all bytes so far are judged each time: after reads of
        // 40 and 30 bytes, first 40, then 70.
        auto const answer = proof::judge_answer(std::string_view{received.data(), filled}, endpoint.token, nonce);
        if (answer == proof::Answer::refused) {
            co_return zorv::unexpected(std::string{"the program listening there does not know the token"});
        }
        if (answer == proof::Answer::proven) break;
        // With no room left, further reads would return 0 bytes and the loop would never end.
        if (filled == received.size()) {
            co_return zorv::unexpected(std::string{"the program listening there does not know the token"});
        }
    }
    // Looked up once the program has answered: by then its side of the connection is accepted.
    co_return check_listener_owner(socket);
}

// Blocks the calling thread until the attempt ends.
bool proven_program_running(std::filesystem::path const& data_folder, std::chrono::milliseconds connect_limit,
                            std::chrono::milliseconds proof_limit)
{
    auto const endpoint = read_endpoint(data_folder / "ipc.json");
    if (!endpoint || endpoint->pid == zorv_platform::process_id() || !check_process(*endpoint)) return false;

    asio::io_context io{1};
    bool proven = false;
    // The coroutine reaches its captures through this lambda object, so it needs a name that
    // outlives io.run().
    auto attempt = [&]() -> asio::awaitable<void> {
        auto const executor = co_await asio::this_coro::executor;
        tcp::socket socket{executor};
        asio::steady_timer limit{executor, connect_limit};
        tcp::endpoint const program{asio::ip::address_v4::loopback(), endpoint->port};
        auto const connected = co_await (socket.async_connect(program, as_result) || limit.async_wait(as_result));
        if (connected.index() == 1) co_return;
        if (auto const [ec] = std::get<0>(connected); ec) co_return;
        // The proof gets its full limit, however long connecting took.
        limit.expires_after(proof_limit);
        auto outcome = co_await (prove_program(socket, *endpoint) || limit.async_wait(as_result));
        // Index 1 means the timer won; testing the index first keeps std::get from throwing.
        proven = outcome.index() == 0 && std::get<0>(outcome).has_value();
    };
    asio::co_spawn(io, attempt(), asio::detached);
    io.run();
    return proven;
}

}  // namespace zorv_host
