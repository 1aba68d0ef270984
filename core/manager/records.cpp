// Narrow updates that the download task and the transfer code use to alter a download's record.
// Each edits the in-memory record and marks it while holding the state lock, then stores a copy
// after releasing it. Two updates of one record can therefore reach the database out of order;
// every save carries the full record as of the moment that update made its change.
#include "core/manager/manager_core.hpp"

#include "core/base/local_names.hpp"
#include "core/manager/completions.hpp"

#include <algorithm>
#include <utility>

namespace zorv_core::manager {

template <class F, class Save>
bool ManagerCore::update_record(std::uint64_t id, F&& change, Save&& save)
{
    store::DownloadRecord copy;
    {
        std::lock_guard lock{state_mutex_};
        auto const it = state_.downloads.find(id);
        if (it == state_.downloads.end()) {
            return false;
        }
        std::forward<F>(change)(it->second.record);
        state_.targets.file(id, it->second.record);
        copy = it->second.record;
        state_.changed.insert(id);
    }
    std::forward<Save>(save)(copy);
    return true;
}

template <class F>
bool ManagerCore::update_record(std::uint64_t id, F&& change)
{
    return update_record(id, std::forward<F>(change),
                         [this](store::DownloadRecord const& copy) { store_.save_download(copy); });
}

std::optional<Downloads::Watching> Downloads::mark_for_watching(std::uint64_t id)
{
    // One hold of the state lock for the look and the change, so that the run found is the one
    // the raised flag meets. The same steps as `update_record`, which only sees the record.
    Watching found;
    store::DownloadRecord copy;
    {
        std::lock_guard lock{manager_.state_mutex_};
        auto const it = manager_.state_.downloads.find(id);
        if (it == manager_.state_.downloads.end()) {
            return std::nullopt;
        }
        auto& record = it->second.record;
        found.completed = record.status == store::DownloadStatus::completed;
        found.was_watched = record.play_while_downloading;
        found.kind = record.kind;
        found.run = it->second.run;
        found.raised = !found.completed || found.run;
        if (!found.raised) {
            return found;
        }
        record.play_while_downloading = true;
        copy = record;
        manager_.state_.changed.insert(id);
    }
    manager_.store_.save_download(copy);
    return found;
}

bool Downloads::set_file_name(std::uint64_t id, std::string name)
{
    return manager_.update_record(id, [&](store::DownloadRecord& r) { r.file_name = std::move(name); });
}

bool Downloads::lock_file_name(std::uint64_t id, std::string name)
{
    return manager_.update_record(id, [&](store::DownloadRecord& r) {
        r.file_name = std::move(name);
        r.name_locked = true;
    });
}

bool Downloads::set_temp_path(std::uint64_t id, std::string temp_path, std::string name)
{
    return manager_.update_record(id, [&](store::DownloadRecord& r) {
        r.temp_path = std::move(temp_path);
        r.file_name = std::move(name);
    });
}

namespace {

// The free-name test of a caller that already holds the state lock.
class HeldStateTargets final : public local_names::DownloadTargets {
public:
    explicit HeldStateTargets(ManagerCore::State const& state) : state_(state) {}
    bool path_in_use(std::uint64_t leave_out, std::filesystem::path const& path) const override
    {
        return manager::path_in_use(state_, leave_out, path);
    }

private:
    ManagerCore::State const& state_;
};

}  // namespace

std::optional<std::filesystem::path> Downloads::claim_stream_target(std::uint64_t id,
                                                                    std::filesystem::path const& folder,
                                                                    std::string const& name, bool replace_existing)
{
    std::filesystem::path target;
    bool const found = manager_.update_record(id, [&](store::DownloadRecord& r) {
        target = folder / name;
        if (manager::path_in_use(manager_.state_, id, target) ||
            (!replace_existing && local_names::entry_exists(target))) {
            target = local_names::free_file_path(HeldStateTargets{manager_.state_}, id, folder, name);
        }
        r.file_name = target.filename().string();
        r.temp_path = target.string() + std::string{local_names::WorkFolderSuffix};
    });
    if (!found) return std::nullopt;
    return target;
}

bool Downloads::reset_for_redownload(std::uint64_t id)
{
    return manager_.update_record(id, [this](store::DownloadRecord& r) {
        ++manager_.reopened_count_;  // under the state lock, like the status change
        r.downloaded = 0;
        r.status = store::DownloadStatus::stopped;
        r.completed_at.reset();
        r.error.reset();
        r.temp_path.reset();
        r.etag.reset();
        r.last_modified.reset();
        r.final_url.reset();
        r.resumable.reset();
        r.queue_failures = 0;
    });
}

bool Downloads::mark_stopped(std::uint64_t id, std::uint64_t bytes)
{
    return manager_.update_record(id, [&](store::DownloadRecord& r) {
        r.status = store::DownloadStatus::stopped;
        if (bytes != 0) {
            auto const live = r.size ? std::min(bytes, *r.size) : bytes;
            r.downloaded = std::max(r.downloaded, live);
        }
    });
}

bool Downloads::mark_failed(std::uint64_t id, std::string error, bool by_queue)
{
    return manager_.update_record(id, [&](store::DownloadRecord& r) {
        r.status = store::DownloadStatus::failed;
        r.error = std::move(error);
        if (by_queue) {
            ++r.queue_failures;
        }
    });
}

bool Downloads::mark_failed_in_queue(std::uint64_t id, std::string error, std::optional<std::string> const& start_queue)
{
    return mark_failed(id, std::move(error), start_queue.has_value());
}

bool Downloads::clear_done_action(std::uint64_t id)
{
    return manager_.update_record(id,
                                  [](store::DownloadRecord& r) { r.completion.action = store::WhenDoneAction::none; });
}

bool Downloads::replace_address(std::uint64_t id, std::string url, std::optional<std::string> referer,
                                std::optional<std::string> cookies, std::optional<std::string> user_agent)
{
    return manager_.update_record(id, [&](store::DownloadRecord& r) {
        r.url = std::move(url);
        r.final_url.reset();
        r.error.reset();
        if (referer) {
            r.referer = std::move(referer);
        }
        if (cookies) {
            r.cookies = std::move(cookies);
        }
        if (user_agent) {
            r.user_agent = std::move(user_agent);
        }
    });
}

bool Downloads::mark_completed(std::uint64_t id, CompletedFile const& file)
{
    auto const now = manager_.clock_->unix_ms();
    // The saved ranges go in the same transaction as the finished record.
    auto const save = [this](store::DownloadRecord const& copy) { manager_.store_.commit_completed(copy); };
    return manager_.update_record(
        id,
        [&](store::DownloadRecord& r) {
            complete_record(r, FinishedFile{.file_name = file.file_name, .save_dir = file.save_dir}, file.size, now);
        },
        save);
}

}  // namespace zorv_core::manager
