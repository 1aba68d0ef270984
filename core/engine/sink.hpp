// What the transfer engine shares with the download manager: the row it publishes for each byte
// range of a running download, the receiver through which a transfer reaches the manager
// (`ProgressSink`), and the one through which the media transfers, which fetch their bytes
// themselves, reach their download (`MediaHost`).
#pragma once

#include "core/base/json_record.hpp"
#include "core/engine/segments.hpp"
#include "platform/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Named by reference only: their headers declare coroutines and so bring in Asio, which this
// header does not need.
namespace zorv_core::http_source {
struct OpenAnswer;
}
namespace zorv_core::limiter {
class Limiter;
}

namespace zorv_core::engine {

// What the connection on a byte range does, as a code that a window words in the user's
// language; `SegmentRow::state` says the same in English for the log and every other reader.
enum class SegmentCode : std::uint8_t {
    connecting,          // asking for the range
    receiving,           // the range's bytes are flowing
    waiting,             // no connection works on it now
    waiting_for_server,  // the server asked for a pause before the next request
    retrying,            // the last request failed; the next one comes at `wait_until`
    error,               // the request failed for good
    completed,           // every byte of the range is on disk
    stopped,             // a saved range of a download that does not run
    closed_early,        // the answer ended before the range did; asking again
    ranges_refused,      // the server does not serve ranges
    pieces,              // a stream's segments: `downloaded` of `end` + 1
};
constexpr std::array<std::string_view, 11> json_names(SegmentCode)
{
    return {"connecting", "receiving", "waiting",     "waitingForServer", "retrying", "error",
            "completed",  "stopped",   "closedEarly", "rangesRefused",    "pieces"};
}

// One byte range of a running download as the detail view shows it. The transfer rebuilds the
// rows on every progress tick.
struct SegmentRow {
    std::optional<std::uint64_t> end;  // last byte, inclusive; none while the size is unknown
    std::string state;                 // "Connecting...", "Receiving data...", "Waiting", "Completed", ...
    std::uint64_t start = 0;
    std::uint64_t downloaded = 0;  // bytes written, counted from `start`
    std::uint64_t speed = 0;       // bytes per second of the connection working on it
    std::uint32_t index = 0;       // position in the range list, from 0
    bool active = false;           // a connection works on it
    SegmentCode code = SegmentCode::connecting;
    // When the wait of a retrying or waiting connection ends, in Unix milliseconds: the same
    // instant as the download's `next_try_at` when the run waits on this connection's retry.
    std::optional<std::int64_t> wait_until;
    std::string message;  // the failure of an erring or retrying connection, in English; else empty
    // `message` as a code and its arguments (http::error_words), for a window to word it; empty
    // for a message without a code.
    std::string message_code;
    std::map<std::string, std::string> message_args;

    bool operator==(SegmentRow const&) const = default;
};

// The front end's key order: index, start, end, downloaded, active, speed, state, then the state's
// code and its values.
constexpr auto json_record(json::Tag<SegmentRow>)
{
    using S = SegmentRow;
    return json::record<S>(
        "SegmentRow", json::field<&S::index>("index"), json::field<&S::start>("start"), json::field<&S::end>("end"),
        json::field<&S::downloaded>("downloaded"), json::field<&S::active>("active"), json::field<&S::speed>("speed"),
        json::field<&S::state>("state"), json::field<&S::code>("stateCode"), json::field<&S::wait_until>("waitUntil"),
        json::field_unless_empty<&S::message>("message"), json::field_unless_empty<&S::message_code>("messageCode"),
        json::field_unless_empty<&S::message_args>("messageArgs"));
}

// What the manager made of a fresh run's first answer.
struct FirstAnswer {
    std::filesystem::path part;  // where the run writes the download's bytes
    // Whether the record and the ranges the run starts from reached the database; the text of
    // the failure otherwise.
    zorv::Expected<void> saved{};
};

// The manager's receiver for one HTTP transfer. The manager outlives every transfer it hands
// itself to. `apply_first_answer` and `save_progress` take the manager's state lock and write the
// database, which may wait seconds on a busy disk; a transfer calls them only on the blocking
// pool, never on a runtime worker and never while it holds a lock of its own.
class ProgressSink {
public:
    // Makes the download's record agree with the server's first answer (name, folder, size,
    // validators; the body is left alone) and saves it with the ranges `start` the run begins
    // from, in one transaction, before the run makes its file; gives the path to write the
    // download's bytes to. Fails with "download was removed" when the download no longer exists.
    // Called once for each fresh start, never for a run resumed from saved ranges.
    virtual zorv::Expected<FirstAnswer> apply_first_answer(std::uint64_t id, http_source::OpenAnswer const& answer,
                                                           segments::SegmentTable const& start) = 0;

    // Saves the record with its byte ranges in one transaction: `downloaded` becomes the sum of
    // the ranges', `size` the given size when there is one. Fails when the transaction did not
    // commit; nothing is saved, and nothing fails, for a download that no longer exists.
    virtual zorv::Expected<void> save_progress(std::uint64_t id, std::optional<std::uint64_t> size,
                                               segments::SegmentTable const& table) = 0;

    // The speed limit shared by every download; each received chunk waits on it before it waits
    // on its own download's limit.
    virtual limiter::Limiter& global_limiter() = 0;

    // Adds received bytes to the traffic history that the download quota sums.
    virtual void count_traffic(std::uint64_t bytes) = 0;

protected:
    ~ProgressSink() = default;
};

// What a stream or site transfer reports: its counters at one moment.
struct StreamProgressSnapshot {
    std::optional<std::uint64_t> size;  // best known or estimated total
    std::optional<std::string> stage;   // "Joining segments", ...; none while fetching
    std::uint64_t segments_done = 0;
    std::uint64_t segments_total = 0;  // 0: the transfer is not made of pieces
    std::uint64_t downloaded = 0;      // bytes on disk, attempts in flight included
    std::uint32_t active = 0;          // fetches in flight

    bool operator==(StreamProgressSnapshot const&) const = default;
};

// The download as a media transfer sees it. Used from many fetches at once.
class MediaHost {
public:
    // Completes when `bytes` may be taken in under the speed limits; dropping it gives up the wait.
    virtual boost::asio::awaitable<void> throttle(std::uint64_t bytes) = 0;
    // Takes a report; quick, since it runs inside the transfer's task.
    virtual void progress(StreamProgressSnapshot const& report) = 0;
    // Appends one line to the download's log.
    virtual void log(std::string line) = 0;

protected:
    ~MediaHost() = default;
};

}  // namespace zorv_core::engine
