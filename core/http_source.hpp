// The reading side of one download: the first request of a run, then one request per byte range,
// each answer checked to be the requested bytes of the same file. `RangeSource` is what the
// transfer engine uses; `HttpSource` answers it over HTTP(S).
#pragma once

#include "platform/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zorv_core::http_source {

// Why a request or a body failed, and what the caller should do about it.
struct SourceError {
    enum class Kind {
        Retryable,        // worth another attempt after a delay
        RetryAfter,       // the server asked to wait `wait` before the next attempt
        Permanent,        // no attempt will succeed: stop this download
        NotResumable,     // the server ignores ranges for this file
        Changed,          // the file on the server is not the one planned: start over from 0
        AlreadyComplete,  // the requested range lies past the end of the file
    };
    Kind kind = Kind::Retryable;
    std::string message{};
    std::chrono::nanoseconds wait{};  // RetryAfter only: at least 1 s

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

}  // namespace zorv_core::http_source
