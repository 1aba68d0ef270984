// Every operation here blocks (it reads and writes the database and starts downloads): the
// opening and the updater call them on the blocking pool.
#include "core/restart/restart.hpp"
#include "core/base/json_codecs.hpp"

#include "core/manager/download_reads.hpp"
#include "core/manager/queue_room.hpp"
#include "core/manager/runs.hpp"

#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace zorv_core::restart {

namespace {

// Carries running work across a restart by keeping download ids and queue names as JSON text in
// the key-value store. Before the exit the user's work is stored and then stopped; at the next
// start that list is either resumed or, while runs are paused, merged into the service lock's
// list. Merging keeps ids unique, so a list that is handed over twice does no harm.
spdlog::logger& restart_log() { return *zorv::log::logger<"zorv_core::restart">(); }

void store_list(store::NamedTexts& store, std::string_view key, ResumeList const& list)
{
    store.kv_set(key, json::to_text(list));
}

// Only a download that is stopped or failed is started again; one that is gone, busy or
// complete is dropped from the list.
bool may_resume(store::DownloadStatus status) { return store::is_stopped_or_failed(status); }

// The search also sees items just added, so repeats within `from` collapse too: {1} with {2, 2, 1}
// gives {1, 2}. Repeats already in `into` stay.
template <class T>
void append_missing(std::vector<T>& into, std::vector<T> const& from)
{
    for (auto const& item : from) {
        if (std::find(into.begin(), into.end(), item) == into.end()) {
            into.push_back(item);
        }
    }
}

}  // namespace

ResumeList ResumeLists::load(std::string_view key) const { return load_resume_list(store_, key); }

// The callback runs with the non-recursive mutex held, so it must not call `change` on the same
// lists. When it answers false, the stored text stays untouched.
void ResumeLists::change(std::string_view key, std::function<bool(ResumeList&)> const& change)
{
    std::lock_guard lock{mutex_};
    auto list = load_resume_list(store_, key);
    if (change(list)) {
        store_list(store_, key, list);
    }
}

void merge_resume_list(ResumeList& into, ResumeList const& from)
{
    append_missing(into.downloads, from.downloads);
    append_missing(into.queues, from.queues);
}

// With stored {1, 2, 3}, taken {1, 2} and kept {2}, the unlocked case first leaves {3} and then
// gives {3, 2}. Locked again, {1, 2, 3} stays as it is.
ResumeList settle_kept(ResumeList stored, ResumeList const& taken, ResumeList const& kept, bool locked_again)
{
    if (!locked_again) {
        std::erase_if(stored.downloads, [&](std::uint64_t id) {
            return std::find(taken.downloads.begin(), taken.downloads.end(), id) != taken.downloads.end();
        });
        std::erase_if(stored.queues, [&](std::string const& queue) {
            return std::find(taken.queues.begin(), taken.queues.end(), queue) != taken.queues.end();
        });
    }
    merge_resume_list(stored, kept);
    return stored;
}

ResumeList load_resume_list(store::NamedTexts& store, std::string_view key)
{
    auto const text = store.kv_get(key);
    if (!text) {
        return {};
    }
    auto list = json::from_text<ResumeList>(*text);
    // Unreadable text counts as an empty list, so the next store under this key replaces it.
    return list ? std::move(*list) : ResumeList{};
}

void save_resume_list(store::NamedTexts& store, manager::DownloadReads const& downloads, manager::RunControl& runs)
{
    // A queue's own downloads are started again by their queue.
    auto work = downloads.user_work();
    ResumeList const list{.downloads = std::move(work.downloads), .queues = std::move(work.queues)};
    // Stored before the stop, so the list is already in place if the process ends while downloads
    // are stopping.
    store_list(store, RestartKey, list);
    restart_log().info("restart: stopping {} download(s), {} queue(s) to resume after the restart",
                       list.downloads.size(), list.queues.size());
    runs.stop_all();
}

void resume_after_start(ResumeLists& lists, store::NamedTexts& store, manager::DownloadReads const& downloads,
                        manager::RunControl& runs)
{
    auto const list = load_resume_list(store, RestartKey);
    if (list.empty()) {
        return;
    }
    if (runs.paused()) {
        lists.change(ServiceLockKey, [&](ResumeList& merged) {
            merge_resume_list(merged, list);
            return true;
        });
        // Cleared only after the merge: an end between the two writes leaves the work in both
        // lists rather than in neither.
        store.kv_set(RestartKey, "{}");
        return;
    }
    auto const kept = resume_downloads(downloads, runs, list, "restart");
    // Written even when empty, so that work already started is not resumed again at the next
    // start.
    store_list(store, RestartKey, kept);
}

ResumeList resume_downloads(manager::DownloadReads const& downloads, manager::RunControl& runs, ResumeList const& list,
                            std::string_view label)
{
    ResumeList kept;
    std::size_t resumed = 0;
    for (auto const id : list.downloads) {
        auto const record = downloads.get_download(id);
        if (!record || !may_resume(record->status)) {
            continue;
        }
        runs.start({id});
        // `start` is not asked for a result; whether the download runs right afterwards decides if
        // its id is kept.
        if (downloads.is_running(id)) {
            ++resumed;
        } else {
            kept.downloads.push_back(id);
        }
    }
    // Queues are started without such a check, so `kept.queues` stays empty.
    for (auto const& queue : list.queues) {
        runs.start_queue(queue);
    }
    restart_log().info("{}: resumed {} download(s), {} queue(s); {} download(s), {} queue(s) kept for later", label,
                       resumed, list.queues.size(), kept.downloads.size(), kept.queues.size());
    return kept;
}

}  // namespace zorv_core::restart
