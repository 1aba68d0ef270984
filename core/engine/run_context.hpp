// Internal to the run: what the run loop, its connections and its policy share. Nothing outside
// core/engine/ includes this header; callers use run.hpp.
//
// Threads: the run loop and each connection are tasks of the runtime. Every shared member of the
// context sits behind its own short lock, none held across an await; the table lock is also held
// while a chunk is written, so that every write lands where the table says.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/run.hpp"
#include "core/engine/segments.hpp"
#include "core/http/error_words.hpp"
#include "core/http/source.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::engine {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

inline constexpr auto TickPeriod = 250ms;
inline constexpr auto SaveInterval = 3s;
inline constexpr auto MaxComputedWait = 60s;
inline constexpr auto EarlyCloseDelayCap = 2s;
inline constexpr std::uint64_t MiB = 1'048'576;
inline constexpr std::uint64_t InitialBlock = MiB;
inline constexpr std::uint64_t MaxBlock = 64 * MiB;
// The read-ahead window of focus mode (segments::Window): about ReadAheadTime of media when the
// player knows the media's rate, else DefaultReadAhead, and never less than two pieces for each
// connection, so that every connection has work in it. Its pieces are about a second of one
// connection, between MinPiece and MaxPiece: below the 1 MiB unit used elsewhere, so that the
// reader's next bytes come from several connections at once. The reader's bytes arrive a round of
// pieces at a time: the floor keeps a round of slow connections short of the few seconds a player
// holds in its buffer.
inline constexpr auto ReadAheadTime = 10s;
inline constexpr std::uint64_t DefaultReadAhead = 4 * MiB;
inline constexpr std::uint64_t MaxReadAhead = 64 * MiB;
inline constexpr std::uint64_t MinPiece = 64 * 1024;
inline constexpr std::uint64_t MaxPiece = MiB;
// A connection's written bytes are handed to the disk's write-back in stretches of this size.
inline constexpr std::uint64_t WritebackStretch = 8 * MiB;
// A connection counts as receiving while its last data is younger than this.
inline constexpr auto FreshDataAge = 1500ms;
// A failed request gives way to other connections whose last data is younger than this.
inline constexpr auto AliveDataAge = 3s;

std::shared_ptr<spdlog::logger> const& engine_log();

// What a connection last said about its range: the code and values a window words, and the
// English sentence of the same.
struct SegmentState {
    SegmentCode code = SegmentCode::connecting;
    std::string text;
    std::optional<std::string> message;      // the failure, for `error` and `retrying`
    std::optional<http::ErrorWords> words;   // `message` read back as a code, when it has one
    std::optional<std::int64_t> wait_until;  // Unix milliseconds

    // A state without a failure.
    static SegmentState plain(SegmentCode code, std::string text);
    // A state that names a failure, whose code is read from its sentence once, here.
    static SegmentState failed(SegmentCode code, std::string text, std::string message,
                               std::optional<std::int64_t> wait_until = std::nullopt);
    // Moves the state into a progress row.
    void fill(SegmentRow& row) &&;
};
std::string size_text(std::optional<std::uint64_t> size, std::string_view unknown);
std::uint64_t whole_seconds(Steady::duration d);

// Waits `duration` on `clock` unless `token` is cancelled first; false when it was.
rt::Task<bool> sleep_or_cancel(std::shared_ptr<clock::Clock> clock, Steady::duration duration, rt::CancelToken token);
// Completes (without an error) once `token` is cancelled: the cancel side of a race.
rt::Task<void> until_cancelled(std::shared_ptr<clock::Clock> clock, rt::CancelToken token);

// How a connection ended.
struct ConnectionOutcome {
    enum class Kind { Done, Released, Fatal, RangesRefused, Error, RefusedAnother };
    Kind kind = Kind::Done;
    std::string text{};
    bool final = false;  // Error: no attempt will help
    // RefusedAnother: the request got no answer at all, so the server is down or out of reach
    // rather than refusing one connection more.
    bool outage = false;
};

// What the run loop reads from its one channel.
struct Event {
    enum class Kind { tick, focus, stop, ended };
    Kind kind = Kind::tick;
    std::uint32_t connection = 0;
    ConnectionOutcome outcome{};
};

