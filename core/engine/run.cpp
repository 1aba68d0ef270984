// The segmented transfer run, its connection tasks and the policy that schedules them.
//
// Map of this file:
//   - constants and small helpers
//   - RunContext: what the run shares with its connections (table, file, registries)
//   - the connection task: request a range, stream it into the file, take more work
//   - Run: the run's own state, its event loop, progress, scheduling and stall handling
//   - run_http: the first request, the partial file, then the loop
//
// Threads: the run and each connection are tasks of the runtime. The run's loop reads one channel
// of events (a connection ended, the 250 ms tick, the player moved, stop). Every shared member of
// the context sits behind its own short lock, none held across an await; the table lock is also
// held while a chunk is written, so that every write lands where the table says.
#include "core/engine/run.hpp"

#include "core/engine/download_run.hpp"
#include "core/engine/speed_meter.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

namespace zorv_core::engine {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http_source::BodyStream;
using http_source::RangeSource;
using http_source::RangeSpec;
using http_source::SourceError;
using SourceKind = SourceError::Kind;

constexpr auto TickPeriod = 250ms;
constexpr auto SaveInterval = 3s;
constexpr auto MaxComputedWait = 60s;
constexpr auto AddInterval = 500ms;
constexpr auto FreshDataAge = 1500ms;
constexpr auto AliveDataAge = 3s;
constexpr auto HoldAfterError = 20s;
constexpr auto HoldAfterRefusal = 60s;
constexpr auto PreemptInterval = 300ms;
constexpr auto RebalanceInterval = 1s;
constexpr auto EarlyCloseDelayCap = 2s;
constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t FreeSpaceMargin = 16 * MiB;
constexpr std::uint64_t InitialBlock = MiB;
constexpr std::uint64_t MaxBlock = 64 * MiB;

auto const& engine_log()
{
    static auto const log = zorv::log::target("zorv_core::engine");
    return log;
}

std::string size_text(std::optional<std::uint64_t> size, std::string_view unknown)
{
    return size ? std::to_string(*size) : std::string{unknown};
}

std::uint64_t whole_seconds(Clock::duration d)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Waits `duration` unless `token` is cancelled first; false when it was.
rt::Task<bool> sleep_or_cancel(Clock::duration duration, rt::CancelToken token)
{
    try {
        co_await rt::sleep(duration, std::move(token));
        co_return true;
    } catch (boost::system::system_error const&) {
        co_return false;
    }
}

// Completes (without an error) once `token` is cancelled: the cancel side of a race.
rt::Task<void> until_cancelled(rt::CancelToken token)
{
    co_await sleep_or_cancel(std::chrono::hours{24 * 365}, std::move(token));
}

// ---------------------------------------------------------------------------------------------
// How a connection ended, and the messages between connections and the run.

struct ConnectionOutcome {
    enum class Kind { Done, Released, Fatal, RangesRefused, Error, RefusedAnother };
    Kind kind = Kind::Done;
    std::string text{};
    bool final = false;  // Error: no attempt will help
};

struct Event {
    enum class Kind { tick, focus, stop, ended };
    Kind kind = Kind::tick;
    std::uint32_t connection = 0;
    ConnectionOutcome outcome{};
};

// ---------------------------------------------------------------------------------------------
// RunContext

class RunContext {
public:
    RunContext(RunParams params, std::shared_ptr<engine::DownloadRun> run, ProgressSink& sink,
               std::shared_ptr<RangeSource> source, segments::SharedTable table, std::uint64_t id,
               zorv_platform::File file, bool dynamic, rt::Sender<Event> events)
        : params(params),
          run(std::move(run)),
          sink(sink),
          source(std::move(source)),
          table(std::move(table)),
          token(this->run->cancel.child()),
          id(id),
          file(std::move(file)),
          dynamic(dynamic),
          events(std::move(events))
    {
    }

    RunParams const params;
    std::shared_ptr<engine::DownloadRun> const run;
    ProgressSink& sink;
    std::shared_ptr<RangeSource> const source;
    segments::SharedTable const table;
    rt::CancelToken const token;  // the run's child: cancelling it stops every connection
    std::uint64_t const id;
    zorv_platform::File file;
    std::atomic<std::uint64_t> block_size{InitialBlock};
    std::atomic<bool> dynamic;
    rt::Sender<Event> const events;

    // The token of a connection, made on first use as a child of the run's.
    rt::CancelToken connection_token(std::uint32_t connection)
    {
        std::lock_guard lock{registry_mutex_};
        auto [it, added] = registry_.try_emplace(connection, token);
        if (added) {
            it->second = token.child();
        }
        return it->second;
    }

    void cancel_connection(std::uint32_t connection)
    {
        std::lock_guard lock{registry_mutex_};
        if (auto it = registry_.find(connection); it != registry_.end()) {
            it->second.cancel();
        }
    }

    // The run forgets a connection that ended.
    void forget(std::uint32_t connection)
    {
        {
            std::lock_guard lock{registry_mutex_};
            registry_.erase(connection);
        }
        {
            std::lock_guard lock{last_data_mutex_};
            last_data_.erase(connection);
        }
        // A holder that was stopped must not keep the retrier slot, or every other connection
        // would give way to it for ever.
        std::lock_guard lock{retrier_mutex_};
        if (retrier_ == connection) {
            retrier_.reset();
        }
    }

    void set_segment_status(std::uint32_t segment, std::string text)
    {
        std::lock_guard lock{status_mutex_};
        status_[segment] = std::move(text);
    }

