#include "core/manager/download_entry.hpp"

#include <iterator>
#include <utility>

namespace zorv_core::manager {

namespace {
// Separates the lines of an earlier run from those of the next one; written without a time.
constexpr std::string_view RunSeparator = "\u2014";
}  // namespace

std::shared_ptr<DownloadRun> begin_run(DownloadEntry& entry)
{
    std::vector<std::string> lines(std::make_move_iterator(entry.log.begin()),
                                   std::make_move_iterator(entry.log.end()));
    entry.log.clear();
    if (!lines.empty()) {
        lines.emplace_back(RunSeparator);
    }
    entry.run = std::make_shared<DownloadRun>(entry.record, std::move(lines));
    return entry.run;
}

void end_run(DownloadEntry& entry, DownloadRun const& run)
{
    auto lines = run.log.lines();
    entry.log.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    entry.run.reset();
    entry.started_by_queue.reset();
}

}  // namespace zorv_core::manager
