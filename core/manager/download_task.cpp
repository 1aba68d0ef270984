#include "core/manager/download_task.hpp"

#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/http/source.hpp"
#include "core/http/wetransfer.hpp"
#include "core/manager/completions.hpp"
#include "core/manager/download_source.hpp"
#include "core/manager/finishing.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/run_resume.hpp"
#include "core/manager/site_road.hpp"
#include "core/manager/stream_road.hpp"
#include "core/manager/usage_count.hpp"
#include "core/pac/load.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

bool is_part_file(fs::path const& path) { return path.native().ends_with(local_names::PartSuffix); }

using engine::RunResult;

RunResult failure(std::string text) { return {.kind = RunResult::Kind::failed, .text = std::move(text)}; }
RunResult stopped() { return {.kind = RunResult::Kind::stopped}; }

// Makes the byte source of one attempt of a run, on the blocking pool (a credential store or a
// proxy script may make it wait). `restarted` is false for the first attempt only: a restart
// begins the file again, so nothing known about the old file may be passed on.
using Made = zorv::Expected<std::shared_ptr<http_source::RangeSource>>;
using SourceMaker = std::function<Made(bool restarted)>;

// The record is shared, not copied: the maker goes into every job that makes a source.
SourceMaker sources_for(std::shared_ptr<ManagerCore> manager, std::shared_ptr<store::DownloadRecord const> held,
                        std::shared_ptr<settings::Settings const> settings)
{
    return [manager, held = std::move(held), settings = std::move(settings)](bool restarted) {
        auto const& rec = *held;
        auto const& set = *settings;
        SourceContext const context{
            .clients = &manager->clients(), .credentials = &manager->credentials(), .pac = pac::loader()};
        if (!restarted) return request_for_download(context, rec, set);
        // The size and validators belong to the old file.
        auto fresh = rec;
        fresh.size.reset();
        fresh.etag.reset();
        fresh.last_modified.reset();
        return request_for_download(context, fresh, set);
    };
}

// A share link of the file-transfer service names a landing page, not the file: the run asks
// the service for the direct address once, and every attempt of this run requests that address.
// The link's cookies and its final address belong to the service's pages and stay behind. The
// service's name for the file becomes the download's locked name on the first run, so that a
// later run (or a rename by the user) keeps it.
rt::Task<zorv::Expected<store::DownloadRecord>> resolved_transfer(std::shared_ptr<ManagerCore> manager,
                                                                  store::DownloadRecord record,
                                                                  settings::Settings settings,
                                                                  wetransfer::TransferLink link)
{
    auto make_client = [manager, settings]() {
        SourceContext const context{
            .clients = &manager->clients(), .credentials = &manager->credentials(), .pac = pac::loader()};
        return client_for(context, settings);
    };
    auto client = co_await rt::blocking(std::move(make_client));
    if (!client) co_return zorv::unexpected(std::move(client).error());
    auto resolved = co_await wetransfer::resolve(std::move(*client), std::move(link));
    if (!resolved) co_return zorv::unexpected(std::move(resolved).error());
    if (!record.name_locked) {
        auto name = local_names::sanitize_file_name(resolved->file_name);
        if (!manager->downloads().lock_file_name(record.id, name))
            co_return zorv::unexpected(std::string{DownloadRemoved});
        record.file_name = std::move(name);
        record.name_locked = true;
    }
    record.url = std::move(resolved->url);
    record.final_url.reset();
    record.cookies.reset();
    co_return record;
}

