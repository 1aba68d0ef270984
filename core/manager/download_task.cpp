#include "core/manager/download_task.hpp"

#include "core/base/util.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/move_stub.hpp"
#include "core/manager/run_task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

bool is_part_file(fs::path const& path) { return path.native().ends_with(util::PartSuffix); }

bool entry_exists(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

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

// Where a finished partial file goes: the record's target, or a free name beside it when a file
// is there and the settings do not say to overwrite it. Whatever is still at the chosen target
// is deleted; then the file is moved. Blocks.
zorv::Expected<fs::path> move_finished(Manager& manager, std::uint64_t id, fs::path const& part,
                                       store::DownloadRecord const& record, bool overwrite)
{
    fs::path target = save_path(record);
    if (entry_exists(target) && !overwrite) {
        target = util::free_file_path(manager, id, record.save_dir, record.file_name);
    }
    if (entry_exists(target)) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    auto moved = move_into_place(part, target);
    if (!moved) {
        return zorv::unexpected(fmt::format("{}{}", CannotMovePrefix, moved.error()));
    }
    return target;
}

struct Settled {
    std::shared_ptr<Manager> manager;
    std::uint64_t id = 0;
    std::shared_ptr<DownloadRun> run;
    std::optional<std::string> start_queue;

    // The queues move on; runs on the blocking pool since a queue step saves.
    rt::Task<> queue_step() const
    {
        if (!manager->queue_hooks().advance) {
            co_return;
        }
        auto step = [m = manager] { m->queue_hooks().advance(*m); };
        co_await rt::blocking(std::move(step));
    }

    rt::Task<> fail(std::string text, std::string_view log_prefix) const
    {
        run->log.push(fmt::format("{}{}", log_prefix, text));
        auto mark = [m = manager, id = id, text, queue = start_queue] { m->mark_failed_in_queue(id, text, queue); };
        co_await rt::blocking(std::move(mark));
        manager->finish_run(id, *run);
        manager->send(ManagerEvent::DownloadFailed{.error = std::move(text), .id = id});
        co_await queue_step();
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
    // Taken now, so a settings change during the transfer applies to the finishing steps.
    auto const settings = manager->settings();

    switch (outcome.kind) {
    case RunOutcome::Kind::stopped: {
        auto const bytes = run->progress_copy().downloaded;
        auto mark = [manager, id, bytes] { manager->mark_stopped(id, bytes); };
        co_await rt::blocking(std::move(mark));
        manager->finish_run(id, *run);
        co_await settled.queue_step();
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

    fs::path final_path = outcome.path;
    if (is_part_file(outcome.path)) {
        bool const overwrite = settings.duplicate_action.value == settings::DuplicateAction::Overwrite;
        auto move = [manager, id, part = outcome.path, rec = *record, overwrite] {
            return move_finished(*manager, id, part, rec, overwrite);
        };
        auto moved = co_await rt::blocking(std::move(move));
        if (!moved) {
            co_await settled.fail(moved.error(), "Error: ");
            co_return;
        }
        final_path = std::move(*moved);
        run->log.push(fmt::format("\tSaved as {}", final_path.string()));
    }
    // The file time, the internet-origin mark and the antivirus scan of the finishing module go
    // here, each on the blocking pool and none of them able to fail the download.

    CompletedFile file{
        .file_name = final_path.has_filename() ? util::utf8_lossy(final_path.filename().native()) : record->file_name,
        .save_dir =
            final_path.has_parent_path() ? util::utf8_lossy(final_path.parent_path().native()) : record->save_dir,
        .size = outcome.bytes};
    auto complete = [manager, id, file] {
        manager->store().delete_segments(static_cast<std::int64_t>(id));
        manager->mark_completed(id, file);
        return manager->get_download(id);
    };
    auto const completed = co_await rt::blocking(std::move(complete));
    manager->finish_run(id, *run);
    if (completed) {
        bool const show = settings.show_complete_dialog && completed->completion.show_complete_dialog && !by_queue &&
                          !run->player_in_use.load();
        manager->send(ManagerEvent::DownloadCompleted{.id = id, .show_complete_window = show});
        auto const& completion = completed->completion;
        if (completion.action != store::WhenDoneAction::none && manager->queue_hooks().when_done) {
            manager->queue_hooks().when_done(*manager, completion.action, completion.force, completed->file_name);
            auto clear = [manager, id] { manager->clear_done_action(id); };
            co_await rt::blocking(std::move(clear));
        }
    }
    co_await settled.queue_step();
}

}  // namespace zorv_core::manager
