// The armed address refresh: for ten minutes after the user asked for it, the next link the
// browser hands over becomes the download's new address (`refresh_address`, then the intake's
// `add_from_outside`).
//
// Any thread; one mutex of its own, held only for one read or change.
#pragma once

#include "core/base/clock.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace zorv_core::manager {
class DownloadReads;
class EventSink;
}  // namespace zorv_core::manager

namespace zorv_core::adds {

class RefreshTarget {
public:
    static constexpr std::chrono::seconds Lifetime{600};

    RefreshTarget() = default;
    RefreshTarget(RefreshTarget const&) = delete;
    RefreshTarget& operator=(RefreshTarget const&) = delete;

    // Arms the target for `id` from `now` on; an earlier target is replaced.
    void arm(std::uint64_t id, clock::Clock::time_point now);
    // The armed target while it is in time at `now` (the last instant included); an older one is
    // disarmed. Reading it leaves it armed: a link that does not match the download must not use
    // up the user's request.
    std::optional<std::uint64_t> current(clock::Clock::time_point now);
    // Disarms the target when it still names `id`, and says whether it did, so that of two links
    // handed over at once only one takes the download over.
    bool clear(std::uint64_t id);

private:
    std::mutex mutex_;
    std::optional<std::pair<std::uint64_t, clock::Clock::time_point>> armed_;  // by mutex_
};

// Arms the address refresh for the download and opens its page (or referrer), telling the user
// to click the link again, through `events`; `clock` says when it was armed. Refuses an unknown id
// ("no such download").
zorv::Expected<void> refresh_address(manager::EventSink const& events, clock::Clock const& clock,
                                     manager::DownloadReads const& downloads, RefreshTarget& target, std::uint64_t id);

}  // namespace zorv_core::adds
