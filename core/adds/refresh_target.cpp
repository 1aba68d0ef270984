/*
 * Keeps at most one download waiting for a fresh address, and starts that wait by asking for its
 * page to be opened. Arming, reading and clearing share one slot under a mutex; the caller passes
 * in the time.
 */
#include "core/adds/refresh_target.hpp"

#include "core/base/notice_codes.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/events.hpp"
#include "core/manager/runs.hpp"

#include <string>
#include <utility>

namespace zorv_core::adds {

void RefreshTarget::arm(std::uint64_t id, clock::Clock::time_point now)
{
    std::lock_guard lock{mutex_};
    // Replaces any earlier target: after 5 and then 7, only 7 waits.
    armed_.emplace(id, now);
}

std::optional<std::uint64_t> RefreshTarget::current(clock::Clock::time_point now)
{
    std::lock_guard lock{mutex_};
    if (!armed_) {
        return std::nullopt;
    }
    // An age of exactly `Lifetime` still counts.
    if (now - armed_->second > Lifetime) {
        armed_.reset();
        return std::nullopt;
    }
    return armed_->first;
}

bool RefreshTarget::clear(std::uint64_t id)
{
    std::lock_guard lock{mutex_};
    // A late call for 5 cannot end a newer wait for 7.
    if (!armed_ || armed_->first != id) {
        return false;
    }
    armed_.reset();
    return true;
}

zorv::Expected<void> refresh_address(manager::EventSink const& events, clock::Clock const& clock,
                                     manager::DownloadReads const& downloads, RefreshTarget& target, std::uint64_t id)
{
    auto const record = downloads.get_download(id);
    if (!record) {
        return zorv::unexpected(std::string{manager::NoSuchDownload});
    }
    // Armed before the events go out, so the wait already stands when the page opens.
    target.arm(id, clock.now());
    std::optional<std::string> page;
    // An empty address counts as none; without either, only the toast is sent.
    if (record->page_url && !record->page_url->empty()) {
        page = record->page_url;
    } else if (record->referer && !record->referer->empty()) {
        page = record->referer;
    }
    if (page) {
        events.send(manager::ManagerEvent::OpenUrl{.url = std::move(*page)});
    }
    events.send(manager::ManagerEvent::Toast{
        .message = "Click the download link again in your browser: Zorv will take the new address for this download.",
        .level = "info",
        .code = std::string{notice::RefreshAddress.code}});
    return {};
}

}  // namespace zorv_core::adds
