#include "core/manager/download_task.hpp"

#include "core/base/util.hpp"
#include "core/manager/finishing.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/run_task.hpp"
#include "core/manager/usage_count.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

bool is_part_file(fs::path const& path) { return path.native().ends_with(util::PartSuffix); }

// The run task, spawned as a task of its own; whatever escapes it becomes a failure.
rt::Task<RunOutcome> run_to_outcome(std::shared_ptr<Manager> manager, std::uint64_t id,
                                    std::shared_ptr<DownloadRun> run)
{
    auto task = run_download(std::move(manager), id, std::move(run));
    auto handle = rt::spawn(std::move(task));
    std::exception_ptr error;
    try {
        co_return co_await handle.join();
    } catch (...) {
        error = std::current_exception();
    }
    if (rt::is_cancellation(error)) {
        // Only the runtime's shutdown cancels this task; let it unwind.
        std::rethrow_exception(error);
    }
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        co_return RunOutcome::failure(fmt::format("internal error: {}", e.what()));
    } catch (...) {
        co_return RunOutcome::failure("internal error: unknown failure");
    }
}

struct Settled {
    std::shared_ptr<Manager> manager;
    std::uint64_t id = 0;
    std::shared_ptr<DownloadRun> run;
    std::optional<std::string> start_queue;

    // The queues move on; runs on the blocking pool since a queue step saves.
    rt::Task<> queue_step(Manager::DownloadObserver::End end) const
    {
        auto step = [m = manager, id = id, end] { m->observer().download_ended(id, end); };
        co_await rt::blocking(std::move(step));
    }

    rt::Task<> fail(std::string text, std::string_view log_prefix) const
    {
        run->log.push(fmt::format("{}{}", log_prefix, text));
        auto mark = [m = manager, id = id, text, queue = start_queue] {
            count_result(*m, id, text);
            m->mark_failed_in_queue(id, text, queue);
        };
        co_await rt::blocking(std::move(mark));
        manager->finish_run(id, *run);
        manager->send(ManagerEvent::DownloadFailed{.error = std::move(text), .id = id});
        co_await queue_step(Manager::DownloadObserver::End::failed);
    }
};

}  // namespace

rt::Task<> download_task(std::shared_ptr<Manager> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run)
{
    RunOutcome outcome;
    try {
        outcome = co_await run_to_outcome(manager, id, run);
    } catch (...) {
        manager->finish_run(id, *run);
        throw;
    }

    auto const start_queue =
        manager->with_state([&](Manager::State& state) -> std::optional<std::optional<std::string>> {
            auto const it = state.downloads.find(id);
            if (it == state.downloads.end()) {
                return std::nullopt;
            }
            return it->second.started_by_queue;
        });
    if (!start_queue) {
        // Deleted while it ran: only a finished partial file is cleaned up.
        if (outcome.kind == RunOutcome::Kind::finished && is_part_file(outcome.path)) {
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
    bool const by_queue = start_queue->has_value();
    // Read after the transfer, so the finishing steps follow any settings edited meanwhile; a
    // replacement the user chose for this download holds whatever the settings say.
    auto settings = manager->settings();
    if (manager->with_state([id](Manager::State& state) {
            auto const it = state.downloads.find(id);
            return it != state.downloads.end() && it->second.replace_existing;
        })) {
        settings.duplicate_action = settings::DuplicateAction{settings::DuplicateAction::Overwrite};
    }

    switch (outcome.kind) {
    case RunOutcome::Kind::stopped: {
        auto const bytes = run->progress_copy().downloaded;
        auto mark = [manager, id, bytes] { manager->mark_stopped(id, bytes); };
        co_await rt::blocking(std::move(mark));
        manager->finish_run(id, *run);
        co_await settled.queue_step(Manager::DownloadObserver::End::stopped);
        co_return;
    }
    case RunOutcome::Kind::failed: co_await settled.fail(std::move(outcome.text), "Failed: "); co_return;
    case RunOutcome::Kind::finished: break;
    }

    {
        std::lock_guard lock{run->progress_mutex};
        run->progress.status = store::DownloadStatus::processing;
        run->progress.stage = "Finishing";
    }
    auto record = manager->get_download(id);
    if (!record) {
        co_await settled.fail(std::string{DownloadRemoved}, "Error: ");
        co_return;
    }

    // The move, the file time, the internet mark and the antivirus scan, in one job on the
    // blocking pool; only the move can fail the download. Pausing during the scan ends the
    // scanner, and the download still completes.
    FinishReport report{
        .log = [run](std::string line) { run->log.push(std::move(line)); },
        .status =
            [run](std::string_view text) {
                std::lock_guard lock{run->progress_mutex};
                run->progress.stage = std::string{text};
            },
    };
    // The finished record is written in the same job, right after the move: one trip to the
    // blocking pool fewer for every download.
    struct Finished {
        zorv::Expected<FinishedFile> file = zorv::unexpected(std::string{});
        std::optional<store::DownloadRecord> record;
    };
    // The record and the settings are shared with the job: it is copied on its way to the pool.
    auto const inputs =
        std::make_shared<std::pair<store::DownloadRecord, settings::Settings> const>(std::move(*record), settings);
    auto finish = [manager, id, inputs, produced = outcome.path, report, run, bytes = outcome.bytes] {
        Finished done;
        try {
            auto const& [rec, set] = *inputs;
            done.file = finish_file(rec, produced, set, *manager, report, manager->move_calls(), &run->cancel);
        } catch (std::exception const& e) {
            done.file = zorv::unexpected(fmt::format("internal error: {}", e.what()));
        }
        if (done.file) {
            CompletedFile const file{.file_name = done.file->file_name, .save_dir = done.file->save_dir, .size = bytes};
            manager->mark_completed(id, file);
            done.record = manager->get_download(id);
            count_result(*manager, id, std::nullopt);
        }
        return done;
    };
    Finished finished;
    try {
        finished = co_await rt::blocking(std::move(finish));
    } catch (std::exception const& e) {
        finished.file = zorv::unexpected(fmt::format("internal error: {}", e.what()));
    }
    if (!finished.file) {
        co_await settled.fail(finished.file.error(), "Error: ");
        co_return;
    }
    auto const& completed = finished.record;
    manager->finish_run(id, *run);
    if (completed) {
        bool const show = settings.show_complete_dialog && completed->completion.show_complete_dialog && !by_queue &&
                          !run->player_in_use.load();
        manager->send(ManagerEvent::DownloadCompleted{.id = id, .show_complete_window = show});
        auto const& completion = completed->completion;
        if (completion.action != store::WhenDoneAction::none &&
            manager->observer().done_action_requested(completion.action, completion.force, completed->file_name)) {
            auto clear = [manager, id] { manager->clear_done_action(id); };
            co_await rt::blocking(std::move(clear));
        }
    }
    co_await settled.queue_step(Manager::DownloadObserver::End::completed);
}

}  // namespace zorv_core::manager
