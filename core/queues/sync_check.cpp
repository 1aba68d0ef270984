#include "core/queues/sync_check.hpp"

#include "core/manager/download_reads.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/queue_host.hpp"
#include "core/manager/runs.hpp"

#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace zorv_core::queues {

namespace fs = std::filesystem;
using manager::QueueHost;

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

}  // namespace

rt::Task<SyncOutcome> sync_item_task(std::shared_ptr<QueueHost> host, std::uint64_t id, SyncProbe probe)
{
    auto const record = host->shared_downloads()->get_download(id);
    if (!record) {
        co_return SyncOutcome{.kind = SyncOutcome::Kind::no_download};
    }
    SyncRequest request{
        .url = record->url, .referer = record->referer, .cookies = record->cookies, .user_agent = record->user_agent};
    auto const answer = co_await probe(*host, std::move(request));
    if (!answer || answer->warning) {
        co_return SyncOutcome{.kind = SyncOutcome::Kind::no_answer};
    }
    // The job holds copies: a task stopped meanwhile stops waiting for it, not the job itself.
    auto compare = [answer = *answer, record = *record] { return has_changed(answer, record); };
    if (!co_await rt::blocking(std::move(compare))) {
        co_return SyncOutcome{.kind = SyncOutcome::Kind::unchanged};
    }
    sync_log().info("sync queue: {} changed on the server, downloading again", record->file_name);

    // The refusals' texts are the check's own reasons (SyncPaused, SyncStillStopping, SyncGone).
    auto again = host->download_again(id, manager::Runs::StopWaitLimit);
    if (auto const done = co_await std::move(again); !done) {
        co_return refused(done.error());
    }
    co_return SyncOutcome{.kind = SyncOutcome::Kind::restarted};
}

namespace {

class SyncChecker final : public manager::SyncCheck {
public:
    explicit SyncChecker(SyncProbe probe) : probe_(std::move(probe)) {}
    void check(QueueHost& host, rt::RuntimeHandle runtime, std::uint64_t id) override
    {
        runtime.spawn(sync_item_task(host.shared_host(), id, probe_));
    }

private:
    SyncProbe probe_;
};

}  // namespace

std::shared_ptr<manager::SyncCheck> sync_checker(SyncProbe probe)
{
    return std::make_shared<SyncChecker>(std::move(probe));
}

}  // namespace zorv_core::queues
