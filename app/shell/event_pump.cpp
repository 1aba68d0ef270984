#include "app/shell/event_pump.hpp"

#include "app/shell/i18n.hpp"
#include "app/shell/notices.hpp"
#include "app/shell/page_events.hpp"
#include "app/shell/windows.hpp"
#include "core/base/url.hpp"
#include "core/play/respond.hpp"
#include "core/store/download_record.hpp"
#include "platform/log.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace zorv_lib::shell {
namespace {

namespace rt = zorv_core::rt;
using zorv_core::manager::ManagerEvent;

auto const& event_pump_log() { return zorv::log::logger<"zorv_lib">(); }

// The main window comes up for a done-action countdown only while this much is left, so that a
// user who closed it in the last half minute is not interrupted again.
constexpr std::uint32_t CountdownShowsMainFrom = 35;

void play_kind(PumpWorld& world, std::string_view kind)
{
    if (auto const sound = kind_sound(world.settings().sounds, kind)) world.play_sound(sound->kind, sound->file);
}

void notify(PumpWorld& world, std::string title, std::string body)
{
    if (world.settings().notifications) world.notify(std::move(title), std::move(body));
}

rt::Task<> keep_awake(PumpWorld& world, bool active)
{
    auto* lock = world.keep_awake();
    if (lock != nullptr) {
        bool const wanted = active && world.settings().keep_awake;
        if (wanted && !lock->held()) {
            // A D-Bus round trip to logind: off the runtime's workers.
            auto take = [lock] { return lock->hold(); };
            auto held = co_await rt::blocking(std::move(take));
            if (!held) event_pump_log()->warn("cannot keep the computer awake: {}", held.error());
        } else if (!wanted && lock->held()) {
            auto give_back = [lock] { lock->release(); };
            co_await rt::blocking(std::move(give_back));
        }
    }
    world.update_tray();
}

rt::Task<> toast(PumpWorld& world, ManagerEvent::Toast const& toast)
{
    // An error toast alone would go unseen without a visible main window, so the desktop
    // notification backs it up.
    bool const visible = co_await world.main_visible();
    if (!visible && toast.level == "error") notify(world, "Zorv", toast.message);
    // The page words a coded notice in the user's language and keeps `message` for a code it
    // does not know.
    auto payload = toast.code.empty() ? plain_toast(toast.level, toast.message) : page_event::Toast.text(toast);
    world.emit(std::string{page_event::Toast.name}, std::move(payload));
}

rt::Task<> integration_changed(PumpWorld& world)
{
    // The status reads the browsers' files: it is built only when someone can see it.
    bool const visible = co_await world.any_window_visible();
    if (!visible) co_return;
    auto status = co_await world.integration_status();
    if (status)
        world.emit(std::string{page_event::IntegrationChanged.name}, page_event::IntegrationChanged.text(*status));
}

// A download of a link list ends in its row and in the list's one notice: no sound, window or
// notification of its own, which a list of hundreds would turn into hundreds.
rt::Task<> download_completed(PumpWorld& world, ManagerEvent::DownloadCompleted const& done)
{
    world.close_window(window_label("progress", done.id));
    if (done.in_list) co_return;
    play_kind(world, "complete");
    auto const record = world.download(done.id);
    // A window the program cannot have (too many open, or it could not be built) gives way to
    // the notification the download would have had without it.
    if (done.show_complete_window && co_await world.open_window("complete", done.id)) co_return;
    if (record) notify(world, i18n::tr("Download complete"), record->file_name);
}

rt::Task<> ready_to_play(PumpWorld& world, std::uint64_t id)
{
    if (co_await world.open_window("playready", id)) co_return;
    if (auto const record = world.download(id)) notify(world, i18n::tr("Ready to play"), record->file_name);
}

// The words of a list's end, in the form the language's plural rules give its counts.
std::string list_end_text(ManagerEvent::ListFinished const& end)
{
    if (end.failed == 0) return i18n::tr_plural(end.completed, "{n} download finished", "{n} downloads finished");
    if (end.completed == 0) return i18n::tr_plural(end.failed, "{n} download failed", "{n} downloads failed");
    return i18n::tr_args(i18n::tr_plural(end.completed, "{n} download finished, {failed} failed",
                                         "{n} downloads finished, {failed} failed"),
                         {{"failed", std::to_string(end.failed)}});
}

void list_finished(PumpWorld& world, ManagerEvent::ListFinished const& end)
{
    play_kind(world, end.completed > 0 ? "complete" : "failed");
    notify(world, i18n::tr("Downloads finished"), list_end_text(end));
}

void download_failed(PumpWorld& world, ManagerEvent::DownloadFailed const& failed)
{
    if (failed.in_list) return;
    play_kind(world, "failed");
    // A download restarted before this event was handled is no longer failed: no notice.
    auto const record = world.download(failed.id);
    if (!record || record->status != zorv_core::store::DownloadStatus::failed) return;
    notify(world, i18n::tr_args(i18n::tr("Download failed: {name}"), {{"name", record->file_name}}),
           i18n::error_text(failed.error));
}

void open_url(PumpWorld& world, std::string const& url)
{
    if (opens_in_browser(url)) {
        world.open_in_browser(url);
    } else {
        event_pump_log()->warn("not opening {}: only http and https pages are opened", url);
    }
}

// ---------------------------------------------------------------------------------------------
// One handler per event.

rt::Task<> on_event(PumpWorld& world, ManagerEvent::DownloadsChanged const& changed)
{
    world.emit(std::string{page_event::DownloadsChanged.name}, page_event::DownloadsChanged.text(changed));
    // Whatever road deleted a download, a "Download complete" window must not outlive it.
    for (auto const id : changed.removed) world.close_window(window_label("complete", id));
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::QueuesChanged const&)
{
    // The list as it is now, like the settings: two quick changes both show the latest.
    if (auto const queues = world.queues()) {
        world.emit(std::string{page_event::QueuesChanged.name}, page_event::QueuesChanged.text(*queues));
    }
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::SettingsChanged const&)
{
    // The settings as they are now, not as they were sent: two quick changes both show the
    // latest state.
    auto const settings = world.settings();
    world.sync_login_item();
    world.update_tray();
    world.emit(std::string{page_event::SettingsChanged.name}, page_event::SettingsChanged.text(settings));
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::DownloadStarted const& started)
{
    // The player's web process is made only where a player is likely: it costs one idle
    // process's memory.
    if (!started.in_list) {
        if (auto const record = world.download(started.id); record && may_be_watched(*record)) world.warm_player();
    }
    if (started.user_started && !started.in_list && world.settings().show_progress_dialog) {
        co_await world.open_window("progress", started.id);
    }
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::DownloadCompleted const& done)
{
    co_await download_completed(world, done);
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::ListFinished const& list)
{
    list_finished(world, list);
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::DownloadFailed const& failed)
{
    download_failed(world, failed);
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::PendingAdded const& pending)
{
    co_await world.open_window("fileinfo", pending.id);
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::PendingLinksAdded const& links)
{
    co_await world.open_window("links", links.id);
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::ReadyToPlay const& ready)
{
    co_await ready_to_play(world, ready.id);
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::QueueStarted const& started)
{
    play_kind(world, "queueStart");
    event_pump_log()->info("queue started: {}", started.name);
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::QueueFinished const& finished)
{
    play_kind(world, "queueStop");
    notify(world, i18n::tr("Queue finished"), i18n::queue_name(finished.id, finished.name));
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::WhenDoneCountdown const& countdown)
{
    if (countdown.action && countdown.seconds_left >= CountdownShowsMainFrom) world.show_main();
    world.emit(std::string{page_event::WhenDoneCountdown.name}, page_event::WhenDoneCountdown.text(countdown));
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::Quit const&)
{
    world.quit();
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::IntegrationChanged const&) { co_await integration_changed(world); }

rt::Task<> on_event(PumpWorld& world, ManagerEvent::ShowMain const&)
{
    world.show_main();
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::OpenUrl const& url)
{
    open_url(world, url.url);
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::Toast const& message) { co_await toast(world, message); }

rt::Task<> on_event(PumpWorld& world, ManagerEvent::GrabberChanged const& grabber)
{
    if (auto const state = world.grabber_state(grabber.id)) {
        world.emit(std::string{page_event::GrabberChanged.name}, page_event::GrabberChanged.text(*state));
    }
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::ActivityChanged const& activity)
{
    co_await keep_awake(world, activity.active);
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::ServiceLockChanged const&)
{
    auto const lock = world.service_lock();
    world.emit(std::string{page_event::ServiceLockChanged.name}, page_event::ServiceLockChanged.text(lock));
    if (lock.locked) world.show_main();
    world.update_tray();
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::WakeTimerRefused const& refused)
{
    world.emit(std::string{page_event::WakeTimerRefused.name}, page_event::WakeTimerRefused.text(refused));
    co_return;
}

rt::Task<> on_event(PumpWorld& world, ManagerEvent::ToolProgress const& progress)
{
    world.emit(std::string{page_event::ToolProgress.name}, page_event::ToolProgress.text(progress));
    co_return;
}

}  // namespace

bool may_be_watched(zorv_core::store::DownloadRecord const& record)
{
    using Kind = zorv_core::store::DownloadKind;
    if (record.kind == Kind::hls || record.kind == Kind::dash || record.kind == Kind::site) return true;
    auto const type = zorv_core::play::mime_for_name(record.file_name);
    return type.starts_with("video/") || type.starts_with("audio/");
}

bool opens_in_browser(std::string const& url)
{
    auto const parsed = zorv_core::url::parse(url);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

rt::Task<> forward_event(ManagerEvent event, PumpWorld& world)
{
    // One `on_event` per alternative: an event without its handler does not compile.
    auto handle = [&world](auto const& happened) { return on_event(world, happened); };
    co_await std::visit(handle, event.value);
}

rt::Task<> pump_events(zorv_core::manager::EventReceiver events, std::shared_ptr<PumpWorld> world)
{
    while (auto event = co_await events.receive()) {
        // One event's failure must not end the pump: the next event is handled as usual.
        std::exception_ptr failure;
        try {
            co_await forward_event(std::move(*event), *world);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
            rt::report_failure("event pump", failure);
        }
    }
}

}  // namespace zorv_lib::shell
