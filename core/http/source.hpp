// The reading side of one download: the first request of a run, then one request per byte range,
// each answer checked to be the requested bytes of the same file. `RangeSource` is what the
// transfer engine uses; `HttpSource` answers it over HTTP(S).
//
// `HttpSource` builds each request from the download's headers, sends it (answering a login
// challenge at most twice), and checks the answer before a byte of its body is handed out: a
// 200 for a range, a shifted Content-Range, a changed size or validator each become their own
// `SourceError`. The download's login and cookies go only to the origin (scheme, host, port) of
// the download's own address: never to a host a redirect leads to, never from https to http.
#pragma once

#include "core/base/url.hpp"
#include "core/http/auth.hpp"
#include "core/http/client.hpp"
#include "platform/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::http_source {

// Why a request or a body failed. The kind is what the run acts on; the message is only shown.
struct SourceError {
    enum class Kind {
        Retryable,        // a passing fault (network, overload, a broken answer): the connection tries again
        RetryAfter,       // as Retryable, but the server named its own pause (`wait`), which is kept
        Permanent,        // asking again cannot help (404, a login refused, a bad certificate): the run fails
        NotResumable,     // a range came back as a whole 200 answer: only one connection from the start can work
        Changed,          // size or validator differ from what the run planned with: the saved bytes are void
        AlreadyComplete,  // a 416 at or past the known end: this range has nothing left to fetch
    };
    Kind kind = Kind::Retryable;
    std::string message{};
    std::chrono::nanoseconds wait{};  // RetryAfter only: at least 1 s
    // Retryable: no answer came at all (refused, reset, timed out, unreachable), so the server is
    // down or out of reach for every connection rather than refusing this one.
    bool unreachable = false;

    // What the connection logs and shows.
    std::string text() const;

    static SourceError retryable(std::string message) { return {Kind::Retryable, std::move(message), {}}; }
    static SourceError permanent(std::string message) { return {Kind::Permanent, std::move(message), {}}; }
    static SourceError changed(std::string message) { return {Kind::Changed, std::move(message), {}}; }
};

// What one request asks for: from `start` to the end of the file, to an inclusive `end`, or the
// whole file without a Range header.
struct RangeSpec {
    enum class End { open, closed, none };
    std::uint64_t start = 0;
    End end_form = End::open;
    std::uint64_t end = 0;  // inclusive; used with End::closed
};

// The body of an accepted answer, owned by the one task that reads it. Destroying it aborts the
// transfer.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece of the body, valid until the next call; empty at the end of the body. When
    // no byte arrives within `limit` it fails with Retryable "connection timed out (no data
    // received)".
    virtual boost::asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> next_chunk(
        std::chrono::milliseconds limit) = 0;

    // As `next_chunk`, but hands out at most `max_bytes` (at least 1) and keeps the rest for the
    // next call: a reader that may use only part of what arrived (a range cut short, a speed
    // limit) takes no more than that. Mixing it with `next_chunk` loses the kept bytes. This one
    // keeps the rest of a chunk here; a body that can leave it in its transfer does so instead.
    virtual boost::asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> next_bytes(
        std::chrono::milliseconds limit, std::size_t max_bytes);

    // Hands the body to `writer` on the transfer's own thread until the writer stops or the body
    // ends (see `http::Response::write_through`); fails as `next_chunk` does. A body that cannot
    // do so, or that still holds bytes for `next_bytes`, answers `held` at once: the reader then
    // takes the next piece with `next_bytes`.
    virtual boost::asio::awaitable<zorv::Expected<http::WriteThrough, SourceError>> write_through(
        std::shared_ptr<http::BodyWriter> writer, std::chrono::milliseconds limit);

    // The whole rest of the body, without waiting, when its transfer has already ended well and
    // it is exactly `length` bytes; none, and nothing taken, otherwise (bytes may still come, or
    // the body failed: `next_chunk` tells). A body taken so is used up. This one never has it.
    virtual std::optional<std::vector<char>> take_ended(std::uint64_t /*length*/) { return std::nullopt; }

    // Bytes taken from the transfer but not handed out yet; they are lost when the body is dropped.
    std::size_t unread() const { return kept_.size(); }

private:
    std::span<char const> kept_{};  // the rest of the last chunk, still valid until `next_chunk`
};

// The first answer of a run.
struct OpenAnswer {
    std::optional<std::uint64_t> size;
    std::string final_url{};
    std::optional<std::string> content_disposition{};
    std::optional<std::string> mime{};  // the media type: Content-Type up to ";", trimmed, lower-cased
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
    bool ranges = false;  // the answer was 206 Partial Content
    std::unique_ptr<BodyStream> body{};
};

// Shared by the run and all its connections; every operation may be called concurrently.
class RangeSource {
public:
    virtual ~RangeSource() = default;
    // The first request of a run ("bytes=0-").
    virtual boost::asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> open() = 0;
    // One request for the rest of a byte range.
    virtual boost::asio::awaitable<zorv::Expected<std::unique_ptr<BodyStream>, SourceError>> fetch_range(
        RangeSpec range) = 0;
    // Takes the size and validators the run planned with from its first answer.
    virtual void update(std::optional<std::uint64_t> size, OpenAnswer const& answer) = 0;
};

