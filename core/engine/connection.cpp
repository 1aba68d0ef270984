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
                    co_await ctx_->clock().sleep(*wait);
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
        auto answer = co_await (ctx_->source->fetch_range(range) || ctx_->clock().sleep(ctx_->params.request_timeout));
        if (answer.index() == 1) {
            co_return zorv::unexpected(SourceError::retryable("the server did not answer (timeout)"));
        }
        co_return std::move(std::get<0>(answer));
    }

    // A failed request: wait and try again, or give way to connections that still receive.
    rt::Task<std::optional<ConnectionOutcome>> retry_request(SourceError const& error)
    {
        if (error.kind == SourceKind::RetryAfter) {
            ctx_->extend_server_wait(ctx_->clock().now() + error.wait);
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
        Steady::duration const delay = error.kind == SourceKind::RetryAfter
                                           ? std::chrono::duration_cast<Steady::duration>(error.wait)
                                           : Steady::duration{retry_wait(attempts_, ctx_->params.retry_delay)};
        announce_retry(error.text(), delay);
        co_await ctx_->clock().sleep(delay);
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
        co_await ctx_->clock().sleep(delay);
        co_return std::nullopt;
    }

    void announce_retry(std::string const& text, Steady::duration delay)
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
            ctx_->received(id_, n);
            // The limiters act before the write, so a throttled connection holds no lock.
            co_await ctx_->sink.global_limiter().acquire(n);
            co_await ctx_->run->limiter.acquire(n);
            ctx_->sink.count_traffic(n);
            auto written = ctx_->write_segment_data(id_, segment_, *chunk);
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
