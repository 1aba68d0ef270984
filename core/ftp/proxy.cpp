/*
 * Fetches FTP files by sending GET requests to an HTTP proxy, and decides for each address whether
 * that proxy or a direct FTP source serves it. `make_source` asks `ftp_proxy_for` first; when a
 * proxy applies, `create` prepares the request fields once and the source then reuses them. `open`
 * and `fetch_range` both pass through `send_request` and `exchange`, which connect, write the
 * request and read the head, and then judge the status and sizes that `answer_facts` extracts.
 * Every request uses a new connection, which moves into the `ProxyBody` handed to the caller, so
 * the transfer lasts as long as that object does.
 */
#include "core/ftp/proxy.hpp"
#include "core/base/await.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/http/auth.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace zorv_core::ftp::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http_source::BodyStream;
using http_source::OpenAnswer;
using http_source::RangeSpec;
using tcp = asio::ip::tcp;
using zorv::unexpected;

namespace {

using zorv_core::rt::Await;
// Checked only while the blank line that ends the head is still missing, so the buffer can pass
// this limit by one read before the answer is refused.
constexpr std::size_t MaxHeadBytes = 64 * 1024;
constexpr std::size_t MaxChunkLine = 4 * 1024;

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

// Takes off all leading '[' and trailing ']', not just a matching pair. The result points into the
// argument, so the argument has to outlive it.
std::string_view strip_brackets(std::string_view host)
{
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return host;
}

// A value that may be sent in a header: no control characters but tab.
bool sendable_value(std::string_view text)
{
    // The cast matters where char is signed: a byte from 0x80 up would compare as negative and be
    // refused, whereas here it passes. CR and LF fail, so a value cannot end its header line
    // early.
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 ? b != 0x7F : b == '\t';
    });
}

bool in_block(asio::ip::address const& host, asio::ip::address const& network, unsigned prefix)
{
    // The families have to agree, so an IPv4 host never falls in an IPv6 block, not even in one
    // with prefix 0.
    if (host.is_v4() != network.is_v4()) return false;
    auto compare = [prefix](auto const& a, auto const& b) {
        unsigned bits = prefix;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // With prefix 0 this returns on the first byte, so such a block takes in every address
            // of its family.
            if (bits == 0) return true;
            unsigned const take = std::min(bits, 8u);
            // Keeps the top `take` bits of the byte. A prefix of 20 takes 8, 8 and then 4 bits;
            // the last mask is 0xFF << 4 = 0xFF0, which the cast cuts to 0xF0.
            auto const mask = static_cast<unsigned char>(0xFF << (8 - take));
            if ((a[i] & mask) != (b[i] & mask)) return false;
            bits -= take;
        }
        return true;
    };
    if (host.is_v4()) {
        // A longer prefix would let the loop run out of bytes and report a match for equal
        // addresses, so it is refused instead.
        if (prefix > 32) return false;
        return compare(host.to_v4().to_bytes(), network.to_v4().to_bytes());
    }
    if (prefix > 128) return false;
    return compare(host.to_v6().to_bytes(), network.to_v6().to_bytes());
}

// How the end of a body is found.
enum class Framing { none, length, chunked, close };

// One answer's body, owning the connection it arrives on: destroying it closes the connection.
class ProxyBody final : public BodyStream {
public:
    // `pending` holds the bytes that arrived together with the head and come first in the body.
    // For a chunked body `length` has to be 0, since that makes the first `next_chunk` read a size
    // line.
    ProxyBody(tcp::socket socket, std::string pending, Framing framing, std::uint64_t length)
        : socket_{std::move(socket)}, pending_{std::move(pending)}, framing_{framing}, left_{length}
    {
        // A body without bytes is finished from the start. Reading for it could wait until the
        // time limit on a connection the proxy keeps open.
        if (framing_ == Framing::none || (framing_ == Framing::length && left_ == 0)) done_ = true;
    }

