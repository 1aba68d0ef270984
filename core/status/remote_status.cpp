/*
 * Turns a published status document into a lock on the program's work and undoes it later. Bytes
 * become a StatusDoc in parse_status; apply_status stores it, makes it current in StatusState, and
 * compares what it asks for with the runs' pause flag to choose between engaging, unlocking and
 * just telling the front end. Failed checks go through check_stale_lock, which can lift an aged
 * maintenance notice. Stopped work waits in a list under one key, and the resume path handles that
 * list and the pause flag together under the list mutex. restore_at_start has to come first, since
 * it sets the version that minimum versions are compared with.
 */
#include "core/status/remote_status.hpp"

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/grabber/runs.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/events.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/queues/queue_control.hpp"

#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace zorv_core::status {

namespace {

spdlog::logger& status_log() { return *zorv::log::logger<"zorv_core::status">(); }

// ASCII digits alone, whatever the locale; std::isdigit would be undefined for the negative char
// values that UTF-8 bytes can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first `count` code points of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count)
{
    // Moves ahead by whole code points, so the cut does not fall inside a character: 200 two-byte
    // letters keep 400 bytes. `count` also bounds the loop.
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        at += text::decode_utf8(text, at).length;
    }
    return std::string{text.substr(0, at)};
}

// A text member of the document: trimmed and cut to `limit` characters; none when it is not a
// text or nothing is left.
std::optional<std::string> text_member(json::Value const& object, char const* name, std::size_t limit)
{
    auto const found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    // Trimmed before the cut, so that leading spaces do not use up the limit.
    auto const trimmed = text::trim_white_space(found->get_ref<std::string const&>());
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return first_chars(trimmed, limit);
}

std::optional<std::uint32_t> minutes_member(json::Value const& object)
{
    auto const found = object.find("checkMinutes");
    if (found == object.end() || !found->is_number()) {
        return std::nullopt;
    }
    auto const value = found->get<double>();
    // A NaN would pass through std::clamp unchanged, and converting it to an integer is undefined.
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    // Held to the range while still a double, because converting a negative or oversized double to
    // uint32_t is undefined. 0.4 gives 1, 7.5 gives 8 and 500 gives 60.
    return static_cast<std::uint32_t>(std::clamp(std::round(value), 1.0, 60.0));
}

bool is_web_address(std::string_view text)
{
    auto const parsed = url::parse(text);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// For the log line of engage only; "None" appears when engage runs without a document that asks
// for a lock.
std::string_view reason_word(std::optional<LockReason> reason)
{
    if (!reason) {
        return "None";
    }
    return *reason == LockReason::maintenance ? "Maintenance" : "Update";
}

}  // namespace

std::optional<PersistedStatus> read_persisted(std::string_view text)
{
    auto status = json::from_text<PersistedStatus>(text);
    // The moment is later subtracted from the clock to get the notice's age, so a value of 0 would
    // make it look decades old.
    if (!status || status->fetched_at <= 0) {
        return std::nullopt;
    }
    return std::move(*status);
}

