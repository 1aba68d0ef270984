#include "core/manager/sync_check.hpp"

#include "core/manager/download_views.hpp"
#include "core/manager/manager.hpp"

#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace zorv_core::queues {

namespace fs = std::filesystem;
using manager::Manager;

namespace {

spdlog::logger& sync_log() { return *zorv::log::logger<"zorv_core::queues">(); }

SyncOutcome refused(std::string_view reason)
{
    return {.kind = SyncOutcome::Kind::refused, .reason = std::string{reason}};
}

// Another size on the server, or no file where the finished download belongs. An unfinished
// download never has that file, which makes it count as changed every time.
bool has_changed(SyncAnswer const& answer, store::DownloadRecord const& record)
{
    if (answer.size && record.size && *answer.size != *record.size) {
        return true;
    }
    std::error_code ec;
    return !fs::exists(manager::save_path(record), ec);
}

// Drops what the last run left: the partial file, a completed file, the saved ranges; then the
// record forgets its progress. Errors deleting files are of no consequence: the next run writes
// new ones.
void clear_download(Manager& manager, store::DownloadRecord const& record)
{
    std::error_code ec;
    if (record.temp_path) {
        fs::remove(*record.temp_path, ec);
    }
    if (record.status == store::DownloadStatus::completed) {
        fs::remove(manager::save_path(record), ec);
    }
    manager.store().delete_segments(static_cast<std::int64_t>(record.id));
    manager.reset_for_redownload(record.id);
}

}  // namespace

rt::Task<SyncOutcome> sync_item_task(std::shared_ptr<Manager> manager, std::uint64_t id, SyncProbe probe)
{
    auto const record = manager->get_download(id);
    if (!record) {
        co_return SyncOutcome{.kind = SyncOutcome::Kind::no_download};
    }
    SyncRequest request{
        .url = record->url, .referer = record->referer, .cookies = record->cookies, .user_agent = record->user_agent};
    auto const answer = co_await probe(*manager, std::move(request));
    if (!answer || answer->warning) {
        co_return SyncOutcome{.kind = SyncOutcome::Kind::no_answer};
    }
    // The job holds copies: a task stopped meanwhile stops waiting for it, not the job itself.
    auto compare = [answer = *answer, record = *record] { return has_changed(answer, record); };
    if (!co_await rt::blocking(std::move(compare))) {
        co_return SyncOutcome{.kind = SyncOutcome::Kind::unchanged};
    }
    sync_log().info("sync queue: {} changed on the server, downloading again", record->file_name);

    if (manager->paused()) {
        co_return refused(SyncPaused);
    }
    auto pause = [manager, id] { manager->pause({id}); };
    co_await rt::blocking(std::move(pause));
    co_await manager->stop_and_wait(id);
    bool const still_running = manager->with_state([id](Manager::State& state) {
        auto const it = state.downloads.find(id);
        return it != state.downloads.end() && it->second.running();
    });
    if (still_running) {
        co_return refused(SyncStillStopping);
    }
    auto const current = manager->get_download(id);
    if (!current) {
        co_return refused(SyncGone);
    }
    auto restart = [manager, current = *current] {
        clear_download(*manager, current);
        manager->start({current.id});
    };
    co_await rt::blocking(std::move(restart));
    co_return SyncOutcome{.kind = SyncOutcome::Kind::restarted};
}

std::function<void(Manager&, std::uint64_t id)> sync_checker(SyncProbe probe)
{
    return [probe = std::move(probe)](Manager& manager, std::uint64_t id) {
        auto task = sync_item_task(manager.shared_from_this(), id, probe);
        manager.runtime().spawn(std::move(task));
    };
}

}  // namespace zorv_core::queues