    // Gives the next piece of the body, with the framing removed; an empty span means the end. The
    // span points into `out_`, so it holds only until the next call.
    asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> next_chunk(
        std::chrono::milliseconds limit) override
    {
        while (!done_) {
            // Between two chunks, or before the first one. `next_chunk_size` either sets `left_`
            // or sets `done_`, and the loop condition then sees which.
            if (framing_ == Framing::chunked && left_ == 0) {
                auto next = co_await next_chunk_size(limit);
                if (!next) co_return unexpected(std::move(next).error());
                continue;
            }
            if (pending_.empty()) {
                auto more = co_await read_more(limit);
                if (!more) co_return unexpected(std::move(more).error());
                if (!*more) {
                    // Only here is the end of the stream the proper end of the body. With the
                    // other framings bytes are still owed, so the same event is a retryable
                    // failure.
                    if (framing_ == Framing::close) {
                        done_ = true;
                        break;
                    }
                    co_return unexpected(SourceError::retryable("FTP proxy read: the connection closed early"));
                }
                continue;
            }
            std::size_t take = pending_.size();
            // Never hands out bytes beyond the body or the chunk. With 10 bytes left and 14
            // pending, 10 are taken and 4 stay, which in a chunked body are the start of the next
            // framing line.
            if (framing_ != Framing::close) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, left_));
            // The piece is copied because `pending_` is changed right afterwards, while the caller
            // is still using the span.
            out_.assign(pending_, 0, take);
            pending_.erase(0, take);
            if (framing_ != Framing::close) {
                left_ -= take;
                if (framing_ == Framing::length && left_ == 0) done_ = true;
                if (framing_ == Framing::chunked && left_ == 0) after_data_ = true;
            }
            co_return std::span<char const>{out_.data(), out_.size()};
        }
        // Reached on every call after the end as well. Closing again does no harm, and an error
        // here no longer affects bytes already delivered.
        boost::system::error_code ignored;
        socket_.close(ignored);
        co_return std::span<char const>{};
    }

private:
    // Reads more bytes into `pending_`: true when some came, false at the end of the stream.
    asio::awaitable<zorv::Expected<bool, SourceError>> read_more(std::chrono::milliseconds limit)
    {
        // The timer starts anew for each read, so the limit bounds the silence between bytes and
        // not the length of the whole transfer.
        asio::steady_timer timer{co_await asio::this_coro::executor, timer_limit(limit)};
        auto read = socket_.async_read_some(asio::buffer(buffer_), Await);
        // The first operation to succeed wins and the other is cancelled. A failed read comes back
        // as an error value rather than an exception, so it counts as finished and is reported at
        // once instead of after the timer.
        auto result = co_await (std::move(read) || timer.async_wait(asio::use_awaitable));
        if (result.index() == 1)
            co_return unexpected(SourceError::retryable("connection timed out (no data received)"));
        auto [error, count] = std::get<0>(result);
        // The end of the stream is not an error at this level; the caller knows whether the
        // framing allows it.
        if (error == asio::error::eof) co_return false;
        if (error) co_return unexpected(SourceError::retryable(fmt::format("FTP proxy read: {}", error.message())));
        pending_.append(buffer_.data(), count);
        co_return true;
    }

    // One line of the chunked framing, without its CR LF.
    asio::awaitable<zorv::Expected<std::string, SourceError>> line(std::chrono::milliseconds limit)
    {
        // Searches what is already buffered before reading more. Bytes after the line stay in
        // `pending_`, as they may be chunk data or the next line.
        while (true) {
            auto const end = pending_.find("\r\n");
            if (end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                co_return std::move(text);
            }
            // Without this limit a proxy that never sends CR LF would make `pending_` grow without
            // end.
            if (pending_.size() > MaxChunkLine)
                co_return unexpected(SourceError::retryable("FTP proxy read: malformed chunked body"));
            auto more = co_await read_more(limit);
            if (!more) co_return unexpected(std::move(more).error());
            if (!*more) co_return unexpected(SourceError::retryable("FTP proxy read: the connection closed early"));
        }
    }

    // Reads the size line of the next chunk; at the last chunk reads the trailer and ends.
    asio::awaitable<zorv::Expected<void, SourceError>> next_chunk_size(std::chrono::milliseconds limit)
    {
        // The data of a chunk is followed by a CR LF of its own. It has to be taken first, or the
        // empty text before it would be parsed as the next size and fail.
        if (after_data_) {
            auto empty = co_await line(limit);
            if (!empty) co_return unexpected(std::move(empty).error());
            after_data_ = false;
        }
        auto size_line = co_await line(limit);
        if (!size_line) co_return unexpected(std::move(size_line).error());
        std::string_view text = *size_line;
        // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26 in base 16. Without a ';'
        // the whole line stays.
        text = trim(text.substr(0, text.find(';')));
        std::uint64_t size = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
        // `from_chars` stops at the first character that is not a hex digit, so the check on `end`
        // is what refuses "1g". A size too large for 64 bits shows up in `error`.
        if (text.empty() || error != std::errc{} || end != text.data() + text.size())
            co_return unexpected(SourceError::retryable("FTP proxy read: malformed chunked body"));
        if (size > 0) {
            left_ = size;
            co_return zorv::Expected<void, SourceError>{};
        }
        while (true) {  // the trailer, up to its empty line
            auto trailer = co_await line(limit);
            if (!trailer) co_return unexpected(std::move(trailer).error());
            if (trailer->empty()) break;
        }
        done_ = true;
        co_return zorv::Expected<void, SourceError>{};
    }

    tcp::socket socket_;
    // Bytes received but not yet handed out or used as framing; new ones are added at the back and
    // spent ones removed from the front.
    std::string pending_;
    Framing const framing_;
    std::uint64_t left_ = 0;  // bytes of the body (length) or of the current chunk (chunked)
    // Set when a chunk's last byte is handed out, and cleared once the CR LF behind it is read.
    bool after_data_ = false;
    bool done_ = false;
    std::array<char, 16 * 1024> buffer_{};
    // Backs the span that `next_chunk` returned last.
    std::string out_;
};