// ---------------------------------------------------------------------------------------------
// The HTTP source

struct ContentRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<std::uint64_t> total;  // absent for "*"
    bool operator==(ContentRange const&) const = default;
};

// The summary of one answer, read once from its head.
struct ResponseInfo {
    std::optional<std::uint64_t> content_length;
    std::optional<ContentRange> content_range{};
    bool content_range_invalid = false;          // one was sent, but names no bytes of any file
    std::optional<std::uint32_t> retry_after{};  // whole seconds, 0 to 3600
    std::string final_url{};
    bool accepts_bytes = false;
    std::optional<std::string> content_type{};
    std::optional<std::string> content_disposition{};  // bytes outside ASCII read as ISO-8859-1
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
    int status = 0;
};

// What a download hands its source.
struct RequestData {
    std::optional<std::uint64_t> size;  // stored with the download
    std::string url{};                  // the address the download was added with
    // `url` parsed, when the caller has parsed it already; it is then not parsed again.
    std::optional<url::Url> parsed_url{};
    std::optional<std::string> final_url{};
    std::optional<std::string> post_data{};
    std::optional<std::string> cookies{};
    std::optional<std::string> user{};
    std::optional<std::string> password{};
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
    http::Headers headers{};  // `http::request_headers` of the download
    std::shared_ptr<http::Client const> client{};
    http::HttpAuth::CnonceSource cnonce{};  // tests fix the Digest client nonce
};

class HttpSource final : public RangeSource {
public:
    explicit HttpSource(RequestData data);

    boost::asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> open() override;
    boost::asio::awaitable<zorv::Expected<std::unique_ptr<BodyStream>, SourceError>> fetch_range(
        RangeSpec range) override;
    void update(std::optional<std::uint64_t> size, OpenAnswer const& answer) override;

    // Sends one request to `url` and answers a 401 there; any other answer is returned as it is.
    struct Sent {
        http::Response response;
        ResponseInfo info;
    };
    boost::asio::awaitable<zorv::Expected<Sent, SourceError>> send(std::string url, RangeSpec range, bool add_if_range);
    // The request `send` makes for `url`.
    zorv::Expected<http::Request, SourceError> build_request(std::string const& url, RangeSpec range,
                                                             bool add_if_range) const;

    std::string current_url() const;

private:
    // `data.url` parsed, or none when it does not parse.
    HttpSource(std::optional<url::Url> parsed, RequestData&& data);

    http::Headers const headers_;
    std::string const url_;
    std::optional<std::string> const url_href_;  // `url_` as parsed, for its requests; none when it does not parse
    std::optional<http::Origin> const origin_;   // where the login and the cookies may go
    std::optional<std::string> const post_data_;
    std::optional<std::string> const cookie_;
    std::unique_ptr<http::HttpAuth> const login_;
    std::shared_ptr<http::Client const> const client_;

    mutable std::mutex current_mutex_;
    std::string current_url_;
    mutable std::mutex validators_mutex_;  // guards the three below
    std::optional<std::string> if_range_;
    std::optional<std::string> last_modified_;
    std::optional<std::uint64_t> expected_size_;
    std::atomic<bool> challenged_{false};  // the download's own origin answered 401 with a login present
    std::atomic<bool> fell_back_{false};   // moved back from a redirected address once
};

// The answer of `open` without its body; the probes of new addresses use it (the add-link probe
// under the name `send_probe_request`). Callers put their own time limit around it.
boost::asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> send_request(HttpSource& source);
boost::asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> send_probe_request(HttpSource& source);

// "HTTP {code} {reason}", trimmed: "HTTP 503 Service Unavailable"; "HTTP 299" without a phrase.
std::string status_error(int status);
// The standard reason phrase of a status ("Not Found" for 404); empty for one without. HTTP/2
// answers carry none, so texts for the user take it from here.
std::string_view reason_phrase(int status);
// "{code} {reason}", trimmed: "404 Not Found"; "299" without a phrase.
std::string status_text(int status);
// The error for a transport failure of the client.
SourceError classify_error(http::Error const& error);
// The error for a status that is not accepted.
SourceError error_for_status(ResponseInfo const& info);
// What to send as If-Range: a strong ETag, else the Last-Modified, else nothing.
std::optional<std::string> if_range_value(std::optional<std::string> const& etag,
                                          std::optional<std::string> const& last_modified);

// Nothing for a text that cannot be read, or that names an impossible range: its end before its
// start, or at or past the size it gives.
std::optional<ContentRange> parse_content_range(std::string_view text);
// Whole seconds, or an HTTP date (http_date.hpp) counted from `now`; capped at 3600, a past date
// gives 0.
std::optional<std::uint32_t> parse_retry_after(std::string_view text, std::chrono::system_clock::time_point now);
ResponseInfo summarize(http::Response const& response);

}  // namespace zorv_core::http_source