    std::optional<std::string> segment_status(std::uint32_t segment) const
    {
        std::lock_guard lock{status_mutex_};
        if (auto it = status_.find(segment); it != status_.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    // Time left until the server allows the next request.
    std::optional<Clock::duration> server_wait() const
    {
        std::lock_guard lock{server_wait_mutex_};
        auto const now = Clock::now();
        if (server_wait_ && *server_wait_ > now) {
            return *server_wait_ - now;
        }
        return std::nullopt;
    }

    void extend_server_wait(Clock::time_point until)
    {
        std::lock_guard lock{server_wait_mutex_};
        if (!server_wait_ || *server_wait_ < until) {
            server_wait_ = until;
        }
    }

    void touch(std::uint32_t connection)
    {
        std::lock_guard lock{last_data_mutex_};
        last_data_[connection] = Clock::now();
    }

    // Whether another connection received data less than 3 s ago.
    bool other_connection_alive(std::uint32_t connection) const
    {
        std::lock_guard lock{last_data_mutex_};
        auto const now = Clock::now();
        return std::any_of(last_data_.begin(), last_data_.end(), [&](auto const& entry) {
            return entry.first != connection && (entry.second > now || now - entry.second < AliveDataAge);
        });
    }

    // Whether every running connection received data within the last 1.5 s.
    bool all_receiving(std::uint32_t running) const
    {
        std::lock_guard lock{last_data_mutex_};
        if (last_data_.size() < running) {
            return false;
        }
        auto const now = Clock::now();
        return std::all_of(last_data_.begin(), last_data_.end(),
                           [&](auto const& entry) { return now - entry.second < FreshDataAge; });
    }

    // Takes the retrier slot unless another connection holds it.
    bool claim_retrier(std::uint32_t connection)
    {
        std::lock_guard lock{retrier_mutex_};
        if (retrier_ && *retrier_ != connection) {
            return false;
        }
        retrier_ = connection;
        return true;
    }

    void drop_retrier(std::uint32_t connection)
    {
        std::lock_guard lock{retrier_mutex_};
        if (retrier_ == connection) {
            retrier_.reset();
        }
    }

    void release(std::uint32_t connection)
    {
        std::lock_guard lock{table->mutex};
        segments::release_connection(table->table, connection);
    }

    // Writes the part of `bytes` that still belongs to the segment at its frontier. True when the
    // segment needs nothing more from this body: it is complete, gone, or was shortened by a
    // split while the chunk was under way.
    zorv::Expected<bool> write_segment_data(std::uint32_t segment_id, std::span<char const> bytes)
    {
        std::lock_guard lock{table->mutex};
        auto* segment = table->table.find(segment_id);
        if (segment == nullptr) {
            return true;
        }
        std::uint64_t n = bytes.size();
        if (segment->end) {
            auto const limit = *segment->end + 1;
            n = std::min<std::uint64_t>(n, limit > segment->frontier() ? limit - segment->frontier() : 0);
        }
        if (n > 0) {
            auto written =
                file.write_all_at(std::string_view{bytes.data(), static_cast<std::size_t>(n)}, segment->frontier());
            if (!written) {
                return zorv::unexpected(std::move(written).error());
            }
            segment->downloaded += n;
        }
        return segment->finished() || n < bytes.size();
    }

    // The next range for a connection whose range is done: the player's wanted positions first,
    // else the idle range with the most left, else (when splitting is allowed) half of another.
    std::optional<std::uint32_t> next_work(std::uint32_t connection)
    {
        auto const wanted = run->play_focus.wanted_positions();
        bool const focus = !wanted.empty() || run->play_while_downloading.load();
        bool const may_split = dynamic.load();
        std::lock_guard lock{table->mutex};
        segments::release_connection(table->table, connection);
        if (focus) {
            return segments::assign_work(table->table, connection, wanted.empty() ? 0 : wanted.front(),
                                         block_size.load(), may_split);
        }
        return segments::take_largest_idle(table->table, connection, may_split);
    }

    // Flushes the partial file and, only when that worked, saves the ranges. Blocks.
    zorv::Expected<void> save_progress(std::optional<std::uint64_t> size)
    {
        segments::SegmentTable copy;
        {
            std::lock_guard lock{table->mutex};
            copy = table->table;
        }
        if (auto synced = file.sync(); !synced) {
            return synced;
        }
        sink.save_progress(id, size, copy);
        return {};
    }

private:
    std::mutex registry_mutex_;
    std::map<std::uint32_t, rt::CancelToken> registry_;
    mutable std::mutex last_data_mutex_;
    std::map<std::uint32_t, Clock::time_point> last_data_;
    mutable std::mutex status_mutex_;
    std::map<std::uint32_t, std::string> status_;
    mutable std::mutex server_wait_mutex_;
    std::optional<Clock::time_point> server_wait_;
    std::mutex retrier_mutex_;
    std::optional<std::uint32_t> retrier_;
};

// ---------------------------------------------------------------------------------------------
// The connection task

class Connection {
public:
    Connection(std::shared_ptr<RunContext> ctx, std::uint32_t id, std::uint32_t segment)
        : ctx_(std::move(ctx)), id_(id), segment_(segment)
    {
    }

    rt::Task<ConnectionOutcome> run(std::unique_ptr<BodyStream> held)
    {
        auto const token = ctx_->connection_token(id_);
        while (true) {
            if (token.cancelled()) {
                co_return released();
            }
            auto const position = current_position();
            if (position.complete) {
                held.reset();
                if (!take_next_work()) {
                    co_return ConnectionOutcome{};
                }
                continue;
            }

            std::unique_ptr<BodyStream> body = std::move(held);
            if (!body) {
                if (auto wait = ctx_->server_wait()) {
                    status(
                        fmt::format("Waiting {} s for the server", std::max<std::uint64_t>(whole_seconds(*wait), 1)));
                    co_await rt::sleep(*wait);
                }
                status("Connecting...");
                auto answer = co_await request(position);
                if (!answer) {
                    auto const& error = answer.error();
                    switch (error.kind) {
                    case SourceKind::AlreadyComplete: mark_complete(); continue;
                    case SourceKind::NotResumable:
                        status("Server refused a ranged request");
                        ctx_->release(id_);
                        co_return ConnectionOutcome{.kind = ConnectionOutcome::Kind::RangesRefused};
                    case SourceKind::Permanent:
                        status(fmt::format("Error: {}", error.text()));
                        ctx_->release(id_);
                        co_return ConnectionOutcome{ConnectionOutcome::Kind::Error, error.text(), true};
                    case SourceKind::Changed:
                        co_return ConnectionOutcome{.kind = ConnectionOutcome::Kind::Fatal, .text = error.text()};
                    case SourceKind::Retryable:
                    case SourceKind::RetryAfter: break;
                    }
                    if (auto gave_way = co_await retry_request(error)) {
                        co_return *gave_way;
                    }
                    continue;
                }
                body = std::move(*answer);
            }

            auto received = co_await receive(*body);
            body.reset();
            if (received.outcome) {
                co_return *received.outcome;
            }
            if (received.error) {
                if (auto ended = co_await retry_body(*received.error)) {
                    co_return *ended;
                }
                continue;
            }
            if (received.segment_done || !bytes_missing_at_end_of_body()) {
                status("Completed");
                if (!take_next_work()) {
                    co_return ConnectionOutcome{};
                }
                continue;
            }
            // The body ended before the range did.
            status("Connection closed early, reconnecting");
            if (received.bytes == 0) {
                if (++attempts_ > ctx_->params.max_retries) {
                    ctx_->release(id_);
                    co_return ConnectionOutcome{ConnectionOutcome::Kind::Error,
                                                "the server closed the connection early", false};
                }
                co_await rt::sleep(std::min<Clock::duration>(ctx_->params.retry_delay, EarlyCloseDelayCap));
            }
        }
    }

private:
    struct Position {
        std::uint64_t next = 0;
        std::optional<std::uint64_t> end;
        bool complete = true;
    };

    struct Received {
        std::optional<ConnectionOutcome> outcome;  // the connection ends with this
        std::optional<SourceError> error;          // the body broke: retry
        bool segment_done = false;
        std::uint64_t bytes = 0;
    };

    void status(std::string text) { ctx_->set_segment_status(segment_, std::move(text)); }

    ConnectionOutcome released() const { return ConnectionOutcome{.kind = ConnectionOutcome::Kind::Released}; }

    Position current_position() const
    {
        std::lock_guard lock{ctx_->table->mutex};
        auto const* segment = ctx_->table->table.find(segment_);
        if (segment == nullptr) {
            return {};
        }
        return {segment->frontier(), segment->end, segment->finished()};
    }

    void mark_complete()
    {
        std::lock_guard lock{ctx_->table->mutex};
        if (auto* segment = ctx_->table->table.find(segment_); segment != nullptr && segment->end) {
            segment->downloaded = *segment->end - segment->start + 1;
        }
    }

    bool take_next_work()
    {
        status("Completed");
        auto next = ctx_->next_work(id_);
        if (!next) {
            return false;
        }
        segment_ = *next;
        return true;
    }

    rt::Task<zorv::Expected<std::unique_ptr<BodyStream>, SourceError>> request(Position const& position)
    {
        RangeSpec range{.start = position.next};
        if (position.end) {
            range.end_form = RangeSpec::End::closed;
            range.end = *position.end;
        }
        auto answer = co_await (ctx_->source->fetch_range(range) || rt::sleep(ctx_->params.request_timeout));
        if (answer.index() == 1) {
            co_return zorv::unexpected(SourceError::retryable("the server did not answer (timeout)"));
        }
        co_return std::move(std::get<0>(answer));
    }

    // A failed request: wait and try again, or give way to connections that still receive.
    rt::Task<std::optional<ConnectionOutcome>> retry_request(SourceError const& error)
    {
        if (error.kind == SourceKind::RetryAfter) {
            ctx_->extend_server_wait(Clock::now() + error.wait);
        }
        if (ctx_->other_connection_alive(id_) || !ctx_->claim_retrier(id_)) {
            status("Waiting");
            ctx_->release(id_);
            co_return ConnectionOutcome{.kind = ConnectionOutcome::Kind::RefusedAnother, .text = error.text()};
        }
        if (++attempts_ > ctx_->params.max_retries) {
            ctx_->drop_retrier(id_);
            ctx_->release(id_);
            co_return ConnectionOutcome{ConnectionOutcome::Kind::Error, error.text(), false};
        }
        Clock::duration const delay = error.kind == SourceKind::RetryAfter
                                          ? std::chrono::duration_cast<Clock::duration>(error.wait)
                                          : Clock::duration{retry_wait(attempts_, ctx_->params.retry_delay)};
        announce_retry(error.text(), delay);
        co_await rt::sleep(delay);
        co_return std::nullopt;
    }

    // A body that broke off: the body retry ignores the server wait and the retrier slot.
    rt::Task<std::optional<ConnectionOutcome>> retry_body(SourceError const& error)
    {
        if (++attempts_ > ctx_->params.max_retries) {
            ctx_->release(id_);
            co_return ConnectionOutcome{ConnectionOutcome::Kind::Error, error.text(), false};
        }
        Clock::duration const delay = retry_wait(attempts_, ctx_->params.retry_delay);
        announce_retry(error.text(), delay);
        co_await rt::sleep(delay);
        co_return std::nullopt;
    }

    void announce_retry(std::string const& text, Clock::duration delay)
    {
        auto const seconds = whole_seconds(delay);
        status(fmt::format("Retrying in {} s: {}", seconds, text));
        ctx_->run->log.push(fmt::format("Connection {}: {} — retry {} in {} s", id_ + 1, text, attempts_, seconds));
    }

    rt::Task<Received> receive(BodyStream& body)
    {
        status("Receiving data...");
        ctx_->touch(id_);
        ctx_->drop_retrier(id_);
        Received received;
        auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_->params.request_timeout);
        while (true) {
            auto chunk = co_await body.next_chunk(limit);
            if (!chunk) {
                received.error = std::move(chunk).error();
                co_return received;
            }
            if (chunk->empty()) {
                co_return received;
            }
            auto const n = chunk->size();
            attempts_ = 0;
            received.bytes += n;
            ctx_->touch(id_);
            // The limiters act before the write, so a throttled connection holds no lock.
            co_await ctx_->sink.global_limiter().acquire(n);
            co_await ctx_->run->limiter.acquire(n);
            ctx_->sink.count_traffic(n);
            auto written = ctx_->write_segment_data(segment_, *chunk);
            if (!written) {
                auto text = fmt::format("cannot write to disk: {}", written.error());
                status(fmt::format("Error: {}", text));
                received.outcome = ConnectionOutcome{ConnectionOutcome::Kind::Error, std::move(text), true};
                co_return received;
            }
            if (*written) {
                received.segment_done = true;
                co_return received;
            }
        }
    }

    // At the end of a body: whether the range still misses bytes. A range of unknown size ends
    // where the body ended (an empty body means an empty file).
    bool bytes_missing_at_end_of_body()
    {
        std::lock_guard lock{ctx_->table->mutex};
        auto& table = ctx_->table->table;
        auto* segment = table.find(segment_);
        if (segment == nullptr) {
            return false;
        }
        if (segment->end) {
            return segment->frontier() < *segment->end + 1;
        }
        if (segment->start == 0 && segment->downloaded == 0) {
            table.list.clear();
        } else {
            segment->end = segment->frontier() - 1;
        }
        return false;
    }

    std::shared_ptr<RunContext> ctx_;
    std::uint32_t const id_;
    std::uint32_t segment_;
    std::uint32_t attempts_ = 0;
};

// Runs one connection and tells the run how it ended, whatever happens inside.
rt::Task<void> connection_task(std::shared_ptr<RunContext> ctx, std::uint32_t id, std::uint32_t segment,
                               std::unique_ptr<BodyStream> held)
{
    ConnectionOutcome outcome;
    try {
        Connection connection{ctx, id, segment};
        outcome = co_await connection.run(std::move(held));
    } catch (...) {
        auto const error = std::current_exception();
        if (rt::is_cancellation(error)) {
            outcome = ConnectionOutcome{.kind = ConnectionOutcome::Kind::Released};
        } else {
            std::string what = "unexpected failure";
            try {
                std::rethrow_exception(error);
            } catch (std::exception const& e) {
                what = e.what();
            } catch (...) {
            }
            engine_log()->error("download {} connection {}: {}", ctx->id, id + 1, what);
            ctx->release(id);
            outcome = ConnectionOutcome{ConnectionOutcome::Kind::Error, what, false};
        }
    }
    ctx->events.send(Event{.kind = Event::Kind::ended, .connection = id, .outcome = std::move(outcome)});
}

// Sends a tick every 250 ms; a tick the run has not taken yet is not doubled, so late ticks are
// not made up in a burst.
rt::Task<void> ticker(rt::Sender<Event> events, std::shared_ptr<std::atomic<bool>> pending)
{
    try {
        while (true) {
            co_await rt::sleep(TickPeriod);
            if (!pending->exchange(true)) {
                events.send(Event{.kind = Event::Kind::tick});
            }
        }
    } catch (boost::system::system_error const&) {
        // Cancelled at the end of the run.
    }
}

// ---------------------------------------------------------------------------------------------
// Run

class Run {
public:
    Run(std::shared_ptr<RunContext> ctx, rt::Receiver<Event> events, std::optional<std::uint64_t> size,
        std::filesystem::path part_path)
        : ctx_(std::move(ctx)), events_(std::move(events)), size_(size), part_path_(std::move(part_path))
    {
        auto const now = Clock::now();
        last_addition_ = now - 5s;
        hold_until_ = now;
        last_rebalance_ = now;
        last_preemption_ = now - PreemptInterval;
        last_save_ = now;
        std::lock_guard lock{ctx_->table->mutex};
        best_total_ = segments::downloaded_total(ctx_->table->table);
        largest_remaining_ = segments::largest_remaining(ctx_->table->table);
    }