// The segmented engine's road, HTTP or FTP: the saved ranges, then one attempt after another
// until one ends the run. A restart the engine asks for (or a server that refuses ranges) begins
// the file again with a fresh source, as often as `next_restart` allows.
rt::Task<RunResult> attempts(std::shared_ptr<ManagerCore> manager, std::uint64_t id,
                             std::shared_ptr<store::DownloadRecord const> record,
                             std::shared_ptr<settings::Settings const> settings, std::shared_ptr<DownloadRun> run,
                             std::optional<FirstAttempt> made_first, std::shared_ptr<engine::Finisher> finisher)
{
    auto make = sources_for(manager, record, settings);
    std::optional<engine::ResumeState> resume;
    std::optional<Made> first_source;
    if (made_first) {
        resume = std::move(made_first->resume);
        first_source = std::move(made_first->source);
    } else {
        // The saved ranges and the first attempt's source, in one job on the blocking pool.
        auto load_first = [manager, record, make]() {
            return std::make_pair(saved_progress(manager->store(), *record), make(false));
        };
        auto first = co_await rt::blocking(std::move(load_first));
        resume = std::move(first.first);
        first_source = std::move(first.second);
    }
    if (!resume && record->downloaded > 0) {
        run->log.push(CannotResumeLine);
    }
    engine::RunParams const params{.retry_delay = std::chrono::seconds{settings->retry_delay_secs},
                                   .request_timeout = std::chrono::seconds{settings->timeout_secs},
                                   .max_retries = settings->max_retries,
                                   .finisher = std::move(finisher)};
    RestartState restart;
    for (bool restarted = false;; restarted = true) {
        // The job holds its own copy of the maker: a stopped download stops waiting for the job,
        // not the job itself, so it must not reach into this frame.
        auto make_one = [make, restarted]() { return make(restarted); };
        Made source = zorv::unexpected(std::string{});
        if (first_source) {
            source = std::move(*first_source);
            first_source.reset();
        } else {
            source = co_await rt::blocking(std::move(make_one));
        }
        if (!source) co_return failure(std::move(source).error());
        // Only the first attempt continues the saved ranges; a restart starts over.
        auto transfer = engine::run_http(std::move(*source), manager->progress_sink(), id, params, run,
                                         std::exchange(resume, std::nullopt), restart.single_connection);
        auto attempt = co_await std::move(transfer);
        bool const refused = attempt.kind == RunResult::Kind::ranges_refused;
        if (attempt.kind != RunResult::Kind::restart && !refused) co_return attempt;
        auto line = next_restart(restart, refused, attempt.text);
        if (!line) co_return failure(std::move(attempt.text));
        run->log.push(*line);
        if (run->cancel.cancelled()) co_return stopped();
    }
}

// The transfer, to one result: the record read, a share link resolved, then the road it takes.
// A first attempt made at the start brings its record and settings.
rt::Task<RunResult> transfer(std::shared_ptr<ManagerCore> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run,
                             std::optional<FirstAttempt> first, std::shared_ptr<engine::Finisher> finisher)
{
    if (first) {
        auto record = first->record;
        auto settings = first->settings;
        co_return co_await attempts(manager, id, std::move(record), std::move(settings), run, std::move(first),
                                    std::move(finisher));
    }
    auto record = manager->downloads().get_download(id);
    // The run keeps the settings it started with: a change applies to the next run.
    auto const settings = manager->shared_settings();
    if (!record) co_return failure(std::string{DownloadRemoved});
    if (auto link = wetransfer::parse_link(record->url, manager->transfer_domain())) {
        // A copy: the record stays whole on every path that does not take the resolved one.
        auto direct = co_await resolved_transfer(manager, *record, *settings, std::move(*link));
        // A stop while the service answered: nothing was fetched, nothing is lost.
        if (run->cancel.cancelled()) co_return stopped();
        if (!direct) co_return failure(std::move(direct).error());
        record = std::move(*direct);
    }
    switch (road_for(*record)) {
    case Road::site: co_return co_await run_site_download(manager, std::move(*record), *settings, run);
    case Road::stream: co_return co_await run_stream_download(manager, std::move(*record), *settings, run);
    case Road::segmented: break;
    }
    auto shared = std::make_shared<store::DownloadRecord const>(std::move(*record));
    co_return co_await attempts(manager, id, std::move(shared), settings, run, std::nullopt, std::move(finisher));
}

// The settings the finishing follows: those in force once the transfer ended, so that an edit
// made meanwhile counts; a replacement the user chose for this download holds whatever they say.
std::shared_ptr<settings::Settings const> finishing_settings(ManagerCore& manager, std::uint64_t id)
{
    auto settings = manager.shared_settings();
    if (manager.with_state([id](ManagerCore::State const& state) {
            auto const it = state.downloads.find(id);
            return it != state.downloads.end() && it->second.replace_existing;
        })) {
        auto replacing = *settings;
        replacing.duplicate_action = settings::DuplicateAction{settings::DuplicateAction::Overwrite};
        settings = std::make_shared<settings::Settings const>(std::move(replacing));
    }
    return settings;
}

// A scan may take long: its file steps run in the download's own job, not in a batch that other
// downloads wait for.
bool scans(settings::Settings const& settings)
{
    return settings.antivirus.enabled && text::has_non_white_space(settings.antivirus.program);
}

