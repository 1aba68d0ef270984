// The connection task: asks for its range, streams the body into the partial file, and when the
// range is done takes the next piece of work from the table, until there is none left or the run
// stops it. Failed requests and broken bodies are retried here; what the run must decide (holds,
// the connection count) goes back to it in the ConnectionOutcome.
#include "core/engine/run_context.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace zorv_core::engine {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using http_source::BodyStream;
using http_source::RangeSpec;
using http_source::SourceError;
using SourceKind = SourceError::Kind;

// Stores a body's bytes at the range's frontier from the transfer's own thread, as they arrive:
// the connection's task sleeps meanwhile, and is woken only when the writer stops (the range is
// done, a speed limit was set, a write-back is due, a challenge is to be settled) or the body
// ends. The task reads `writeback` once the body's `write_through` returned.
class DirectWriter final : public http::BodyWriter {
public:
    DirectWriter(std::shared_ptr<RunContext> ctx, std::uint32_t connection, std::uint32_t segment,
                 rt::CancelToken token)
        : ctx_(std::move(ctx)), connection_(connection), segment_(segment), token_(std::move(token))
    {
    }

    Taken write(std::span<char const> bytes) override
    {
        // A speed limit is paid in the task, which may wait; a stopped connection writes no more.
        if (token_.cancelled() || ctx_->sink.global_limiter().rate() != 0 || ctx_->run->limiter.rate() != 0) {
            return {.bytes = 0, .stop = true};
        }
        auto const wrote = ctx_->write_segment_directly(connection_, segment_, bytes);
        segment_done = segment_done || wrote.segment_done;
        if (wrote.writeback) {
            writeback = wrote.writeback;
        }
        return {.bytes = static_cast<std::size_t>(wrote.written), .stop = wrote.stop};
    }

    bool segment_done = false;
    std::optional<RunContext::WritebackDue> writeback;

private:
    std::shared_ptr<RunContext> const ctx_;
    std::uint32_t const connection_;
    std::uint32_t const segment_;
    rt::CancelToken const token_;
};

class Connection {
public:
    Connection(std::shared_ptr<RunContext> ctx, std::uint32_t id, std::uint32_t segment)
        : ctx_(std::move(ctx)), id_(id), segment_(segment)
    {
    }