// Why a save of the progress did not happen in full.
struct SaveError {
    enum class Step {
        flush,   // the partial file could not be flushed: nothing was saved
        commit,  // the file is flushed, but the database did not take the ranges
    };
    Step step = Step::flush;
    std::string text;
};

// Hands `table` to the sink as the download's ranges; a table whose positions the database
// cannot hold is refused, not saved wrapped. Blocks on the database: call it on the blocking pool.
zorv::Expected<void, SaveError> save_table(ProgressSink& sink, std::uint64_t id, std::optional<std::uint64_t> size,
                                           segments::SegmentTable const& table);

class RunContext {
public:
    // `size` is the file's, when known.
    RunContext(RunParams params, std::shared_ptr<engine::DownloadRun> run, ProgressSink& sink,
               std::shared_ptr<http_source::RangeSource> source, segments::SharedTable table, std::uint64_t id,
               zorv_platform::File file, std::optional<std::uint64_t> size, bool dynamic, rt::Sender<Event> events);

    RunParams const params;
    std::shared_ptr<engine::DownloadRun> const run;
    ProgressSink& sink;
    std::shared_ptr<http_source::RangeSource> const source;
    segments::SharedTable const table;
    rt::CancelToken const token;  // the run's child: cancelling it stops every connection
    std::uint64_t const id;
    zorv_platform::File file;
    std::atomic<std::uint64_t> block_size{InitialBlock};
    std::atomic<std::uint64_t> piece_size{MinPiece};
    std::atomic<std::uint64_t> window_size{DefaultReadAhead};
    std::atomic<bool> dynamic;
    rt::Sender<Event> const events;

    zorv_core::clock::Clock& clock() const { return *params.clock; }

    // The token of a connection, made on first use as a child of the run's.
    rt::CancelToken connection_token(std::uint32_t connection);
    void cancel_connection(std::uint32_t connection);
    // The run forgets a connection that ended.
    void forget(std::uint32_t connection);

    void set_segment_status(std::uint32_t segment, SegmentState state);
    std::optional<SegmentState> segment_status(std::uint32_t segment) const;

    // Time left until the server allows the next request.
    std::optional<Steady::duration> server_wait() const;
    void extend_server_wait(Steady::time_point until);

    // A connection received data now (`received` also counts `bytes` towards its total).
    void touch(std::uint32_t connection);
    void received(std::uint32_t connection, std::uint64_t bytes);
    // Bytes each current connection received since it started.
    std::map<std::uint32_t, std::uint64_t> received_totals() const;
    // Whether another connection received data less than AliveDataAge ago.
    bool other_connection_alive(std::uint32_t connection) const;
    // Whether any connection received data less than AliveDataAge ago.
    bool any_connection_alive() const;
    // Whether every running connection received data within FreshDataAge.
    bool all_receiving(std::uint32_t running) const;

    // Only one connection at a time retries a failed request while no other receives; the
    // others give way. Takes that slot unless another connection holds it.
    bool claim_retrier(std::uint32_t connection);
    void drop_retrier(std::uint32_t connection);

    void release(std::uint32_t connection);

    // A connection got an answer again after failed attempts: the server is back. Connections
    // waiting out a retry delay try again at once, and the run may grow again.
    void server_back();
    // Waits `delay` for the next attempt, or less when the server comes back meanwhile.
    rt::Task<void> wait_to_retry(Steady::duration delay);
    // Whether the server came back since the run last asked; the run's loop clears it.
    bool take_server_back() { return server_back_.exchange(false); }

    // A second connection sent after the rest of a range whose owner trickles. The first of the
    // two to deliver a byte keeps the range and the other is stopped. Guarded by the table lock.
    struct Challenge {
        std::uint32_t segment = 0;
        std::uint32_t owner = 0;
        std::uint32_t challenger = 0;
    };
    std::optional<Challenge> challenge;

    // Marks the `n` bytes `connection` has just read for its segment as its own until they are
    // written, so that no split cuts them off meanwhile.
    void hold_segment_data(std::uint32_t connection, std::uint32_t segment_id, std::uint64_t n);