    // The first connections: the fresh download's one, which reads on from the first body, or up
    // to the connection count of a resumed one.
    void start_first_connections(std::unique_ptr<BodyStream> first_body, bool resumed)
    {
        if (!resumed) {
            std::optional<std::uint32_t> segment;
            {
                std::lock_guard lock{ctx_->table->mutex};
                segment = segments::take_largest_idle(ctx_->table->table, next_connection_, false);
            }
            if (segment) {
                spawn_connection(*segment, std::move(first_body));
            }
            return;
        }
        auto const wanted = target();
        for (std::uint32_t i = 0; i < wanted; ++i) {
            auto segment = take(false);
            if (!segment) {
                break;
            }
            spawn_connection(*segment, nullptr);
        }
        if (running_ == 0) {
            std::optional<std::uint32_t> segment;
            {
                std::lock_guard lock{ctx_->table->mutex};
                if (!segments::all_finished(ctx_->table->table)) {
                    segment = segments::take_largest_idle(ctx_->table->table, next_connection_, ctx_->dynamic.load());
                }
            }
            if (segment) {
                spawn_connection(*segment, nullptr);
            }
        }
    }

    rt::Task<RunResult> loop(std::shared_ptr<std::atomic<bool>> tick_pending)
    {
        while (true) {
            auto event = co_await events_.receive();
            if (!event) {
                co_return failed("the transfer's events stopped");  // cannot happen: the run holds a sender
            }
            switch (event->kind) {
            case Event::Kind::stop: co_return co_await stopping();
            case Event::Kind::ended: connection_ended(event->connection, event->outcome); break;
            case Event::Kind::tick: tick_pending->store(false); [[fallthrough]];
            case Event::Kind::focus:
                if (auto result = co_await tick()) {
                    co_return std::move(*result);
                }
                break;
            }
        }
    }

private:
    engine::DownloadRun& run() const { return *ctx_->run; }

