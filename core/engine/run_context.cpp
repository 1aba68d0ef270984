/*
 * Keeps what the connections of one download share with the loop that steers them: the range
 * table, their tokens, their last data times, the server's requested wait and the retrier slot. A
 * connection takes a range with `next_work`, writes its bytes at the range's frontier, and loses
 * the range when it is complete, reassigned or won by a challenger. Separate mutexes guard the
 * groups of state; the table's mutex also covers the challenge, the held counts and the stretches
 * not yet handed to write-back. `write_segment_data` takes the registry lock while holding the
 * table lock, so code holding the registry lock must not ask for the table.
 */
#include "core/engine/run_context.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace zorv_core::engine {

std::shared_ptr<spdlog::logger> const& engine_log() { return zorv::log::logger<"zorv_core::engine">(); }

std::string size_text(std::optional<std::uint64_t> size, std::string_view unknown)
{
    return size ? std::to_string(*size) : std::string{unknown};
}

// Drops the fraction, so 2.9 s gives 2. The duration must not be negative: the unsigned result
// would wrap to a huge number.
std::uint64_t whole_seconds(Steady::duration d)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

namespace {

// How many of `size` bytes arriving at a segment's frontier still belong to it: a range with an
// end takes no byte past it.
std::uint64_t bytes_within(segments::Segment const& segment, std::size_t size)
{
    if (!segment.end) return size;
    // `end` is the last byte that belongs to the range, hence the +1. With `end` 99 and the
    // frontier at 90, the limit is 100 and only 10 of 16 arriving bytes are taken; a frontier at
    // or past the limit takes none instead of wrapping below zero.
    auto const limit = *segment.end + 1;
    return std::min<std::uint64_t>(size, limit > segment.frontier() ? limit - segment.frontier() : 0);
}

}  // namespace

// Returns true when the full duration has passed and false when the sleep ended with a system
// error, which is how a cancelled wait shows itself. Other exceptions pass through to the caller.
rt::Task<bool> sleep_or_cancel(std::shared_ptr<clock::Clock> clock, Steady::duration duration, rt::CancelToken token)
{
    try {
        co_await clock->sleep(duration, std::move(token));
        co_return true;
    } catch (boost::system::system_error const&) {
        co_return false;
    }
}

// The wait is bounded at 365 days, and the result of the sleep is dropped because the caller only
// needs to know that it is over.
rt::Task<void> until_cancelled(std::shared_ptr<clock::Clock> clock, rt::CancelToken token)
{
    co_await sleep_or_cancel(std::move(clock), std::chrono::hours{24 * 365}, std::move(token));
}

// The token is made from `this->run` because the parameter of the same name has already been moved
// from. Early write-back is off for a download of known size that fits in one `WritebackStretch`;
// an unknown size counts as large.
RunContext::RunContext(RunParams params, std::shared_ptr<engine::DownloadRun> run, ProgressSink& sink,
                       std::shared_ptr<http_source::RangeSource> source, segments::SharedTable table, std::uint64_t id,
                       zorv_platform::File file, std::optional<std::uint64_t> size, bool dynamic,
                       rt::Sender<Event> events)
    : params(params),
      run(std::move(run)),
      sink(sink),
      source(std::move(source)),
      table(std::move(table)),
      token(this->run->cancel.child()),
      id(id),
      file(std::move(file)),
      dynamic(dynamic),
      events(std::move(events)),
      writes_back_(!size || *size > WritebackStretch)
{
}

// Asking again with the same number gives the same token until `forget` removes it, so a cancel
// sent earlier is still seen.
rt::CancelToken RunContext::connection_token(std::uint32_t connection)
{
    std::lock_guard lock{registry_mutex_};
    auto [it, added] = registry_.try_emplace(connection, token);
    // The new entry starts as a copy of the run-wide token and must be replaced by a child. Left
    // as it was, `cancel_connection` would cancel the token that all connections hang from.
    if (added) {
        it->second = token.child();
    }
    return it->second;
}

// A number that is unknown or already forgotten is ignored, so a connection that ends at the same
// moment does no harm.
void RunContext::cancel_connection(std::uint32_t connection)
{
    std::lock_guard lock{registry_mutex_};
    if (auto it = registry_.find(connection); it != registry_.end()) {
        it->second.cancel();
    }
}

