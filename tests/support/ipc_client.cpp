/*
 * Talks to a local server over a loopback TCP socket in JSON lines, with a deadline on the waiting
 * reads. A client comes out of `connect` without a handshake, or out of `authenticated`, which
 * waits for the port and token in ipc.json first. Incoming data takes one path: `fill` appends
 * what the socket gives to `buffer_`, and the readers cut lines or the whole rest out of it, so
 * bytes left by one read are there for the next. Once `fill` has seen the end of the stream,
 * `ended_` keeps later reads off the socket.
 */
#include "tests/support/ipc_client.hpp"

#include "core/base/json_value.hpp"
#include "tests/support/eventually.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace zorv::test {

namespace json = zorv_core::json;
using Clock = std::chrono::steady_clock;

namespace {

// One attempt without waiting. A missing file, text that does not parse and a missing or wrongly
// typed field all give none, so a half-written file looks like one that is not there yet and the
// caller can try again.
std::optional<IpcInfo> read_once(std::filesystem::path const& file)
{
    std::ifstream in{file, std::ios::binary};
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto value = json::parse(text.str());
    if (!value || !value->is_object()) return std::nullopt;
    auto const port = value->find("port");
    auto const token = value->find("token");
    if (port == value->end() || !port->is_number_unsigned() || token == value->end() || !token->is_string()) {
        return std::nullopt;
    }
    return IpcInfo{.port = port->get<std::uint16_t>(), .token = token->get<std::string>(), .text = text.str()};
}

}  // namespace

std::optional<IpcInfo> read_ipc_info(std::filesystem::path const& data_dir, std::chrono::milliseconds limit)
{
    std::optional<IpcInfo> info;
    // The lambda stores each attempt in `info`, so the successful one is what gets returned; after
    // a time out `info` holds the last failed attempt, which is none.
    eventually([&] { return (info = read_once(data_dir / "ipc.json")).has_value(); }, limit);
    return info;
}

std::string auth_line(std::string_view token)
{
    json::Value line = json::Value::object();
    line["type"] = "auth";
    line["token"] = std::string{token};
    return json::dump(line);
}

IpcClient IpcClient::connect(std::uint16_t port, std::string_view from)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string{"socket: "} + std::strerror(errno));
    // The client owns the descriptor from here on, so the throws below close it through the
    // destructor.
    IpcClient client{fd};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string{from}.c_str(), &local.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + std::string{from});
    }
    // The port of `local` stays 0, which lets the system choose one; only the source address is
    // fixed, and that has to happen before connecting.
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0) {
        throw std::runtime_error(std::string{"bind: "} + std::strerror(errno));
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&target), sizeof target) != 0) {
        throw std::runtime_error(std::string{"connect: "} + std::strerror(errno));
    }
    // Without this, Nagle's algorithm may hold back a short line until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client;
}

IpcClient IpcClient::authenticated(std::filesystem::path const& data_dir)
{
    auto info = read_ipc_info(data_dir);
    if (!info) throw std::runtime_error("no ipc.json in " + data_dir.string());
    auto client = connect(info->port);
    if (!client.handshake(info->token)) throw std::runtime_error("the handshake was refused");
    return client;
}

// Leaves -1 in `other`, so that its destructor does not close the descriptor that now belongs
// here.
IpcClient::IpcClient(IpcClient&& other) noexcept
    : fd_{std::exchange(other.fd_, -1)}, buffer_{std::move(other.buffer_)}, ended_{other.ended_}
{
}

IpcClient& IpcClient::operator=(IpcClient&& other) noexcept
{
    // On self-assignment, `close` would shut the very descriptor that is to be kept.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        ended_ = other.ended_;
    }
    return *this;
}

IpcClient::~IpcClient() { close(); }

void IpcClient::close()
{
    // The descriptor is set to -1 as it is closed, so a second call, or the destructor after an
    // explicit close, does nothing. Bytes in `buffer_` stay.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool IpcClient::handshake(std::string_view token, Limit limit)
{
    if (!send(auth_line(token))) return false;
    auto const answer = read_line(limit);
    // Compares the text, not the parsed value: the same fields in another order or with spaces
    // count as a refusal, as does no answer within `limit`.
    return answer == R"({"type":"auth","ok":true})";
}

bool IpcClient::send_raw(std::string_view bytes)
{
    // The kernel may accept only part of the bytes: if it takes 3 of 10, the view moves on by 3
    // and the next round offers the other 7.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a server that closed meanwhile must not end the test program.
        auto const sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool IpcClient::send(std::string_view line)
{
    std::string framed{line};
    framed += '\n';
    return send_raw(framed);
}

// Does at most one successful receive. The deadline is a point in time, so interrupted calls and
// repeated fills by one reader do not extend the wait.
long IpcClient::fill(Clock::time_point deadline)
{
    if (ended_) return 0;
    while (true) {
        // Rounds toward zero: with 0.4 ms left, `poll` gets 0 and only checks for data that is
        // already there.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return -1;
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        auto const ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return -1;
        char chunk[65536];
        // Also reached when `poll` reports a hang-up or an error; `recv` then hands out what is
        // still queued, or returns the 0 or error that ends the stream below.
        auto const got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The end of the stream and a reset both mean that the server is gone.
            ended_ = true;
            return 0;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return got;
    }
}

// Looks in the buffer before the socket, so a buffered line comes back even with a limit of zero.
// With "a\nb\nc" buffered, the calls give "a" and "b", and "c" only once its line feed or the end
// of the stream arrives. After a time out the partial line stays for the next call.
std::optional<std::string> IpcClient::read_line(Limit limit)
{
    auto const deadline = Clock::now() + limit;
    while (true) {
        if (auto const end = buffer_.find('\n'); end != std::string::npos) {
            auto line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        auto const got = fill(deadline);
        if (got < 0) return std::nullopt;
        if (got == 0) {
            if (buffer_.empty()) return std::nullopt;
            return std::exchange(buffer_, std::string{});
        }
    }
}

std::optional<json::Value> IpcClient::read_message(Limit limit)
{
    auto const line = read_line(limit);
    if (!line) return std::nullopt;
    auto value = json::parse(*line);
    // The line has already left the buffer, so the next call goes on with the line after it.
    if (!value) return std::nullopt;
    return std::move(*value);
}

// One deadline covers the whole search: each read gets only the time still left, so a steady flow
// of other types cannot prolong it. A line that does not parse ends the search with none.
std::optional<json::Value> IpcClient::read_type(std::string_view type, Limit limit)
{
    auto const deadline = Clock::now() + limit;
    while (true) {
        auto const left = std::chrono::duration_cast<Limit>(deadline - Clock::now());
        if (left.count() < 0) return std::nullopt;
        auto message = read_message(left);
        if (!message) return std::nullopt;
        if (message->is_object() && message->value("type", std::string{}) == type) return message;
    }
}

// On a time out the bytes received so far stay in `buffer_`. A closed stream with nothing left
// gives an empty string, not none.
std::optional<std::string> IpcClient::read_until_closed(Limit limit)
{
    auto const deadline = Clock::now() + limit;
    while (true) {
        auto const got = fill(deadline);
        if (got < 0) return std::nullopt;
        if (got == 0) return std::exchange(buffer_, std::string{});
    }
}

void IpcClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

}  // namespace zorv::test