// What the completion of a finished transfer needs, with the record as it is now; none when the
// download is gone. The download shows that it is finishing from here on.
std::optional<CompletionRequest> completion_request(std::shared_ptr<ManagerCore> const& manager, std::uint64_t id,
                                                    std::shared_ptr<DownloadRun> const& run, RunResult const& outcome,
                                                    std::shared_ptr<settings::Settings const> settings)
{
    {
        std::lock_guard lock{run->progress_mutex};
        run->progress.status = store::DownloadStatus::processing;
        run->progress.stage = "Finishing";
    }
    auto record = manager->downloads().get_download(id);
    if (!record) return std::nullopt;

    // The file steps: the move, the file time, the internet mark and the antivirus scan; only the
    // move can fail the download. Pausing during the scan ends the scanner, and the download
    // still completes.
    // The transfer left its finished ranges for the note before the move to save.
    auto const ranges = outcome.ranges ? std::make_shared<segments::SegmentTable const>(*outcome.ranges) : nullptr;
    FinishReport report{
        .log = [run](std::string line) { run->log.push(std::move(line)); },
        .status =
            [run](std::string_view text) {
                std::lock_guard lock{run->progress_mutex};
                run->progress.stage = std::string{text};
            },
        // Called where the file steps run in the download's own job (a batch notes all its
        // downloads at once), and for a name taken between the choice and the move, before the
        // file moves to the next free one.
        .moving = [manager, id, ranges](std::filesystem::path const& target) -> zorv::Expected<void> {
            if (note_finishing(*manager, {{.id = id, .target = target, .ranges = ranges.get()}}).front()) return {};
            return zorv::unexpected(std::string{UnsavedNote});
        },
    };
    // The record and the settings are shared with the job: it is copied on its way to the pool.
    auto inputs = std::make_shared<CompletionInputs const>(
        CompletionInputs{.record = std::move(*record), .settings = std::move(settings)});
    return CompletionRequest{.id = id,
                             .inputs = std::move(inputs),
                             .produced = outcome.path,
                             .report = std::move(report),
                             .run = run,
                             .total = outcome.total,
                             .ranges = ranges};
}

// Starts a download's completion in the job that flushed its last byte, where nothing needs
// another thread: the batch it joins is served there when no other job serves one. A download
// with an antivirus scan, or one that is gone, is left to its task as before.
class CompletionInJob final : public engine::Finisher {
public:
    CompletionInJob(std::shared_ptr<ManagerCore> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run)
        : manager_{std::move(manager)}, id_{id}, run_{std::move(run)}
    {
    }

    void file_complete(RunResult const& finished) override
    {
        auto settings = finishing_settings(*manager_, id_);
        if (scans(*settings)) return;
        auto request = completion_request(manager_, id_, run_, finished, settings);
        if (!request) return;
        started_.emplace(Started{.answer = manager_->completions().complete_here(manager_, std::move(*request)),
                                 .settings = std::move(settings)});
    }

    struct Started {
        rt::Receiver<CompletionResult> answer;
        std::shared_ptr<settings::Settings const> settings;
    };
    // The completion started in the job, once the run has returned; none when it was left.
    std::optional<Started> take_started() { return std::exchange(started_, std::nullopt); }

private:
    std::shared_ptr<ManagerCore> const manager_;
    std::uint64_t const id_;
    std::shared_ptr<DownloadRun> const run_;
    std::optional<Started> started_;  // set in the job, read by the task after the run returned
};

struct Settled {
    std::shared_ptr<ManagerCore> manager;
    std::uint64_t id = 0;
    std::shared_ptr<DownloadRun> run;
    std::optional<std::string> start_queue;

    // The queues move on; runs on the blocking pool since a queue step saves, in one job with
    // the steps of the downloads that end at about the same time.
    rt::Task<> queue_step(ManagerCore::DownloadObserver::End end) const
    {
        auto step = [m = manager, id = id, end] { m->observer().download_ended(id, end); };
        co_await manager->queue_steps().run(std::move(step));
    }

    rt::Task<> fail(std::string text, std::string_view log_prefix) const
    {
        run->log.push(fmt::format("{}{}", log_prefix, text));
        auto mark = [m = manager, id = id, text, queue = start_queue] {
            count_result(*m, id, text);
            m->downloads().mark_failed_in_queue(id, text, queue);
        };
        co_await rt::blocking(std::move(mark));
        manager->finish_run(id, *run);
        bool const in_list = manager->lists().watched(id);
        manager->send(ManagerEvent::DownloadFailed{.error = std::move(text), .id = id, .in_list = in_list});
        if (auto end = manager->lists().ended(id, false)) send_list_end(manager->session(), *end);
        co_await queue_step(ManagerCore::DownloadObserver::End::failed);
    }

