// The loopback media server: an HTTP/1.1 server on 127.0.0.1 for the player page and outside
// players, one request per connection. A second caller of `ensure_started` waits for the first.
#include "core/play/server.hpp"

#include "core/base/async_lock.hpp"
#include "core/base/await.hpp"
#include "core/base/tcp.hpp"
#include "core/base/text.hpp"
#include "core/manager/player_session.hpp"
#include "platform/log.hpp"
#include "platform/peer_user.hpp"
#include "platform/sockets.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace zorv_core::play {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& play_server_log() { return *zorv::log::logger<"zorv_core::play">(); }

// Asio sends with MSG_NOSIGNAL where the system has it, so a client gone meanwhile gives a write
// error instead of SIGPIPE; without it the program would die on the first such client.
#if !defined(BOOST_ASIO_HAS_MSG_NOSIGNAL)
#error "sends must not raise SIGPIPE"
#endif

// Writes all of `bytes`, looping over partial sends; a send that takes nothing is a failure. With
// `stop`, a send still waiting for a client that reads nothing ends when `stop` is cancelled (the
// play session ended), so nothing waits for a closed player.
rt::Task<bool> loop_send_all(tcp::socket& stream, std::string_view bytes, std::optional<rt::CancelToken> stop = {})
{
    using namespace asio::experimental::awaitable_operators;
    while (!bytes.empty()) {
        auto send = stream.async_send(asio::buffer(bytes.data(), bytes.size()), rt::Await);
        std::tuple<boost::system::error_code, std::size_t> outcome;
        if (stop) {
            if (stop->cancelled()) co_return false;
            auto raced = co_await (std::move(send) || rt::until_cancelled(*stop));
            if (raced.index() == 1) co_return false;
            outcome = std::get<0>(raced);
        } else {
            outcome = co_await std::move(send);
        }
        auto const [failure, sent] = outcome;
        if (failure || sent == 0) co_return false;
        bytes.remove_prefix(sent);
    }
    co_return true;
}

// Writes a body that stays in its file, one piece of at most a loopback piece at a time, each
// read just before it is sent.
rt::Task<bool> loop_send_file_span(tcp::socket& stream, FileSpan span, rt::CancelToken stop)
{
    auto piece = std::make_shared<std::string>();  // one buffer for the whole body
    std::uint64_t done = 0;
    while (done < span.length) {
        auto const n = std::min<std::uint64_t>(span.length - done, LoopbackPieceBytes);
        auto read = [piece, path = span.path, at = span.offset + done, n] {
            return read_range_into(*piece, path, at, n);
        };
        if (!co_await rt::blocking(std::move(read))) co_return false;
        if (!co_await loop_send_all(stream, *piece, stop)) co_return false;
        done += n;
    }
    co_return true;
}

zorv_platform::TcpEnd loop_tcp_end(tcp::endpoint const& endpoint)
{
    zorv_platform::TcpEnd end;
    end.port = endpoint.port();
    auto const address = endpoint.address();
    if (address.is_v4()) {
        auto const bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    } else {
        end.v6 = true;
        auto const bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    }
    return end;
}

// Whether the peer of `stream` runs as this process's user: its socket is looked up in the
// system's tables, and a peer that cannot be found counts as a stranger.
rt::Task<bool> loop_peer_is_own_user(tcp::socket& stream)
{
    boost::system::error_code error;
    auto const peer = stream.remote_endpoint(error);
    if (error) co_return false;
    auto const own = stream.local_endpoint(error);
    if (error) co_return false;
    auto lookup = [peer = loop_tcp_end(peer), own = loop_tcp_end(own)] {
        return zorv_platform::socket_owner(peer, own);
    };
    auto const uid = co_await rt::blocking(std::move(lookup));
    co_return uid&&* uid == zorv_platform::current_user();
}

void loop_close_quietly(tcp::socket& stream)
{
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    stream.close(ignored);
}

// The status line and the lines every answer carries: a download is served as the bytes it is,
// never as a page. Browsers do not guess another type, and whatever a browser is made to show
// from this origin runs in a sandbox of its own, so that no download can read the server's
// token from its own address and fetch the others.
std::string play_status_line(std::uint16_t status)
{
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    line += reason_phrase(status);
    line += "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";
    return line;
}

}  // namespace

