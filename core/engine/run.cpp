// The run loop: the first request (or the saved ranges of a resumed download), the partial
// file, then one loop that reads the run's channel of events (a connection ended, the 250 ms
// tick, the player moved, stop) until the file is complete, the download is stopped, or the
// transfer cannot go on. On each tick the loop publishes progress, saves the ranges now and then,
// and asks the policy (policy.hpp) what to start; the connections (connection.cpp) do the rest.
#include "core/engine/run.hpp"

#include "core/base/scope_exit.hpp"
#include "core/engine/part_file.hpp"
#include "core/engine/policy.hpp"
#include "core/engine/run_context.hpp"
#include "core/engine/speed_meter.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <variant>

namespace zorv_core::engine {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http_source::BodyStream;
using http_source::RangeSource;
using http_source::SourceError;
using SourceKind = SourceError::Kind;

// Sends a tick every 250 ms; a tick the run has not taken yet is not doubled, so late ticks are
// not made up in a burst.
rt::Task<void> ticker(std::shared_ptr<clock::Clock> clock, rt::Sender<Event> events,
                      std::shared_ptr<std::atomic<bool>> pending)
{
    try {
        while (true) {
            co_await clock->sleep(TickPeriod);
            if (!pending->exchange(true)) {
                events.send(Event{.kind = Event::Kind::tick});
            }
        }
    } catch (boost::system::system_error const&) {
        // Cancelled at the end of the run.
    }
}

// The end of a transfer whose every byte is on disk, in the job that flushed the last of them:
// logged, and told to whoever completes the download, which may start on this thread.
RunResult file_complete(engine::DownloadRun& run, Finisher* finisher, std::filesystem::path path, std::uint64_t total,
                        segments::SegmentTable ranges)
{
    run.log.push(fmt::format("Download finished: {} bytes", total));
    RunResult result{
        .kind = RunResult::Kind::finished, .path = std::move(path), .total = total, .ranges = std::move(ranges)};
    if (finisher != nullptr) finisher->file_complete(result);
    return result;
}

// The progress a transfer shows when its last byte is in: its ranges, complete.
void publish_complete(engine::DownloadRun& run, segments::SegmentTable const& table, std::uint64_t total)
{
    std::vector<SegmentRow> rows;
    std::uint32_t index = 0;
    for (auto const& segment : table.list) {
        rows.push_back(SegmentRow{.end = segment.end,
                                  .state = "Completed",
                                  .start = segment.start,
                                  .downloaded = segment.downloaded,
                                  .speed = 0,
                                  .index = index++,
                                  .active = false,
                                  .code = SegmentCode::completed,
                                  .wait_until = {},
                                  .message = {},
                                  .message_code = {},
                                  .message_args = {}});
    }
    std::lock_guard lock{run.progress_mutex};
    auto& progress = run.progress;
    progress.downloaded = total;
    progress.size = total;
    progress.eta = 0;
    progress.connections = 0;
    progress.segments = std::move(rows);
    progress.status = store::DownloadStatus::downloading;
}

class RunLoop {
public:
    RunLoop(std::shared_ptr<RunContext> ctx, rt::Receiver<Event> events, std::optional<std::uint64_t> size,
            std::filesystem::path part_path)
        : ctx_(ctx),
          events_(std::move(events)),
          size_(size),
          part_path_(std::move(part_path)),
          policy_(ctx, [ctx](std::uint32_t id, std::uint32_t segment, std::unique_ptr<BodyStream> held) {
              auto token = ctx->connection_token(id);
              rt::spawn(std::move(token), connection_task(ctx, id, segment, std::move(held)));
          })
    {
        last_save_ = ctx_->clock().now();
    }

