/*
 * Accepts TCP or TLS connections on one background thread and answers HTTP/1.1 requests with
 * replies built by handlers, misbehaving on purpose where a reply asks for it. `accept_loop`
 * spawns a `session` coroutine per connection; the session reads a request, records it, gets a
 * reply from `answer` and hands it to `send_reply`, whose result decides whether the connection
 * stays open. The test's threads meet that thread in `Impl`, through a mutex, a condition variable
 * and an atomic byte counter. The server must be destroyed in order: stop the context, join the
 * thread, then free `Impl`. The rest builds honest or faulty replies and checks Basic and Digest
 * credentials.
 */
#include "tests/support/http_server.hpp"

#include "tests/support/self_signed.hpp"

#include "platform/sockets.hpp"

#include <openssl/evp.h>

#include <boost/asio/ssl.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and bytes above 127 pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text)
{
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    // The size test must come first: this form of `std::equal` takes its length from `a` and would
    // read past the end of a shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Returns a view into the caller's buffer, so the text must outlive the result. A carriage return
// is stripped at the back only.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Accepts decimal digits only, with blanks allowed around them. "12x" fails because parsing stops
// before the end, "-1" and "+1" because `from_chars` takes no sign here, and a number beyond 64
// bits because it reports an error instead of wrapping.
std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    text = trim(text);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// splitmix64: a fast, well-spread pattern, so that a misplaced block never matches by chance.
std::uint64_t pattern_word(std::uint64_t index)
{
    std::uint64_t z = index + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Makes the bytes from their absolute offset, so any split into calls yields the same content.
// Offset 13 with count 10 takes 3 bytes from word 1 (skip 5), then 7 bytes from word 2 (skip 0).
void fill_pattern(std::uint64_t offset, char* out, std::size_t count)
{
    while (count > 0) {
        std::uint64_t word = pattern_word(offset / 8);
        std::size_t skip = offset % 8;
        std::size_t take = std::min<std::size_t>(8 - skip, count);
        std::memcpy(out, reinterpret_cast<char const*>(&word) + skip, take);
        out += take;
        offset += take;
        count -= take;
    }
}

std::string hex(unsigned char const* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The prefix test lets "SHA-256-sess" pick SHA-256 as well; every other name, the empty one
// included, ends up as MD5. The session form changes only how the caller builds its input, not the
// hash function.
std::string digest_hex(std::string_view algorithm, std::string_view text)
{
    std::string upper;
    for (char c : algorithm) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    EVP_MD const* md = upper.starts_with("SHA-256") ? EVP_sha256() : EVP_md5();
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, md, nullptr);
    return hex(out.data(), size);
}

std::string base64(std::string_view text)
{
    // `EVP_EncodeBlock` writes a terminating NUL after the text, hence the extra byte. Five input
    // bytes need 4 * ((5 + 2) / 3) = 8 characters, so 9 are reserved and the resize to the
    // returned 8 drops the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Reads `name=value` and `name="value"` pairs of an authorization header.
std::map<std::string, std::string> auth_params(std::string_view text)
{
    // Names are lowered so that lookups can use one spelling; a repeated name keeps its last
    // value.
    std::map<std::string, std::string> params;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        std::size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string name = lowered(trim(text.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        // Quoted values need their own branch because they may contain commas and backslash
        // escapes. An unquoted one, such as `nc=00000001`, runs up to the next comma.
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            ++i;
        } else {
            while (i < text.size() && text[i] != ',') value += text[i++];
            value = std::string{trim(value)};
        }
        params[name] = value;
    }
    return params;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests and resources

std::optional<std::string> ReceivedRequest::header(std::string_view name) const
{
    // Headers stay in a list rather than a map so that repeated ones survive; this returns the
    // first match and `header_values` collects them all.
    for (auto const& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> ReceivedRequest::header_values(std::string_view name) const
{
    std::vector<std::string> out;
    for (auto const& [key, value] : headers) {
        if (iequals(key, name)) out.push_back(value);
    }
    return out;
}

std::string ReceivedRequest::path() const
{
    std::string_view t = target;
    if (auto scheme = t.find("://"); scheme != std::string_view::npos && scheme < t.find('/')) {
        auto slash = t.find('/', scheme + 3);
        t = slash == std::string_view::npos ? std::string_view{"/"} : t.substr(slash);
    }
    return std::string{t.substr(0, t.find('?'))};
}

Resource Resource::text(std::string bytes)
{
    Resource r;
    r.size_ = bytes.size();
    // The size is taken before the move empties `bytes`. Copies of the resource share this one
    // immutable string, so putting it in a reply does not copy the content.
    r.data_ = std::make_shared<std::string const>(std::move(bytes));
    return r;
}

Resource Resource::generated(std::uint64_t size)
{
    Resource r;
    r.size_ = size;
    return r;
}

// Does no bounds check: for in-memory data the caller must keep offset + count within `size()`.
// `slice` clamps before it calls this, and `serve_resource` computes ranges that fit.
void Resource::read(std::uint64_t offset, char* out, std::size_t count) const
{
    if (data_) {
        std::memcpy(out, data_->data() + offset, count);
    } else {
        fill_pattern(offset, out, count);
    }
}

std::string Resource::slice(std::uint64_t offset, std::uint64_t count) const
{
    // Clamping the offset first keeps the subtraction below from wrapping. With 10 bytes, offset 8
    // and count 5 give 2 bytes, and offset 20 gives an empty string.
    offset = std::min(offset, size_);
    count = std::min(count, size_ - offset);
    std::string out(count, '\0');
    read(offset, out.data(), count);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Replies

Reply& Reply::header(std::string name, std::string value)
{
    // Appends without replacing, so a handler can send the same header twice, for example two
    // challenges. Returning the reply allows chained calls.
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply Reply::text(int status, std::string body)
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.header("content-type", "text/plain");
    return r;
}

Reply Reply::redirect(int status, std::string location)
{
    Reply r;
    r.status = status;
    r.header("location", std::move(location));
    return r;
}

Reply Reply::not_found() { return text(404, "not found"); }

Reply Reply::basic_challenge(std::string_view realm)
{
    Reply r = text(401, "login needed");
    r.header("www-authenticate", "Basic realm=\"" + std::string{realm} + "\"");
    return r;
}

Reply Reply::digest_challenge(std::string_view realm, std::string_view nonce, std::string_view algorithm,
                              std::string_view qop, std::string_view opaque)
{
    // The values go between the quotes unescaped, so a quote or backslash in them reaches the
    // client as it stands. The algorithm is sent as a bare token, while the other values are
    // quoted.
    std::string value = "Digest realm=\"" + std::string{realm} + "\", nonce=\"" + std::string{nonce} + "\"";
    if (!qop.empty()) value += ", qop=\"" + std::string{qop} + "\"";
    if (!algorithm.empty()) value += ", algorithm=" + std::string{algorithm};
    if (!opaque.empty()) value += ", opaque=\"" + std::string{opaque} + "\"";
    Reply r = text(401, "login needed");
    r.header("www-authenticate", std::move(value));
    return r;
}

Reply Reply::retry_after(std::string value, int status)
{
    Reply r = text(status, "busy");
    // The value is passed on as given, so a test can send seconds, an HTTP date or nonsense.
    r.header("retry-after", std::move(value));
    return r;
}

// Falls back to a plain 200 whenever the range is absent, malformed, switched off or made void by
// If-Range; only a well-formed range that starts past the end gets 416. The validators are added
// first so that both 200 and 206 carry them.
Reply serve_resource(ReceivedRequest const& request, Resource const& resource, ServeOptions const& options)
{
    std::uint64_t const size = resource.size();
    Reply r;
    if (!options.etag.empty()) r.header("etag", options.etag);
    if (!options.last_modified.empty()) r.header("last-modified", options.last_modified);
    if (options.ranges && options.accept_ranges_header) r.header("accept-ranges", "bytes");
    r.head_only = request.method == "HEAD";

    // Completes the `r` captured by reference and returns a copy, so the headers added above are
    // part of the full answer too.
    auto whole = [&] {
        r.status = 200;
        r.body_resource = resource;
        r.body_offset = 0;
        r.body_length = size;
        return r;
    };

    auto range = request.header("range");
    if (!options.ranges || !range) return whole();
    // The range counts only if the client's validator still equals the current ETag or date,
    // compared as exact strings. Otherwise the client holds part of another version and must get
    // the whole file.
    if (auto if_range = request.header("if-range")) {
        bool const matches = (!options.etag.empty() && *if_range == options.etag) ||
                             (!options.last_modified.empty() && *if_range == options.last_modified);
        if (!matches) return whole();
    }
    std::string_view text = trim(*range);
    // A comma means several ranges, which would need a multipart body; the whole file is sent
    // instead.
    if (!text.starts_with("bytes=") || text.find(',') != std::string_view::npos) return whole();
    text.remove_prefix(6);
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return whole();
    std::uint64_t first = 0;
    // An empty resource has no last byte, so 0 stands in to avoid wrapping. It is not used for a
    // body, since any `first` is then >= `size` and leads to 416.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (dash == 0) {  // suffix: the last n bytes
        auto n = parse_u64(text.substr(1));
        if (!n) return whole();
        // For 100 bytes, "bytes=-30" starts at 70 and "bytes=-500" at 0, because the length is
        // capped. "bytes=-0" gives 100, which the check below turns into 416.
        first = size - std::min(*n, size);
    } else {
        auto a = parse_u64(text.substr(0, dash));
        if (!a) return whole();
        first = *a;
        if (dash + 1 < text.size()) {
            auto b = parse_u64(text.substr(dash + 1));
            if (!b || *b < first) return whole();
            // An end beyond the file is cut to the last byte: "bytes=90-500" of 100 bytes becomes
            // 90-99.
            last = std::min(*b, last);
        }
    }
    if (first >= size) {
        // Starts from a new reply, so the validators set on `r` are not sent with the refusal.
        Reply refused = Reply::text(416, "");
        refused.header("content-range", "bytes */" + std::to_string(size));
        return refused;
    }
    // A lying server moves the bytes it sends together with the range it names.
    std::int64_t shifted = static_cast<std::int64_t>(first) + options.shift_range;
    // Clamping keeps the moved start inside the file. `size - 1` cannot wrap here because an empty
    // resource has already been refused.
    std::uint64_t start =
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(shifted, 0, static_cast<std::int64_t>(size - 1)));
    // Moves the end by the same distance as the start; a negative distance works through unsigned
    // wraparound. Range 10-19 of 100 bytes with a shift of 5 becomes 15-24, and with -20 it
    // becomes 0-9.
    std::uint64_t end = std::min(last + (start - first), size - 1);
    r.status = 206;
    r.body_resource = resource;
    r.body_offset = start;
    r.body_length = end - start + 1;
    // A scripted header replaces only what is announced; the body is still the range computed
    // above. It also takes precedence over `omit_content_range`.
    if (options.content_range) {
        r.header("content-range", *options.content_range);
    } else if (!options.omit_content_range) {
        std::string total = std::to_string(options.total_override.value_or(size));
        r.header("content-range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + total);
    }
    return r;
}

bool basic_authorized(ReceivedRequest const& request, std::string_view user, std::string_view password)
{
    auto value = request.header("authorization");
    // Encodes the expected credentials and compares the whole header value, so the scheme must be
    // spelled "Basic " exactly, followed by one space.
    std::string credentials = std::string{user} + ":" + std::string{password};
    return value && *value == "Basic " + base64(credentials);
}

// Recomputes the response hash from the known password and compares it with the client's. The uri
// must equal the request target as sent, query included.
bool digest_authorized(ReceivedRequest const& request, std::string_view user, std::string_view password,
                       std::string_view realm, std::string_view nonce)
{
    auto value = request.header("authorization");
    if (!value || !value->starts_with("Digest ")) return false;
    auto p = auth_params(std::string_view{*value}.substr(7));
    if (p["username"] != user || p["realm"] != realm || p["nonce"] != nonce || p["uri"] != request.target) return false;
    // `operator[]` inserts an empty entry for a missing key, so presence is tested with `count`
    // before the key is read. Reading `qop` earlier would make its later test succeed for a client
    // that sent none.
    std::string algorithm = p.count("algorithm") ? p["algorithm"] : "MD5";
    auto h = [&](std::string const& text) { return digest_hex(algorithm, text); };
    std::string ha1 = h(std::string{user} + ":" + std::string{realm} + ":" + std::string{password});
    if (lowered(algorithm).ends_with("-sess")) ha1 = h(ha1 + ":" + std::string{nonce} + ":" + p["cnonce"]);
    std::string ha2 = h(request.method + ":" + p["uri"]);
    // A client that names a qop also mixes in its nonce count, its own nonce and the qop; without
    // one the shorter form applies. The choice follows what the client sent, not what the
    // challenge offered.
    std::string expected =
        p.count("qop")
            ? h(ha1 + ":" + std::string{nonce} + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2)
            : h(ha1 + ":" + std::string{nonce} + ":" + ha2);
    return p["response"] == expected;
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unknown status gives an empty phrase, and `send_reply` still writes the space before it,
    // which keeps the status line valid.
    default: return "";
    }
}

// ---------------------------------------------------------------------------------------------
// The server

struct HttpServer::Impl {
    // The shared state comes first so that it outlives the io_context: destroying the context
    // destroys the suspended sessions, whose guards still count connections down.
    mutable std::mutex mutex;  // guards the members up to `open`
    // Signals both new requests and changes of the connection count. Waiters test different
    // conditions, so they are woken with `notify_all`.
    mutable std::condition_variable changed;
    std::map<std::string, Handler> routes;
    Handler fallback;
    std::vector<ReceivedRequest> requests;
    // Counts apart from `requests.size()` so that clearing the recorded requests does not make
    // indexes start over and collide in `ended_bodies`.
    std::uint64_t next_index = 0;
    std::uint64_t accepted = 0;
    std::uint64_t open = 0;
    // Atomic because it is raised for every piece sent and read by the test without taking the
    // mutex.
    std::atomic<std::uint64_t> body_bytes{0};
    std::set<std::uint64_t> ended_bodies;  // the requests whose answers' bodies ended, by mutex

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::string host;
    std::uint16_t port = 0;
    std::thread thread;

    asio::awaitable<void> accept_loop();
    std::optional<asio::ssl::context> tls;  // set for an https server
    std::string certificate_pem;            // its certificate, for clients that trust it

    template <class Stream>
    asio::awaitable<void> session(Stream stream, std::uint64_t connection);
    template <class Stream>
    asio::awaitable<bool> send_reply(Stream& stream, ReceivedRequest const& request, Reply const& reply);
    Reply answer(ReceivedRequest const& request);
};

namespace {

// Splits the head of a request; false when it is not HTTP.
bool parse_head(std::string_view head, ReceivedRequest& out)
{
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    // A request line needs two separate spaces. In "GET /a HTTP/1.1" they are at 3 and 6, giving
    // "GET", "/a" and "HTTP/1.1"; "GET /a" has only one and is rejected.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = std::string{line.substr(0, sp1)};
    out.target = std::string{line.substr(sp1 + 1, sp2 - sp1 - 1)};
    out.version = std::string{line.substr(sp2 + 1)};
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view field = head.substr(pos, end - pos);
        pos = end + 2;
        // The blank line marks the end of the headers. Lines without a colon are skipped rather
        // than failing the request.
        if (field.empty()) break;
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        out.headers.emplace_back(lowered(trim(field.substr(0, colon))), std::string{trim(field.substr(colon + 1))});
    }
    return true;
}

}  // namespace

Reply HttpServer::Impl::answer(ReceivedRequest const& request)
{
    // Copies the handler under the lock and calls it after release, so a handler may itself use
    // the server's locking methods, and a slow one does not block the test's queries. It does hold
    // up the other connections, since one thread runs them all.
    Handler handler;
    {
        std::lock_guard lock{mutex};
        if (auto it = routes.find(request.path()); it != routes.end()) {
            handler = it->second;
        } else {
            handler = fallback;
        }
    }
    if (!handler) return Reply::not_found();
    try {
        return handler(request);
    } catch (std::exception const& e) {
        return Reply::text(500, e.what());
    }
}

asio::awaitable<void> HttpServer::Impl::accept_loop()
{
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Only a cancelled accept ends the loop; other errors concern a single attempt, and
            // the server goes on listening.
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        socket.set_option(tcp::no_delay{true}, ec);
        // The web views start processes of their own, which would otherwise hold the server's
        // ends of its connections.
        zorv_platform::set_close_on_exec(socket.native_handle());
        std::uint64_t connection = 0;
        {
            std::lock_guard lock{mutex};
            // Counted here rather than in the session, so a connection already shows as open
            // before its coroutine runs. The guard in `session` takes it back.
            connection = accepted++;
            ++open;
        }
        changed.notify_all();
        if (tls) {
            asio::co_spawn(io, session(asio::ssl::stream<tcp::socket>{std::move(socket), *tls}, connection),
                           asio::detached);
        } else {
            asio::co_spawn(io, session(std::move(socket), connection), asio::detached);
        }
    }
}

// Runs one connection from handshake to close, for a plain socket or a TLS stream. The stream is
// taken by value so that it lives in the coroutine frame, as the session is detached and nobody
// else owns it.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::session(Stream socket, std::uint64_t connection)
{
    // Counts the connection as closed on every exit, also when the server is torn down.
    struct OpenGuard {
        Impl* impl;
        ~OpenGuard()
        {
            {
                std::lock_guard lock{impl->mutex};
                --impl->open;
            }
            impl->changed.notify_all();
        }
    } guard{this};

    // Only the TLS stream has a handshake, so this must be decided at compile time. A client that
    // rejects the certificate ends the session here, without a recorded request.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        boost::system::error_code ec;
        co_await socket.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    // Lives across the loop because a read may fetch more than one head: the surplus is body or
    // the start of the next request, and is kept for later.
    asio::streambuf buffer;
    for (;;) {
        boost::system::error_code ec;
        std::size_t head_size =
            co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        ReceivedRequest request;
        std::string head{asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size)};
        buffer.consume(head_size);
        if (!parse_head(head, request)) break;
        std::uint64_t length = 0;
        // A missing or unreadable length counts as 0, so the request is taken to have no body.
        if (auto value = request.header("content-length")) length = parse_u64(*value).value_or(0);
        // Reads only what the buffer lacks. With a length of 10 and 4 bytes already buffered,
        // exactly 6 more are awaited; asking for all 10 would hang.
        if (buffer.size() < length) {
            co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        request.body.assign(asio::buffers_begin(buffer.data()),
                            asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
        buffer.consume(length);
        request.connection = connection;
        request.port = port;
        {
            std::lock_guard lock{mutex};
            request.index = next_index++;
            // Recorded before the handler runs, so `wait_for_requests` can return while the answer
            // is still being made or sent.
            requests.push_back(request);
        }
        changed.notify_all();

        Reply reply = answer(request);
        // Applies to any handler's reply, so no handler has to treat HEAD itself.
        if (request.method == "HEAD") reply.head_only = true;
        bool keep = co_await send_reply(socket, request, reply);
        if (!keep) break;
    }
    boost::system::error_code ignored;
    // Closes at the TCP level, for TLS as well, and ignores errors since the client may be gone
    // already. This comes before the guard's destructor, so the open count drops only once the
    // socket is closed.
    socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    socket.lowest_layer().close(ignored);
}

// Writes one reply and returns whether the connection may carry another request. The reference
// parameters stay valid because `session` awaits this call while its own frame holds the objects.
template <class Stream>
asio::awaitable<bool> HttpServer::Impl::send_reply(Stream& socket, ReceivedRequest const& request, Reply const& reply)
{
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    asio::steady_timer timer{socket.get_executor()};
    if (reply.head_delay.count() > 0) {
        // Waits, but notices a client that gives up meanwhile, as a real server would.
        using namespace asio::experimental::awaitable_operators;
        timer.expires_after(reply.head_delay);
        auto& raw = socket.lowest_layer();
        auto first = co_await (timer.async_wait(asio::use_awaitable) ||
                               raw.async_wait(tcp::socket::wait_read, asio::use_awaitable));
        // Index 1 means the socket became readable before the delay was over. Readable with no
        // bytes available means the client closed its end, so no answer is written.
        if (first.index() == 1 && raw.available(ec) == 0) co_return false;
        // Bytes arrived, perhaps a next request, so the rest of the delay is still owed. The
        // operator cancelled the timer's wait but left its expiry unchanged, so waiting again ends
        // at the original time.
        if (first.index() == 1 && timer.expiry() > Clock::now()) {
            co_await timer.async_wait(token);
        }
    }

    if (reply.garbage) {
        co_await asio::async_write(socket, asio::buffer(*reply.garbage), token);
        co_return false;
    }

    std::uint64_t const length = reply.body_resource ? reply.body_length : reply.body.size();
    // Covers the replies whose end the client can learn only from the connection closing, plus
    // explicit wishes of either side. A stall is not among them, so its head does not announce a
    // close.
    bool const close = reply.close || reply.drop_after || reply.endless || reply.omit_content_length ||
                       iequals(request.header("connection").value_or(""), "close");
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        std::string{reply.reason.empty() ? reason_phrase(reply.status) : std::string_view{reply.reason}} + "\r\n";
    bool has_length = false;
    for (auto const& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        // A content-length set by the handler wins over the computed one, which lets a test
        // announce a false length. The loop below still sends the real number of bytes.
        has_length = has_length || iequals(name, "content-length");
    }
    if (!has_length && !reply.endless && !reply.omit_content_length)
        head += "content-length: " + std::to_string(length) + "\r\n";
    if (close) head += "connection: close\r\n";
    head += "\r\n";
    co_await asio::async_write(socket, asio::buffer(head), token);
    if (ec) co_return false;
    // Returns before the body guard exists, so answers to HEAD do not appear in `ended_bodies`.
    if (reply.head_only) co_return !close;

    std::uint64_t limit = reply.endless ? UINT64_MAX : length;
    // The smaller limit wins. For a 1000-byte body, drop 300 and stall 500 stop at 300 and close;
    // drop 300 and stall 200 stop at 200 and stall.
    if (reply.drop_after) limit = std::min(limit, *reply.drop_after);
    if (reply.stall_after) limit = std::min(limit, *reply.stall_after);

    // Noted once this answer's body is over, however it ends.
    struct BodyEnd {
        Impl& impl;
        std::uint64_t index;
        ~BodyEnd()
        {
            std::lock_guard lock{impl.mutex};
            impl.ended_bodies.insert(index);
        }
    };
    // Being a destructor, it also runs when a write fails or the suspended coroutine is destroyed
    // with the context. A stalled body counts as ended only once the stall is over. It does not
    // signal `changed`, so tests have to poll.
    BodyEnd const body_end{*this, request.index};

    std::uint64_t const rate = reply.bytes_per_second.value_or(0);
    // A throttled body goes out in about 50 pieces a second: a rate of 1,000,000 gives pieces of
    // 20,000 bytes. The lower bound of 1 keeps the loop moving at rates under 50. A rate of 0
    // means no throttle.
    std::size_t const piece_size =
        rate > 0 ? static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 50, 1, 64 * 1024)) : 256 * 1024;
    std::vector<char> piece(piece_size);
    auto const started = Clock::now();
    std::uint64_t sent = 0;
    while (sent < limit) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, limit - sent));
        if (reply.body_resource) {
            reply.body_resource->read(reply.body_offset + sent, piece.data(), n);
        } else if (reply.endless) {
            fill_pattern(sent, piece.data(), n);
        } else {
            std::memcpy(piece.data(), reply.body.data() + sent, n);
        }
        // Due times are measured from the start rather than from the last piece, so delays do not
        // add up. At 1,000,000 bytes a second, 20,000-byte pieces are due after 20 ms, 40 ms and
        // so on.
        if (rate > 0) {
            // Send the piece when the average rate since the start allows it.
            auto due = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                     static_cast<double>(sent + n) / static_cast<double>(rate)));
            if (due > Clock::now()) {
                timer.expires_at(due);
                co_await timer.async_wait(token);
                if (ec) co_return false;
            }
        }
        co_await asio::async_write(socket, asio::buffer(piece.data(), n), token);
        if (ec) co_return false;
        sent += n;
        // Counts body bytes before encryption, and only after the whole piece was written; a piece
        // that failed halfway adds nothing.
        body_bytes += n;
    }
    // Reached with less than the full body sent, so the connection cannot be reused: the client
    // would take the next head for body bytes.
    if (sent < length || reply.endless) {
        if (reply.stall_after && sent == *reply.stall_after) {
            // Keep the connection open and silent until the client gives up.
            char byte = 0;
            co_await socket.async_read_some(asio::buffer(&byte, 1), token);
        }
        co_return false;  // dropped, or stalled and then left by the client
    }
    co_return !close;
}

