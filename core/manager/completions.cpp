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
    // The partial name is the download's own, claimed with its target: whatever took it since
    // goes (a rename replaces a link itself, never what it leads to), so that the bytes are back
    // where the next run reads them.
    (void)calls.rename(file.path, request.produced, Replace::yes);
}

// One batch of finished downloads on its way to completed, step by step in the order the
// guarantees need: the targets chosen, noted, the files moved, their folders synced, the records
// committed, and only then the state in memory and the answers. A download that fails a step is
// answered at once and takes no further step; the others go on.
class Batch {
public:
    Batch(ManagerCore& manager, std::vector<WaitingCompletion>& waiting)
        : manager_{manager}, calls_{manager.move_calls()}, targets_{manager.targets()}
    {
        entries_.reserve(waiting.size());
        for (auto& one : waiting) {
            entries_.push_back({.waiting = &one});
        }
    }

    void serve()
    {
        choose_targets();
        note_targets();
        move_files();
        sync_folders();
        if (!commit()) return;
        follow_in_memory();
        for (auto& entry : entries_) {
            entry.waiting->reply.send(
                CompletionResult{.file = std::move(*entry.file), .record = std::move(entry.record)});
        }
    }

private:
    struct Entry {
        WaitingCompletion* waiting;  // none once the download has its answer
        fs::path target{};
        std::optional<FinishedFile> file{};             // once it is in place
        bool committed = false;                         // its completed record is in the commit
        std::optional<store::DownloadRecord> record{};  // the completed record, once committed
    };

    static CompletionRequest const& request(Entry const& entry) { return entry.waiting->request; }

    // Answers a download that failed a step; it takes no further step.
    static void fail(Entry& entry, std::string text)
    {
        entry.waiting->reply.send(CompletionResult{.file = zorv::unexpected(std::move(text))});
        entry.waiting = nullptr;
    }
    void drop_answered()
    {
        std::erase_if(entries_, [](Entry const& entry) { return entry.waiting == nullptr; });
    }

    // Where each file goes: the name its download reserved, taken one after the other so that a
    // free name the move must choose instead avoids those of the batch; a download whose choice
    // fails fails alone. One whose file steps ran in its own job is in place.
    void choose_targets()
    {
        for (auto& entry : entries_) {
            auto const& req = request(entry);
            if (req.finished) {
                entry.file = *req.finished;
                continue;
            }
            try {
                auto const& inputs = *req.inputs;
                entry.target = finished_path(inputs.record, req.produced);
                targets_.take(req.id, entry.target);
            } catch (std::exception const& e) {
                fail(entry, fmt::format("internal error: {}", e.what()));
            }
        }
        drop_answered();
    }

    // The notes of the whole batch, with the ranges its transfers finished, in one transaction
    // before any move; a download whose note the store refused moves nothing.
    void note_targets()
    {
        std::vector<FinishingNote> notes;
        std::vector<Entry*> noting;
        notes.reserve(entries_.size());
        for (auto& entry : entries_) {
            auto const& req = request(entry);
            if (!entry.file && entry.target != req.produced) {
                notes.push_back({.id = req.id, .target = entry.target, .ranges = req.ranges.get()});
                noting.push_back(&entry);
            }
        }
        auto const noted = note_finishing(manager_, notes);
        for (std::size_t i = 0; i < noting.size(); ++i) {
            if (!noted[i]) fail(*noting[i], std::string{UnsavedNote});
        }
        drop_answered();
    }

    // The file steps of each download; a download whose file cannot be put in place fails alone.
    void move_files()
    {
        for (auto& entry : entries_) {
            if (entry.file) continue;
            auto const& req = request(entry);
            zorv::Expected<FinishedFile> file = zorv::unexpected(std::string{});
            try {
                auto const& inputs = *req.inputs;
                file = put_in_place(inputs.record, req.produced, entry.target, *inputs.settings, targets_, req.report,
                                    calls_, &req.run->cancel);
            } catch (std::exception const& e) {
                file = zorv::unexpected(fmt::format("internal error: {}", e.what()));
            }
            if (!file) {
                fail(entry, std::move(file).error());
                continue;
            }
            entry.file = std::move(*file);
        }
        drop_answered();
    }

    // Each folder once, after every rename into it; the files of a folder that cannot be synced
    // go back to their partial names.
    void sync_folders()
    {
        std::map<fs::path, std::optional<std::string>> folders;
        for (auto const& entry : entries_) {
            folders.try_emplace(folder_of(entry.file->path));
        }
        for (auto& [folder, failure] : folders) {
            if (auto synced = calls_.sync_folder(folder); !synced) {
                failure = fmt::format("cannot write the folder {} to disk: {}", folder.string(), synced.error());
            }
        }
        for (auto& entry : entries_) {
            if (auto const& failure = folders.at(folder_of(entry.file->path))) {
                put_back(request(entry), *entry.file, calls_);
                fail(entry, *failure);
            }
        }
        drop_answered();
    }