std::optional<StatusDoc> parse_status(std::string_view bytes)
{
    // Checked before parsing, so an oversized answer costs no parse; exactly 65,536 bytes still
    // pass.
    if (bytes.size() > MaxDocumentBytes) {
        return std::nullopt;
    }
    auto const parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    auto const& object = *parsed;
    auto const status = object.find("status");
    if (status == object.end() || !status->is_string()) {
        return std::nullopt;
    }
    // The one member that can fail the document: " OK " is accepted, while any word other than the
    // two refuses the whole document, not just this member.
    auto const word = text::ascii_lower(text::trim_white_space(status->get_ref<std::string const&>()));
    StatusDoc doc;
    if (word == "maintenance") {
        doc.status = ServiceStatus::maintenance;
    } else if (word != "ok") {
        return std::nullopt;
    }
    doc.title = text_member(object, "title", 200);
    doc.message = text_member(object, "message", 2000);
    doc.update_url = text_member(object, "updateUrl", 2000);
    // Tested after the cut to 2000 characters, so the text that was checked is exactly the text
    // that is kept.
    if (doc.update_url && !is_web_address(*doc.update_url)) {
        doc.update_url.reset();
    }
    doc.min_version = text_member(object, "minVersion", 64);
    // Kept as text, because the snapshot hands it to the front end; the numbers are parsed again
    // at each comparison.
    if (doc.min_version && !parse_version(*doc.min_version)) {
        doc.min_version.reset();
    }
    doc.check_minutes = minutes_member(object);
    return doc;
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text)
{
    text = text::trim_white_space(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
        text.remove_prefix(1);
    }
    // npos is the largest size_t, so the minimum picks whichever mark comes first, or the whole
    // text when there is neither: "1.10.3-beta+5" becomes "1.10.3".
    text = text.substr(0, std::min(text.find('+'), text.find('-')));
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto const dot = text.find('.');
        // Without a dot the count is npos and the part is all that remains. A trailing dot leaves
        // an empty last part, so "1." reads as 1, 0.
        auto const part = text.substr(0, dot);
        auto const digits = std::find_if_not(part.begin(), part.end(), is_digit) - part.begin();
        std::uint64_t number = 0;
        auto const [end, error] = std::from_chars(part.data(), part.data() + digits, number);
        // A number too large for 64 bits is treated like a missing one: it refuses the text in the
        // first part and counts as 0 later. "2.x.5" gives 2, 0, 5, and "3rc1" gives 3.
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
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

bool version_older(std::string_view a, std::string_view b)
{
    auto left = parse_version(a);
    auto right = parse_version(b);
    // An unreadable version compares as not older, so it cannot cause a lock.
    if (!left || !right) {
        return false;
    }
    auto const length = std::max(left->size(), right->size());
    // Without the padding a shorter vector sorts before a longer one it begins, and "1.2" would be
    // older than "1.2.0". The comparison is by number, so 1.9 is older than 1.10.
    left->resize(length, 0);
    right->resize(length, 0);
    return *left < *right;
}

std::optional<LockReason> lock_reason(StatusDoc const& doc, std::string_view version)
{
    if (doc.status == ServiceStatus::maintenance) {
        return LockReason::maintenance;
    }
    // Version "2.3" with a minimum of "2.3.1" locks; "2.3.1-beta" does not, since the suffix is
    // cut before comparing.
    if (doc.min_version && version_older(version, *doc.min_version)) {
        return LockReason::update;
    }
    return std::nullopt;
}

bool needs_lock(StatusDoc const& doc, std::string_view version) { return lock_reason(doc, version).has_value(); }

// Takes no lock itself, so StatusState::poll_wait can call it while holding its mutex.
std::chrono::seconds poll_wait(std::optional<StatusDoc> const& doc)
{
    using std::chrono::minutes;
    if (!doc) {
        return minutes{5};
    }
    auto const wanted = doc->check_minutes.value_or(5);
    // A stored document may carry any number; 0 would make the poller spin.
    return wanted == 0 ? std::chrono::seconds{60} : minutes{std::min<std::uint32_t>(wanted, 60)};
}

// Copied in one hold, so the document, its check time and the error belong together.
StatusState::Copy StatusState::copy() const
{
    std::lock_guard lock{mutex_};
    return state_;
}

void StatusState::restore(StatusDoc doc, std::int64_t checked_at, bool locked)
{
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

void StatusState::set_version(std::string version)
{
    std::lock_guard lock{mutex_};
    version_ = std::move(version);
}

std::string StatusState::version() const
{
    std::lock_guard lock{mutex_};
    return version_;
}

void StatusState::set_url(std::string url)
{
    std::lock_guard lock{mutex_};
    state_.url = std::move(url);
}

std::optional<std::string> StatusState::url() const
{
    std::lock_guard lock{mutex_};
    return state_.url;
}

// The lock flag and the version stay as they are, so a reset alone does not lift a lock.
void StatusState::reset()
{
    std::lock_guard lock{mutex_};
    state_.url.reset();
    state_.doc.reset();
    state_.last_error.reset();
    state_.checked_at.reset();
}

bool StatusState::accept(StatusDoc doc, std::int64_t now)
{
    std::lock_guard lock{mutex_};
    // Compared before the document is moved in. The check time is renewed even when nothing is
    // news, which is what restarts the 72 hours.
    bool const news = !state_.doc || *state_.doc != doc || state_.last_error.has_value();
    state_.doc = std::move(doc);
    state_.checked_at = now;
    state_.last_error.reset();
    return news;
}

StatusState::FailedCheck StatusState::fail(std::string error, std::int64_t now)
{
    std::lock_guard lock{mutex_};
    FailedCheck outcome;
    // After an accepted document there is no last error, so the first failure always counts as
    // new.
    outcome.new_error = state_.last_error != error;
    state_.last_error = std::move(error);
    auto& doc = state_.doc;
    // Failures leave `checked_at` alone, so the age runs from the last accepted document; at
    // exactly 72 hours the notice still holds.
    if (doc && doc->status == ServiceStatus::maintenance && state_.checked_at &&
        now - *state_.checked_at > StaleAfterMs) {
        // With the notice now "ok", later failures skip this branch, so `may_lift` is reported
        // once. It stays false when the minimum version still locks: a notice with minimum 3.0
        // keeps version 2.9 locked, now as an update.
        doc->status = ServiceStatus::ok;
        // Reads `version_` directly, because version() would lock the same non-recursive mutex
        // again.
        outcome.may_lift = !(doc->min_version && version_older(version_, *doc->min_version));
    }
    return outcome;
}

std::chrono::seconds StatusState::poll_wait() const
{
    std::lock_guard lock{mutex_};
    // Qualified because the member function hides the free one of the same name.
    return status::poll_wait(state_.doc);
}

Service::Service(std::shared_ptr<manager::EventSink const> events, manager::SettingsInForce const& settings_in_force,
                 clock::Clock const& clock, rt::RuntimeHandle runtime, manager::Runs& runs,
                 manager::DownloadReads const& downloads, store::NamedTexts& texts, grabber::runs::Registry& grabbers,
                 manager::ConfigPush& config, std::shared_ptr<queues::Queues> queues,
                 std::shared_ptr<restart::ResumeLists> lists, credentials::CredentialStore& credentials)
    : events_(std::move(events)),
      settings_in_force_(settings_in_force),
      clock_(clock),
      runtime_(std::move(runtime)),
      runs_(runs),
      downloads_(downloads),
      texts_(texts),
      grabbers_(grabbers),
      config_(config),
      queues_(std::move(queues)),
      lists_(std::move(lists)),
      credentials_(credentials)
{
}

// The lock is the runs' pause flag; the status state keeps a copy for its snapshots.
void Service::set_lock_flags(bool on)
{
    state_.set_locked(on);
    runs_.set_paused(on);
}

// Takes the stored list and starts a resume of it; with `unlocking` the lock flag goes off in the
// same hold of the list mutex, so that a resume ending meanwhile either still sees the lock (and
// only adds to the list) or sees it off with the list already in this resume's hands.
void Service::start_resume(bool unlocking)
{
    restart::ResumeList list;
    lists_->change(restart::ServiceLockKey, [&](restart::ResumeList& stored) {
        if (unlocking) {
            runs_.set_paused(false);
        }
        list = stored;
        // The stored list is only copied here, not emptied; resume_paused_task settles it at its
        // end, so the work stays listed if that end is never reached.
        return false;
    });
    if (list.empty()) {
        return;
    }
    // The task shares ownership and keeps the service alive while it runs. shared_from_this needs
    // an owning shared_ptr to exist already, so this cannot be reached from the constructor.
    auto task = resume_paused_task(shared_from_this(), std::move(list));
    runtime_.spawn(std::move(task));
}

ServiceLock Service::snapshot()
{
    auto const state = state_.copy();
    ServiceLock lock;
    lock.app_version = state_.version();
    if (state.doc) {
        lock.reason = lock_reason(*state.doc, lock.app_version);
        lock.title = state.doc->title;
        lock.message = state.doc->message;
        lock.update_url = state.doc->update_url;
        lock.min_version = state.doc->min_version;
    }
    lock.enabled = state.url.has_value();
    lock.checked_at = state.checked_at;
    lock.last_error = state.last_error;
    // Read from the runs' flag, the one that holds work back, and not from the state's copy. The
    // reason above comes from the document alone.
    lock.locked = runs_.paused();
    return lock;
}

void Service::send_lock_changed()
{
    events_->send(manager::ManagerEvent::ServiceLockChanged{.lock = json::to_value(snapshot())});
}

void Service::apply_status(StatusDoc doc)
{
    // One moment for both the stored and the current document, so the 72 hours count from the same
    // instant after a restart.
    auto const now = clock_.unix_ms();
    // A failed write only costs the lock's survival across a restart.
    (void)texts_.kv_set(StatusKey, json::to_text(PersistedStatus{.doc = doc, .fetched_at = now}));
    // Worked out before the document is moved away. Accepting it must come before engage, which
    // reads the reason and the front end's texts from the state.
    bool const lock_needed = needs_lock(doc, state_.version());
    bool const news = state_.accept(std::move(doc), now);
    bool const locked = runs_.paused();
    // engage and unlock send the event themselves, so one call sends it at most once. A new
    // message during a running lock only reaches the last branch.
    if (lock_needed && !locked) {
        engage();
    } else if (!lock_needed && locked) {
        unlock();
    } else if (news) {
        send_lock_changed();
    }
}

void Service::check_stale_lock(std::string error)
{
    status_log().info("remote status: {}", error);
    auto const outcome = state_.fail(std::move(error), clock_.unix_ms());
    // unlock already sends a snapshot, which includes the error just recorded, hence the return.
    if (outcome.may_lift && runs_.paused()) {
        status_log().warn("remote status: the maintenance notice was last confirmed over 72 hours ago; unlocking");
        unlock();
        return;
    }
    // While the lock is off the overlay is not shown, so a changed error is not worth an event.
    if (outcome.new_error && runs_.paused()) {
        send_lock_changed();
    }
}

void Service::engage()
{
    auto const state = state_.copy();
    auto const reason = state.doc ? lock_reason(*state.doc, state_.version()) : std::nullopt;
    status_log().warn("remote status: locking ({})", reason_word(reason));
    // Set before anything is stopped, so that no start slips in between.
    set_lock_flags(true);

    // What runs now is gathered under the state lock alone; the stored list, which may hold work
    // kept from an earlier lock, then grows under the list mutex, never with an id twice.
    auto work = downloads_.user_work();
    restart::ResumeList stopped{.downloads = std::move(work.downloads), .queues = std::move(work.queues)};
    lists_->change(restart::ServiceLockKey, [&](restart::ResumeList& list) {
        restart::merge_resume_list(list, stopped);
        return true;
    });

    // Only after the list has been written: the work is gathered from what is running, and
    // stopping it first would leave nothing to remember.
    runs_.stop_everything();
    // A download that started while the queues were being stopped.
    auto const still_running = downloads_.running_ids();
    if (!still_running.empty()) {
        runs_.pause(still_running);
    }
    queues_->cancel_when_done();
    // Grabber runs end as well; what they found stays readable.
    grabbers_.cancel_all();
    // The extensions stop capturing while the lock holds.
    config_.push_config(settings_in_force_.settings());
    send_lock_changed();
}

void Service::unlock()
{
    status_log().warn("remote status: unlocking");
    // Clears only the state's copy; the pause flag is left to start_resume, which turns it off
    // under the list mutex.
    state_.set_locked(false);
    start_resume(true);
    config_.push_config(settings_in_force_.settings());
    // Has to follow start_resume, since the snapshot reads the pause flag and would otherwise
    // still say locked.
    send_lock_changed();
}

void Service::restore_at_start(std::string_view version)
{
    // Set before the early returns, because later documents are compared with it even when none is
    // stored.
    state_.set_version(std::string{version});
    auto const text = texts_.kv_get(StatusKey);
    if (!text) {
        return;
    }
    auto stored = read_persisted(*text);
    if (!stored) {
        return;
    }
    auto doc = stored->doc;
    if (doc.status == ServiceStatus::maintenance && clock_.unix_ms() - stored->fetched_at > StaleAfterMs) {
        status_log().warn("remote status: the maintenance notice was last confirmed over 72 hours ago; not locking");
        // Changes only the copy in memory. A notice 73 hours old no longer locks by itself, but
        // its minimum version is still tested below.
        doc.status = ServiceStatus::ok;
    }
    bool const locked = needs_lock(doc, version);
    // Keeps the original moment of acceptance, so reopening the program does not give an old
    // notice another 72 hours.
    state_.restore(std::move(doc), stored->fetched_at, locked);
    if (locked) {
        status_log().info("remote status: still locked from the last run");
        set_lock_flags(true);
        return;
    }
    // A list of queues alone waits for the next time the lock ends.
    if (!lists_->load(restart::ServiceLockKey).downloads.empty()) {
        resume_paused();
    }
}

// False because the caller has found no lock in force, so there is no pause flag to turn off.
void Service::resume_paused() { start_resume(false); }

// Static with `self` as a parameter: the coroutine frame then owns a reference across each wait,
// where a member coroutine would hold only a bare `this`.
rt::Task<> Service::resume_paused_task(std::shared_ptr<Service> self, restart::ResumeList list)
{
    // Waits for each old run to end before anything is started, so a download is not started again
    // while its earlier run is still stopping.
    for (auto const id : list.downloads) {
        co_await self->runs_.stop_and_wait(id);
    }
    auto resume = [self, list = std::move(list)] {
        // Each step that decides on the lock flag asks for it under the list mutex. Locked again
        // before anything starts: the list goes back into the stored one, which an earlier
        // resume ending meanwhile may have changed, and the next unlock takes it.
        bool locked = false;
        self->lists_->change(restart::ServiceLockKey, [&](restart::ResumeList& stored) {
            locked = self->runs_.paused();
            if (locked) {
                restart::merge_resume_list(stored, list);
            }
            // True only when the list was merged back, so an untouched list is not reported as
            // changed.
            return locked;
        });
        if (locked) {
            return;
        }
        // Runs outside the list mutex, so the lock may come back while downloads are starting;
        // that is why the flag is asked for again when the leftovers are settled.
        auto const kept = restart::resume_downloads(self->downloads_, self->runs_, list, "remote status");
        self->lists_->change(restart::ServiceLockKey, [&](restart::ResumeList& stored) {
            stored = restart::settle_kept(std::move(stored), list, kept, self->runs_.paused());
            return true;
        });
    };
    // Changing the list and starting downloads can block, so this part runs on the blocking pool
    // and not on the thread driving the coroutine.
    co_await rt::blocking(std::move(resume));
}

}  // namespace zorv_core::status
