// The HTTP client: every HTTP(S) request of the program goes through it.
//
// All transfers of the process run on one transfer loop (one thread around libcurl's multi
// interface); callers see Asio C++20 awaitables and never block:
//
//   auto client = http::Client::create(options).value();
//   http::Request request{.url = "https://example.org/file", .headers = headers};  // named: see rt.hpp
//   auto response = co_await client->send(std::move(request));
//   if (!response) return fail(response.error().message);
//   while (true) {
//       auto chunk = co_await response->next_chunk(std::chrono::seconds{30});
//       if (!chunk) return fail(chunk.error().message);  // transport error or time limit
//       if (chunk->empty()) break;                       // end of the body
//       write(*chunk);                                   // nothing more is read meanwhile
//   }
//
// Redirects are followed here, hop by hop, not by libcurl: each hop gets its own proxy, and the
// request's `origin_headers` (cookies, authorization) go only to the origin of the request's own
// address, never to another scheme, host or port. At most `MaxRedirects` hops are followed.
//
// The body is pulled: the loop holds at most one chunk that the reader has not taken and pauses
// the transfer until it is taken, so a reader that waits (a speed limiter) holds the sender back.
// A reader that only stores the bytes can instead hand the loop a `BodyWriter` for a while
// (`write_through`): the loop then gives it each piece where libcurl received it, without a copy
// and without waking the reader, until the writer stops or the body ends.
// Every wait honours Asio cancellation (for example the losing side of `||`); a cancelled or
// dropped `Response` aborts its transfer and closes its connection.
#pragma once

#include "platform/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::url {
class Url;
}

namespace zorv_core::http {

namespace asio = boost::asio;

// A redirect chain longer than this fails with `ErrorKind::too_many_redirects`.
inline constexpr int MaxRedirects = 15;

enum class Method { get, post, head };
std::string_view method_name(Method method);  // "GET", "POST", "HEAD"

// Header lines as (name, value); names are lower-case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Scheme, host and port of an address: where a login or a cookie may be sent.
struct Origin {
    std::string scheme;      // lower-case
    std::string host;        // lower-case
    std::uint16_t port = 0;  // the scheme's default port when the address names none
    bool operator==(Origin const&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);
std::optional<Origin> origin_of(url::Url const& url);

struct Request {
    Method method = Method::get;
    std::string url{};
    // The origin of `url`, when the caller has it at hand: the client then does not parse the
    // address again for it.
    std::optional<Origin> origin{};
    Headers headers{};                  // sent on every hop
    Headers origin_headers{};           // sent only while the address has the origin of `url`
    std::optional<std::string> body{};  // the form body of a POST
    bool follow_redirects = true;
    // Takes Content-Length as a plain header: libcurl neither checks nor uses it, so a value it
    // would refuse (a negative one) reaches the caller, and the body runs to the connection's end.
    // For requests whose body is not read.
    bool ignore_content_length = false;
    // When set, the whole exchange (every hop, each answer's head and the body) ends by then:
    // libcurl keeps the time, so a caller needs no timer of its own. Running out of it fails the
    // send, or the body's next chunk, with `ErrorKind::timed_out`.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};

enum class ErrorKind {
    transport,           // connection, proxy, TLS handshake, broken body
    timed_out,           // a time limit of the caller or the connect limit passed
    tls_certificate,     // the server's certificate was not accepted
    build_request,       // the request could not be made (bad address, bad header)
    too_many_redirects,  // more than MaxRedirects hops
    bad_redirect,        // a Location that cannot be followed
    cancelled,           // the caller cancelled the wait, aborted the transfer, or the loop stopped
};

struct Error {
    ErrorKind kind = ErrorKind::transport;
    std::string message;  // the client's own text, with the causes it knows appended
};

template <class T>
using Result = zorv::Expected<T, Error>;

namespace detail {
struct Transfer;
}

// Takes body bytes on the transfer loop's thread, where libcurl received them. A reader that only
// stores the bytes then pays neither a copy into the reader's buffer nor a wake-up of its task per
// piece: it sleeps until the writer stops or the body ends.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    struct Taken {
        std::size_t bytes = 0;  // the first bytes of the piece that the writer stored
        bool stop = false;      // the writer takes nothing more
    };
    // Called on the transfer loop's thread, one call at a time, never after `write_through`
    // returned. It must not block for long (every transfer of the process waits meanwhile) and
    // must not touch the `Response`. Taking fewer bytes than offered also stops the writer.
    virtual Taken write(std::span<char const> bytes) = 0;
};

// How a `Response::write_through` ended.
struct WriteThrough {
    std::uint64_t bytes = 0;  // what the writer took during the call
    enum class End {
        stopped,  // the writer stopped (what it left over is kept for `next_chunk`)
        held,     // bytes are waiting for `next_chunk`, which must take them first
        ended,    // the body ended and the writer took all of it
    };
    End end = End::stopped;
};

// An answer: the head of the last hop, then its body chunk by chunk. Movable, not copyable.
// Destroying it (or `abort`) before the body ended aborts the transfer.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    std::string const& http_version() const;  // "1.1", "2", ... as the status line said
    std::string const& url() const;           // the address that answered, after redirects
    Headers const& headers() const;           // in arrival order, names lower-case
    std::optional<std::string_view> header(std::string_view lower_name) const;  // the first one
    std::vector<std::string_view> header_values(std::string_view lower_name) const;