    void start_first_connections(std::unique_ptr<BodyStream> first_body, bool resumed)
    {
        policy_.start_first_connections(std::move(first_body), resumed);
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
            case Event::Kind::ended:
                policy_.connection_ended(event->connection, event->outcome);
                // The connection that wrote the last byte ends the run now, not at the next tick:
                // a small file would otherwise wait up to a tick for nothing.
                if (all_ranges_finished()) {
                    if (auto result = co_await tick()) {
                        co_return std::move(*result);
                    }
                }
                break;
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

    RunResult failed(std::string text) const
    {
        return RunResult{.kind = RunResult::Kind::failed, .text = std::move(text)};
    }

    // Stops every connection and waits until each has told how it ended.
    rt::Task<void> stop_connections()
    {
        ctx_->token.cancel();
        while (policy_.running() > 0) {
            auto event = co_await events_.receive();
            if (event && event->kind == Event::Kind::ended) {
                policy_.connection_ended(event->connection, event->outcome);
            }
        }
    }

    // Saves on the blocking pool and notes the outcome in the download's log.
    rt::Task<zorv::Expected<void, SaveError>> save(std::optional<std::uint64_t> size, bool flush = true)
    {
        auto ctx = ctx_;
        // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
        auto job = [ctx, size, flush] { return ctx->save_progress(size, flush); };
        auto saved = co_await rt::blocking(std::move(job));
        note_save(saved);
        co_return saved;
    }

    // A failed save does not stop the run: the bytes are on disk, and what a crash would lose is
    // the ranges since the last good save, which a resume fetches again. The log says so once
    // for a run of failures with the same reason, and again when saving works again.
    void note_save(zorv::Expected<void, SaveError> const& saved)
    {
        if (saved) {
            if (save_failure_) {
                run().log.push("Progress saved again");
                save_failure_.reset();
            }
            return;
        }
        auto const& error = saved.error();
        auto text = error.step == SaveError::Step::flush
                        ? fmt::format("Cannot flush the file to disk, progress not saved: {}", error.text)
                        : fmt::format("Progress not saved: {}", error.text);
        if (text != save_failure_) {
            engine_log()->warn("download {}: {}", ctx_->id, text);
            run().log.push(text);
            save_failure_ = std::move(text);
        }
    }

    // The outcome is logged inside save(); a run goes on after a failed save.
    rt::Task<void> save_or_log(std::optional<std::uint64_t> size) { (void)co_await save(size); }

public:
    // The first save of the run, before any connection: the ranges the run starts from.
    rt::Task<void> save_initial() { (void)co_await save(size_, false); }
    // The same save, made already by the job that opened the file.
    void initial_saved(zorv::Expected<void, SaveError> const& saved) { note_save(saved); }

private:
    rt::Task<RunResult> stopping()
    {
        co_await stop_connections();
        co_await save_or_log(size_);
        run().log.push("Paused");
        co_return RunResult{.kind = RunResult::Kind::stopped};
    }

    rt::Task<std::optional<RunResult>> tick()
    {
        if (policy_.pending_restart()) {
            co_await stop_connections();
            co_return RunResult{.kind = RunResult::Kind::restart, .text = *policy_.pending_restart()};
        }

        bool const finished = publish_progress();

        if (finished) {
            co_await stop_connections();
            segments::SegmentTable done;
            {
                std::lock_guard lock{ctx_->table->mutex};
                done = ctx_->table->table;
            }
            auto const total = segments::downloaded_total(done);
            // Bytes that may not be on disk fail the download. The finished ranges are not saved
            // here: whoever completes the download writes them with the record it saves before
            // the file is moved, which spares a small download a transaction of its own.
            auto ctx = ctx_;
            auto flush = [ctx, path = part_path_, total, done = std::move(done)]() mutable {
                if (auto synced = ctx->file.sync(); !synced) {
                    return RunResult{
                        .kind = RunResult::Kind::failed,
                        .text = fmt::format("cannot write the downloaded data to disk: {}", synced.error())};
                }
                return file_complete(*ctx->run, ctx->params.finisher.get(), std::move(path), total, std::move(done));
            };
            co_return co_await rt::blocking(std::move(flush));
        }

        auto const now = ctx_->clock().now();
        if (now - last_save_ >= SaveInterval) {
            last_save_ = now;
            co_await save_or_log(size_);
        }

        if (policy_.running() > 0) {
            policy_.manage(meter_.short_rate(), largest_remaining_);
            co_return std::nullopt;
        }
        auto verdict = policy_.stall();
        if (verdict.save_first) {
            co_await save_or_log(size_);
        }
        co_return std::move(verdict.end);
    }

    bool all_ranges_finished() const
    {
        std::lock_guard lock{ctx_->table->mutex};
        return segments::all_finished(ctx_->table->table);
    }

    // Builds the rows and totals of this tick and publishes them into the DownloadRun; true when
    // every range is finished.
    bool publish_progress()
    {
        std::vector<SegmentRow> rows;
        std::uint64_t total = 0;
        bool all_done = false;
        std::uint32_t connected = 0;  // connections whose answer's body flows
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
                               .active = false,
                               .code = SegmentCode::connecting,
                               .wait_until = {},
                               .message = {},
                               .message_code = {},
                               .message_args = {}};
                if (segment.idle()) {
                    row.state = segment.finished() ? "Completed" : "Waiting";
                    row.code = segment.finished() ? SegmentCode::completed : SegmentCode::waiting;
                } else if (segment.finished()) {
                    row.state = "Completed";
                    row.code = SegmentCode::completed;
                    row.speed = speed.smoothed;
                } else {
                    if (auto state = ctx_->segment_status(segment.id)) {
                        std::move(*state).fill(row);
                    } else {
                        row.state = "Connecting...";
                    }
                    connected += row.code == SegmentCode::receiving ? 1 : 0;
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
        meter_.push(total, ctx_->clock().now());
        auto const eta = time_left(meter_, size, total);
        bool const receiving = ctx_->any_connection_alive();
        std::lock_guard lock{run().progress_mutex};
        auto& progress = run().progress;
        progress.downloaded = total;
        progress.size = size;
        progress.speed = meter_.short_rate();
        progress.eta = eta;
        // The connections that are connected: one that waits to try again, or asks without an
        // answer yet, does not count, so an outage reads "0 of 8".
        progress.connections = connected;
        progress.segments = std::move(rows);
        // While no connection receives and the last answers were failures (the server is down or
        // out of reach), the download connects again: its row says why and when the next try is.
        bool const waiting_for_server = !receiving && progress.error && progress.next_try_at && !all_done;
        progress.status = waiting_for_server ? store::DownloadStatus::connecting : store::DownloadStatus::downloading;
        return all_done;
    }

    struct SegmentSpeed {
        std::uint64_t previous;
        std::uint64_t smoothed;
    };

    std::shared_ptr<RunContext> ctx_;
    rt::Receiver<Event> events_;
    std::optional<std::uint64_t> size_;
    std::filesystem::path part_path_;
    Policy policy_;
    SpeedMeter meter_;
    std::map<std::uint32_t, SegmentSpeed> speeds_;
    Steady::time_point last_save_;
    std::uint64_t largest_remaining_ = 0;
    std::optional<std::string> save_failure_;  // the last failed save's log line, until one works
};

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
        auto raced = co_await (source.open() || params.clock->sleep(params.request_timeout) ||
                               until_cancelled(params.clock, run.cancel));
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
        Steady::duration const wait = error.kind == SourceKind::RetryAfter
                                          ? std::chrono::duration_cast<Steady::duration>(error.wait)
                                          : Steady::duration{retry_wait(attempts, params.retry_delay)};
        auto const seconds = whole_seconds(wait);
        run.log.push(fmt::format("{} — retry {} in {} s", error.text(), attempts, seconds));
        run.waiting_to_retry(error.text(), wait);
        if (!co_await sleep_or_cancel(params.clock, wait, run.cancel)) {
            co_return FirstRequest{.stopped = true};
        }
    }
}