// Takes its locks one after another and never two at once, so it adds no lock order. The
// connection's ranges stay assigned; giving them back is the job of `release`.
void RunContext::forget(std::uint32_t connection)
{
    {
        std::lock_guard lock{registry_mutex_};
        registry_.erase(connection);
    }
    {
        std::lock_guard lock{last_data_mutex_};
        // `all_receiving` looks at every entry, so the ageing time of a connection that has ended
        // would keep it false.
        last_data_.erase(connection);
        received_.erase(connection);
    }
    {
        // A challenge ends with either of its connections: the range must not go to a connection
        // that took it over in between.
        std::lock_guard lock{table->mutex};
        if (challenge && (challenge->owner == connection || challenge->challenger == connection)) {
            challenge.reset();
        }
        unsynced_.erase(connection);
    }
    // A holder that was stopped must not keep the retrier slot, or every other connection
    // would give way to it for ever.
    std::lock_guard lock{retrier_mutex_};
    if (retrier_ == connection) {
        retrier_.reset();
    }
}

SegmentState SegmentState::plain(SegmentCode code, std::string text)
{
    return SegmentState{.code = code, .text = std::move(text), .message = {}, .words = {}, .wait_until = {}};
}

SegmentState SegmentState::failed(SegmentCode code, std::string text, std::string message,
                                  std::optional<std::int64_t> wait_until)
{
    // The words are worked out while `message` is still whole; the next statement moves it away.
    auto words = http::error_words(message);
    return SegmentState{.code = code,
                        .text = std::move(text),
                        .message = std::move(message),
                        .words = std::move(words),
                        .wait_until = wait_until};
}

// Uses up the state, hence the `&&`. The text, code and wait time always replace those of the row,
// while a message or its words change the row only when present.
void SegmentState::fill(SegmentRow& row) &&
{
    row.state = std::move(text);
    row.code = code;
    row.wait_until = wait_until;
    if (message) row.message = std::move(*message);
    if (words) {
        row.message_code = std::move(words->code);
        row.message_args.insert(std::make_move_iterator(words->args.begin()),
                                std::make_move_iterator(words->args.end()));
    }
}

void RunContext::set_segment_status(std::uint32_t segment, SegmentState state)
{
    std::lock_guard lock{status_mutex_};
    status_[segment] = std::move(state);
}

std::optional<SegmentState> RunContext::segment_status(std::uint32_t segment) const
{
    std::lock_guard lock{status_mutex_};
    if (auto it = status_.find(segment); it != status_.end()) {
        return it->second;
    }
    return std::nullopt;
}

// Gives the time still left, or nothing once the moment has passed. An expired moment is left in
// place, since `extend_server_wait` replaces it with any later one.
std::optional<Steady::duration> RunContext::server_wait() const
{
    std::lock_guard lock{server_wait_mutex_};
    auto const now = clock().now();
    if (server_wait_ && *server_wait_ > now) {
        return *server_wait_ - now;
    }
    return std::nullopt;
}

// The wait only ever moves later: with 10 s on record, a connection told to wait 4 s changes
// nothing.
void RunContext::extend_server_wait(Steady::time_point until)
{
    std::lock_guard lock{server_wait_mutex_};
    if (!server_wait_ || *server_wait_ < until) {
        server_wait_ = until;
    }
}

// Marks the connection as alive without adding to its byte total.
void RunContext::touch(std::uint32_t connection)
{
    std::lock_guard lock{last_data_mutex_};
    last_data_[connection] = clock().now();
}

void RunContext::received(std::uint32_t connection, std::uint64_t bytes)
{
    std::lock_guard lock{last_data_mutex_};
    last_data_[connection] = clock().now();
    received_[connection] += bytes;
}

std::map<std::uint32_t, std::uint64_t> RunContext::received_totals() const
{
    std::lock_guard lock{last_data_mutex_};
    return received_;
}

// Only connections with an entry count, so one that has neither been touched nor received anything
// is not alive here.
bool RunContext::other_connection_alive(std::uint32_t connection) const
{
    std::lock_guard lock{last_data_mutex_};
    auto const now = clock().now();
    return std::any_of(last_data_.begin(), last_data_.end(), [&](auto const& entry) {
        return entry.first != connection && (entry.second > now || now - entry.second < AliveDataAge);
    });
}