    // The next piece of the body, valid until the next call; empty at the end of the body.
    // Fails with `ErrorKind::timed_out` when no byte arrives within `limit`. At most `max_bytes`
    // (at least 1) are handed out; the rest stays with the transfer, which holds the sender back
    // as for a chunk not taken, and goes unread with it when the response is dropped.
    asio::awaitable<Result<std::span<char const>>> next_chunk(
        std::chrono::milliseconds limit, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

    // Hands the body to `writer` as it arrives until the writer stops or the body ends. Fails
    // as `next_chunk` does: on a transport error, when no byte arrives within `limit`, and when the
    // wait is cancelled. Whatever way it returns, the writer is no longer called, nor running.
    asio::awaitable<Result<WriteThrough>> write_through(std::shared_ptr<BodyWriter> writer,
                                                        std::chrono::milliseconds limit);

    // The rest of the body, without waiting, when the transfer has already ended well and the
    // bytes not handed out yet are exactly `length`; none, and nothing taken, otherwise (bytes may
    // still come, or the body failed: the next `next_chunk` says how). Any thread.
    std::optional<std::vector<char>> take_ended_body(std::size_t length);

    void abort();

private:
    friend class Client;
    explicit Response(std::shared_ptr<detail::Transfer> transfer);
    asio::awaitable<Result<void>> wait_for_head();

    std::shared_ptr<detail::Transfer> transfer_;
    std::vector<char> chunk_;  // the bytes handed out last; swapped with the loop's buffer
};

// The thread that runs every transfer. One is shared by the process; tests may make their own.
class TransferLoop {
public:
    static std::shared_ptr<TransferLoop> shared();
    static std::shared_ptr<TransferLoop> create();
    ~TransferLoop();  // aborts the transfers still running and joins the thread
    TransferLoop(TransferLoop const&) = delete;
    TransferLoop& operator=(TransferLoop const&) = delete;

    std::size_t active_transfers() const;

    struct Impl;

private:
    TransferLoop();
    std::shared_ptr<Impl> impl_;
    friend class Client;
    friend class Response;
};

enum class ProxyCovers { all, http, https };

struct ProxyCredentials {
    std::string user;
    std::string password;
};

// A proxy for some requests: the first rule that covers a request's scheme carries it unless
// the request's host is on the rule's bypass list (comma-separated hosts, domains, addresses).
struct ProxyRule {
    ProxyCovers covers = ProxyCovers::all;
    std::string address{};  // "http://host:port", "socks5h://host:port", ...
    std::optional<ProxyCredentials> credentials{};
    std::string bypass{};
};

// Chooses the proxy of one request address: an address as in `ProxyRule`, or nothing for direct.
using ProxyDecider = std::function<std::optional<std::string>(std::string const& url)>;

struct ProxyConfig {
    enum class Mode {
        system,       // the proxy environment variables (http_proxy, https_proxy, all_proxy, no_proxy)
        none,         // every request goes direct, whatever the environment says
        rules,        // `rules`; a request no rule takes goes direct
        per_request,  // `decide` for every hop
    };
    Mode mode = Mode::system;
    std::vector<ProxyRule> rules{};
    ProxyDecider decide{};
};

struct ClientOptions {
    std::chrono::seconds connect_timeout{30};  // TCP, proxy and TLS set-up of one connection
    bool verify_tls = true;                    // false: any certificate and host name are accepted
    // PEM certificates trusted in place of the system's (a test's own authority).
    std::optional<std::string> trusted_ca_pem{};
    ProxyConfig proxy{};
    std::size_t max_chunk = 512 * 1024;  // the most bytes the loop holds for a reader
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Fails with the reason when a proxy address cannot be used.
    static zorv::Expected<std::shared_ptr<Client>> create(ClientOptions options,
                                                          std::shared_ptr<TransferLoop> loop = TransferLoop::shared());

    // Sends the request, follows redirects, and answers with the head of the last hop.
    // The client must stay alive until the answer (the returned awaitable keeps it alive).
    asio::awaitable<Result<Response>> send(Request request) const;

    ClientOptions const& options() const { return options_; }

    Client(ClientOptions options, std::shared_ptr<TransferLoop> loop);

private:
    static asio::awaitable<Result<Response>> send_hops(std::shared_ptr<Client const> client, Request request);

    ClientOptions options_;
    std::shared_ptr<TransferLoop> loop_;
};

// The address `location` points to, read relative to `base`; nothing when it cannot be read.
std::optional<std::string> resolve_location(std::string const& base, std::string const& location);

}  // namespace zorv_core::http
