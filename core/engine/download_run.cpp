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

}  // namespace zorv_core::engine