bool RunContext::any_connection_alive() const
{
    std::lock_guard lock{last_data_mutex_};
    auto const now = clock().now();
    return std::any_of(last_data_.begin(), last_data_.end(),
                       [&](auto const& entry) { return entry.second > now || now - entry.second < AliveDataAge; });
}

bool RunContext::all_receiving(std::uint32_t running) const
{
    std::lock_guard lock{last_data_mutex_};
    // Fewer entries than running connections means that at least one has had no data yet: with 4
    // running and 3 entries the answer is no.
    if (last_data_.size() < running) {
        return false;
    }
    auto const now = clock().now();
    return std::all_of(last_data_.begin(), last_data_.end(),
                       [&](auto const& entry) { return now - entry.second < FreshDataAge; });
}

void RunContext::server_back()
{
    // A counter lets every waiter notice the return by comparing with the value it saw first; a
    // flag that one of them cleared would leave the others waiting.
    returns_.fetch_add(1);
    server_back_.store(true);
}

rt::Task<void> RunContext::wait_to_retry(Steady::duration delay)
{
    // Waits in short steps so that a return of the server ends the wait within one step.
    constexpr Steady::duration Step = std::chrono::milliseconds{250};
    auto const seen = returns_.load();
    auto const until = clock().now() + delay;
    while (returns_.load() == seen) {
        auto const now = clock().now();
        if (now >= until) co_return;
        // The last step is cut to what remains, so a delay of 600 ms is waited as 250, 250 and
        // 100.
        co_await clock().sleep(std::min<Steady::duration>(until - now, Step));
    }
}

// One connection at a time holds the slot. The holder may claim it again and still gets true; the
// others get false until `drop_retrier` or `forget` frees it.
bool RunContext::claim_retrier(std::uint32_t connection)
{
    std::lock_guard lock{retrier_mutex_};
    if (retrier_ && *retrier_ != connection) {
        return false;
    }
    retrier_ = connection;
    return true;
}

void RunContext::drop_retrier(std::uint32_t connection)
{
    std::lock_guard lock{retrier_mutex_};
    if (retrier_ == connection) {
        retrier_.reset();
    }
}

void RunContext::release(std::uint32_t connection)
{
    std::lock_guard lock{table->mutex};
    segments::release_connection(table->table, connection);
}

// Sets the count rather than adding to it, capped at what the range still lacks. A connection that
// does not own the range, such as a challenger, leaves no mark; the next successful write resets
// it to 0.
void RunContext::hold_segment_data(std::uint32_t connection, std::uint32_t segment_id, std::uint64_t n)
{
    std::lock_guard lock{table->mutex};
    auto* segment = table->table.find(segment_id);
    if (segment == nullptr || segment->connection != connection) {
        return;
    }
    segment->held = std::min(n, segment->remaining());
}