// Compares names exactly, so `name` has to be given in lower case, the form in which `exchange`
// stores them. When a header is repeated, the first one counts.
std::optional<std::string> first_header(HeaderList const& headers, std::string_view name)
{
    for (auto const& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

}  // namespace

// One answer with its head read and its body still to come. The body owns the connection, so
// dropping an answer, as the callers do for a refused status, closes it.
struct FtpProxySource::Answer {
    int status = 0;
    HeaderList headers;
    std::unique_ptr<BodyStream> body;
};

// ---------------------------------------------------------------------------------------------
// Choosing the proxy

bool no_proxy_matches(std::vector<std::string> const& pieces, std::string_view host)
{
    // Brackets are taken off because `make_address` wants a bare IPv6 address. Both sides are
    // lowered, so names match in any case.
    std::string const bare = text::ascii_lower(strip_brackets(host));
    boost::system::error_code host_error;
    // For a host name this sets `host_error`, and from then on address and block entries cannot
    // match. Names are not resolved here.
    auto const host_ip = asio::ip::make_address(bare, host_error);
    for (auto const& raw : pieces) {
        std::string const piece = text::ascii_lower(trim(raw));
        if (piece.empty()) continue;
        if (piece == "*") return true;
        if (auto slash = piece.find('/'); slash != std::string::npos) {
            boost::system::error_code error;
            auto network = asio::ip::make_address(strip_brackets(piece.substr(0, slash)), error);
            auto prefix = text::parse_decimal(std::string_view{piece}.substr(slash + 1));
            if (!error && prefix && !host_error && in_block(host_ip, network, static_cast<unsigned>(*prefix)))
                return true;
            // An entry with a slash is only ever a block. A malformed one is skipped rather than
            // compared as a name.
            continue;
        }
        boost::system::error_code error;
        auto const piece_ip = asio::ip::make_address(strip_brackets(piece), error);
        if (!error) {
            // Compares addresses and not their spelling, so "::1" also matches "0:0:0:0:0:0:0:1".
            if (!host_error && piece_ip == host_ip) return true;
            continue;
        }
        if (bare == piece) return true;
        // Both ".example.com" and "example.com" match example.com and a.example.com. Without a
        // leading dot, the character before the suffix has to be a dot: in badexample.com (14
        // characters, entry 11) index 2 is 'd', so it does not match.
        if (piece.front() == '.') {
            if (bare.ends_with(piece) || bare == piece.substr(1)) return true;
        } else if (bare.size() > piece.size() && bare.ends_with(piece) && bare[bare.size() - piece.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Gives the proxy to use for `address`, or nothing when the file is to be fetched directly: the
// mode is not manual, no FTP proxy host is set, the address has no host, or a bypass entry
// matches.
std::optional<settings::ProxyServer> ftp_proxy_for(std::string_view address, settings::ProxySettings const& proxy)
{
    if (proxy.mode != "manual" || !proxy.ftp || trim(proxy.ftp->host).empty()) return std::nullopt;
    auto parsed = url::parse(address);
    if (!parsed || parsed->hostname().empty()) return std::nullopt;
    std::string const host{parsed->hostname()};

    std::vector<std::string> plain;
    // Walks the comma-separated list. At the last piece `comma` becomes the size, so `start` ends
    // up one past it and the loop stops, for an empty list too.
    for (std::size_t start = 0; start <= proxy.bypass.size();) {
        auto comma = proxy.bypass.find(',', start);
        if (comma == std::string::npos) comma = proxy.bypass.size();
        auto piece = trim(std::string_view{proxy.bypass}.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        // Patterns are matched right here, as `no_proxy_matches` knows no wildcards inside an
        // entry. A lone "*" goes to it with the plain entries because it handles that one itself.
        if (piece != "*" && piece.find_first_of("*?") != std::string_view::npos) {
            if (text::wildcard_match(piece, strip_brackets(host))) return std::nullopt;
        } else {
            plain.emplace_back(piece);
        }
    }
    if (!url::parse(fmt::format("http://{}/", host))) return proxy.ftp;
    if (no_proxy_matches(plain, host)) return std::nullopt;
    return proxy.ftp;
}

// ---------------------------------------------------------------------------------------------
// Reading answers

AnswerFacts answer_facts(int status, HeaderList const& headers)
{
    AnswerFacts facts;
    facts.status = status;
    // Looks up a header and trims its value. One that is not visible ASCII is treated as absent,
    // so the fact it would have given stays unset.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        auto found = first_header(headers, name);
        if (!found || !text::visible_ascii(*found)) return std::nullopt;
        return std::string{trim(*found)};
    };
    if (auto length = value("content-length")) facts.content_length = text::parse_decimal(*length);
    if (auto range = value("content-range")) facts.content_range = http_source::parse_content_range(*range);
    if (auto ranges = value("accept-ranges")) facts.accepts_ranges = text::ascii_lower(*ranges) == "bytes";
    if (auto type = value("content-type")) {
        // Keeps the media type without its parameters: "Text/Plain; charset=utf-8" becomes
        // "text/plain".
        auto media = text::ascii_lower(trim(std::string_view{*type}.substr(0, type->find(';'))));
        if (!media.empty()) facts.content_type = std::move(media);
    }
    if (auto modified = value("last-modified"); modified && !modified->empty()) facts.last_modified = *modified;
    return facts;
}

// Turns a status that carries no usable file into an error and decides whether another try makes
// sense: yes for 408, 425, 429 and 5xx, no for everything else. Redirects end as permanent
// failures too, since they are not followed.
SourceError status_failure(int status)
{
    auto const text = http_source::status_error(status);
    switch (status) {
    case 401: return SourceError::permanent(fmt::format("FTP proxy: the FTP server refused the login ({})", text));
    case 403:
        return SourceError::permanent(
            fmt::format("FTP proxy: access denied, the FTP login was refused or the file is not readable ({})", text));
    case 404:
    case 410: return SourceError::permanent(fmt::format("FTP proxy: file not found ({})", text));
    case 407: return SourceError::permanent("FTP proxy: proxy authentication required");
    case 408:
    case 425:
    case 429: return SourceError::retryable(fmt::format("FTP proxy: {}", text));
    default: break;
    }
    if (status >= 500 && status <= 599) return SourceError::retryable(fmt::format("FTP proxy: {}", text));
    return SourceError::permanent(fmt::format("FTP proxy: {}", text));
}

// ---------------------------------------------------------------------------------------------
// The source

zorv::Expected<std::unique_ptr<FtpProxySource>> FtpProxySource::create(FtpRequest request,
                                                                       settings::ProxyServer const& server,
                                                                       std::string proxy_password,
                                                                       std::string user_agent)
{
    // The address is parsed first, because the request is moved into the source right after.
    auto address = parse_ftp_address(request.address, request.user, request.password);
    if (!address) return unexpected(std::move(address).error());
    std::unique_ptr<FtpProxySource> source{new FtpProxySource{std::move(request)}};
    source->proxy_host_ = std::string{strip_brackets(trim(server.host))};
    source->proxy_port_ = server.port;
    // The port appears only when the address names one, for example "ftp.example.com:2121".
    source->host_value_ = address->port ? fmt::format("{}:{}", address->host, *address->port) : address->host;
    source->target_ = address->target;
    if (!server.user.empty())
        source->proxy_authorization_ = "Basic " + http::base64(fmt::format("{}:{}", server.user, proxy_password));
    // The request works without a user agent, so one that cannot be sent is left out, while a bad
    // host, target or proxy login below fails the whole creation.
    if (!user_agent.empty() && sendable_value(user_agent)) source->user_agent_ = std::move(user_agent);
    // `request_text` inserts these values unchanged, so a CR or LF in one would break the request
    // into other lines.
    if (!sendable_value(source->host_value_) || !sendable_value(source->target_))
        return unexpected(std::string{"invalid FTP URL: the address cannot be sent in a request"});
    if (source->proxy_authorization_ && !sendable_value(*source->proxy_authorization_))
        return unexpected(std::string{"invalid FTP URL: the proxy login cannot be sent"});
    return source;
}

// Without an offset no Range header is sent and the whole file is asked for; an offset of 1000
// gives "Range: bytes=1000-", from that byte to the end. Relies on the checks made in `create`.
std::string FtpProxySource::request_text(std::optional<std::uint64_t> offset) const
{
    std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n", target_, host_value_);
    if (user_agent_) text += fmt::format("User-Agent: {}\r\n", *user_agent_);
    if (proxy_authorization_) text += fmt::format("Proxy-Authorization: {}\r\n", *proxy_authorization_);
    if (offset) text += fmt::format("Range: bytes={}-\r\n", *offset);
    text += "\r\n";
    return text;
}

// One timer covers connecting, writing and reading the head, including interim answers; the body
// has its own limit per read. When the timer wins, `exchange` is cancelled and its socket goes
// with it.
asio::awaitable<zorv::Expected<FtpProxySource::Answer, SourceError>> FtpProxySource::send_request(
    std::optional<std::uint64_t> offset)
{
    auto steps = exchange(request_text(offset));
    asio::steady_timer timer{co_await asio::this_coro::executor, time_limit()};
    auto result = co_await (std::move(steps) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) co_return unexpected(SourceError::retryable("FTP proxy: connection timed out"));
    co_return std::move(std::get<0>(result));
}

// Takes the request by value so that the text lives in the coroutine while `async_write` is still
// sending from it.
asio::awaitable<zorv::Expected<FtpProxySource::Answer, SourceError>> FtpProxySource::exchange(std::string request)
{
    auto cannot_connect = [this](std::string const& why) {
        return SourceError::retryable(
            fmt::format("FTP proxy: cannot connect to {}:{}: {}", proxy_host_, proxy_port_, why));
    };
    auto connected = co_await connect_socket(proxy_host_, proxy_port_);
    if (!connected) co_return unexpected(cannot_connect(connected.error().reason));
    auto socket = std::move(*connected);
    boost::system::error_code ignored;
    // Only a matter of speed, so a failure to set it is ignored.
    socket.set_option(tcp::no_delay{true}, ignored);

    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), Await);
    if (write_error) co_return unexpected(SourceError::retryable(fmt::format("FTP proxy: {}", write_error.message())));

    std::string pending;
    std::array<char, 8192> chunk;
    while (true) {
        auto const end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (pending.size() > MaxHeadBytes)
                co_return unexpected(SourceError::retryable("FTP proxy: the answer head is too long"));
            auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk), Await);
            if (error == asio::error::eof)
                co_return unexpected(SourceError::retryable("FTP proxy: connection closed before the answer"));
            if (error) co_return unexpected(SourceError::retryable(fmt::format("FTP proxy: {}", error.message())));
            pending.append(chunk.data(), count);
            continue;
        }
        // `head` and the lines cut from it point into `pending`, so whatever is kept has to be
        // copied before `pending` changes.
        std::string_view head{pending.data(), end};
        auto const line_end = head.find("\r\n");
        std::string_view status_line = head.substr(0, line_end);
        int status = 0;
        // In "HTTP/1.1 200" the blank is at index 8 and the code at 9 to 11, hence at least 12
        // characters. The reason phrase may be missing. A status still 0 afterwards means the line
        // was not readable.
        if (status_line.starts_with("HTTP/1.") && status_line.size() >= 12 && status_line[8] == ' ') {
            auto code = text::parse_decimal(status_line.substr(9, 3));
            if (code && *code >= 100 && *code <= 999) status = static_cast<int>(*code);
        }
        if (status == 0)
            co_return unexpected(SourceError::retryable(
                fmt::format("FTP proxy: malformed status line \"{}\"", status_line.substr(0, 80))));
        HeaderList headers;
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto next = head.find("\r\n", pos);
            if (next == std::string_view::npos) next = head.size();
            auto header_line = head.substr(pos, next - pos);
            pos = next + 2;
            auto colon = header_line.find(':');
            if (colon == std::string_view::npos) continue;
            headers.emplace_back(text::ascii_lower(trim(header_line.substr(0, colon))),
                                 std::string{header_line.substr(colon + 1)});
        }
        // Bytes read past the head belong to the body, or to the real answer after an interim one.
        // They are copied out before `pending` is replaced.
        std::string rest = pending.substr(end + 4);
        // 101 is a final answer, as HTTP ends with it, so waiting for another head would be wrong.
        // It goes to the callers, which refuse it.
        if (status / 100 == 1 && status != 101) {  // an interim answer; the real one follows
            pending = std::move(rest);
            continue;
        }
        // Without a usable length or chunked coding, the body runs until the proxy closes. 204 and
        // 304 never have a body, whatever their headers say, and chunked is tested before
        // Content-Length because the coding takes precedence when both are present.
        Framing framing = Framing::close;
        std::uint64_t length = 0;
        auto const encoding = first_header(headers, "transfer-encoding");
        if (status == 204 || status == 304) {
            framing = Framing::none;
        } else if (encoding && text::ascii_lower(*encoding).find("chunked") != std::string::npos) {
            framing = Framing::chunked;
        } else if (auto value = first_header(headers, "content-length"); value && text::parse_decimal(*value)) {
            framing = Framing::length;
            length = *text::parse_decimal(*value);
        }
        Answer answer;
        answer.status = status;
        answer.headers = std::move(headers);
        answer.body = std::make_unique<ProxyBody>(std::move(socket), std::move(rest), framing, length);
        co_return std::move(answer);
    }
}

