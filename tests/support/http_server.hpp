// A loopback HTTP/1.1 server for tests and benchmarks.
//
// It listens on 127.0.0.1 with a port the system picks, runs on a thread of its own, and answers
// each request with the `Reply` that the test's handler returns for it. A reply can be an honest
// one (`serve_resource` answers ranges, validators and HEAD like a good server) or a scripted
// fault: a lie about the range, a dropped connection, a throttled or stalled body, a slow head,
// an endless body. Every request is recorded so that a test asserts on what the client sent.
//
//   zorv::test::HttpServer server;
//   auto file = zorv::test::Resource::generated(1 << 20);
//   server.route("/file", [&](auto const& request) { return serve_resource(request, file); });
//   ... download server.url("/file") ...
//   EXPECT_EQ(server.requests().at(0).header("range"), "bytes=0-");
//
// Handlers run on the server's thread, one request at a time per connection; state they share
// with the test needs its own synchronisation (an atomic counter is usually enough).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::test {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it. Header names are lower-cased; values are trimmed.
struct ReceivedRequest {
    std::string method;
    std::string target;  // as sent: "/path?q" or, to a proxy, "http://host:port/path"
    std::string version;
    HeaderLines headers;
    std::string body;
    std::uint64_t connection = 0;  // the accepted connection it came on, counted from 0
    std::uint64_t index = 0;       // the request's place among all requests, counted from 0
    std::uint16_t port = 0;        // the server's port (tells two servers' requests apart)

    // The first value of the header, or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of the header, in order.
    std::vector<std::string> header_values(std::string_view name) const;
    // The target without its query.
    std::string path() const;
};

// The bytes of a file the server offers: held in memory, or made from their offset so that a
// benchmark can serve a gigabyte without holding it. `expected_bytes` gives them back for checks.
class Resource {
public:
    static Resource text(std::string bytes);
    // `size` bytes of a fixed pseudo-random pattern; the same size always gives the same bytes.
    static Resource generated(std::uint64_t size);

    std::uint64_t size() const { return size_; }
    // Copies the bytes [offset, offset + out.size()) into `out`.
    void read(std::uint64_t offset, char* out, std::size_t count) const;
    std::string slice(std::uint64_t offset, std::uint64_t count) const;
    std::string bytes() const { return slice(0, size_); }

private:
    std::shared_ptr<std::string const> data_;  // null for generated content
    std::uint64_t size_ = 0;
};

// The answer to one request: the head, then the body, with optional faults.
struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase of the status
    HeaderLines headers;

    // The body: `body_resource` bytes [body_offset, body_offset + body_length) when set, else `body`.
    std::string body;
    std::optional<Resource> body_resource;
    std::uint64_t body_offset = 0;
    std::uint64_t body_length = 0;
    // Keep sending pattern bytes until the client goes away; no content-length is sent.
    bool endless = false;
    // Send no content-length: the end of the body is the end of the connection.
    bool omit_content_length = false;
    // A HEAD request: the head says the length, but no body follows.
    bool head_only = false;

    // Faults.
    std::chrono::milliseconds head_delay{0};        // wait before the status line
    std::optional<std::uint64_t> drop_after;        // close the connection after this many body bytes
    std::optional<std::uint64_t> stall_after;       // stop sending (but keep the connection) after this many
    std::optional<std::uint64_t> bytes_per_second;  // throttle this body on its connection
    bool close = false;                             // close the connection after the reply
    std::optional<std::string> garbage;             // these bytes instead of any answer, then close

    Reply& header(std::string name, std::string value);

    static Reply text(int status, std::string body);
    static Reply redirect(int status, std::string location);
    static Reply not_found();
    // 401 with `www-authenticate: Basic realm="<realm>"`.
    static Reply basic_challenge(std::string_view realm);
    // 401 with a Digest challenge; `qop` and `algorithm` are left out when empty.
    static Reply digest_challenge(std::string_view realm, std::string_view nonce, std::string_view algorithm = "MD5",
                                  std::string_view qop = "auth", std::string_view opaque = "");
    // 503 (or `status`) with a retry-after header.
    static Reply retry_after(std::string value, int status = 503);
};

// How `serve_resource` behaves; the defaults make an honest server.
struct ServeOptions {
    bool ranges = true;           // honour Range (206); false: always 200 with the whole file
    std::string etag{};           // sent when not empty; If-Range compares with it
    std::string last_modified{};  // sent when not empty
    bool accept_ranges_header = true;
    std::int64_t shift_range = 0;                   // 206 with Content-Range and body moved by this many bytes
    std::optional<std::uint64_t> total_override{};  // Content-Range total that lies about the size
    bool omit_content_range = false;                // 206 without a Content-Range header
    std::optional<std::string> content_range{};     // 206 with this Content-Range instead of the true one
};

// Answers `request` for `resource` like a web server: GET and HEAD, "bytes=a-b", "bytes=a-",
// "bytes=-n", If-Range by ETag or date, 416 past the end. Faults of `options` are applied.
Reply serve_resource(ReceivedRequest const& request, Resource const& resource, ServeOptions const& options = {});

// Checks the request's Authorization against a user name and password.
bool basic_authorized(ReceivedRequest const& request, std::string_view user, std::string_view password);
// Checks a Digest Authorization (RFC 7616, MD5/SHA-256 and their -sess forms, qop auth or none)
// for this nonce; the method and uri are taken from the request.
bool digest_authorized(ReceivedRequest const& request, std::string_view user, std::string_view password,
                       std::string_view realm, std::string_view nonce);

using Handler = std::function<Reply(ReceivedRequest const&)>;

struct ServerOptions {
    // Serve https with a self-signed certificate for 127.0.0.1 and localhost, made at start-up
    // (clients must switch certificate checks off, or see a certificate error).
    bool tls = false;
    // The port to listen on; 0 lets the system pick one (what tests should do).
    std::uint16_t port = 0;
    // The loopback address to listen on: another one (127.0.0.2) is another host to a client.
    std::string host = "127.0.0.1";
};

class HttpServer {
public:
    // Starts listening at once; `url()` is valid after the constructor returns.
    explicit HttpServer(ServerOptions options = {});
    // Stops the thread and closes every connection.
    ~HttpServer();
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    std::uint16_t port() const;
    // The self-signed certificate of a TLS server in PEM (empty without TLS), for a client that
    // should trust exactly it.
    std::string certificate_pem() const;
    // "http://<host>:<port>" (https with TLS) followed by `path`.
    std::string url(std::string_view path = "/") const;
    // "<host>:<port>".
    std::string authority() const;

    // The handler for requests whose path (the target without query) equals `path`; the last
    // route set for a path wins. Requests to an unknown path get 404.
    void route(std::string path, Handler handler);
    // The handler for every request no route takes (to play a proxy, for instance).
    void fallback(Handler handler);

    // Copies of the requests received so far, in arrival order.
    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests arrived; false when `limit` passes first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{10}) const;
    // Connections accepted so far and connections open now.
    std::uint64_t connections_accepted() const;
    std::uint64_t connections_open() const;
    // Waits until no connection is open; false when `limit` passes first.
    bool wait_for_no_connections(std::chrono::milliseconds limit = std::chrono::seconds{10}) const;
    void clear_requests();
    // Body bytes written to all connections so far.
    std::uint64_t body_bytes_sent() const;
    // How many answers to the requests before `index` (their place among all requests) have
    // ended their bodies so far, whole or cut off by the client.
    std::size_t bodies_ended_before(std::uint64_t index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("OK", "Partial Content"), empty when unknown.
std::string_view reason_phrase(int status);

}  // namespace zorv::test