// The free-space test and the opening of the partial file. The text is the failure of either.
zorv::Expected<zorv_platform::File> prepare_part_file(std::filesystem::path const& part_path,
                                                      std::optional<std::uint64_t> size, bool fresh,
                                                      std::optional<std::uint64_t> needed)
{
    if (needed) {
        // The folder is asked: the file itself is not there yet when the download is new.
        if (auto refused = RoomTest::shared().refusal(part_path.parent_path(), *needed, Steady::now())) {
            return zorv::unexpected(std::move(*refused));
        }
    }
    auto opened = open_part_file(part_path, size, fresh);
    if (!opened) {
        return zorv::unexpected(fmt::format("cannot create {}: {}", part_path.string(), opened.error()));
    }
    return opened;
}

// A fresh download whose body had all arrived by the time its file was made is written, flushed
// and closed in the job that made the file: a small download then needs no connection task, no
// turn of the run's loop and no flush job of its own. None, with the file left open, when the
// body had not all arrived (the connections take it as usual).
std::optional<RunResult> finish_at_once(ProgressSink& sink, engine::DownloadRun& run, Finisher* finisher,
                                        BodyStream& body, zorv_platform::File& file, FirstAnswer const& taken,
                                        std::uint64_t size)
{
    auto whole = body.take_ended(size);
    if (!whole) return std::nullopt;
    auto failed = [](std::string text) { return RunResult{.kind = RunResult::Kind::failed, .text = std::move(text)}; };
    auto opened = std::move(file);
    if (!whole->empty()) {
        if (auto written = opened.write_all_at(std::string_view{whole->data(), whole->size()}, 0); !written) {
            return failed(fmt::format("cannot write to disk: {}", written.error()));
        }
    }
    sink.count_traffic(whole->size());
    // As at the end of every transfer: bytes that may not be on disk fail the download.
    if (auto synced = opened.sync(); !synced) {
        return failed(fmt::format("cannot write the downloaded data to disk: {}", synced.error()));
    }
    if (!taken.saved) {
        run.log.push(fmt::format("Progress not saved: {}", taken.saved.error()));
    }
    auto table = segments::initial_plan(size);
    for (auto& segment : table.list) segment.downloaded = *segment.end - segment.start + 1;
    auto shared = std::make_shared<segments::SharedSegmentTable>();
    shared->table = table;
    run.play_focus.set_table(std::move(shared));
    publish_complete(run, table, size);
    return file_complete(run, finisher, taken.part, size, std::move(table));
}

}  // namespace