    rt::Task<ConnectionOutcome> run(std::unique_ptr<BodyStream> held)
    {
        auto const token = ctx_->connection_token(id_);
        if (held) {
            // The first answer's body: from the start of the file to its end.
            body_next_ = current_position().next;
            body_end_.reset();
        }
        while (true) {
            if (token.cancelled()) {
                co_return released();
            }
            auto const position = current_position();
            if (position.complete) {
                drop(std::move(held));
                if (!take_next_work()) {
                    co_return ConnectionOutcome{};
                }
                continue;
            }

            std::unique_ptr<BodyStream> body = std::move(held);
            if (!body) {
                if (auto wait = ctx_->server_wait()) {
                    auto waiting = SegmentState::plain(
                        SegmentCode::waiting_for_server,
                        fmt::format("Waiting {} s for the server", std::max<std::uint64_t>(whole_seconds(*wait), 1)));
                    waiting.wait_until = unix_ms_after(*wait);
                    status(std::move(waiting));
                    co_await ctx_->clock().sleep(*wait);
                }
                status(SegmentState::plain(SegmentCode::connecting, "Connecting..."));
                auto answer = co_await request(position);
                if (!answer) {
                    auto const& error = answer.error();
                    switch (error.kind) {
                    case SourceKind::AlreadyComplete: mark_complete(); continue;
                    case SourceKind::NotResumable:
                        status(SegmentState::plain(SegmentCode::ranges_refused, "Server refused a ranged request"));
                        ctx_->release(id_);
                        co_return ConnectionOutcome{.kind = ConnectionOutcome::Kind::RangesRefused};
                    case SourceKind::Permanent:
                        status(error_state(error.text()));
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
            if (received.outcome || received.error || !received.segment_done || received.body_ended) {
                drop(std::move(body));
            }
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
                status(completed_state());
                if (!take_next_work()) {
                    drop(std::move(body));
                    co_return ConnectionOutcome{};
                }
                // A body that goes on exactly where the new range begins (its request reached
                // past the range a steal cut short) serves that range without a new request.
                if (body && body_serves(current_position())) {
                    held = std::move(body);
                } else {
                    drop(std::move(body));
                }
                continue;
            }
            // The body ended before the range did.
            status(SegmentState::plain(SegmentCode::closed_early, "Connection closed early, reconnecting"));
            if (received.bytes == 0) {
                if (++attempts_ > ctx_->params.max_retries) {
                    ctx_->release(id_);
                    co_return ConnectionOutcome{ConnectionOutcome::Kind::Error,
                                                "the server closed the connection early", false};
                }
                co_await ctx_->clock().sleep(std::min<Steady::duration>(ctx_->params.retry_delay, EarlyCloseDelayCap));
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
        bool body_ended = false;
        std::uint64_t bytes = 0;
    };

    void status(SegmentState state) { ctx_->set_segment_status(segment_, std::move(state)); }

    static SegmentState completed_state() { return SegmentState::plain(SegmentCode::completed, "Completed"); }

    static SegmentState error_state(std::string const& text)
    {
        return SegmentState::failed(SegmentCode::error, fmt::format("Error: {}", text), text);
    }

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
        status(completed_state());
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
        auto answer = co_await (ctx_->source->fetch_range(range) || ctx_->clock().sleep(ctx_->params.request_timeout));
        if (answer.index() == 1) {
            co_return zorv::unexpected(SourceError::retryable("the server did not answer (timeout)"));
        }
        body_next_ = position.next;
        body_end_ = position.end;
        co_return std::move(std::get<0>(answer));
    }

    // Whether the open body's next byte is the range's first missing one and its request reaches
    // to the range's end. Not once the server refused a range: that ends the run as it is.
    bool body_serves(Position const& position) const
    {
        if (!ctx_->dynamic.load() || position.complete || position.next != body_next_) {
            return false;
        }
        return !body_end_ || (position.end && *position.end <= *body_end_);
    }

    // Ends a body; what arrived but was never written (past a range a steal shortened) is still
    // counted as received traffic.
    void drop(std::unique_ptr<BodyStream> body)
    {
        if (!body) {
            return;
        }
        if (auto const unread = body->unread(); unread > 0) {
            ctx_->received(id_, unread);
            ctx_->sink.count_traffic(unread);
        }
    }

    // A failed request: wait and try again, or give way to connections that still receive.
    rt::Task<std::optional<ConnectionOutcome>> retry_request(SourceError const& error)
    {
        if (error.kind == SourceKind::RetryAfter) {
            ctx_->extend_server_wait(ctx_->clock().now() + error.wait);
        }
        if (ctx_->other_connection_alive(id_) || !ctx_->claim_retrier(id_)) {
            status(SegmentState::plain(SegmentCode::waiting, "Waiting"));
            ctx_->release(id_);
            co_return ConnectionOutcome{
                .kind = ConnectionOutcome::Kind::RefusedAnother, .text = error.text(), .outage = error.unreachable};
        }
        if (++attempts_ > ctx_->params.max_retries) {
            ctx_->drop_retrier(id_);
            ctx_->release(id_);
            co_return ConnectionOutcome{ConnectionOutcome::Kind::Error, error.text(), false};
        }
        Steady::duration const delay = error.kind == SourceKind::RetryAfter
                                           ? std::chrono::duration_cast<Steady::duration>(error.wait)
                                           : Steady::duration{retry_wait(attempts_, ctx_->params.retry_delay)};
        announce_retry(error.text(), delay);
        // A wait the server asked for is kept; another connection's return ends any other.
        if (error.kind == SourceKind::RetryAfter) {
            co_await ctx_->clock().sleep(delay);
        } else {
            co_await ctx_->wait_to_retry(delay);
        }
        co_return std::nullopt;
    }

    // A body that broke off: the body retry ignores the server wait and the retrier slot.
    rt::Task<std::optional<ConnectionOutcome>> retry_body(SourceError const& error)
    {
        if (++attempts_ > ctx_->params.max_retries) {
            ctx_->release(id_);
            co_return ConnectionOutcome{ConnectionOutcome::Kind::Error, error.text(), false};
        }
        Steady::duration const delay = retry_wait(attempts_, ctx_->params.retry_delay);
        announce_retry(error.text(), delay);
        co_await ctx_->wait_to_retry(delay);
        co_return std::nullopt;
    }

    void announce_retry(std::string const& text, Steady::duration delay)
    {
        auto const seconds = whole_seconds(delay);
        auto const at = ctx_->run->waiting_to_retry(text, delay);
        status(
            SegmentState::failed(SegmentCode::retrying, fmt::format("Retrying in {} s: {}", seconds, text), text, at));
        ctx_->run->log.push(fmt::format("Connection {}: {} — retry {} in {} s", id_ + 1, text, attempts_, seconds));
    }

    rt::Task<Received> receive(BodyStream& body)
    {
        status(SegmentState::plain(SegmentCode::receiving, "Receiving data..."));
        if (attempts_ > 0) {
            ctx_->run->retry_succeeded();
            ctx_->server_back();
        }
        ctx_->touch(id_);
        ctx_->drop_retrier(id_);
        Received received;
        auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_->params.request_timeout);
        while (true) {
            auto const allowance = read_allowance();
            if (allowance == 0) {
                received.segment_done = true;
                co_return received;
            }
            if (limited_rate() == 0 && body.unread() == 0) {
                auto writer = std::make_shared<DirectWriter>(ctx_, id_, segment_, ctx_->connection_token(id_));
                auto through = co_await body.write_through(writer, limit);
                if (!through) {
                    received.error = std::move(through).error();
                    co_return received;
                }
                if (through->bytes > 0) {
                    body_next_ += through->bytes;
                    attempts_ = 0;
                    received.bytes += through->bytes;
                }
                if (writer->writeback) {
                    ctx_->start_writeback(*writer->writeback);
                }
                if (writer->segment_done) {
                    received.segment_done = true;
                    co_return received;
                }
                if (through->end == http::WriteThrough::End::ended) {
                    received.body_ended = true;
                    co_return received;
                }
                if (through->end == http::WriteThrough::End::stopped && (through->bytes > 0 || writer->writeback)) {
                    continue;
                }
                // Bytes held for the chunk path, or a writer that could take none (a challenge to
                // settle, a limit just set): the next piece goes the way below.
            }
            auto chunk = co_await body.next_bytes(limit, allowance);
            if (!chunk) {
                received.error = std::move(chunk).error();
                co_return received;
            }
            if (chunk->empty()) {
                received.body_ended = true;
                co_return received;
            }
            auto const n = chunk->size();
            body_next_ += n;
            attempts_ = 0;
            received.bytes += n;
            ctx_->received(id_, n);
            ctx_->hold_segment_data(id_, segment_, n);
            // Throttle first and write second: waiting on a limiter must never happen under a lock.
            co_await ctx_->sink.global_limiter().acquire(n);
            co_await ctx_->run->limiter.acquire(n);
            ctx_->sink.count_traffic(n);
            auto written = ctx_->write_segment_data(id_, segment_, *chunk);
            if (!written) {
                auto text = fmt::format("cannot write to disk: {}", written.error());
                status(error_state(text));
                received.outcome = ConnectionOutcome{ConnectionOutcome::Kind::Error, std::move(text), true};
                co_return received;
            }
            if (*written) {
                received.segment_done = true;
                co_return received;
            }
        }
    }

    // How many bytes the next read may take: no more than the range still owes, so that a range
    // cut short by a steal is not read (and charged to the speed limit) past its new end, and
    // under a speed limit no more than a small share of a second's worth, so that little is
    // charged ahead of a split. 0 when the range is done or gone.
    std::size_t read_allowance() const
    {
        std::uint64_t allowance = MaxRead;
        auto const rate = limited_rate();
        if (rate > 0) {
            allowance = std::clamp<std::uint64_t>(rate / LimitedReadsPerSecond, MinLimitedRead, MaxRead);
        }
        std::lock_guard lock{ctx_->table->mutex};
        auto const* segment = ctx_->table->table.find(segment_);
        if (segment == nullptr) {
            return 0;
        }
        if (segment->end) {
            allowance = std::min(allowance, segment->remaining());
        }
        return static_cast<std::size_t>(allowance);
    }

    // The lower of the two speed limits this connection passes; 0 when neither limits.
    std::uint64_t limited_rate() const
    {
        auto const global = ctx_->sink.global_limiter().rate();
        auto const own = ctx_->run->limiter.rate();
        if (global == 0 || own == 0) {
            return std::max(global, own);
        }
        return std::min(global, own);
    }

    static constexpr std::uint64_t MaxRead = 512 * 1024;
    static constexpr std::uint64_t MinLimitedRead = 16 * 1024;
    static constexpr std::uint64_t LimitedReadsPerSecond = 8;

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
    std::uint64_t body_next_ = 0;              // the file position of the open body's next byte
    std::optional<std::uint64_t> body_end_{};  // the last byte its request asked for; none: the end
};

}  // namespace

namespace {

// Tells the run that a connection ended. A task stopped before its body ran is destroyed unrun,
// and the run, which counts connections until each has ended, would wait for it forever: so a
// notice dropped without being sent reports the connection as released.
class EndNotice {
public:
    EndNotice(std::shared_ptr<RunContext> ctx, std::uint32_t id) : ctx_(std::move(ctx)), id_(id) {}
    EndNotice(EndNotice&& other) noexcept : ctx_(std::move(other.ctx_)), id_(other.id_) {}
    EndNotice(EndNotice const&) = delete;
    EndNotice& operator=(EndNotice const&) = delete;
    EndNotice& operator=(EndNotice&&) = delete;
    ~EndNotice()
    {
        if (ctx_) {
            send(ConnectionOutcome{.kind = ConnectionOutcome::Kind::Released});
        }
    }

    void send(ConnectionOutcome outcome)
    {
        auto const ctx = std::move(ctx_);
        ctx->events.send(Event{.kind = Event::Kind::ended, .connection = id_, .outcome = std::move(outcome)});
    }

private:
    std::shared_ptr<RunContext> ctx_;
    std::uint32_t id_;
};

rt::Task<void> run_connection(std::shared_ptr<RunContext> ctx, std::uint32_t id, std::uint32_t segment,
                              std::unique_ptr<BodyStream> held, EndNotice notice)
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
    notice.send(std::move(outcome));
}

}  // namespace

// Runs one connection and tells the run how it ended, whatever happens inside, even when the
// task is stopped before it starts.
rt::Task<void> connection_task(std::shared_ptr<RunContext> ctx, std::uint32_t id, std::uint32_t segment,
                               std::unique_ptr<BodyStream> held)
{
    EndNotice notice{ctx, id};
    return run_connection(std::move(ctx), id, segment, std::move(held), std::move(notice));
}

}  // namespace zorv_core::engine