// Returns true when the connection has no more to do on this range: it is complete, gone, or owned
// by another. The write happens under the table lock, so neither owner nor frontier can change
// between the check and the write.
zorv::Expected<bool> RunContext::write_segment_data(std::uint32_t connection, std::uint32_t segment_id,
                                                    std::span<char const> bytes)
{
    std::optional<Stretch> due;  // handed to the write-back once the lock is released
    bool done = false;
    {
        std::lock_guard lock{table->mutex};
        auto* segment = table->table.find(segment_id);
        if (segment == nullptr) {
            return true;
        }
        bool const challenged = challenge && challenge->segment == segment_id;
        if (segment->connection != connection) {
            if (!challenged || challenge->challenger != connection) {
                return true;  // the range went to another connection
            }
            // The challenger's first byte came first: the range is its own from here on. Nothing
            // was written since it asked, so its body starts at the frontier.
            if (segment->connection) {
                cancel_connection(*segment->connection);
            }
            segment->connection = connection;
            challenge.reset();
        } else if (challenged) {
            // The owner's data came before the challenger's, so the owner keeps the range and the
            // challenger is stopped.
            cancel_connection(challenge->challenger);
            challenge.reset();
        }
        std::uint64_t const n = bytes_within(*segment, bytes.size());
        if (n > 0) {
            auto const at = segment->frontier();
            auto written = file.write_all_at(std::string_view{bytes.data(), static_cast<std::size_t>(n)}, at);
            if (!written) {
                return zorv::unexpected(std::move(written).error());
            }
            // Counted only after the write succeeded. A failed write returns above, so the table
            // never claims bytes that were not written.
            segment->downloaded += n;
            if (writes_back_) {
                auto& stretch = unsynced_[connection];
                // With a stretch of 1000 to 5000 and new bytes at 9000, the old stretch becomes
                // due and a new one starts at 9000. Bytes at 5000 would simply lengthen it.
                if (stretch.to != at) {
                    // A new place in the file: what the connection wrote elsewhere goes now.
                    if (stretch.to > stretch.from) {
                        due = stretch;
                    }
                    stretch = {at, at};
                }
                stretch.to = at + n;
            }
        }
        segment->held = 0;
        // Bytes left over also end the range: with 10 missing and 16 arriving, 10 are written and
        // the rest dropped.
        done = segment->finished() || n < bytes.size();
        if (auto it = unsynced_.find(connection); it != unsynced_.end()) {
            auto& stretch = it->second;
            // One call hands over one stretch at most. If a jump has already filled `due`, the new
            // stretch stays in `unsynced_` for a later write, even when the range is done.
            if (!due && (done || stretch.to - stretch.from >= WritebackStretch)) {
                due = stretch;
                stretch.from = stretch.to;
            }
        }
    }
    if (due && due->to > due->from) {
        // Runs after the lock is released, so the other connections need not wait for it.
        file.start_writeback(due->from, due->to - due->from);
    }
    return done;
}

// The shorter path for plain data, which leaves every decision to the task by setting `stop`. When
// `stop` is set with nothing written and `segment_done` false, because of a challenge or a failed
// write, the bytes are not in the table and still need handling.
RunContext::DirectWrite RunContext::write_segment_directly(std::uint32_t connection, std::uint32_t segment_id,
                                                           std::span<char const> bytes)
{
    DirectWrite out;
    {
        std::lock_guard lock{table->mutex};
        auto* segment = table->table.find(segment_id);
        if (segment != nullptr && challenge && challenge->segment == segment_id) {
            out.stop = true;  // owner or challenger: the task settles who keeps the range
            return out;
        }
        if (segment == nullptr || segment->connection != connection) {
            out.stop = out.segment_done = true;
            return out;
        }
        std::uint64_t const n = bytes_within(*segment, bytes.size());
        if (n > 0) {
            auto const at = segment->frontier();
            if (!file.write_all_at(std::string_view{bytes.data(), static_cast<std::size_t>(n)}, at)) {
                out.stop = true;
                return out;
            }
            segment->downloaded += n;
            out.written = n;
        }
        segment->held = 0;
        out.segment_done = segment->finished() || n < bytes.size();
        if (writes_back_) {
            auto& stretch = unsynced_[connection];
            if (n > 0) {
                // The frontier has already moved past the new bytes, so `n` is taken off to find
                // where they began.
                auto const at = segment->frontier() - n;
                if (stretch.to != at) {
                    if (stretch.to > stretch.from) {
                        out.writeback = WritebackDue{stretch.from, stretch.to - stretch.from};
                    }
                    stretch = {at, at};
                }
                stretch.to = at + n;
            }
            if (!out.writeback && (out.segment_done || stretch.to - stretch.from >= WritebackStretch) &&
                stretch.to > stretch.from) {
                out.writeback = WritebackDue{stretch.from, stretch.to - stretch.from};
                stretch.from = stretch.to;
            }
        }
        // A due write-back also stops the caller, because it is only reported here;
        // `start_writeback` has to be called with it afterwards.
        out.stop = out.segment_done || out.writeback.has_value();
    }
    // Counted after the table lock is released, so the lock on the data times is not taken inside
    // it. `write_segment_data` does no such counting.
    if (out.written > 0) {
        received(connection, out.written);
        sink.count_traffic(out.written);
    }
    return out;
}

void RunContext::start_writeback(WritebackDue const& due) { file.start_writeback(due.from, due.length); }

