#include "core/engine/download_log.hpp"

#include "platform/local_time.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

namespace zorv_core::engine {

std::string local_time_of_day(std::chrono::system_clock::time_point when)
{
    auto const local = zorv_platform::local_time(when);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

DownloadLog::DownloadLog(std::vector<std::string> earlier, Clock clock) : clock_(std::move(clock))
{
    auto const skip = earlier.size() > MaxLines ? earlier.size() - MaxLines : 0;
    lines_.assign(std::make_move_iterator(earlier.begin() + static_cast<std::ptrdiff_t>(skip)),
                  std::make_move_iterator(earlier.end()));
}

void DownloadLog::push(std::string_view text)
{
    static auto const log = zorv::log::target("zorv_core::engine");
    // The line is made before the lock is taken: appends may land a fraction of a second out of
    // time order, which is fine for a log read by people.
    auto line = fmt::format("{} {}", local_time_of_day(clock_()), text);
    log->debug("{}", line);
    std::lock_guard lock{mutex_};
    lines_.push_back(std::move(line));
    while (lines_.size() > MaxLines) {
        lines_.pop_front();
    }
}

std::vector<std::string> DownloadLog::lines() const
{
    std::lock_guard lock{mutex_};
    return {lines_.begin(), lines_.end()};
}

}  // namespace zorv_core::engine