    // The completed records, all in one transaction; when it fails, every file of the batch goes
    // back to its partial name.
    bool commit()
    {
        now_ = manager_.clock().unix_ms();
        manager_.with_state([&](ManagerCore::State& state) {
            committed_.reserve(entries_.size());
            for (auto& entry : entries_) {
                auto const it = state.downloads.find(request(entry).id);
                if (it == state.downloads.end()) {
                    continue;  // deleted meanwhile: nothing to commit
                }
                auto& record = committed_.emplace_back(it->second.record);
                held_secrets_ = held_secrets_ || store::holds_request_secrets(record);
                complete_record(record, *entry.file, request(entry).total, now_);
                entry.committed = true;
            }
        });
        if (auto committed = manager_.store().commit_completed(committed_); !committed) {
            auto const text = "cannot save the completed download: " + committed.error();
            for (auto& entry : entries_) {
                put_back(request(entry), *entry.file, calls_);
                fail(entry, text);
            }
            return false;
        }
        return true;
    }

    // Committed: the records in memory follow, before the waiting downloads hear of it.
    void follow_in_memory()
    {
        std::vector<std::uint64_t> gone;
        manager_.with_state([&](ManagerCore::State& state) {
            for (auto& entry : entries_) {
                auto const id = request(entry).id;
                auto const it = state.downloads.find(id);
                if (it == state.downloads.end()) {
                    if (entry.committed) gone.push_back(id);
                    continue;
                }
                if (!entry.committed) continue;
                complete_record(it->second.record, *entry.file, request(entry).total, now_);
                state.targets.file(id, it->second.record);
                state.changed.insert(id);
                entry.record = it->second.record;
            }
        });
        // A delete that ran while the transaction did removed rows that the commit wrote back.
        for (auto const id : gone) {
            manager_.store().delete_download(static_cast<std::int64_t>(id));
        }
        // The versions of the rows that held the secrets stay in the database's log until it is
        // written back and emptied.
        if (held_secrets_) manager_.store().forget_old_versions();
        if (auto const stats = manager_.stats(); stats && !committed_.empty()) {
            stats->count_completed(committed_.size() - gone.size());
        }
    }

    ManagerCore& manager_;
    MoveCalls& calls_;
    BatchTargets targets_;
    std::vector<Entry> entries_;
    std::int64_t now_ = 0;
    std::vector<store::DownloadRecord> committed_;
    bool held_secrets_ = false;
};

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

std::vector<bool> note_finishing(ManagerCore& manager, std::vector<FinishingNote> const& notes)
{
    std::vector<bool> noted(notes.size(), true);
    if (notes.empty()) return noted;
    // Reserved: the saves point into them.
    std::vector<store::DownloadRecord> records;
    std::vector<std::vector<store::SavedSegment>> rows;
    records.reserve(notes.size());
    rows.reserve(notes.size());
    std::vector<store::Store::ProgressSave> saves;
    std::vector<std::size_t> saved_note;  // for each save, the note it holds
    manager.with_state([&](ManagerCore::State& state) {
        for (std::size_t at = 0; at < notes.size(); ++at) {
            auto const& note = notes[at];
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
            saved_note.push_back(at);
        }
    });
    // Each save under a savepoint of its own: a refused note spoils only its own download, whose
    // stored ranges stay those of the last save, which a resume fetches on from.
    auto const saved = manager.store().commit_progress(saves);
    for (std::size_t i = 0; i < saves.size(); ++i) {
        if (!saved[i]) noted[saved_note[i]] = false;
    }
    // A delete that ran while the transaction did removed rows that the notes then wrote back.
    auto const gone = manager.with_state([&](ManagerCore::State& state) {
        std::vector<std::uint64_t> missing;
        for (std::size_t i = 0; i < saves.size(); ++i) {
            auto const& note = notes[saved_note[i]];
            auto const it = state.downloads.find(note.id);
            if (it == state.downloads.end()) {
                missing.push_back(note.id);
            } else if (!saved[i]) {
                it->second.record.finishing_path.clear();
            }
        }
        return missing;
    });
    for (auto const id : gone) {
        manager.store().delete_download(static_cast<std::int64_t>(id));
    }
    return noted;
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
    auto [reply, receiver] = rt::channel<CompletionResult>();
    waiting_.queue(WaitingCompletion{.request = std::move(request), .reply = std::move(reply)},
                   [manager](std::vector<WaitingCompletion>& batch) { serve(*manager, batch); });
    co_return co_await answer(std::move(receiver));
}

rt::Receiver<CompletionResult> Completions::complete_here(std::shared_ptr<ManagerCore> const& manager,
                                                          CompletionRequest request)
{
    auto [reply, receiver] = rt::channel<CompletionResult>();
    waiting_.queue_here(WaitingCompletion{.request = std::move(request), .reply = std::move(reply)},
                        [manager](std::vector<WaitingCompletion>& batch) { serve(*manager, batch); });
    return std::move(receiver);
}

rt::Task<CompletionResult> Completions::answer(rt::Receiver<CompletionResult> receiver)
{
    auto result = co_await receiver.receive();
    if (!result) {
        co_return CompletionResult{.file = zorv::unexpected(std::string{"internal error: the completion was lost"})};
    }
    co_return std::move(*result);
}

void Completions::serve(ManagerCore& manager, std::vector<WaitingCompletion>& waiting)
{
    try {
        Batch{manager, waiting}.serve();
    } catch (std::exception const& e) {
        // Nobody may wait for ever; a waiter that had its answer ignores this one.
        for (auto& one : waiting) {
            one.reply.send(CompletionResult{.file = zorv::unexpected(fmt::format("internal error: {}", e.what()))});
        }
    }
}

}  // namespace zorv_core::manager
