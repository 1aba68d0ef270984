// The service lock as the last run left it: the service-status document kept in the database,
// the version rules that decide whether the running program may work, and what the opening does
// with them. While the lock is on nothing starts (`Manager::paused`); the work it stopped is kept
// under `restart::ServiceLockKey` and resumed once the lock ends.
//
// The poller that fetches new documents and the lock's other transitions build on this.
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/manager/restart.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class Manager;
}

namespace zorv_core::remote_status {

// The key of the last accepted document.
inline constexpr std::string_view StatusKey = "remote_status";
// A maintenance notice not confirmed for longer than this no longer locks.
inline constexpr std::int64_t StaleAfterMs = 259'200'000;

enum class ServiceStatus : std::uint8_t { ok = 0, maintenance = 1 };
constexpr std::array<std::string_view, 2> json_names(ServiceStatus) { return {"ok", "maintenance"}; }

// The service-status document as kept.
struct StatusDoc {
    ServiceStatus status = ServiceStatus::ok;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> min_version;  // the oldest version still allowed to work
    std::optional<std::string> update_url;
    std::optional<std::uint32_t> check_minutes;
    bool operator==(StatusDoc const&) const = default;
};

constexpr auto json_record(json::Tag<StatusDoc>)
{
    using D = StatusDoc;
    return json::record<D>("StatusDoc", json::field<&D::status>("status"), json::field<&D::title>("title"),
                           json::field<&D::message>("message"), json::field<&D::min_version>("minVersion"),
                           json::field<&D::update_url>("updateUrl"), json::field<&D::check_minutes>("checkMinutes"));
}

// The last accepted document with the moment it was accepted (Unix milliseconds).
struct PersistedStatus {
    StatusDoc doc;
    std::int64_t fetched_at = 0;
    bool operator==(PersistedStatus const&) const = default;
};

constexpr auto json_record(json::Tag<PersistedStatus>)
{
    using P = PersistedStatus;
    return json::record<P>("PersistedStatus", json::field<&P::doc>("doc"), json::field<&P::fetched_at>("fetchedAt"));
}

// The stored document, or none when the text does not read or names no moment above 0 (the
// text "{}" is what a switched-off feature leaves).
std::optional<PersistedStatus> read_persisted(std::string_view text);

// The numbers of a version text: trimmed, leading "v"s dropped, cut at "+" or "-", split at ".",
// each piece's leading digits. None when the first piece has no number; a later piece without
// one counts as 0.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Whether version `a` is older than `b`, the shorter padded with zeros; false when either is not
// a version.
bool version_older(std::string_view a, std::string_view b);

// Whether a document locks the program of version `version`: a maintenance notice, or a minimum
// version newer than it.
bool needs_lock(StatusDoc const& doc, std::string_view version);

// What the manager keeps of the service status, under its own short lock.
class StatusState {
public:
    struct Copy {
        std::optional<StatusDoc> doc;
        std::optional<std::int64_t> checked_at;
        std::optional<std::string> last_error;
        bool locked = false;
    };
    Copy copy() const;
    void restore(StatusDoc doc, std::int64_t checked_at, bool locked);
    void set_locked(bool locked);
    bool locked() const;

private:
    mutable std::mutex mutex_;
    Copy state_;  // guarded by mutex_
};

// At opening, before anything can start: reads the stored document. A maintenance notice older
// than 72 hours (on the manager's clock) is taken as "ok". When the document still locks, the
// manager is paused and the lock flag set; otherwise a stored list of stopped work that names
// downloads is resumed (`resume_paused`). Nothing happens without a readable stored document.
void restore_at_start(manager::Manager& manager, std::string_view version);

// Resumes the work the lock stopped, when the stored list names any: waits for each listed
// download to stop, then (unless the lock came back meanwhile) starts what it can and stores
// what is left. Started on the manager's runtime; the handle is not kept.
void resume_paused(manager::Manager& manager);
rt::Task<> resume_paused_task(std::shared_ptr<manager::Manager> manager, restart::ResumeList list);

}  // namespace zorv_core::remote_status