    // A finished transfer: the file steps and the move into place in a batch with the completed
    // record.
    rt::Task<> complete(RunResult outcome, std::shared_ptr<settings::Settings const> settings) const;
    // How the completion went: the download fails, or it is announced.
    rt::Task<> conclude(CompletionResult finished, std::shared_ptr<settings::Settings const> settings) const;
    // The completed download (none when it was deleted meanwhile) ends its run and is announced.
    rt::Task<> announce(std::optional<store::DownloadRecord> completed,
                        std::shared_ptr<settings::Settings const> settings) const;
};

rt::Task<> Settled::complete(RunResult outcome, std::shared_ptr<settings::Settings const> settings) const
{
    auto request = completion_request(manager, id, run, outcome, settings);
    if (!request) {
        co_await fail(std::string{DownloadRemoved}, "Error: ");
        co_return;
    }
    if (scans(*settings)) {
        auto scan = [manager = manager, inputs = request->inputs, produced = outcome.path, report = request->report,
                     run = run]() -> zorv::Expected<FinishedFile> {
            try {
                return finish_file(inputs->record, produced, *inputs->settings, manager->targets(), report,
                                   manager->move_calls(), &run->cancel);
            } catch (std::exception const& e) {
                return zorv::unexpected(fmt::format("internal error: {}", e.what()));
            }
        };
        auto scanned = co_await rt::blocking(std::move(scan));
        if (!scanned) {
            forget_finishing(*manager, id);
            co_await fail(scanned.error(), "Error: ");
            co_return;
        }
        request->finished = std::move(*scanned);
    }
    // The move, the folder sync and the completed record, in a batch with the downloads that
    // finish at about the same time (completions.hpp).
    CompletionResult finished;
    try {
        auto completing = manager->completions().complete(manager, std::move(*request));
        finished = co_await std::move(completing);
    } catch (std::exception const& e) {
        finished.file = zorv::unexpected(fmt::format("internal error: {}", e.what()));
    }
    co_await conclude(std::move(finished), std::move(settings));
}

rt::Task<> Settled::conclude(CompletionResult finished, std::shared_ptr<settings::Settings const> settings) const
{
    if (!finished.file) {
        forget_finishing(*manager, id);
        co_await fail(finished.file.error(), "Error: ");
        co_return;
    }
    co_await announce(std::move(finished.record), std::move(settings));
}

rt::Task<> Settled::announce(std::optional<store::DownloadRecord> completed,
                             std::shared_ptr<settings::Settings const> settings) const
{
    manager->finish_run(id, *run);
    // The user chose to overwrite the file an older, completed download named: that row now names
    // this download's file, so it goes, and one file is listed once. Its file stays: it is ours.
    // A completed download whose file had gone from the disk does not hold its name (the new
    // download took it as a free one), and its row stays beside the new one.
    bool const overwrote = settings->duplicate_action.value == settings::DuplicateAction::Overwrite;
    if (completed && overwrote) {
        auto const path = save_path(*completed);
        auto const replaced = manager->with_state([&](ManagerCore::State& state) {
            std::vector<std::uint64_t> ids;
            for (auto const other : state.targets.at(path)) {
                auto const it = state.downloads.find(other);
                if (other != id && it != state.downloads.end() &&
                    it->second.record.status == store::DownloadStatus::completed &&
                    save_path(it->second.record) == path) {
                    ids.push_back(other);
                }
            }
            return ids;
        });
        if (!replaced.empty()) co_await manager->delete_downloads(replaced, false);
    }
    if (completed) {
        bool const show = settings->show_complete_dialog && completed->completion.show_complete_dialog &&
                          !start_queue.has_value() && !run->live_feed.played();
        bool const in_list = manager->lists().watched(id);
        manager->send(ManagerEvent::DownloadCompleted{.id = id, .show_complete_window = show, .in_list = in_list});
        if (auto end = manager->lists().ended(id, true)) send_list_end(manager->session(), *end);
        auto const& completion = completed->completion;
        if (completion.action != store::WhenDoneAction::none &&
            manager->observer().done_action_requested(completion.action, completion.force, completed->file_name)) {
            auto clear = [m = manager, id = id] { m->downloads().clear_done_action(id); };
            co_await rt::blocking(std::move(clear));
        }
    }
    co_await queue_step(ManagerCore::DownloadObserver::End::completed);
}