// ---- Request heads -----------------------------------------------------------------------------

HeadStatus head_status(std::string_view received, std::size_t searched)
{
    if (received.size() < 4) return HeadStatus::Incomplete;
    auto const from = searched > 3 ? std::min(searched - 3, received.size()) : 0;
    if (received.find("\r\n\r\n", from) != std::string_view::npos) return HeadStatus::Complete;
    return received.size() > HeadLimitBytes ? HeadStatus::TooLarge : HeadStatus::Incomplete;
}

RequestHead parse_request_head(std::string_view received)
{
    auto const text = text::utf8_lossy(received);
    std::string_view rest = text;
    RequestHead head;
    bool first = true;
    while (!rest.empty()) {
        auto const end = rest.find("\r\n");
        auto const line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        if (std::exchange(first, false)) {
            auto const space = line.find(' ');
            if (space == std::string_view::npos) {
                head.method = std::string{line};
                continue;
            }
            head.method = std::string{line.substr(0, space)};
            auto const after = line.substr(space + 1);
            head.target = std::string{after.substr(0, after.find(' '))};
            continue;
        }
        if (line.empty()) break;  // the end of the head
        if (head.range) continue;
        auto const colon = line.find(':');
        if (colon != 5 || text::ascii_lower(line.substr(0, 5)) != "range") continue;
        head.range = std::string{text::trim_spaces(line.substr(colon + 1))};
    }
    return head;
}

std::optional<std::pair<std::uint64_t, PlayRoute>> route_of_target(std::string_view target, std::string_view token)
{
    auto const path = target.substr(0, target.find('?'));
    if (path.size() < token.size() + 2 || path[0] != '/' || path.substr(1, token.size()) != token ||
        path[token.size() + 1] != '/') {
        return std::nullopt;
    }
    return PlayRoute::parse(path.substr(token.size() + 2));
}

std::string_view reason_phrase(std::uint16_t status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Error";
    }
}