    std::uint32_t target() const { return std::max<std::uint32_t>(run().connection_limit.load(), 1); }

    std::optional<std::uint32_t> take(bool may_steal)
    {
        std::lock_guard lock{ctx_->table->mutex};
        return segments::take_largest_idle(ctx_->table->table, next_connection_, may_steal);
    }

    void spawn_connection(std::uint32_t segment, std::unique_ptr<BodyStream> held)
    {
        auto const id = next_connection_++;
        auto token = ctx_->connection_token(id);
        ++running_;
        rt::spawn(std::move(token), connection_task(ctx_, id, segment, std::move(held)));
    }

    RunResult failed(std::string text) const
    {
        return RunResult{.kind = RunResult::Kind::failed, .text = std::move(text)};
    }

    void connection_ended(std::uint32_t id, ConnectionOutcome const& outcome)
    {
        ctx_->forget(id);
        --running_;
        using Kind = ConnectionOutcome::Kind;
        switch (outcome.kind) {
        case Kind::Done: break;
        case Kind::Released: ctx_->release(id); break;
        case Kind::Fatal:
            pending_restart_ = outcome.text;
            ctx_->token.cancel();
            break;
        case Kind::RangesRefused:
            ranges_refused_ = true;
            ctx_->dynamic.store(false);
            break;
        case Kind::Error:
            run().log.push(fmt::format("Connection {} stopped: {}", id + 1, outcome.text));
            if (running_ > 0) {
                run().connection_limit.store(running_);
                hold_until_ = Clock::now() + HoldAfterError;
            }
            last_error_ = outcome;
            break;
        case Kind::RefusedAnother: {
            auto const n = std::max<std::uint32_t>(running_, 1);
            auto const old = run().connection_limit.exchange(n);
            if (n < old) {
                run().log.push(
                    fmt::format("The server refused another connection ({}); continuing with {}", outcome.text, n));
            }
            hold_until_ = Clock::now() + HoldAfterRefusal;
            break;
        }
        }
    }

