#include "core/manager/completions.hpp"

#include "core/base/local_names.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/run_resume.hpp"
#include "core/stats/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(fs::path const& file) { return file.has_parent_path() ? file.parent_path() : fs::path{"."}; }

// The downloads' targets, and those chosen so far for the downloads of one batch: their files
// are not there yet when the next download of the batch chooses its own.
class BatchTargets final : public local_names::DownloadTargets {
public:
    explicit BatchTargets(local_names::DownloadTargets const& downloads) : downloads_{downloads} {}

    void take(std::uint64_t id, fs::path target) { taken_.emplace_back(id, std::move(target)); }

    bool path_in_use(std::uint64_t leave_out, fs::path const& path) const override
    {
        return downloads_.path_in_use(leave_out, path) ||
               std::any_of(taken_.begin(), taken_.end(), [&](auto const& taken) {
                   return taken.first != leave_out && local_names::same_path(taken.second, path);
               });
    }

private:
    local_names::DownloadTargets const& downloads_;
    std::vector<std::pair<std::uint64_t, fs::path>> taken_;
};

// A file that did not become a completed download goes back to its partial name, so that the
// next run of the download finds its bytes where its saved ranges say they are.
void put_back(CompletionRequest const& request, FinishedFile const& file, MoveCalls& calls)
{
    if (request.finished || !request.produced.native().ends_with(local_names::PartSuffix) ||
        file.path == request.produced) {
        return;
    }
    (void)calls.rename(file.path, request.produced);
}

}  // namespace

void complete_record(store::DownloadRecord& record, FinishedFile const& file, std::uint64_t size, std::int64_t now_ms)
{
    record.status = store::DownloadStatus::completed;
    record.error.reset();
    record.downloaded = size;
    record.size = size;
    record.completed_at = now_ms;
    record.temp_path.reset();
    record.finishing_path.clear();
    record.file_name = file.file_name;
    record.save_dir = file.save_dir;
    record.queue_failures = 0;
    // A completed download makes no more requests: its cookies and Authorization go.
    store::drop_request_secrets(record);
}

void note_finishing(ManagerCore& manager, std::vector<FinishingNote> const& notes)
{
    if (notes.empty()) return;
    // Reserved: the saves point into them.
    std::vector<store::DownloadRecord> records;
    std::vector<std::vector<store::SavedSegment>> rows;
    records.reserve(notes.size());
    rows.reserve(notes.size());
    std::vector<store::Store::ProgressSave> saves;
    std::vector<std::uint64_t> ids;
    manager.with_state([&](ManagerCore::State& state) {
        for (auto const& note : notes) {
            auto const it = state.downloads.find(note.id);
            if (it == state.downloads.end()) continue;
            auto& record = it->second.record;
            record.finishing_path = note.target.string();
            if (note.ranges != nullptr) {
                // As the transfer's own save of these ranges would have written them.
                record.downloaded = segments::downloaded_total(*note.ranges);
                record.size = record.downloaded;
            }
            records.push_back(record);
            rows.push_back(note.ranges != nullptr ? saved_rows(*note.ranges) : std::vector<store::SavedSegment>{});
            saves.push_back({.record = &records.back(), .rows = note.ranges != nullptr ? &rows.back() : nullptr});
            ids.push_back(note.id);
        }
    });
    // A failed note leaves the ranges of the last save, which a resume fetches again.
    (void)manager.store().commit_progress(saves);
    // A delete that ran while the transaction did removed rows that the notes then wrote back.
    auto const gone = manager.with_state([&](ManagerCore::State& state) {
        std::vector<std::uint64_t> missing;
        for (auto const id : ids) {
            if (!state.downloads.contains(id)) missing.push_back(id);
        }
        return missing;
    });
    for (auto const id : gone) {
        manager.store().delete_download(static_cast<std::int64_t>(id));
    }
}

void forget_finishing(ManagerCore& manager, std::uint64_t id)
{
    manager.with_state([&](ManagerCore::State& state) {
        auto const it = state.downloads.find(id);
        if (it != state.downloads.end()) it->second.record.finishing_path.clear();
    });
}

bool finished_before_stop(store::DownloadRecord const& record)
{
    if (record.finishing_path.empty() || !record.size || record.status == store::DownloadStatus::completed) {
        return false;
    }
    std::error_code error;
    if (record.temp_path && fs::exists(fs::symlink_status(*record.temp_path, error))) {
        return false;  // the move had not happened: the partial file still holds the bytes
    }
    fs::path const target{record.finishing_path};
    auto const status = fs::symlink_status(target, error);
    if (error || status.type() != fs::file_type::regular) return false;
    auto const size = fs::file_size(target, error);
    return !error && size == *record.size;
}

rt::Task<CompletionResult> Completions::complete(std::shared_ptr<ManagerCore> manager, CompletionRequest request)
{
    auto [reply, answer] = rt::channel<CompletionResult>();
    bool start = false;
    {
        std::lock_guard lock{mutex_};
        waiting_.push_back(Waiting{.request = std::move(request), .reply = std::move(reply)});
        start = !std::exchange(draining_, true);
    }
    if (start) {
        auto job = [manager] { manager->completions().drain(*manager); };
        (void)rt::spawn_blocking(std::move(job));
    }
    auto result = co_await answer.receive();
    if (!result) {
        co_return CompletionResult{.file = zorv::unexpected(std::string{"internal error: the completion was lost"})};
    }
    co_return std::move(*result);
}

