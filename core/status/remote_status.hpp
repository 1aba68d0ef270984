// The service lock: the makers publish a small status document (maintenance, the oldest version
// still allowed to work) and while it says so the program does no work. This file holds the
// document and its reading, the version rules, what the manager keeps of the status, and the
// lock's transitions: engaging it when a document asks for it, lifting it when a later one no
// longer does or when a maintenance notice has gone unconfirmed for 72 hours, and restoring it at
// the opening. While the lock is on nothing starts (`Manager::paused`); the work it stopped is
// kept under `restart::ServiceLockKey` and resumed once the lock ends.
//
// The poller that fetches the documents is status_poller.hpp.
#pragma once

#include "core/base/async_lock.hpp"
#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/restart/restart.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::credentials {
class CredentialStore;
}
namespace zorv_core::grabber::runs {
class Registry;
}
namespace zorv_core::clock {
class Clock;
}
namespace zorv_core::manager {
class ConfigPush;
class DownloadReads;
class EventSink;
class Runs;
class SettingsInForce;
}  // namespace zorv_core::manager
namespace zorv_core::queues {
class Queues;
}
namespace zorv_core::store {
class NamedTexts;
}

namespace zorv_core::status {

// The key of the last accepted document.
inline constexpr std::string_view StatusKey = "remote_status";
// A maintenance notice not confirmed for longer than this no longer locks.
inline constexpr std::int64_t StaleAfterMs = 259'200'000;
// A status document longer than this is refused unread.
inline constexpr std::size_t MaxDocumentBytes = 65'536;
// What a failed check records when the answer was no document.
inline constexpr std::string_view InvalidDocument = "the status document is not valid; keeping the last known state";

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

// The document in the bytes the server sent, or none when they are not one: above 64 KiB, not a
// JSON object, or without a `status` of "ok" or "maintenance" (any case, spaces around). The
// other members are taken when usable and dropped otherwise, never failing the document: texts
// trimmed and cut to their length, `updateUrl` only as an absolute http(s) address, `minVersion`
// only as a version, `checkMinutes` rounded and held to 1..60.
std::optional<StatusDoc> parse_status(std::string_view bytes);

// The numbers of a version text: trimmed, leading "v"s dropped, cut at "+" or "-", split at ".",
// each part's leading digits. None when the first part has no number; a later part without
// one counts as 0.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Whether version `a` is older than `b`, the shorter padded with zeros; false when either is not
// a version.
bool version_older(std::string_view a, std::string_view b);

// Whether a document locks the program of version `version`: a maintenance notice, or a minimum
// version newer than it.
bool needs_lock(StatusDoc const& doc, std::string_view version);

// Why the lock is on, worked out from the current document.
enum class LockReason : std::uint8_t { maintenance = 0, update = 1 };
constexpr std::array<std::string_view, 2> json_names(LockReason) { return {"maintenance", "update"}; }
// The reason of a document for a program of `version`: maintenance first, then a newer minimum
// version; none when the document does not lock.
std::optional<LockReason> lock_reason(StatusDoc const& doc, std::string_view version);

// The lock as the front end shows it: the answer of `service_lock` and `check_service_status`
// and the payload of "service-lock-changed".
struct ServiceLock {
    bool locked = false;
    std::optional<LockReason> reason;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> update_url;
    std::optional<std::string> min_version;
    std::string app_version;
    bool enabled = false;  // a status address is watched
    std::optional<std::int64_t> checked_at;
    std::optional<std::string> last_error;
    bool operator==(ServiceLock const&) const = default;
};

constexpr auto json_record(json::Tag<ServiceLock>)
{
    using S = ServiceLock;
    return json::record<S>("ServiceLock", json::field<&S::locked>("locked"), json::field<&S::reason>("reason"),
                           json::field<&S::title>("title"), json::field<&S::message>("message"),
                           json::field<&S::update_url>("updateUrl"), json::field<&S::min_version>("minVersion"),
                           json::field<&S::app_version>("appVersion"), json::field<&S::enabled>("enabled"),
                           json::field<&S::checked_at>("checkedAt"), json::field<&S::last_error>("lastError"));
}

// What the manager keeps of the service status. The fields are under a short lock that is never
// held across a wait or together with another lock; the check lock is held for one whole status
// check, so the poller and a check the user asks for take turns.
class StatusState {
public:
    struct Copy {
        std::optional<StatusDoc> doc;
        std::optional<std::int64_t> checked_at;  // when `doc` was accepted, Unix milliseconds
        std::optional<std::string> last_error;   // of the last failed check since then
        std::optional<std::string> url;          // the watched address
        bool locked = false;
    };
    Copy copy() const;
    void restore(StatusDoc doc, std::int64_t checked_at, bool locked);
    void set_locked(bool locked);
    bool locked() const;

    // The program's version, set once at the opening.
    void set_version(std::string version);
    std::string version() const;

    void set_url(std::string url);
    std::optional<std::string> url() const;
    // Back to the start: no address, document, error or check time.
    void reset();

    // Makes `doc` the current document accepted `now` and clears the error; true when that is
    // news for the front end (no document before, a member changed, or an error was shown).
    bool accept(StatusDoc doc, std::int64_t now);

