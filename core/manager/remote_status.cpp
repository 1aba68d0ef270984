/*
 * Decides from the stored service-status document whether the program begins locked, and brings
 * back the work a lock had stopped. `restore_at_start` reads the document, weighs it against the
 * running version and puts the outcome into the manager's `StatusState`; only then does it pause
 * the manager or hand a stored list to `resume_paused`. That one spawns a task which waits for the
 * listed downloads and looks at the lock flag again before starting them. `StatusState` is shared
 * between threads, so each access takes its mutex.
 */
#include "core/manager/remote_status.hpp"

#include "core/base/json.hpp"
#include "core/base/util.hpp"
#include "core/manager/manager.hpp"

#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace zorv_core::remote_status {

namespace {

spdlog::logger& status_log()
{
    static auto const log = zorv::log::target("zorv_core::remote_status");
    return *log;
}

// Compares plain characters, since `std::isdigit` depends on the locale and is undefined for
// negative `char` values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<PersistedStatus> read_persisted(std::string_view text)
{
    auto status = json::from_text<PersistedStatus>(text);
    if (!status || status->fetched_at <= 0) {
        return std::nullopt;
    }
    return std::move(*status);
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text)
{
    text = util::trim_white_space(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
        text.remove_prefix(1);
    }
    // `npos` is the largest value, so the minimum is whichever sign comes first, and with neither
    // the whole text stays: "1.2.0-beta+5" becomes "1.2.0".
    text = text.substr(0, std::min(text.find('+'), text.find('-')));
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto const dot = text.find('.');
        auto const piece = text.substr(0, dot);
        auto const digits = std::find_if_not(piece.begin(), piece.end(), is_digit) - piece.begin();
        std::uint64_t number = 0;
        auto const [end, error] = std::from_chars(piece.data(), piece.data() + digits, number);
        // Also taken when the digits do not fit 64 bits. "1.x.3" gives {1, 0, 3}, while "x.1"
        // gives none.
        if (digits == 0 || error != std::errc{}) {
            if (numbers.empty()) {
                return std::nullopt;
            }
            number = 0;
        }
        numbers.push_back(number);
        if (dot == std::string_view::npos) {
            break;
        }
        // The break above must come first: `npos + 1` wraps to 0, which would read the same piece
        // forever.
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

bool version_older(std::string_view a, std::string_view b)
{
    auto left = parse_version(a);
    auto right = parse_version(b);
    if (!left || !right) {
        return false;
    }
    // Without the padding the shorter list would compare as smaller, making "1.2" older than
    // "1.2.0". The comparison is by number, so 1.9 is older than 1.10.
    auto const length = std::max(left->size(), right->size());
    left->resize(length, 0);
    right->resize(length, 0);
    return *left < *right;
}

bool needs_lock(StatusDoc const& doc, std::string_view version)
{
    // A minimum version that cannot be parsed does not lock, because `version_older` is then
    // false; nor does one equal to `version`.
    return doc.status == ServiceStatus::maintenance || (doc.min_version && version_older(version, *doc.min_version));
}

StatusState::Copy StatusState::copy() const
{
    std::lock_guard lock{mutex_};
    return state_;
}

void StatusState::restore(StatusDoc doc, std::int64_t checked_at, bool locked)
{
    // One hold for all three fields, so that `copy` cannot pair a new document with the previous
    // lock flag.
    std::lock_guard lock{mutex_};
    state_.doc = std::move(doc);
    state_.checked_at = checked_at;
    state_.locked = locked;
}

void StatusState::set_locked(bool locked)
{
    std::lock_guard lock{mutex_};
    state_.locked = locked;
}

bool StatusState::locked() const
{
    std::lock_guard lock{mutex_};
    return state_.locked;
}

void restore_at_start(manager::Manager& manager, std::string_view version)
{
    auto const text = manager.store().kv_get(StatusKey);
    if (!text) {
        return;
    }
    auto stored = read_persisted(*text);
    if (!stored) {
        return;
    }
    auto doc = stored->doc;
    // Only the status of this copy changes; `min_version` stays, so an old notice can still lock
    // through the version rule. A clock set back gives a negative age, which counts as fresh.
    if (doc.status == ServiceStatus::maintenance && manager.clocks().unix_ms() - stored->fetched_at > StaleAfterMs) {
        status_log().warn("remote status: the maintenance notice was last confirmed over 72 hours ago; not locking");
        doc.status = ServiceStatus::ok;
    }
    bool const locked = needs_lock(doc, version);
    manager.service_status().restore(std::move(doc), stored->fetched_at, locked);
    if (locked) {
        status_log().info("remote status: still locked from the last run");
        manager.set_paused(true);
        return;
    }
    // A list of queues alone waits for the next time the lock ends.
    if (!restart::load_resume_list(manager.store(), restart::ServiceLockKey).downloads.empty()) {
        resume_paused(manager);
    }
}

void resume_paused(manager::Manager& manager)
{
    auto list = restart::load_resume_list(manager.store(), restart::ServiceLockKey);
    if (list.empty()) {
        return;
    }
    // The manager must already be owned by a `shared_ptr`, or `shared_from_this` throws. The
    // task's own share keeps it alive across the waits.
    auto task = resume_paused_task(manager.shared_from_this(), std::move(list));
    manager.runtime().spawn(std::move(task));
}

rt::Task<> resume_paused_task(std::shared_ptr<manager::Manager> manager, restart::ResumeList list)
{
    // Each wait ends after `StopWaitLimit` at the latest, one after another, so two stuck
    // downloads can hold this up for about 20 seconds.
    for (auto const id : list.downloads) {
        co_await manager->stop_and_wait(id);
    }
    // The stored list has not been touched yet, so leaving here keeps it for the next time the
    // lock ends.
    if (manager->service_status().locked()) {
        co_return;
    }
    auto resume = [manager, list = std::move(list)] {
        auto const kept = restart::resume_downloads(*manager, list, "remote status");
        // Overwrites the old list even when nothing is left, so that work already started is not
        // resumed a second time.
        manager->store().kv_set(restart::ServiceLockKey, json::to_text(kept));
    };
    co_await rt::blocking(std::move(resume));
}

}  // namespace zorv_core::remote_status