    // Stops every connection and waits until each has told how it ended.
    rt::Task<void> stop_connections()
    {
        ctx_->token.cancel();
        while (running_ > 0) {
            auto event = co_await events_.receive();
            if (event && event->kind == Event::Kind::ended) {
                connection_ended(event->connection, event->outcome);
            }
        }
    }

    rt::Task<zorv::Expected<void>> save(std::optional<std::uint64_t> size)
    {
        auto ctx = ctx_;
        // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
        auto job = [ctx, size] { return ctx->save_progress(size); };
        co_return co_await rt::blocking(std::move(job));
    }

    rt::Task<void> save_or_log(std::optional<std::uint64_t> size)
    {
        if (auto saved = co_await save(size); !saved) {
            run().log.push(fmt::format("Cannot flush the file to disk, progress not saved: {}", saved.error()));
        }
    }

    rt::Task<RunResult> stopping()
    {
        co_await stop_connections();
        co_await save_or_log(size_);
        run().log.push("Paused");
        co_return RunResult{.kind = RunResult::Kind::stopped};
    }

    rt::Task<std::optional<RunResult>> tick()
    {
        if (pending_restart_) {
            co_await stop_connections();
            co_return RunResult{.kind = RunResult::Kind::restart, .text = *pending_restart_};
        }

        bool const finished = publish_progress();

        if (finished) {
            co_await stop_connections();
            std::uint64_t total = 0;
            {
                std::lock_guard lock{ctx_->table->mutex};
                total = segments::downloaded_total(ctx_->table->table);
            }
            if (auto saved = co_await save(total); !saved) {
                co_return failed(fmt::format("cannot write the downloaded data to disk: {}", saved.error()));
            }
            run().log.push(fmt::format("Download finished: {} bytes", total));
            co_return RunResult{.kind = RunResult::Kind::finished, .path = part_path_, .total = total};
        }

        auto const now = Clock::now();
        if (now - last_save_ >= SaveInterval) {
            last_save_ = now;
            co_await save_or_log(size_);
        }

        if (running_ > 0) {
            manage();
            co_return std::nullopt;
        }
        co_return co_await handle_stall();
    }