    struct FailedCheck {
        bool new_error = false;  // the text differs from the last one
        bool may_lift = false;   // the 72-hour rule turned a stale maintenance notice into "ok"
    };
    // Records a failed check's text at `now` and applies the 72-hour rule to the current document
    // (in memory only; the stored document keeps its maintenance).
    FailedCheck fail(std::string error, std::int64_t now);

    // The wait before the next poll: 5 minutes without a document, else the document's minutes
    // (5 when it names none) held to 1..60.
    std::chrono::seconds poll_wait() const;

    // Marks the poller started; false when it was already.
    bool start_poller() { return !poller_started_.exchange(true); }
    rt::AsyncLock& check_lock() { return check_lock_; }

private:
    mutable std::mutex mutex_;
    Copy state_;           // guarded by mutex_
    std::string version_;  // guarded by mutex_
    std::atomic<bool> poller_started_{false};
    rt::AsyncLock check_lock_;
};

// The wait after a check when the current document is `doc` (see StatusState::poll_wait).
std::chrono::seconds poll_wait(std::optional<StatusDoc> const& doc);

// The service lock with what it stops and starts again: the lock flag is the runs' pause flag,
// engaging it remembers and stops the user's work, the queues' done-action countdown and the
// grabber runs and has the extensions stop capturing; lifting it resumes what it remembered.
// Made once by the opening (shared: a resume's task holds it), after the queues; the poller's
// task and the commands share it.
class Service : public std::enable_shared_from_this<Service> {
public:
    // The lock's changes go to `events`, which shares the manager's ownership; each other face
    // must live as long as it does (they are the manager's and the opening's). The checks read
    // `settings_in_force` and `clock`, and the service's tasks run on `runtime`.
    Service(std::shared_ptr<manager::EventSink const> events, manager::SettingsInForce const& settings_in_force,
            clock::Clock const& clock, rt::RuntimeHandle runtime, manager::Runs& runs,
            manager::DownloadReads const& downloads, store::NamedTexts& texts, grabber::runs::Registry& grabbers,
            manager::ConfigPush& config, std::shared_ptr<queues::Queues> queues,
            std::shared_ptr<restart::ResumeLists> lists, credentials::CredentialStore& credentials);
    Service(Service const&) = delete;
    Service& operator=(Service const&) = delete;

    // What is known of the service status, and the lock's own flag.
    StatusState& state() { return state_; }
    // What the checks read their proxy from, the clock their addresses and staleness are dated
    // by, the runtime their tasks run on, and the credential store of their proxy passwords.
    manager::SettingsInForce const& settings_in_force() const { return settings_in_force_; }
    clock::Clock const& clock() const { return clock_; }
    rt::RuntimeHandle runtime() const { return runtime_; }
    credentials::CredentialStore& credentials() const { return credentials_; }
    // Where the document is stored, under `StatusKey`.
    store::NamedTexts& texts() const { return texts_; }

    // The snapshot of the lock now.
    ServiceLock snapshot();
    // Sends "service-lock-changed" with a fresh snapshot.
    void send_lock_changed();

    // An accepted document: stored with the moment, made current, then the lock follows it:
    // engaged when the document asks for it, lifted when it no longer does, and otherwise the
    // front end told only when the document is news. Blocks on the database: tasks call it on the
    // blocking pool.
    void apply_status(StatusDoc doc);
    // A failed check: its text is recorded; a maintenance notice last confirmed over 72 hours ago
    // lifts the lock unless the version still holds it. Blocks like apply_status.
    void check_stale_lock(std::string error);
    // Engages the lock: remembers the downloads the user started and the running queues under
    // `restart::ServiceLockKey`, stops everything, cancels a pending done-action countdown and
    // tells the front end. Blocks like apply_status.
    void engage();
    // Lifts the lock, resumes what it remembered and tells the front end.
    void unlock();

    // At opening, before anything can start: reads the stored document. A maintenance notice
    // older than 72 hours (on the service's clock) is taken as "ok". When the document still
    // locks, the runs are paused and the lock flag set; otherwise a stored list of stopped work
    // that names downloads is resumed (`resume_paused`). Nothing happens without a readable
    // stored document.
    void restore_at_start(std::string_view version);

    // Resumes the work the lock stopped, when the stored list names any: waits for each listed
    // download to stop, then (unless the lock came back meanwhile) starts what it can and stores
    // what is left. Started on the service's runtime; the handle is not kept.
    void resume_paused();

private:
    void set_lock_flags(bool on);
    void start_resume(bool unlocking);
    static rt::Task<> resume_paused_task(std::shared_ptr<Service> self, restart::ResumeList list);

    std::shared_ptr<manager::EventSink const> events_;
    manager::SettingsInForce const& settings_in_force_;
    clock::Clock const& clock_;
    rt::RuntimeHandle runtime_;
    manager::Runs& runs_;
    manager::DownloadReads const& downloads_;
    store::NamedTexts& texts_;
    grabber::runs::Registry& grabbers_;
    manager::ConfigPush& config_;
    std::shared_ptr<queues::Queues> queues_;
    std::shared_ptr<restart::ResumeLists> lists_;
    credentials::CredentialStore& credentials_;
    StatusState state_;
};

}  // namespace zorv_core::status