std::chrono::seconds retry_wait(std::uint32_t attempts, std::chrono::seconds retry_delay)
{
    auto const wait = std::min<std::uint32_t>(attempts, 6) * retry_delay;
    return std::min<std::chrono::seconds>(wait, MaxComputedWait);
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
    // The free-space test and the opening both ask the disk, which may be slow: jobs on the
    // blocking pool, not a runtime worker.
    std::optional<zorv::Expected<zorv_platform::File>> file;
    std::optional<zorv::Expected<void, SaveError>> initial_save;  // made with the opening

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
        run->retry_succeeded();
        log.push(fmt::format("Connected. Size: {}, resume {}", size_text(answer.size, "unknown"),
                             answer.ranges ? "supported" : "not supported"));
        source->update(answer.size, answer);
        // The name taken with the ranges it starts from saved, then the new file opened, in one
        // job: many small downloads would otherwise pay two trips to the pool and two
        // transactions each. A new file needs room for all of its bytes. A body that is all here
        // by then is written in the same job too, unless a speed limit must pace it.
        bool const at_once = answer.size && run->limiter.rate() == 0;
        struct Adopted {
            zorv::Expected<FirstAnswer> taken;
            std::optional<zorv::Expected<zorv_platform::File>> file;
            std::optional<RunResult> ended{};  // the body was all here: the run's end
        };
        auto adopt = [&sink, id, &answer, at_once, &run = *run, finisher = params.finisher] {
            Adopted adopted{.taken = sink.apply_first_answer(id, answer, segments::initial_plan(answer.size)),
                            .file = std::nullopt};
            if (adopted.taken) {
                adopted.file = prepare_part_file(adopted.taken->part, answer.size, true, answer.size);
                if (*adopted.file && at_once && sink.global_limiter().rate() == 0 && !run.cancel.cancelled()) {
                    adopted.ended = finish_at_once(sink, run, finisher.get(), *answer.body, **adopted.file,
                                                   *adopted.taken, *answer.size);
                }
            }
            return adopted;
        };
        auto adopted = co_await rt::blocking(std::move(adopt));
        if (!adopted.taken) {
            co_return RunResult{.kind = RunResult::Kind::failed, .text = adopted.taken.error()};
        }
        if (adopted.ended) {
            co_return std::move(*adopted.ended);
        }
        part_path = std::move(adopted.taken->part);
        file = std::move(adopted.file);
        initial_save = zorv::Expected<void, SaveError>{};
        if (!adopted.taken->saved) {
            initial_save = zorv::unexpected(SaveError{SaveError::Step::commit, adopted.taken->saved.error()});
        }
        size = answer.size;
        table = segments::initial_plan(size);
        dynamic = size.has_value() && answer.ranges && !single_connection;
        first_body = std::move(answer.body);
    }

    if (!file) {
        std::optional<std::uint64_t> needed;
        if (size) {
            auto const done = segments::downloaded_total(table);
            needed = *size > done ? *size - done : 0;
        }
        auto prepare = [part_path, size, fresh, needed] { return prepare_part_file(part_path, size, fresh, needed); };
        file = co_await rt::blocking(std::move(prepare));
    }
    if (!*file) {
        co_return RunResult{.kind = RunResult::Kind::failed, .text = std::move(*file).error()};
    }

    auto shared_table = std::make_shared<segments::SharedSegmentTable>();
    shared_table->table = std::move(table);
    // Named rather than bound as a pair: lambdas below capture the sender, and clang-tidy's
    // parser does not take captured structured bindings yet.
    auto channel = rt::channel<Event>();
    auto sender = channel.first;
    auto receiver = std::move(channel.second);
    auto ctx = std::make_shared<RunContext>(params, run, sink, source, shared_table, id, std::move(**file), size,
                                            dynamic, sender);
    RunLoop transfer{ctx, std::move(receiver), size, part_path};
    if (initial_save) {
        transfer.initial_saved(*initial_save);
    } else {
        co_await transfer.save_initial();
    }
    run->play_focus.set_table(shared_table);
    transfer.start_first_connections(std::move(first_body), !fresh);
    set_status(*run, store::DownloadStatus::downloading);

    // Events from outside the loop: stop, the player's seeks and the tick.
    auto stop_subscription = run->cancel.on_cancel([sender] { sender.send(Event{.kind = Event::Kind::stop}); });
    run->play_focus.on_change([sender] { sender.send(Event{.kind = Event::Kind::focus}); });
    rt::CancelToken ticker_token;
    auto tick_pending = std::make_shared<std::atomic<bool>>(false);
    rt::spawn(ticker_token, ticker(params.clock, sender, tick_pending));

    // The ticker and the focus listener end with the loop, however it ends. A loop that did not
    // come back (it threw, or the run's frame is destroyed while it waits) also stops the
    // connections, which would otherwise go on writing for nobody.
    bool finished = false;
    ScopeExit const tear_down{[&] {
        ticker_token.cancel();
        run->play_focus.on_change({});
        if (!finished) ctx->token.cancel();
    }};
    auto result = co_await transfer.loop(tick_pending);
    finished = true;
    co_return result;
}

}  // namespace zorv_core::engine