    // Builds the rows and totals of this tick and publishes them into the DownloadRun; true when
    // every range is finished.
    bool publish_progress()
    {
        std::vector<SegmentRow> rows;
        std::uint64_t total = 0;
        bool all_done = false;
        {
            std::lock_guard lock{ctx_->table->mutex};
            auto const& table = ctx_->table->table;
            rows.reserve(table.list.size());
            std::uint32_t index = 0;
            for (auto const& segment : table.list) {
                auto& speed = speeds_.try_emplace(segment.id, SegmentSpeed{segment.downloaded, 0}).first->second;
                auto const delta = segment.downloaded > speed.previous ? segment.downloaded - speed.previous : 0;
                // Bytes of one 250 ms tick times four are bytes per second.
                speed.smoothed = static_cast<std::uint64_t>(0.6 * static_cast<double>(speed.smoothed) +
                                                            0.4 * static_cast<double>(delta * 4));
                speed.previous = segment.downloaded;
                SegmentRow row{.end = segment.end,
                               .state = {},
                               .start = segment.start,
                               .downloaded = segment.downloaded,
                               .speed = 0,
                               .index = index++,
                               .active = false};
                if (segment.idle()) {
                    row.state = segment.finished() ? "Completed" : "Waiting";
                } else if (segment.finished()) {
                    row.state = "Completed";
                    row.speed = speed.smoothed;
                } else {
                    row.state = ctx_->segment_status(segment.id).value_or("Connecting...");
                    row.speed = speed.smoothed;
                    row.active = true;
                }
                rows.push_back(std::move(row));
            }
            total = segments::downloaded_total(table);
            all_done = segments::all_finished(table);
            largest_remaining_ = segments::largest_remaining(table);
        }
        std::optional<std::uint64_t> size = size_;
        if (!size && all_done) {
            size = total;
        }
        meter_.push(total);
        auto const eta = time_left(meter_, size, total);
        std::lock_guard lock{run().progress_mutex};
        auto& progress = run().progress;
        progress.downloaded = total;
        progress.size = size;
        progress.speed = meter_.short_rate();
        progress.eta = eta;
        progress.connections = running_;
        progress.segments = std::move(rows);
        progress.status = store::DownloadStatus::downloading;
        return all_done;
    }

    // Connection management while connections run: the player's positions first, then growth.
    void manage()
    {
        auto const now = Clock::now();
        auto const wanted_target = target();
        auto const wanted = run().play_focus.wanted_positions();
        bool const focus = !wanted.empty() || run().play_while_downloading.load();
        bool const dynamic = ctx_->dynamic.load();
        std::uint64_t const focus_position = wanted.empty() ? 0 : wanted.front();

        if (focus && dynamic) {
            auto const block = std::clamp<std::uint64_t>(2 * meter_.short_rate() / std::max<std::uint32_t>(running_, 1),
                                                         InitialBlock, MaxBlock);
            ctx_->block_size.store(block);
            serve_wanted_positions(wanted, wanted_target, now);
            rebalance(wanted, focus_position, block, wanted_target, now);
        }

        bool const may_add = dynamic && running_ < wanted_target && now >= hold_until_ &&
                             now - last_addition_ >= AddInterval && largest_remaining_ >= segments::MinStealBytes &&
                             ctx_->all_receiving(running_);
        if (!may_add) {
            return;
        }
        // At most double the connections per step.
        auto const n = std::min(wanted_target - running_, std::max<std::uint32_t>(running_, 1));
        for (std::uint32_t i = 0; i < n; ++i) {
            std::optional<std::uint32_t> segment;
            {
                std::lock_guard lock{ctx_->table->mutex};
                segment = focus ? segments::assign_work(ctx_->table->table, next_connection_, focus_position,
                                                        ctx_->block_size.load(), dynamic)
                                : segments::take_largest_idle(ctx_->table->table, next_connection_, true);
            }
            if (!segment) {
                break;
            }
            spawn_connection(*segment, nullptr);
        }
        last_addition_ = now;
    }

    void serve_wanted_positions(std::vector<std::uint64_t> const& wanted, std::uint32_t wanted_target,
                                Clock::time_point now)
    {
        for (auto const position : wanted) {
            if (running_ >= wanted_target && now - last_preemption_ < PreemptInterval) {
                continue;
            }
            std::optional<std::uint32_t> segment;
            {
                std::lock_guard lock{ctx_->table->mutex};
                auto& table = ctx_->table->table;
                segment = segments::split_at_position(table, position);
                if (!segment) {
                    continue;
                }
                if (running_ >= wanted_target) {
                    last_preemption_ = now;
                    if (auto victim = segments::farthest_connection(table, position, wanted)) {
                        ctx_->cancel_connection(victim->connection);
                    }
                }
                if (auto* s = table.find(*segment)) {
                    s->connection = next_connection_;
                }
            }
            spawn_connection(*segment, nullptr);
        }
    }

