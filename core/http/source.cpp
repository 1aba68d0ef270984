/*
 * Fetches a download over HTTP and turns each answer into either a body to read or an error that
 * says whether another try makes sense. open asks for the whole file and reports what the answer
 * tells about it; update stores the size, validators and final address, and fetch_range then asks
 * for parts and checks each answer against them. Both go through send, which builds the request,
 * sends it and answers login challenges. The stored address and the validators are each guarded by
 * their own mutex, since fetches and updates may overlap. Credentials go only to the origin of the
 * download's own address.
 */
#include "core/http/source.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong allocation function after
// inlining and warns; the frames are allocated and freed by Asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/http/headers.hpp"
#include "core/http/http_date.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace zorv_core::http_source {

namespace asio = boost::asio;
using zorv::unexpected;

namespace {

// Each Latin-1 byte is the code point of the same number, so a byte from 0x80 takes two bytes in
// UTF-8: 0xE9 becomes 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// A value with anything but visible ASCII counts as absent. The validators read this way are later
// sent back in an if-range header.
std::optional<std::string> visible_header(http::Response const& response, std::string_view name)
{
    auto value = response.header(name);
    if (!value || !text::visible_ascii(*value)) return std::nullopt;
    return std::string{text::trim_spaces(*value)};
}

// The download's own lines that carry a credential (as a browser hands over its Authorization
// or a Cookie) belong to the download's origin, as the login and the cookies do: a redirect to
// another host, port or scheme never receives them.
bool origin_only(std::string_view name)
{
    auto const lower = text::ascii_lower(name);
    return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

// One hour. The cap also makes the value fit the 32 bits that parse_retry_after returns.
constexpr std::uint32_t MaxRetryAfterSecs = 3600;

// The colon right after 401 keeps http::error_words from reading this sentence, or LoginRejected,
// as an "httpStatus": the status word would be "401:", which is not three digits. The advice in it
// is thus not lost to a bare code.
std::string const NeedsLogin = "HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)";
std::string const InvalidContentRange = "206 response with an invalid Content-Range";
std::string const LoginRejected = "HTTP 401: the server rejected the user name or password";

// The body of an accepted answer.
class HttpBody final : public BodyStream {
public:
    explicit HttpBody(http::Response response) : response_{std::move(response)} {}

    // The largest possible size stands for "no limit", so both readers share one path through
    // take.
    asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> next_chunk(
        std::chrono::milliseconds limit) override
    {
        co_return co_await take(limit, std::numeric_limits<std::size_t>::max());
    }

    // What the range cannot use stays in the transfer and is never received by the engine.
    asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> next_bytes(std::chrono::milliseconds limit,
                                                                                   std::size_t max_bytes) override
    {
        co_return co_await take(limit, max_bytes);
    }

    asio::awaitable<zorv::Expected<http::WriteThrough, SourceError>> write_through(
        std::shared_ptr<http::BodyWriter> writer, std::chrono::milliseconds limit) override
    {
        auto through = co_await response_.write_through(std::move(writer), limit);
        if (!through) co_return unexpected(body_error(through.error()));
        co_return *through;
    }

    std::optional<std::vector<char>> take_ended(std::uint64_t length) override
    {
        // A piece still out with the reader, or more than memory could hold at once.
        if (unread() > 0 || length > std::numeric_limits<std::size_t>::max()) return std::nullopt;
        // The cast cannot cut the length, because a value beyond size_t was turned away above.
        return response_.take_ended_body(static_cast<std::size_t>(length));
    }

private:
    // A time-out in the middle of a body is worded here and not left to classify_error, which
    // would also mark the failure as unreachable, although the server did answer. Other errors are
    // classified as usual.
    static SourceError body_error(http::Error const& error)
    {
        if (error.kind == http::ErrorKind::timed_out)
            return SourceError::retryable("connection timed out (no data received)");
        return classify_error(error);
    }

    asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> take(std::chrono::milliseconds limit,
                                                                             std::size_t max_bytes)
    {
        auto chunk = co_await response_.next_chunk(limit, max_bytes);
        if (!chunk) co_return unexpected(body_error(chunk.error()));
        co_return *chunk;
    }

    http::Response response_;
};

}  // namespace

// The reason phrases of the IANA HTTP status code registry.
std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

std::string status_text(int status)
{
    // An unknown status has an empty phrase, and the trim removes the blank it leaves: 599 gives
    // "599" and 404 gives "404 Not Found".
    return std::string{text::trim_spaces(fmt::format("{} {}", status, reason_phrase(status)))};
}

// The general way to serve limited pieces from a stream that only hands out whole chunks: the
// unused rest stays in kept_ for the next calls. A chunk of 10 bytes read with a limit of 4 comes
// out as 4, 4 and 2 bytes before next_chunk is asked again. Mixing in direct calls of next_chunk
// would pass over what kept_ still holds.
asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> BodyStream::next_bytes(
    std::chrono::milliseconds limit, std::size_t max_bytes)
{
    // A limit of 0 would return an empty piece although bytes are left, just like the one that
    // results when next_chunk itself gives an empty chunk.
    max_bytes = std::max<std::size_t>(max_bytes, 1);
    if (kept_.empty()) {
        auto chunk = co_await next_chunk(limit);
        if (!chunk) co_return unexpected(std::move(chunk).error());
        // Only a view is kept, so the chunk's memory has to stay valid until kept_ is used up;
        // next_chunk is not called from here before that.
        kept_ = *chunk;
    }
    auto const out = kept_.first(std::min(max_bytes, kept_.size()));
    kept_ = kept_.subspan(out.size());
    co_return out;
}

// The answer of a stream without a direct way to the writer: no bytes were written and the writer
// is not touched.
asio::awaitable<zorv::Expected<http::WriteThrough, SourceError>> BodyStream::write_through(
    std::shared_ptr<http::BodyWriter>, std::chrono::milliseconds)
{
    co_return http::WriteThrough{.bytes = 0, .end = http::WriteThrough::End::held};
}

std::string SourceError::text() const
{
    // NotResumable and AlreadyComplete are created with an empty message in fetch_range, so their
    // sentences come from here. The other kinds carry their own text.
    switch (kind) {
    case Kind::RetryAfter:
        return fmt::format("{} (retry after {} s)", message,
                           std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    case Kind::NotResumable: return "the server does not support resuming";
    case Kind::AlreadyComplete: return "range already complete";
    case Kind::Retryable:
    case Kind::Permanent:
    case Kind::Changed: break;
    }
    return message;
}

// ---------------------------------------------------------------------------------------------
// Reading answers

std::optional<ContentRange> parse_content_range(std::string_view text)
{
    text = text::trim_spaces(text);
    if (text.size() > 4 && text.starts_with("bytes")) text.remove_prefix(5);
    // Proxies in front of FTP servers write "=0-99/100" and "0-99/100" as well.
    while (!text.empty() && (text.front() == '=' || text.front() == ' ')) text.remove_prefix(1);
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto start = text::parse_decimal(text.substr(0, dash));
    auto end = text::parse_decimal(text.substr(dash + 1, slash - dash - 1));
    if (!start || !end) return std::nullopt;
    std::string_view total = text::trim_spaces(text.substr(slash + 1));
    ContentRange range{*start, *end, std::nullopt};
    // A "*" means that the server does not know the size, which leaves total empty; anything else
    // must be a number.
    if (total != "*") {
        range.total = text::parse_decimal(total);
        if (!range.total) return std::nullopt;
    }
    // A range that ends before it starts, or reaches past the size it names (any range of an
    // empty file does), describes no bytes of any file.
    if (range.end < range.start || (range.total && range.end >= *range.total)) return std::nullopt;
    return range;
}

std::optional<std::uint32_t> parse_retry_after(std::string_view text, std::chrono::system_clock::time_point now)
{
    auto const now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto const wait = http::retry_after_seconds(text, now_secs);
    if (!wait) return std::nullopt;
    // The minimum is taken in 64 bits before the cast, so a huge wait ends up as 3600 and does not
    // wrap to a small one.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*wait, MaxRetryAfterSecs));
}

// Copies what the callers need out of the headers, so that the response itself can later be moved
// into a body. A header that cannot be read leaves its field unset.
ResponseInfo summarize(http::Response const& response)
{
    ResponseInfo info;
    info.status = response.status();
    info.final_url = response.url();
    if (auto value = response.header("content-length")) info.content_length = text::parse_decimal(*value);
    if (auto value = response.header("content-range")) {
        info.content_range = parse_content_range(*value);
        info.content_range_invalid = !info.content_range;
    }
    if (auto value = response.header("retry-after"))
        info.retry_after = parse_retry_after(*value, std::chrono::system_clock::now());
    if (auto value = visible_header(response, "accept-ranges"))
        info.accepts_bytes = text::ascii_lower(*value).find("bytes") != std::string::npos;
    info.content_type = visible_header(response, "content-type");
    if (auto value = response.header("content-disposition")) {
        // Some servers send file names as raw bytes from 0x80. Such a value is converted as a
        // whole, where visible_header would have dropped it.
        info.content_disposition = text::visible_ascii(*value) ? std::string{*value} : latin1_to_utf8(*value);
    }
    info.etag = visible_header(response, "etag");
    info.last_modified = visible_header(response, "last-modified");
    return info;
}

// Keeps the form "HTTP 404 Not Found", which http::error_words reads back as a status and its
// reason.
std::string status_error(int status) { return "HTTP " + status_text(status); }

// Certificate, request and redirect errors would come back the same on another try, so they are
// permanent. A cancelled request ends up as retryable, through the last line.
SourceError classify_error(http::Error const& error)
{
    switch (error.kind) {
    case http::ErrorKind::tls_certificate:
        return SourceError::permanent(fmt::format(
            "TLS certificate problem: {}. (Options → Downloads → \"Ignore certificate errors\" skips this check.)",
            error.message));
    case http::ErrorKind::build_request:
    case http::ErrorKind::bad_redirect: return SourceError::permanent(error.message);
    case http::ErrorKind::too_many_redirects: return SourceError::permanent("too many redirects: " + error.message);
    case http::ErrorKind::transport:
    case http::ErrorKind::timed_out: {
        auto failure = SourceError::retryable(error.message);
        // Set for failures of the connection itself. An error made from a status does not set it,
        // since there the server was reached.
        failure.unreachable = true;
        return failure;
    }
    case http::ErrorKind::cancelled: break;
    }
    return SourceError::retryable(error.message);
}

SourceError error_for_status(ResponseInfo const& info)
{
    std::string text = status_error(info.status);
    switch (info.status) {
    case 407: return SourceError::permanent(text + ": the proxy needs a user name and password");
    case 429:
    case 503:
        if (info.retry_after) {
            // At least one second, so that "Retry-After: 0" does not lead to another request at
            // once.
            auto wait = std::chrono::seconds{std::max<std::uint32_t>(*info.retry_after, 1)};
            return {SourceError::Kind::RetryAfter, std::move(text), wait};
        }
        return SourceError::retryable(std::move(text));
    case 408:
    case 425:
    case 500:
    case 502:
    case 504: return SourceError::retryable(std::move(text));
    default:
        // Codes 520 to 530 are not in the table of reason_phrase, so the text is just "HTTP 522"
        // or the like. They count as passing server trouble, as 502 and 504 do.
        if (info.status >= 520 && info.status <= 530) return SourceError::retryable(std::move(text));
        // Everything else is final, which includes a 2xx or 3xx status that the caller could not
        // use.
        return SourceError::permanent(std::move(text));
    }
}

std::optional<std::string> if_range_value(std::optional<std::string> const& etag,
                                          std::optional<std::string> const& last_modified)
{
    // If-Range needs a strong validator, and an entity tag that starts with W/ is weak. With such
    // a tag the date is used instead, and without a date there is no validator at all.
    if (etag && !etag->empty() && !etag->starts_with("W/")) return etag;
    if (last_modified && !last_modified->empty()) return last_modified;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// HttpSource

namespace {

// Takes an address parsed earlier out of the data and parses the text only if there is none. An
// address that does not parse is no error yet; build_request reports it when a request is made.
std::optional<url::Url> parsed_address(RequestData& data)
{
    if (data.parsed_url) return std::move(data.parsed_url);
    auto parsed = url::parse(data.url);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// The braces fix the order from left to right, so the address is read before the other constructor
// starts to move fields out of data. std::move itself moves nothing here, because that constructor
// takes a reference.
HttpSource::HttpSource(RequestData data) : HttpSource{parsed_address(data), std::move(data)} {}

// The URL is copied and not moved, since both url_ and current_url_ may need it. Without a parsed
// address origin_ stays empty, and then no cookie, login or credential line is sent. A cookie with
// control characters is dropped, an empty user name means no login, and a missing password counts
// as an empty one.
HttpSource::HttpSource(std::optional<url::Url> parsed, RequestData&& data)
    : headers_{std::move(data.headers)},
      url_{data.url},
      url_href_{parsed ? std::optional{parsed->href()} : std::nullopt},
      origin_{parsed ? http::origin_of(*parsed) : std::nullopt},
      post_data_{std::move(data.post_data)},
      cookie_{data.cookies && http::valid_header_value(*data.cookies) ? data.cookies : std::nullopt},
      login_{data.user && !data.user->empty()
                 ? std::make_unique<http::HttpAuth>(*data.user, data.password.value_or(""), std::move(data.cnonce))
                 : nullptr},
      client_{std::move(data.client)},
      current_url_{data.final_url && !data.final_url->empty() ? *data.final_url : data.url},
      if_range_{if_range_value(data.etag, data.last_modified)},
      last_modified_{data.last_modified && !data.last_modified->empty() ? data.last_modified : std::nullopt},
      expected_size_{data.size}
{
}

std::string HttpSource::current_url() const
{
    // Returns a copy, so a request keeps the address it started with even if a fallback or update
    // replaces the stored one meanwhile.
    std::lock_guard lock{current_mutex_};
    return current_url_;
}

zorv::Expected<http::Request, SourceError> HttpSource::build_request(std::string const& address, RangeSpec range,
                                                                     bool add_if_range) const
{
    http::Request request;
    if (address == url_ && url_href_) {
        // The download's own address, parsed once for all its requests.
        request.url = *url_href_;
        request.origin = origin_;
    } else {
        auto parsed = url::parse(address);
        if (!parsed) return unexpected(SourceError::permanent("invalid URL: " + parsed.error()));
        request.url = parsed->href();
        request.origin = http::origin_of(*parsed);
    }
    // Only the download's own address gets the form body: a redirect target is fetched with GET.
    request.method = post_data_ && address == url_ ? http::Method::post : http::Method::get;
    // The login, the cookies and the credentials among the download's own lines belong to its
    // own origin only; the client keeps them from the hops of a redirect to another.
    bool const own_origin = origin_ && request.origin == origin_;
    for (auto const& header : headers_) {
        // A credential line goes into origin_headers for the own origin and is left out entirely
        // for any other.
        if (!origin_only(header.first)) {
            request.headers.push_back(header);
        } else if (own_origin) {
            request.origin_headers.push_back(header);
        }
    }
    if (cookie_ && own_origin) request.origin_headers.emplace_back("cookie", *cookie_);
    // The login is held back until the server has asked for it: challenged_ is set by send after a
    // 401, and from then on each request to the own origin can carry it.
    if (login_ && own_origin && challenged_) {
        if (auto value = login_->authorization(http::method_name(request.method), request.url)) {
            request.origin_headers.emplace_back("authorization", std::move(*value));
        }
    }
    switch (range.end_form) {
    case RangeSpec::End::closed:
        // Both ends are inclusive: start 0 and end 99 ask for 100 bytes.
        request.headers.emplace_back("range", fmt::format("bytes={}-{}", range.start, range.end));
        break;
    case RangeSpec::End::open: request.headers.emplace_back("range", fmt::format("bytes={}-", range.start)); break;
    case RangeSpec::End::none: break;
    }
    if (add_if_range) {
        // The lock keeps update from replacing the validator while it is copied. With if-range the
        // server sends the part only if the file is unchanged and otherwise answers 200 with the
        // whole file, a case that fetch_range sorts out.
        std::lock_guard lock{validators_mutex_};
        if (if_range_ && http::valid_header_value(*if_range_)) request.headers.emplace_back("if-range", *if_range_);
    }
    if (request.method == http::Method::post) {
        request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
        request.body = post_data_;
    }
    return request;
}

// Sends a request and repeats it after a login challenge. Any status other than 401 is returned as
// an answer, errors such as 404 included, so callers must check it themselves.
asio::awaitable<zorv::Expected<HttpSource::Sent, SourceError>> HttpSource::send(std::string address, RangeSpec range,
                                                                                bool add_if_range)
{
    for (int resends = 0;; ++resends) {
        auto request = build_request(address, range, add_if_range);
        if (!request) co_return unexpected(request.error());
        auto response = co_await client_->send(std::move(*request));
        if (!response) co_return unexpected(classify_error(response.error()));
        if (response->status() != 401) {
            // The summary is taken first, because the next line moves the response away.
            ResponseInfo info = summarize(*response);
            co_return Sent{std::move(*response), std::move(info)};
        }
        // A challenge counts only from the download's own origin: a host that a redirect led to
        // never receives the login.
        if (!login_ || !origin_ || http::origin_of(response->url()) != origin_)
            co_return unexpected(SourceError::permanent(NeedsLogin));
        // Set before the next round builds its request, which is what makes build_request add the
        // login. It is not cleared again, so later requests can send the login from the start.
        challenged_ = true;
        auto values = response->header_values("www-authenticate");
        // The first and the second 401 may each lead to another try, the third ends it, so one
        // call sends at most three requests. It ends sooner if on_unauthorized finds nothing it
        // can answer.
        if (resends > 1 || !login_->on_unauthorized(values))
            co_return unexpected(SourceError::permanent(LoginRejected));
        // The next try goes straight to the address that asked for the login, which may be where a
        // redirect ended.
        address = response->url();
    }
}

// Asks for "bytes=0-" and not for the plain file, so that the status shows whether the server
// serves ranges. The body of this answer is handed over for reading, so the first request already
// delivers data.
asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> HttpSource::open()
{
    std::string const address = current_url();
    // Named before the awaits: g++ 12 destroys a braced temporary inside co_await twice.
    RangeSpec const from_start{0, RangeSpec::End::open, 0};
    RangeSpec const without_range{0, RangeSpec::End::none, 0};
    auto sent = co_await send(address, from_start, false);
    // An empty file has no byte 0, so a server may refuse even this range; without a range it can
    // answer 200.
    if (sent && sent->info.status == 416) {
        sent = co_await send(address, without_range, false);
    }
    if (!sent) co_return unexpected(sent.error());
    ResponseInfo const& info = sent->info;
    if (info.status != 200 && info.status != 206) co_return unexpected(error_for_status(info));
    OpenAnswer answer;
    if (info.status == 206) {
        if (info.content_range_invalid) co_return unexpected(SourceError::retryable(InvalidContentRange));
        if (info.content_range) {
            if (info.content_range->start != 0) {
                co_return unexpected(SourceError::retryable(
                    fmt::format("server answered with a range starting at {}", info.content_range->start)));
            }
            // Stays empty when the server gave "*" as the total, or when a 206 came without a
            // Content-Range, which is accepted here but not in fetch_range.
            answer.size = info.content_range->total;
        }
    } else {
        answer.size = info.content_length;
    }
    answer.final_url = info.final_url;
    answer.content_disposition = info.content_disposition;
    if (info.content_type) {
        std::string_view type = *info.content_type;
        // Parameters are cut off and the case is evened out: "Text/HTML; charset=utf-8" becomes
        // "text/html".
        answer.mime = text::ascii_lower(text::trim_spaces(type.substr(0, type.find(';'))));
    }
    answer.etag = info.etag;
    answer.last_modified = info.last_modified;
    // Judged by the status alone, since Accept-Ranges is only an announcement.
    answer.ranges = info.status == 206;
    answer.body = std::make_unique<HttpBody>(std::move(sent->response));
    co_return answer;
}

// Asks for a part of the file and accepts the answer only if it holds the bytes asked for and
// nothing shows that the file has changed. The kind of the error tells the caller whether to try
// again, to start over or to give up.
asio::awaitable<zorv::Expected<std::unique_ptr<BodyStream>, SourceError>> HttpSource::fetch_range(RangeSpec range)
{
    std::string const address = current_url();
    auto sent = co_await send(address, range, true);
    if (!sent) co_return unexpected(sent.error());
    ResponseInfo const& info = sent->info;
    std::optional<std::uint64_t> expected;
    std::optional<std::string> stored_last_modified;
    bool has_if_range = false;
    {
        // The values are copied in one step, so that an update cannot mix old and new ones in the
        // checks below.
        std::lock_guard lock{validators_mutex_};
        expected = expected_size_;
        stored_last_modified = last_modified_;
        has_if_range = if_range_.has_value();
    }
    // Moves the response out of sent, so it may run only once; each path that calls it returns at
    // once.
    auto accept = [&]() -> zorv::Expected<std::unique_ptr<BodyStream>, SourceError> {
        return std::unique_ptr<BodyStream>{std::make_unique<HttpBody>(std::move(sent->response))};
    };

    switch (info.status) {
    case 403:
    case 404:
    case 410:
        // An address reached by a redirect may expire while the original one still works. The
        // exchange lets only one fetch switch back, even if several fail together, and it runs
        // only when the address really differs. After that, the same status is judged by
        // error_for_status.
        if (address != url_ && !fell_back_.exchange(true)) {
            {
                std::lock_guard lock{current_mutex_};
                current_url_ = url_;
            }
            co_return unexpected(SourceError::retryable(status_error(info.status) +
                                                        " on the redirected address, trying the original one"));
        }
        co_return unexpected(error_for_status(info));
    case 416:
        // A start at or past the known size means that nothing is left to fetch: with 1000 bytes,
        // the last valid start is 999. If the start lies below that size, the file itself must be
        // different.
        if (expected && range.start >= *expected)
            co_return unexpected(SourceError{SourceError::Kind::AlreadyComplete, {}, {}});
        co_return unexpected(
            SourceError::changed("the server says the requested range does not exist (file got smaller?)"));
    case 206: {
        if (info.content_range_invalid) co_return unexpected(SourceError::retryable(InvalidContentRange));
        if (!info.content_range) co_return unexpected(SourceError::retryable("206 response without Content-Range"));
        // Bytes from another position would be stored in the wrong place, so the start must match
        // exactly.
        if (info.content_range->start != range.start) {
            co_return unexpected(SourceError::retryable(
                fmt::format("server sent bytes from {} instead of {}", info.content_range->start, range.start)));
        }
        // Compared only if both sizes are known; a total of "*" proves no change.
        if (expected && info.content_range->total && *expected != *info.content_range->total) {
            co_return unexpected(SourceError::changed(fmt::format("the file size changed on the server ({} → {} bytes)",
                                                                  *expected, *info.content_range->total)));
        }
        co_return accept();
    }
    case 200: {
        // A 200 is a proper answer when the range covers the whole file: for 1000 bytes that is
        // 0-999, where end + 1 equals the size. An open range from 0 needs no known size.
        bool const whole_file_asked =
            range.start == 0 && (range.end_form != RangeSpec::End::closed || (expected && *expected == range.end + 1));
        if (whole_file_asked) co_return accept();
        // The server ignored the range.
        if (!has_if_range) co_return unexpected(SourceError{SourceError::Kind::NotResumable, {}, {}});
        // With a validator, a 200 can mean a changed file or a server that ignores ranges. The
        // same size and no contradicting date point to the second. A date missing on either side
        // does not count against it, but an unknown size does.
        bool const same_size = expected && info.content_length == expected;
        bool const same_date =
            !stored_last_modified || !info.last_modified || *stored_last_modified == *info.last_modified;
        if (same_size && same_date) co_return unexpected(SourceError{SourceError::Kind::NotResumable, {}, {}});
        // A server that announces byte ranges and still sends everything has found the validator
        // out of date.
        if (info.accepts_bytes) co_return unexpected(SourceError::changed("the file was modified on the server"));
        co_return unexpected(SourceError::changed("the server sent the whole file instead of the missing part"));
    }
    default: co_return unexpected(error_for_status(info));
    }
}

// Stores what an opened answer told, for the requests that follow. The size comes from the caller
// and is not read from the answer. The two locks are taken one after the other and never together,
// so they need no fixed order.
void HttpSource::update(std::optional<std::uint64_t> size, OpenAnswer const& answer)
{
    {
        std::lock_guard lock{validators_mutex_};
        expected_size_ = size;
        // The validator is replaced even when the new answer has none, as an old one could belong
        // to another file, while the stored date is kept until a new one arrives.
        if_range_ = if_range_value(answer.etag, answer.last_modified);
        if (answer.last_modified && !answer.last_modified->empty()) last_modified_ = answer.last_modified;
    }
    if (!answer.final_url.empty()) {
        std::lock_guard lock{current_mutex_};
        current_url_ = answer.final_url;
    }
}

asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> send_request(HttpSource& source)
{
    auto answer = co_await source.open();
    // Drops the body unread, so the caller gets the facts about the file with an empty body
    // pointer.
    if (answer) answer->body.reset();
    co_return answer;
}

// This is no coroutine itself: it passes on the awaitable of send_request, and the request starts
// only when the caller awaits it. The source must live until then and through the whole request.
asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> send_probe_request(HttpSource& source)
{
    return send_request(source);
}

}  // namespace zorv_core::http_source