// Requests the file from its first byte and reports what the head tells about it, with the body
// ready to read. Any status but 200 and 206 is a failure.
asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> FtpProxySource::open()
{
    auto answer = co_await send_request(std::nullopt);
    if (!answer) co_return unexpected(std::move(answer).error());
    auto const facts = answer_facts(answer->status, answer->headers);
    std::optional<std::uint64_t> size;
    if (facts.status == 200) {
        size = facts.content_length;
    } else if (facts.status == 206) {
        // The body is written from byte 0, so bytes from anywhere else would corrupt the file.
        if (facts.content_range && facts.content_range->start != 0)
            co_return unexpected(SourceError::retryable(
                fmt::format("FTP proxy sent bytes from {} instead of {}", facts.content_range->start, 0)));
        if (facts.content_range) size = facts.content_range->total;
    } else {
        co_return unexpected(status_failure(facts.status));
    }
    OpenAnswer opened;
    opened.size = size;
    opened.final_url = address();
    opened.mime = facts.content_type;
    opened.last_modified = facts.last_modified;
    // A known size is enough to report ranges, even without Accept-Ranges. Should the proxy then
    // ignore an offset, `fetch_range` notices the 200 and answers `NotResumable`.
    opened.ranges = size.has_value() || facts.accepts_ranges;
    opened.body = std::move(answer->body);
    co_return std::move(opened);
}

