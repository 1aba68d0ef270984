// The synchronisation queue's check of one item: the download's address is asked again, and a
// download whose file changed on the server (another size) or is missing from its place is
// downloaded again from the first byte.
//
// The asking itself is handed in (`SyncProbe`): the adding subsystem owns the probe and sits
// above the manager, so the shell joins the two. A check that cannot ask, or gets an answer
// with a warning, leaves the download alone until the next interval.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/options.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::manager {
class QueueHost;
}

namespace zorv_core::queues {

// What a check sends: the address and what identifies the user to the server, nothing else (no
// login, extra headers, post data or kind).
struct SyncRequest {
    std::string url;
    std::optional<std::string> referer;
    std::optional<std::string> cookies;
    std::optional<std::string> user_agent;
    bool operator==(SyncRequest const&) const = default;
};

// What a check reads of the answer.
struct SyncAnswer {
    std::optional<std::uint64_t> size;
    std::optional<std::string> warning;  // the answer is not the file (a page, a login form, ...)
};

// Asks the server for the host's download; fails when no answer could be had.
using SyncProbe = std::function<rt::Task<zorv::Expected<SyncAnswer>>(manager::QueueHost&, SyncRequest)>;

// Why a check that found a change did not download again. Nobody shows them; they tell a test
// where the check stopped.
inline constexpr std::string_view SyncPaused = manager::WorkPaused;
inline constexpr std::string_view SyncStillStopping = "the download is still stopping; try again in a moment";
inline constexpr std::string_view SyncGone = "no such download";

// How one check ended.
struct SyncOutcome {
    enum class Kind {
        no_download,  // there was no such download to check
        no_answer,    // the probe failed or answered with a warning
        unchanged,
        restarted,  // changed: reset and started again
        refused,    // changed, but not downloaded again (`reason`)
    };
    Kind kind = Kind::no_download;
    std::string reason{};
};

// Checks download `id` once. A changed download is paused and waited for, its partial file (and,
// when it had completed, its file) deleted, its saved ranges dropped, its record reset and it is
// started again. Runs on the runtime; the file and database work on the blocking pool.
rt::Task<SyncOutcome> sync_item_task(std::shared_ptr<manager::QueueHost> host, std::uint64_t id, SyncProbe probe);

// The queue's check (`ManagerOptions::sync_check`): starts `sync_item_task` on the host's
// runtime and forgets it.
std::shared_ptr<manager::SyncCheck> sync_checker(SyncProbe probe);

}  // namespace zorv_core::queues
