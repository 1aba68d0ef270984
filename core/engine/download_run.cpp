#include "core/engine/download_run.hpp"

#include <algorithm>
#include <utility>

namespace zorv_core::engine {

DownloadRun::DownloadRun(store::DownloadRecord const& record, std::vector<std::string> earlier_log,
                         std::shared_ptr<clock::Clock> clock)
    : connection_limit(clamp_connections(record.max_connections)),
      // A stored limit of 0 still limits, to the smallest rate; only no limit at all is unlimited.
      limiter(record.speed_limit ? limiter::kib_per_second(std::max<std::uint64_t>(*record.speed_limit, 1)) : 0,
              std::move(clock)),
      log(std::move(earlier_log)),
      play_while_downloading(record.play_while_downloading),
      created(std::chrono::steady_clock::now())
{
    progress.size = record.size;
    progress.downloaded = record.downloaded;
}

RunProgress DownloadRun::progress_copy() const
{
    std::lock_guard lock{progress_mutex};
    return progress;
}

void DownloadRun::waiting_to_retry(std::string error, std::chrono::steady_clock::duration wait)
{
    // The wall clock, not the run's own: the row is read against the user's clock.
    auto const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto const at = now + std::chrono::ceil<std::chrono::milliseconds>(wait);
    std::lock_guard lock{progress_mutex};
    progress.error = std::move(error);
    progress.next_try_at = at.count();
}

void DownloadRun::retry_succeeded()
{
    std::lock_guard lock{progress_mutex};
    progress.error.reset();
    progress.next_try_at.reset();
}

void LiveFeed::set_played(bool played)
{
    std::lock_guard lock{mutex_};
    played_ = played;
}

bool LiveFeed::played() const
{
    std::lock_guard lock{mutex_};
    return played_;
}

void LiveFeed::set_work_folder(std::filesystem::path folder)
{
    std::lock_guard lock{mutex_};
    work_folder_ = std::move(folder);
}

std::optional<std::filesystem::path> LiveFeed::take_work_folder()
{
    std::lock_guard lock{mutex_};
    return std::exchange(work_folder_, std::nullopt);
}

}  // namespace zorv_core::engine