// Gives back the connection's old ranges and picks the next under one lock, so no other connection
// can take them in between. With a reader to serve, work near its position comes first, and by
// read-ahead windows only if ranges may be split; otherwise the largest idle range is taken.
std::optional<std::uint32_t> RunContext::next_work(std::uint32_t connection)
{
    auto const wanted = run->play_focus.wanted_positions(clock().now());
    bool const focus = !wanted.empty() || run->play_while_downloading.load();
    bool const may_split = dynamic.load();
    auto const positions = focus_positions(wanted);
    std::lock_guard lock{table->mutex};
    segments::release_connection(table->table, connection);
    if (focus && may_split) {
        return focus_work(connection, positions);
    }
    if (focus) {
        return segments::assign_work(table->table, connection, positions.front(), block_size.load(), may_split);
    }
    return segments::take_largest_idle(table->table, connection, may_split);
}

// Never returns an empty list, which `next_work` relies on when it calls `front`. Playback without
// a known position is served from byte 0.
std::vector<std::uint64_t> RunContext::focus_positions(std::vector<std::uint64_t> wanted)
{
    if (wanted.empty()) {
        wanted.push_back(0);
    }
    return wanted;
}

// Reads the table without locking it, so the caller must hold its mutex. The windows keep the
// order of the positions.
std::vector<segments::Window> RunContext::read_ahead_windows(std::span<std::uint64_t const> positions) const
{
    std::vector<segments::Window> windows;
    auto const length = window_size.load();
    for (auto const position : positions) {
        auto const window = segments::read_ahead_window(table->table, position, length);
        if (!window) {
            continue;
        }
        // Two readers close together share the first one's window.
        bool const covered = std::any_of(windows.begin(), windows.end(), [&](segments::Window const& w) {
            // With a window of 100 to 200, one starting at 150 is dropped and one starting at 90
            // or 200 is kept.
            return window->begin >= w.begin && window->begin < w.end;
        });
        if (!covered) {
            windows.push_back(*window);
        }
    }
    return windows;
}

// The table lock must be held. Windows are tried in order, so a later reader gets a piece only
// when the earlier windows have none to give; after that, work is assigned in blocks from the
// first position.
std::optional<std::uint32_t> RunContext::focus_work(std::uint32_t connection, std::span<std::uint64_t const> positions)
{
    auto const piece = piece_size.load();
    for (auto const& window : read_ahead_windows(positions)) {
        if (auto const id = segments::take_window_piece(table->table, connection, window, piece)) {
            return id;
        }
    }
    return segments::assign_work(table->table, connection, positions.empty() ? 0 : positions.front(), block_size.load(),
                                 true);
}

zorv::Expected<void, SaveError> save_table(ProgressSink& sink, std::uint64_t id, std::optional<std::uint64_t> size,
                                           segments::SegmentTable const& table)
{
    // The database keeps positions as signed 64-bit numbers; a table past them (a size the
    // server claimed near 2^64) is not saved rather than saved wrapped into negative rows.
    if (!segments::storable(table)) {
        return zorv::unexpected(SaveError{SaveError::Step::commit, "byte positions too large to save"});
    }
    if (auto saved = sink.save_progress(id, size, table); !saved) {
        return zorv::unexpected(SaveError{SaveError::Step::commit, std::move(saved).error()});
    }
    return {};
}

// Copies the table first, flushes second and saves last. Each byte in the copy was written before
// the flush, so it is on disk when the record says so; a copy taken after the flush could include
// later bytes that are not. Without `flush` there is no such promise.
zorv::Expected<void, SaveError> RunContext::save_progress(std::optional<std::uint64_t> size, bool flush)
{
    segments::SegmentTable copy;
    {
        std::lock_guard lock{table->mutex};
        // Working on a copy frees the lock, so connections keep writing during the flush and the
        // save. What they add is left for the next save.
        copy = table->table;
    }
    // Refused before the flush: a table that cannot be saved is not worth the wait.
    if (!segments::storable(copy)) {
        return zorv::unexpected(SaveError{SaveError::Step::commit, "byte positions too large to save"});
    }
    if (flush) {
        if (auto synced = file.sync(); !synced) {
            return zorv::unexpected(SaveError{SaveError::Step::flush, std::move(synced).error()});
        }
    }
    return save_table(sink, id, size, copy);
}

}  // namespace zorv_core::engine