// Binds and listens before the thread starts, so clients can connect as soon as this returns.
// Failures to open, bind or listen throw here, while there is no thread yet that would need
// joining.
HttpServer::HttpServer(ServerOptions options) : impl_{std::make_unique<Impl>()}
{
    if (options.tls) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        auto const pair = make_self_signed();
        impl_->certificate_pem = pair.certificate_pem;
        impl_->tls->use_certificate_chain(asio::buffer(pair.certificate_pem));
        impl_->tls->use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
        // No ALPN: clients fall back to HTTP/1.1.
    }
    impl_->host = options.host;
    tcp::endpoint endpoint{asio::ip::make_address(options.host), options.port};
    impl_->acceptor.open(endpoint.protocol());
    // Set on the listening socket too, so that child processes do not inherit it and keep the port
    // in use.
    zorv_platform::set_close_on_exec(impl_->acceptor.native_handle());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address{true});
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Asks the socket for its port, because with a requested port of 0 the system chooses it in
    // `bind`.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The accept loop must be queued before the thread calls `run()`, which returns at once when
    // the context has no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread{[impl = impl_.get()] { impl->io.run(); }};
}

HttpServer::~HttpServer()
{
    // `stop()` may be called from another thread and makes `run()` return without waiting for
    // pending operations. The join still waits for a handler that is running, so a handler that
    // blocks forever would hang here.
    impl_->io.stop();
    impl_->thread.join();
    // Destroying the io_context destroys the sessions still suspended, closing their sockets.
}