std::string status_only_head(std::uint16_t status)
{
    return play_status_line(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

bool is_file_route(PlayRoute const& route)
{
    return std::holds_alternative<PlayRoute::File>(route.value) ||
           std::holds_alternative<PlayRoute::Track>(route.value);
}

std::string reply_head(Reply const& reply, PlayRoute const& route, bool had_range, std::uint64_t range_first,
                       std::optional<std::uint64_t> range_last, std::string_view page_origin)
{
    if (reply.status >= 400) {
        auto head = play_status_line(reply.status) + "Content-Length: 0\r\n";
        if (reply.status == 416 && reply.size.kind == ReplySize::Kind::Total) {
            head += "Content-Range: bytes */" + std::to_string(reply.size.total) + "\r\n";
        }
        return head + "Connection: close\r\n\r\n";
    }
    std::string lines = "Content-Type: " + reply.content_type + "\r\n";
    if (!page_origin.empty()) lines += "Access-Control-Allow-Origin: " + std::string{page_origin} + "\r\n";
    lines += "Connection: close\r\n";
    std::uint16_t status = reply.status;
    switch (reply.size.kind) {
    case ReplySize::Kind::Open: status = 200; break;
    case ReplySize::Kind::Whole: {
        auto const length = reply.file ? reply.file->length : reply.body.size();
        lines += "Content-Length: " + std::to_string(length) + "\r\n";
        break;
    }
    case ReplySize::Kind::Total: {
        auto const n = reply.size.total;
        auto const first = had_range ? range_first : 0;
        // A Total reply comes only for a first byte below n, so n - 1 does not wrap.
        auto last = n - 1;
        if (had_range && range_last && *range_last < last) last = *range_last;
        if (is_file_route(route)) lines += "Accept-Ranges: bytes\r\n";
        lines += "Content-Length: " + std::to_string(last >= first ? last - first + 1 : 0) + "\r\n";
        if (had_range) {
            lines += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                     std::to_string(n) + "\r\n";
        }
        status = had_range ? 206 : 200;
        break;
    }
    }
    return play_status_line(status) + lines + "\r\n";
}

// ---- Connections -------------------------------------------------------------------------------

rt::Task<bool> write_head_only(tcp::socket& stream, std::uint16_t status)
{
    co_return co_await loop_send_all(stream, status_only_head(status));
}

rt::Task<void> watch_client(std::shared_ptr<tcp::socket> stream, rt::CancelToken token)
{
    char buffer[WatchBytes];
    while (true) {
        auto [failure, read] = co_await stream->async_read_some(asio::buffer(buffer), rt::Await);
        if (failure == asio::error::operation_aborted) co_return;  // stopped: the answer is done
        if (failure || read == 0) break;
    }
    token.cancel();
}

rt::Task<void> serve_connection(tcp::socket stream, std::weak_ptr<manager::PlayerSession> manager_session,
                                std::weak_ptr<PlayServer> server, std::optional<ProofGate::Pass> unproven)
{
    if (!co_await loop_peer_is_own_user(stream)) {
        boost::system::error_code ignored;
        stream.close(ignored);
        co_return;
    }

    // 1. The head.
    std::string received;
    received.reserve(HeadReadBytes);
    std::size_t searched = 0;
    while (true) {
        char buffer[HeadReadBytes];
        auto [failure, read] = co_await stream.async_read_some(asio::buffer(buffer), rt::Await);
        if (failure || read == 0) {
            loop_close_quietly(stream);
            co_return;
        }
        received.append(buffer, read);
        auto const status = head_status(received, searched);
        searched = received.size();
        if (status == HeadStatus::Complete) break;
        if (status == HeadStatus::TooLarge) {
            loop_close_quietly(stream);
            co_return;
        }
    }
    auto const head = parse_request_head(received);
    received = {};

    // 2. What it asks for.
    auto const state = server.lock();
    auto const parsed = state ? route_of_target(head.target, state->token) : std::nullopt;
    if (!parsed) {
        co_await write_head_only(stream, 404);
        loop_close_quietly(stream);
        co_return;
    }
    // The path carries the token: the peer knows it.
    if (unproven) unproven->proven();
    if (head.method != "GET" && head.method != "HEAD") {
        co_await write_head_only(stream, 405);
        loop_close_quietly(stream);
        co_return;
    }
    auto const range = head.range ? parse_range_header(*head.range) : std::nullopt;
    PlayRequest request{.download_id = parsed->first,
                        .route = parsed->second,
                        .first = range ? range->first : 0,
                        .last = range ? range->last : std::nullopt,
                        .max_piece = is_file_route(parsed->second) ? LoopbackPieceBytes : NoPieceLimit,
                        .streamed = true};

    // 3. The answer, watched: a client that leaves cancels the request's token.
    auto const request_token = state->session(request.download_id).child();
    std::shared_ptr<tcp::socket> watched;
    if (auto copy = zorv_platform::duplicate_socket(stream.native_handle())) {
        boost::system::error_code error;
        watched = std::make_shared<tcp::socket>(stream.get_executor());
        watched->assign(stream.local_endpoint(error).protocol(), *copy, error);
        if (error) {
            zorv_platform::close_descriptor(*copy);
            watched.reset();
        }
    }
    std::optional<rt::JoinHandle<void>> watcher;
    if (watched) watcher.emplace(rt::spawn(request_token.child(), watch_client(watched, request_token)));

    auto held = manager_session.lock();
    auto reply = co_await respond(held, state, request, request_token);
    // The head goes out also for a cancelled request (not raced with its token): 499 is the answer.
    auto const head_bytes =
        reply_head(reply, request.route, range.has_value(), request.first, request.last, state->page_origin());
    bool written = co_await loop_send_all(stream, head_bytes);
    if (written && head.method == "GET" && reply.status < 400) {
        written = reply.file ? co_await loop_send_file_span(stream, *reply.file, request_token)
                             : co_await loop_send_all(stream, reply.body, request_token);
        auto position = request.first;
        auto piece = reply.file ? reply.file->length : reply.body.size();
        // A full first piece with more asked for: the rest waits a moment (see `FirstPiecePause`).
        bool const more = !request.last || request.first + piece <= *request.last;
        if (written && held && is_file_route(request.route) && piece == LoopbackPieceBytes && more) {
            try {
                co_await held->clock().sleep(FirstPiecePause, request_token);
            } catch (boost::system::system_error const& error) {
                // Cancelled: the client went or the session ended; the next answer says so.
                if (error.code() != asio::error::operation_aborted) throw;
            }
        }
        while (written && is_file_route(request.route) && piece > 0) {
            position += piece;
            if (request.last && position > *request.last) break;
            reply = {};
            request.first = position;
            request.max_piece = LoopbackPieceBytes;
            reply = co_await respond(held, state, request, request_token);
            if (reply.status >= 400 || reply.body.empty()) break;
            piece = reply.body.size();
            written = co_await loop_send_all(stream, reply.body, request_token);
        }
    }

    // 4. Done.
    if (watcher) watcher->cancel();
    loop_close_quietly(stream);
}

rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::weak_ptr<manager::PlayerSession> session,
                           std::weak_ptr<PlayServer> server)
{
    // Peers not yet known to be this user's with the token: each costs an owner lookup and may
    // then take its time over its head.
    ProofGate unproven;
    bool refusing = false;  // the log says once per run of refusals that the gate is full
    while (true) {
        auto [failure, socket] = co_await tcp_accept(*listener);
        if (failure == asio::error::would_block || failure == asio::error::try_again) continue;
        if (failure) {
            if (failure != asio::error::operation_aborted) {
                play_server_log().warn("the player server stopped accepting: {}", failure.message());
            }
            co_return;
        }
        auto pass = unproven.enter();
        if (!pass) {
            if (!std::exchange(refusing, true)) {
                play_server_log().warn(
                    "the player server has {} connections that have not shown their token; "
                    "closing more at once",
                    MaxUnproven);
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        refusing = false;
        rt::spawn(serve_connection(std::move(socket), session, server, std::move(pass)));
    }
}

// ---- The server's cell ---------------------------------------------------------------------------

struct PlayServer::Listener {
    mutable std::mutex mutex;
    std::optional<tcp::endpoint> address;           // guarded by mutex
    std::weak_ptr<manager::PlayerSession> session;  // guarded by mutex
    std::string page_origin;                        // guarded by mutex
    rt::AsyncLock starting;                         // one starter at a time
    std::optional<rt::JoinHandle<void>> loop;       // guarded by mutex
};

std::shared_ptr<PlayServer::Listener> PlayServer::make_listener() { return std::make_shared<Listener>(); }

PlayServer::~PlayServer()
{
    std::lock_guard lock{listener_->mutex};
    if (listener_->loop) listener_->loop->cancel();
}

void PlayServer::set_manager(std::weak_ptr<manager::PlayerSession> session)
{
    std::lock_guard lock{listener_->mutex};
    listener_->session = std::move(session);
}

void PlayServer::set_page_origin(std::string origin)
{
    std::lock_guard lock{listener_->mutex};
    listener_->page_origin = std::move(origin);
}

std::string PlayServer::page_origin() const
{
    std::lock_guard lock{listener_->mutex};
    return listener_->page_origin;
}

std::optional<tcp::endpoint> PlayServer::address() const
{
    std::lock_guard lock{listener_->mutex};
    return listener_->address;
}

rt::Task<std::optional<tcp::endpoint>> PlayServer::ensure_started()
{
    auto const listener = listener_;
    if (auto known = address()) co_return known;
    auto hold = co_await listener->starting.lock();
    if (auto known = address()) co_return known;

    auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
    tcp::endpoint const endpoint{asio::ip::address_v4::loopback(), 0};
    boost::system::error_code error;
    error = tcp_open(*acceptor, endpoint.protocol());
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    tcp::endpoint bound;
    if (!error) bound = acceptor->local_endpoint(error);
    if (error) {
        play_server_log().warn("cannot start the player server: {}", error.message());
        co_return std::nullopt;
    }
    std::lock_guard lock{listener->mutex};
    listener->loop.emplace(rt::spawn(accept_loop(std::move(acceptor), listener->session, weak_from_this())));
    listener->address = bound;
    co_return bound;
}

}  // namespace zorv_core::play