asio::awaitable<zorv::Expected<std::unique_ptr<BodyStream>, SourceError>> FtpProxySource::fetch_range(RangeSpec range)
{
    auto const start = range.start;
    // Settled before anything is sent, so a start that is past the end costs no connection.
    if (auto done = past_the_end(start)) co_return unexpected(std::move(*done));
    auto const known = expected();
    // From byte 0 a plain request does, and 200 is then the normal answer.
    auto const offset = start > 0 ? std::optional{start} : std::nullopt;
    auto answer = co_await send_request(offset);
    if (!answer) co_return unexpected(std::move(answer).error());
    auto const facts = answer_facts(answer->status, answer->headers);
    switch (facts.status) {
    case 200:
        // The proxy ignored the offset and is sending the file from byte 0; writing that at
        // `start` would corrupt the file.
        if (start > 0) co_return unexpected(only(SourceError::Kind::NotResumable));
        // A different total means the file is no longer the one the earlier bytes came from. The
        // check needs both sizes, so it is skipped when either is unknown.
        if (facts.content_length && known && *facts.content_length != *known)
            co_return unexpected(size_changed(*known, *facts.content_length));
        break;
    case 206:
        if (!facts.content_range)
            co_return unexpected(SourceError::retryable("FTP proxy: 206 response without Content-Range"));
        // A partial answer is accepted only when it begins exactly at the requested byte, because
        // the caller writes it there.
        if (facts.content_range->start != start)
            co_return unexpected(SourceError::retryable(
                fmt::format("FTP proxy sent bytes from {} instead of {}", facts.content_range->start, start)));
        if (facts.content_range->total && known && *facts.content_range->total != *known)
            co_return unexpected(size_changed(*known, *facts.content_range->total));
        break;
    // The proxy says that nothing exists from this offset on, which is taken as the file being
    // complete already.
    case 416: co_return unexpected(only(SourceError::Kind::AlreadyComplete));
    default: co_return unexpected(status_failure(facts.status));
    }
    co_return std::move(answer->body);
}

}  // namespace zorv_core::ftp::proxy

