#include "core/manager/download_entry.hpp"

#include <utility>

namespace zorv_core::manager {

namespace {
// Separates the lines of an earlier run from those of the next one; written without a time.
constexpr std::string_view RunSeparator = "\u2014";
}  // namespace

std::shared_ptr<DownloadRun> begin_run(DownloadEntry& entry)
{
    std::vector<std::string> lines = std::exchange(entry.log, {});
    if (!lines.empty()) {
        lines.emplace_back(RunSeparator);
    }
    entry.run = std::make_shared<DownloadRun>(entry.record, std::move(lines));
    return entry.run;
}

void end_run(DownloadEntry& entry, DownloadRun const& run)
{
    entry.log = run.log.lines();
    entry.run.reset();
    entry.started_by_queue.reset();
}

}  // namespace zorv_core::manager