// Read without the lock, like the host and certificate: they are set in the constructor before the
// thread starts and do not change afterwards.
std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::certificate_pem() const { return impl_->certificate_pem; }

std::string HttpServer::authority() const { return impl_->host + ":" + std::to_string(impl_->port); }

std::string HttpServer::url(std::string_view path) const
{
    return (impl_->tls ? "https://" : "http://") + authority() + std::string{path};
}

void HttpServer::route(std::string path, Handler handler)
{
    // Routes may be added or replaced while the server runs. A request being answered keeps the
    // handler it has already copied.
    std::lock_guard lock{impl_->mutex};
    impl_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::fallback(Handler handler)
{
    std::lock_guard lock{impl_->mutex};
    impl_->fallback = std::move(handler);
}

std::vector<ReceivedRequest> HttpServer::requests() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->requests;
}

std::size_t HttpServer::request_count() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->requests.size();
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock{impl_->mutex};
    // The count is that of the recorded requests, so after `clear_requests` it starts again from
    // zero. The condition is tested before waiting, so requests that have already arrived return
    // at once.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

std::uint64_t HttpServer::connections_accepted() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->accepted;
}

std::uint64_t HttpServer::connections_open() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->open;
}

bool HttpServer::wait_for_no_connections(std::chrono::milliseconds limit) const
{
    std::unique_lock lock{impl_->mutex};
    // Also true before the first client has connected, so a test should first make sure that its
    // connection was accepted.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->open == 0; });
}

std::uint64_t HttpServer::body_bytes_sent() const { return impl_->body_bytes.load(); }

std::size_t HttpServer::bodies_ended_before(std::uint64_t index) const
{
    std::lock_guard lock{impl_->mutex};
    // The set is ordered, so everything before the lower bound is smaller than `index`: with {0,
    // 1, 4} and index 4 the result is 2. The distance is counted step by step, in time
    // proportional to the result.
    return static_cast<std::size_t>(std::distance(impl_->ended_bodies.begin(), impl_->ended_bodies.lower_bound(index)));
}

void HttpServer::clear_requests()
{
    std::lock_guard lock{impl_->mutex};
    // Only the recorded copies go. Indexes, connection counts, sent bytes and ended bodies carry
    // on.
    impl_->requests.clear();
}

}  // namespace zorv::test
