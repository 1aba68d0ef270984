// The event pump: the one consumer of the manager's event channel. Events are handled strictly
// one after another in arrival order, each becoming something visible: an event to the
// pages, a window opened or closed, a sound, a desktop notification, the main window brought up,
// the tray refreshed, a page opened in the browser, the keep-awake lock taken or given back, or
// the graceful quit.
//
//   auto pump = shell::pump_events(std::move(opened.events), world);
//   rt::spawn(std::move(pump));
//
// Everything that touches the desktop goes through `PumpWorld`, whose program implementation
// carries window and tray work to the main thread; tests put a recorder in its place.
#pragma once

#include "app/commands/integration.hpp"
#include "app/shell/page_events.hpp"
#include "core/base/rt.hpp"
#include "core/grabber/records.hpp"
#include "core/manager/events.hpp"
#include "core/queues/queues.hpp"
#include "core/settings/settings.hpp"
#include "core/status/remote_status.hpp"
#include "core/store/download_record.hpp"
#include "platform/keep_awake.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_lib::shell {

class PumpWorld {
public:
    virtual ~PumpWorld() = default;

    // A copy of the settings in force.
    virtual zorv_core::settings::Settings settings() = 0;
    // A copy of the download's record; none once it is deleted.
    virtual std::optional<zorv_core::store::DownloadRecord> download(std::uint64_t id) = 0;
    // The queue list as it is now; none where the program runs without queues.
    virtual std::optional<std::vector<zorv_core::queues::Queue>> queues() = 0;
    // The service lock as it is now.
    virtual zorv_core::status::ServiceLock service_lock() = 0;
    // The snapshot of a grabber run as the run keeps it written; none once the run is gone.
    virtual std::optional<KeptText<zorv_core::grabber::records::GrabberState>> grabber_state(std::uint64_t id) = 0;
    // The integration status, built only while a window is visible; none sends nothing.
    virtual zorv_core::rt::Task<std::optional<commands::IntegrationStatus>> integration_status() = 0;

    // An event to every page; `payload` is JSON text.
    virtual void emit(std::string event, std::string payload) = 0;
    // Opens (or reveals) the window of a kind ("progress", "complete", ...) for an id. False when
    // the window could not be had: the program holds as many per-download windows as it allows,
    // or the window could not be built (both logged where they happen).
    virtual zorv_core::rt::Task<bool> open_window(std::string kind, std::uint64_t id) = 0;
    virtual void close_window(std::string label) = 0;
    virtual void show_main() = 0;
    // Whether the main window exists and is visible; false when that cannot be told.
    virtual zorv_core::rt::Task<bool> main_visible() = 0;
    // Whether any window of the program is visible.
    virtual zorv_core::rt::Task<bool> any_window_visible() = 0;

    // A desktop notification; the pump has checked the `notifications` setting.
    virtual void notify(std::string title, std::string body) = 0;
    // Plays a kind's sound with the file the settings chose (empty: the theme's sound).
    virtual void play_sound(std::string kind, std::string file) = 0;
    // Hands an http or https address to the user's browser.
    virtual void open_in_browser(std::string url) = 0;
    // Sets the tray's check marks and tooltip from the settings and the running downloads.
    virtual void update_tray() = 0;
    // Makes the start-at-login entry follow the setting `launchOnStartup`.
    virtual void sync_login_item() = 0;
    // Starts the graceful quit.
    virtual void quit() = 0;
    // The system's keep-awake lock; none leaves the computer's sleep alone.
    virtual zorv_platform::KeepAwake* keep_awake() = 0;
    // Readies a web process for the player window (`Windows::warm_player`): a download that may
    // be watched has started.
    virtual void warm_player() {}
};

// Receives events until the channel closes and forwards each. `world` lives as long as the task.
zorv_core::rt::Task<> pump_events(zorv_core::manager::EventReceiver events, std::shared_ptr<PumpWorld> world);

// Handles one event completely. Reports nothing: a failed step is left behind and the next runs.
zorv_core::rt::Task<> forward_event(zorv_core::manager::ManagerEvent event, PumpWorld& world);

// The addresses the pump hands to the browser: those that parse with the scheme http or https.
bool opens_in_browser(std::string const& url);

// Whether a download is one the player may be asked for: a stream, a site video, or a file whose
// name is of a video or sound type.
bool may_be_watched(zorv_core::store::DownloadRecord const& record);

}  // namespace zorv_lib::shell