    // Writes the part of `bytes` that still belongs to the segment at its frontier, for
    // `connection`. True when the segment needs nothing more from this body: it is complete,
    // gone, cut short by a split that happened mid-chunk, or now held by another
    // connection. Settles a challenge on the segment in favour of the writer. Starts the
    // disk's write-back of each `WritebackStretch` the connection writes in one run, and of
    // the rest when its segment is complete, so that the sync at the end has little left; a
    // file no larger than one stretch is left whole to that sync, which writes it at once.
    zorv::Expected<bool> write_segment_data(std::uint32_t connection, std::uint32_t segment_id,
                                            std::span<char const> bytes);

    // A stretch of the file whose write-back is due: from `from`, `length` bytes.
    struct WritebackDue {
        std::uint64_t from = 0;
        std::uint64_t length = 0;
    };
    // What `write_segment_directly` did: the bytes it wrote at the frontier, whether the writer
    // must stop (the segment is complete or gone, cut short, challenged, or the write failed and
    // is left to the connection's task to try and report), and a write-back that became due.
    struct DirectWrite {
        std::uint64_t written = 0;
        bool stop = false;
        bool segment_done = false;
        std::optional<WritebackDue> writeback{};
    };
    // As `write_segment_data`, for a writer on the transfer's own thread, where nothing may block
    // for long nor cancel another connection: a challenge on the segment stops it before any
    // byte (the task settles it with `write_segment_data`), and a due write-back stops it after
    // the write, for the task to start with `start_writeback`.
    DirectWrite write_segment_directly(std::uint32_t connection, std::uint32_t segment_id, std::span<char const> bytes);
    void start_writeback(WritebackDue const& due);

    // The next range for a connection whose range is done: the player's wanted positions first,
    // else the idle range with the most left, else (when splitting is allowed) half of another.
    std::optional<std::uint32_t> next_work(std::uint32_t connection);

    // The positions whose read-ahead windows come first, newest first: the player's, or the
    // file's start when only play-while-downloading is set.
    static std::vector<std::uint64_t> focus_positions(std::vector<std::uint64_t> wanted);
    // The read-ahead windows of those positions, without overlaps; under the table lock.
    std::vector<segments::Window> read_ahead_windows(std::span<std::uint64_t const> positions) const;
    // Work in focus mode, under the table lock: a piece of the first window with free bytes, else a
    // range at or after the newest position.
    std::optional<std::uint32_t> focus_work(std::uint32_t connection, std::span<std::uint64_t const> positions);

    // Flushes the partial file (when `flush`) and, only when that worked, hands a copy of the
    // ranges to the sink. Blocks on the disk and the database: call it on the blocking pool.
    zorv::Expected<void, SaveError> save_progress(std::optional<std::uint64_t> size, bool flush = true);

private:
    // What a connection wrote in one run since its last write-back was started. Guarded by the
    // table lock.
    struct Stretch {
        std::uint64_t from = 0;
        std::uint64_t to = 0;  // one past the last byte
    };
    std::map<std::uint32_t, Stretch> unsynced_;
    bool const writes_back_;  // the file is larger than one write-back stretch, or of unknown size
    std::mutex registry_mutex_;
    std::map<std::uint32_t, rt::CancelToken> registry_;
    mutable std::mutex last_data_mutex_;
    std::map<std::uint32_t, Steady::time_point> last_data_;
    std::map<std::uint32_t, std::uint64_t> received_;
    mutable std::mutex status_mutex_;
    std::map<std::uint32_t, SegmentState> status_;
    mutable std::mutex server_wait_mutex_;
    std::optional<Steady::time_point> server_wait_;
    std::mutex retrier_mutex_;
    std::optional<std::uint32_t> retrier_;
    std::atomic<std::uint64_t> returns_{0};
    std::atomic<bool> server_back_{false};
};

// Runs one connection on `segment` (reading on from `held` when given) and sends the run an
// `ended` event, whatever happens inside, also when the task is dropped before it starts.
rt::Task<void> connection_task(std::shared_ptr<RunContext> ctx, std::uint32_t id, std::uint32_t segment,
                               std::unique_ptr<http_source::BodyStream> held);

}  // namespace zorv_core::engine