    void rebalance(std::vector<std::uint64_t> const& wanted, std::uint64_t focus_position, std::uint64_t block,
                   std::uint32_t wanted_target, Clock::time_point now)
    {
        if (now - last_rebalance_ < RebalanceInterval) {
            return;
        }
        auto const window = block * wanted_target;
        auto const window_end = focus_position > std::numeric_limits<std::uint64_t>::max() - window
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : focus_position + window;
        std::optional<segments::FarthestConnection> victim;
        {
            std::lock_guard lock{ctx_->table->mutex};
            auto const& table = ctx_->table->table;
            victim = segments::farthest_connection(table, focus_position, wanted);
            if (!victim || victim->distance <= window) {
                return;
            }
            auto const unit = 2 * std::max(block, segments::MinStealBytes);
            bool const worth_it = std::any_of(table.list.begin(), table.list.end(), [&](segments::Segment const& s) {
                return s.end && s.frontier() < window_end && *s.end >= focus_position && s.remaining() > 0 &&
                       (s.remaining() >= unit || s.idle());
            });
            if (!worth_it) {
                return;
            }
        }
        last_rebalance_ = now;
        ctx_->cancel_connection(victim->connection);
        std::optional<std::uint32_t> segment;
        {
            std::lock_guard lock{ctx_->table->mutex};
            segment = segments::assign_work(ctx_->table->table, next_connection_, focus_position, block,
                                            ctx_->dynamic.load());
        }
        if (segment) {
            spawn_connection(*segment, nullptr);
        }
    }

    // No connection runs and the file is incomplete.
    rt::Task<std::optional<RunResult>> handle_stall()
    {
        {
            std::lock_guard lock{ctx_->table->mutex};
            segments::release_all(ctx_->table->table);
        }
        if (ranges_refused_) {
            co_return RunResult{.kind = RunResult::Kind::ranges_refused,
                                .text = "the server does not accept ranged requests"};
        }
        if (last_error_) {
            std::uint64_t total = 0;
            {
                std::lock_guard lock{ctx_->table->mutex};
                total = segments::downloaded_total(ctx_->table->table);
            }
            if (total > best_total_) {
                best_total_ = total;
                stall_count_ = 0;
            }
            if (last_error_->final || stall_count_ >= 2) {
                co_await save_or_log(size_);
                co_return failed(last_error_->text);
            }
            ++stall_count_;
        }

        bool const dynamic = ctx_->dynamic.load();
        std::optional<std::uint32_t> segment;
        {
            std::lock_guard lock{ctx_->table->mutex};
            auto& table = ctx_->table->table;
            segment = segments::take_largest_idle(table, next_connection_, false);
            if (!segment && dynamic) {
                segment = segments::steal_half(table, next_connection_);
            }
            if (!segment) {
                segment = segments::take_largest_idle(table, next_connection_, false);
            }
            if (!segment) {
                segment = segments::steal_half(table, next_connection_);
            }
        }
        if (!segment) {
            co_return failed(last_error_ ? last_error_->text : "no work left but the file is incomplete");
        }
        spawn_connection(*segment, nullptr);
        co_return std::nullopt;
    }

    struct SegmentSpeed {
        std::uint64_t previous;
        std::uint64_t smoothed;
    };

    std::shared_ptr<RunContext> ctx_;
    rt::Receiver<Event> events_;
    std::optional<std::uint64_t> size_;
    std::filesystem::path part_path_;
    SpeedMeter meter_;
    std::map<std::uint32_t, SegmentSpeed> speeds_;
    std::uint32_t running_ = 0;
    std::uint32_t next_connection_ = 0;
    std::optional<std::string> pending_restart_;
    std::optional<ConnectionOutcome> last_error_;
    bool ranges_refused_ = false;
    Clock::time_point last_addition_;
    Clock::time_point hold_until_;
    Clock::time_point last_rebalance_;
    Clock::time_point last_preemption_;
    Clock::time_point last_save_;
    std::uint32_t stall_count_ = 0;
    std::uint64_t best_total_ = 0;
    std::uint64_t largest_remaining_ = 0;
};

void set_error_text(engine::DownloadRun& run, std::optional<std::string> text)
{
    std::lock_guard lock{run.progress_mutex};
    run.progress.error = std::move(text);
}

void set_status(engine::DownloadRun& run, store::DownloadStatus status)
{
    std::lock_guard lock{run.progress_mutex};
    run.progress.status = status;
}

struct FirstRequest {
    std::optional<http_source::OpenAnswer> answer{};
    std::optional<SourceError> error{};
    bool stopped = false;
};

// The first request of a fresh run, retried as the settings allow.
rt::Task<FirstRequest> first_request(RangeSource& source, RunParams const& params, engine::DownloadRun& run)
{
    run.log.push("Connecting...");
    std::uint32_t attempts = 0;
    while (true) {
        auto raced = co_await (source.open() || rt::sleep(params.request_timeout) || until_cancelled(run.cancel));
        if (raced.index() == 2) {
            co_return FirstRequest{.stopped = true};
        }
        SourceError error = SourceError::retryable("the server did not answer (timeout)");
        if (raced.index() == 0) {
            auto& opened = std::get<0>(raced);
            if (opened) {
                co_return FirstRequest{.answer = std::move(*opened)};
            }
            error = std::move(opened).error();
        }
        if (error.kind == SourceKind::Permanent || error.kind == SourceKind::Changed) {
            co_return FirstRequest{.error = std::move(error)};
        }
        if (++attempts > params.max_retries) {
            co_return FirstRequest{.error = std::move(error)};
        }
        Clock::duration const wait = error.kind == SourceKind::RetryAfter
                                         ? std::chrono::duration_cast<Clock::duration>(error.wait)
                                         : Clock::duration{retry_wait(attempts, params.retry_delay)};
        auto const seconds = whole_seconds(wait);
        run.log.push(fmt::format("{} — retry {} in {} s", error.text(), attempts, seconds));
        set_error_text(run, fmt::format("Retrying in {} s: {}", seconds, error.text()));
        if (!co_await sleep_or_cancel(wait, run.cancel)) {
            co_return FirstRequest{.stopped = true};
        }
    }
}

}  // namespace

std::chrono::seconds retry_wait(std::uint32_t attempts, std::chrono::seconds retry_delay)
{
    auto const wait = std::min<std::uint32_t>(attempts, 6) * retry_delay;
    return std::min<std::chrono::seconds>(wait, MaxComputedWait);
}

std::optional<std::uint64_t> free_space(std::filesystem::path const& path)
{
    auto free = zorv_platform::free_space(path);
    return free ? std::optional{*free} : std::nullopt;
}

zorv::Expected<zorv_platform::File> open_part_file(std::filesystem::path const& path, std::optional<std::uint64_t> size,
                                                   bool truncate)
{
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return zorv::unexpected(ec.message());
        }
    }
    auto file = zorv_platform::File::open(path, {.write = true, .create = true, .truncate = truncate});
    if (!file) {
        return file;
    }
    if (size) {
        auto current = file->size();
        if (!current) {
            return zorv::unexpected(std::move(current).error());
        }
        // A file of the full size from the start: later writes never extend it, and the holes
        // take no disk space until they are written.
        if (*current != *size) {
            if (auto sized = file->set_size(*size); !sized) {
                return zorv::unexpected(std::move(sized).error());
            }
        }
    }
    return file;
}