// Settling the run's result: a download deleted while it ran only loses a finished partial file;
// otherwise it is marked stopped, failed, or completed.
rt::Task<> settle(std::shared_ptr<ManagerCore> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run,
                  RunResult outcome, std::optional<CompletionInJob::Started> started)
{
    // A completion the transfer's last job started is awaited before anything else: until it
    // answers, the batch that serves it may be moving the file.
    std::optional<CompletionResult> completed_in_job;
    if (started) {
        completed_in_job = co_await Completions::answer(std::move(started->answer));
    }
    auto const start_queue =
        manager->with_state([&](ManagerCore::State& state) -> std::optional<std::optional<std::string>> {
            auto const it = state.downloads.find(id);
            if (it == state.downloads.end()) {
                return std::nullopt;
            }
            return it->second.started_by_queue;
        });
    if (!start_queue) {
        // Deleted while it ran: only a finished partial file is cleaned up.
        if (outcome.kind == RunResult::Kind::finished && is_part_file(outcome.path)) {
            auto remove = [path = outcome.path] {
                std::error_code ignored;
                fs::remove(path, ignored);
            };
            co_await rt::blocking(std::move(remove));
        }
        manager->finish_run(id, *run);
        co_return;
    }
    Settled const settled{manager, id, run, *start_queue};
    if (completed_in_job) {
        co_await settled.conclude(std::move(*completed_in_job), std::move(started->settings));
        co_return;
    }
    auto settings = finishing_settings(*manager, id);

    switch (outcome.kind) {
    case RunResult::Kind::stopped: {
        auto const bytes = run->progress_copy().downloaded;
        auto mark = [manager, id, bytes] { manager->downloads().mark_stopped(id, bytes); };
        co_await rt::blocking(std::move(mark));
        manager->finish_run(id, *run);
        co_await settled.queue_step(ManagerCore::DownloadObserver::End::stopped);
        co_return;
    }
    // A restart that is not taken ends the run as failed before it gets here.
    case RunResult::Kind::failed:
    case RunResult::Kind::restart:
    case RunResult::Kind::ranges_refused: co_await settled.fail(std::move(outcome.text), "Failed: "); co_return;
    case RunResult::Kind::finished: break;
    }
    co_await settled.complete(std::move(outcome), std::move(settings));
}

}  // namespace

Road road_for(store::DownloadRecord const& record)
{
    // An ftp:// address is spoken as FTP whatever kind an older record was stored with.
    if (goes_ftp_way(record)) return Road::segmented;
    switch (record.kind) {
    case store::DownloadKind::http:
    case store::DownloadKind::ftp: return Road::segmented;
    case store::DownloadKind::hls:
    case store::DownloadKind::dash: return Road::stream;
    case store::DownloadKind::site: return Road::site;
    }
    return Road::segmented;
}

std::optional<FirstAttempt> first_attempt(std::shared_ptr<ManagerCore> const& manager, store::DownloadRecord record)
{
    if (road_for(record) != Road::segmented || wetransfer::parse_link(record.url, manager->transfer_domain())) {
        return std::nullopt;
    }
    // The run keeps the settings it started with: a change applies to the next run.
    auto settings = manager->shared_settings();
    auto resume = saved_progress(manager->store(), record);
    auto held = std::make_shared<store::DownloadRecord const>(std::move(record));
    auto source = sources_for(manager, held, settings)(false);
    return FirstAttempt{.record = std::move(held),
                        .settings = std::move(settings),
                        .resume = std::move(resume),
                        .source = std::move(source)};
}

rt::Task<> download_task(std::shared_ptr<ManagerCore> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run,
                         std::optional<FirstAttempt> first)
{
    auto const finisher = std::make_shared<CompletionInJob>(manager, id, run);
    // Whatever escapes the transfer becomes a failure of the download, except the runtime's
    // shutdown, which unwinds the task.
    std::optional<RunResult> result;
    std::exception_ptr escaped;
    try {
        result = co_await transfer(manager, id, run, std::move(first), finisher);
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) {
        if (rt::is_cancellation(escaped)) {
            manager->finish_run(id, *run);
            std::rethrow_exception(escaped);
        }
        rt::report_failure("download task", escaped);
        try {
            std::rethrow_exception(escaped);
        } catch (std::exception const& e) {
            result = failure(fmt::format("internal error: {}", e.what()));
        } catch (...) {
            result = failure("internal error: unknown failure");
        }
    }
    co_await settle(manager, id, run, std::move(*result), finisher->take_started());
}

}  // namespace zorv_core::manager