void Completions::drain(ManagerCore& manager)
{
    for (;;) {
        std::vector<Waiting> batch;
        {
            std::lock_guard lock{mutex_};
            if (waiting_.empty()) {
                draining_ = false;
                return;
            }
            batch.swap(waiting_);
        }
        try {
            serve(manager, batch);
        } catch (std::exception const& e) {
            // Nobody may wait for ever; a waiter that had its answer ignores this one.
            for (auto& waiting : batch) {
                waiting.reply.send(
                    CompletionResult{.file = zorv::unexpected(fmt::format("internal error: {}", e.what()))});
            }
        }
    }
}

void Completions::serve(ManagerCore& manager, std::vector<Waiting>& batch)
{
    auto& calls = manager.move_calls();

    struct Moved {
        Waiting* waiting;
        FinishedFile file;
        std::optional<store::DownloadRecord> record;
    };
    std::vector<Moved> moved;
    moved.reserve(batch.size());

    // Where each file goes, chosen one after the other; a download whose choice fails fails alone.
    struct Placed {
        Waiting* waiting;
        fs::path target;
    };
    std::vector<Placed> placed;
    BatchTargets targets{manager.targets()};
    for (auto& waiting : batch) {
        auto const& request = waiting.request;
        if (request.finished) {
            moved.push_back({&waiting, *request.finished, std::nullopt});
            continue;
        }
        try {
            auto const& inputs = *request.inputs;
            auto target = finished_path(inputs.record, request.produced, *inputs.settings, targets);
            targets.take(request.id, target);
            placed.push_back({&waiting, std::move(target)});
        } catch (std::exception const& e) {
            waiting.reply.send(CompletionResult{.file = zorv::unexpected(fmt::format("internal error: {}", e.what()))});
        }
    }

    // The notes of the whole batch, with the ranges its transfers finished, before any move.
    std::vector<FinishingNote> notes;
    notes.reserve(placed.size());
    for (auto const& one : placed) {
        auto const& request = one.waiting->request;
        if (one.target != request.produced) {
            notes.push_back({.id = request.id, .target = one.target, .ranges = request.ranges.get()});
        }
    }
    note_finishing(manager, notes);

    // The file steps of each download; a download whose file cannot be put in place fails alone.
    for (auto& one : placed) {
        auto& waiting = *one.waiting;
        auto const& request = waiting.request;
        zorv::Expected<FinishedFile> file = zorv::unexpected(std::string{});
        try {
            auto const& inputs = *request.inputs;
            file = put_in_place(inputs.record, request.produced, one.target, *inputs.settings, request.report, calls,
                                &request.run->cancel);
        } catch (std::exception const& e) {
            file = zorv::unexpected(fmt::format("internal error: {}", e.what()));
        }
        if (!file) {
            waiting.reply.send(CompletionResult{.file = std::move(file)});
            continue;
        }
        moved.push_back({&waiting, std::move(*file), std::nullopt});
    }

    // Each folder once, after every rename into it.
    std::map<fs::path, std::optional<std::string>> folders;
    for (auto const& one : moved) {
        folders.try_emplace(folder_of(one.file.path));
    }
    for (auto& [folder, failure] : folders) {
        if (auto synced = calls.sync_folder(folder); !synced) {
            failure = fmt::format("cannot write the folder {} to disk: {}", folder.string(), synced.error());
        }
    }
    std::erase_if(moved, [&](Moved const& one) {
        auto const& failure = folders.at(folder_of(one.file.path));
        if (!failure) {
            return false;
        }
        put_back(one.waiting->request, one.file, calls);
        one.waiting->reply.send(CompletionResult{.file = zorv::unexpected(*failure)});
        return true;
    });

    // The completed records, all in one transaction.
    auto const now = manager.clock().unix_ms();
    std::vector<store::DownloadRecord> records;
    records.reserve(moved.size());
    bool held_secrets = false;
    manager.with_state([&](ManagerCore::State& state) {
        for (auto& one : moved) {
            auto const it = state.downloads.find(one.waiting->request.id);
            if (it == state.downloads.end()) {
                continue;  // deleted meanwhile: nothing to commit
            }
            one.record = it->second.record;
            held_secrets = held_secrets || store::holds_request_secrets(*one.record);
            complete_record(*one.record, one.file, one.waiting->request.total, now);
            records.push_back(*one.record);
        }
    });
    if (auto committed = manager.store().commit_completed(records); !committed) {
        auto const text = "cannot save the completed download: " + committed.error();
        for (auto& one : moved) {
            put_back(one.waiting->request, one.file, calls);
            one.waiting->reply.send(CompletionResult{.file = zorv::unexpected(text)});
        }
        return;
    }

    // Committed: the records in memory follow, then the waiting downloads hear of it.
    std::vector<std::uint64_t> gone;
    manager.with_state([&](ManagerCore::State& state) {
        for (auto& one : moved) {
            auto const id = one.waiting->request.id;
            auto const it = state.downloads.find(id);
            if (it == state.downloads.end()) {
                if (one.record) gone.push_back(id);
                one.record.reset();
                continue;
            }
            if (!one.record) continue;
            complete_record(it->second.record, one.file, one.waiting->request.total, now);
            state.targets.file(id, it->second.record);
            state.changed.insert(id);
            one.record = it->second.record;
        }
    });
    // A delete that ran while the transaction did removed rows that the commit wrote back.
    for (auto const id : gone) {
        manager.store().delete_download(static_cast<std::int64_t>(id));
    }
    // The versions of the rows that held the secrets stay in the database's log until it is
    // written back and emptied.
    if (held_secrets) manager.store().forget_old_versions();
    if (auto const stats = manager.stats(); stats && !records.empty()) {
        stats->count_completed(records.size() - gone.size());
    }
    for (auto& one : moved) {
        one.waiting->reply.send(CompletionResult{.file = std::move(one.file), .record = std::move(one.record)});
    }
}

}  // namespace zorv_core::manager