rt::Task<RunResult> run_http(std::shared_ptr<RangeSource> source, ProgressSink& sink, std::uint64_t id,
                             RunParams params, std::shared_ptr<engine::DownloadRun> run,
                             std::optional<ResumeState> resume, bool single_connection)
{
    // A stop comes through the run's token and must still end in a saved file and a result.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

    auto& log = run->log;
    set_status(*run, store::DownloadStatus::connecting);

    segments::SegmentTable table;
    std::optional<std::uint64_t> size;
    std::filesystem::path part_path;
    std::unique_ptr<BodyStream> first_body;
    bool dynamic = false;
    bool const fresh = !resume.has_value();

    if (resume) {
        log.push(fmt::format("Resuming: {} of {} bytes already downloaded", segments::downloaded_total(resume->table),
                             size_text(resume->size, "?")));
        table = std::move(resume->table);
        size = resume->size;
        part_path = std::move(resume->part_path);
        dynamic = size.has_value() && !single_connection;
    } else {
        auto first = co_await first_request(*source, params, *run);
        if (first.stopped) {
            co_return RunResult{.kind = RunResult::Kind::stopped};
        }
        if (!first.answer) {
            co_return RunResult{.kind = RunResult::Kind::failed, .text = first.error->text()};
        }
        auto& answer = *first.answer;
        set_error_text(*run, std::nullopt);
        log.push(fmt::format("Connected. Size: {}, resume {}", size_text(answer.size, "unknown"),
                             answer.ranges ? "supported" : "not supported"));
        source->update(answer.size, answer);
        auto adopt = [&sink, id, &answer] { return sink.apply_first_answer(id, answer); };
        auto path = co_await rt::blocking(std::move(adopt));
        if (!path) {
            co_return RunResult{.kind = RunResult::Kind::failed, .text = path.error()};
        }
        part_path = std::move(*path);
        size = answer.size;
        table = segments::initial_plan(size);
        dynamic = size.has_value() && answer.ranges && !single_connection;
        first_body = std::move(answer.body);
    }

    if (size) {
        auto const done = segments::downloaded_total(table);
        auto const needed = *size > done ? *size - done : 0;
        if (auto free = free_space(part_path); free && *free < needed + FreeSpaceMargin) {
            co_return RunResult{
                .kind = RunResult::Kind::failed,
                .text = fmt::format("not enough disk space: {} MB needed, {} MB free", needed / MiB + 1, *free / MiB)};
        }
    }

    auto file = open_part_file(part_path, size, fresh);
    if (!file) {
        co_return RunResult{.kind = RunResult::Kind::failed,
                            .text = fmt::format("cannot create {}: {}", part_path.string(), file.error())};
    }

    auto shared_table = std::make_shared<segments::SharedSegmentTable>();
    shared_table->table = std::move(table);
    auto [sender, receiver] = rt::channel<Event>();
    auto ctx =
        std::make_shared<RunContext>(params, run, sink, source, shared_table, id, std::move(*file), dynamic, sender);
    {
        std::lock_guard lock{shared_table->mutex};
        sink.save_progress(id, size, shared_table->table);
    }
    run->play_focus.set_table(shared_table);

    Run transfer{ctx, std::move(receiver), size, part_path};
    transfer.start_first_connections(std::move(first_body), !fresh);
    set_status(*run, store::DownloadStatus::downloading);

    // Events from outside the loop: stop, the player's seeks and the tick.
    auto stop_subscription = run->cancel.on_cancel([sender] { sender.send(Event{.kind = Event::Kind::stop}); });
    run->play_focus.on_change([sender] { sender.send(Event{.kind = Event::Kind::focus}); });
    rt::CancelToken ticker_token;
    auto tick_pending = std::make_shared<std::atomic<bool>>(false);
    rt::spawn(ticker_token, ticker(sender, tick_pending));

    RunResult result;
    try {
        result = co_await transfer.loop(tick_pending);
    } catch (...) {
        ticker_token.cancel();
        run->play_focus.on_change({});
        ctx->token.cancel();
        throw;
    }
    ticker_token.cancel();
    run->play_focus.on_change({});
    co_return result;
}

}  // namespace zorv_core::engine