namespace zorv_core::ftp {

// Picks the proxy source when `ftp_proxy_for` names a server and the direct FTP source otherwise.
// The address is read before `request` is moved into either one.
zorv::Expected<std::shared_ptr<http_source::RangeSource>> make_source(FtpRequest request,
                                                                      settings::Settings const& settings,
                                                                      http::PasswordLookup const& lookup)
{
    if (auto server = proxy::ftp_proxy_for(request.address, settings.proxy)) {
        std::string password;
        // The password is looked up only for a proxy with a user name, and only when a lookup was
        // supplied. If none is stored, the login goes out with an empty password.
        if (!server->user.empty() && lookup) {
            // Ties the lookup to this host, port and user, so a password is asked for this proxy
            // login in particular.
            credentials::ProxyBinding const binding{std::string{text::trim_white_space(server->host)}, server->port,
                                                    server->user};
            password = lookup("proxy:ftp", binding).value_or("");
        }
        auto made = proxy::FtpProxySource::create(std::move(request), *server, std::move(password),
                                                  settings.effective_user_agent());
        if (!made) return zorv::unexpected(std::move(made).error());
        return std::shared_ptr<http_source::RangeSource>{std::move(*made)};
    }
    auto made = FtpSource::create(std::move(request));
    if (!made) return zorv::unexpected(std::move(made).error());
    return std::shared_ptr<http_source::RangeSource>{std::move(*made)};
}

}  // namespace zorv_core::ftp
