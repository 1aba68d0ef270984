// The running program around the core: the runtime and the download manager opened at set-up,
// the event pump, the per-download windows, the tray, the start at login and the program's link
// scheme, the browsers' host registration, the addresses of the command line, of later starts and of the clipboard, and the
// graceful quit.
//
//   auto app = shell::Application::open(shell, {.data_dir = data, .args = args});
//   if (!app) -> "Zorv cannot start: {error}"
//   (*app)->start();           // windows, pump, tray, ... ; main thread
//   desktop::run();
//
// Main thread, except where a function says otherwise. The object outlives the main loop.
#pragma once

#include "app/commands/integration.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/update_service.hpp"
#include "app/shell/windows.hpp"
#include "core/adds/probe.hpp"
#include "core/base/rt.hpp"
#include "core/manager/events.hpp"
#include "core/manager/faces.hpp"
#include "core/opening/opening.hpp"
#include "core/play/state.hpp"
#include "platform/expected.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::adds {
class PendingTables;
}
namespace zorv_core::ipc {
struct ChannelFaces;
}

namespace zorv_lib::shell {

class TrayMenu;
class PumpWorld;
class ClipboardWatch;

struct ApplicationOptions {
    std::filesystem::path data_dir;
    LaunchArgs args;
    // The longest the quit waits for the downloads to save and end.
    std::chrono::milliseconds quit_wait{8000};
    // Whether the start-at-login entry and the link scheme are written for the user.
    bool desktop_integration = true;
    // Builds the integration status for "integration-changed"; none sends nothing.
    std::function<std::optional<commands::IntegrationStatus>()> integration_status{};
    // What set-up found beside the program (none when missing): the browsers' host program, which
    // the host manifests name, and the shipped extension files, copied into the data folder.
    std::optional<std::filesystem::path> host_program{};
    std::optional<std::filesystem::path> extension_source{};
    // An installed copy: its desktop entry handles the link scheme, so none is written for the
    // user. Whether the updater may update this copy (the tray offers the check then).
    bool installed = false;
    bool can_update = false;
    // The icon theme folder the program's icons are in, which the tray hands to its host.
    std::filesystem::path icon_theme{};
};

// What closing a window ends in the core: a file-information or link-list window that the user
// closes drops its pending addition or list, and a player window ends the download's play session
// in `player` (its page first hears "zorv-player-closing").
void connect_window_ends(Windows& windows, std::shared_ptr<zorv_core::adds::PendingTables> pending,
                         std::shared_ptr<zorv_core::manager::PlayerSession> session,
                         std::shared_ptr<zorv_core::play::PlayServer> player);

class Application {
public:
    // Starts the runtime and opens the download manager on it, blocking until it is open.
    static zorv::Expected<std::unique_ptr<Application>> open(Shell& shell, ApplicationOptions options);
    ~Application();
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    // The rest of set-up, after the manager: the main window unless the start is in the
    // background, the event pump, the language, the tray, start at login, the link scheme, and
    // the addresses of the command line.
    void start();

    // What the opening put together: the manager's faces, and beside them the queues, the
    // service lock, the intake and its tables; its events went to the pump.
    zorv_core::opening::Opened const& opened() const { return opened_; }
    // The manager's faces, as the neighbours that use them are handed them.
    zorv_core::manager::Faces const& faces() const { return opened_.faces; }
    std::shared_ptr<zorv_core::manager::Session> const& session() const { return opened_.faces.session; }
    // Records the interface language in use and pushes it to the browsers when it changed, on
    // the blocking pool: the usage statistics keep it in their file. Any thread.
    void apply_language(std::string code) const;
    // The media modules as the probes of added addresses use them; the same value everywhere.
    zorv_core::adds::MediaProbes const& media_probes() const { return media_; }
    zorv_core::rt::Runtime& runtime() { return *runtime_; }
    Windows& windows() { return windows_; }
    // The player's state, made before the manager and living as long as it.
    std::shared_ptr<zorv_core::play::PlayServer> const& player() const { return player_; }
    MainWindow& main_window();

    // Opens a window by kind ("main" shows the main window) and id; "unknown window kind {kind}".
    zorv::Expected<void> build_window(std::string_view kind, std::uint64_t id);
    // A later start of the program handed over its arguments (its program path first).
    void second_start(std::vector<std::string> const& argv);
    // Adds the addresses of the program's links ("zorv://…").
    void deep_links(std::vector<std::string> const& links);
    // Starts the graceful quit once: every download stops, the quit waits for them (at most the
    // quit wait) and ends the loop with 0. Any thread.
    void quit();
    // "Quit Zorv", Ctrl+Q or a close of the main window: to the tray when the desktop shows one,
    // else the graceful quit; while downloads run, the main page asks the user first and comes
    // back with `confirmed`. The first time the window goes to the tray, a notification says
    // that Zorv goes on there. `exit` is the tray's "Exit Zorv": it never hides, and asks the
    // same question while downloads run. Main thread.
    void quit_or_hide(bool confirmed, bool tray, bool exit = false);
    // The main page shows a question (or no longer does): the main window comes in front of
    // every other window of the program, kept above them with the focus while the question is
    // open, and no other window shows over it meanwhile. Main thread.
    void main_question(bool open);
    bool quitting() const { return quitting_.load(); }
    // What the updater does to the program: events to the windows, the announcement, stopping
    // the downloads before an install (and going on after a failed one), the restart.
    updater::Hooks update_hooks();
    // Refreshes the tray's marks and tooltip.
    void update_tray();
    // The interface language changed: the tray is rebuilt when its language differs.
    void language_changed();

private:
    Application(Shell& shell, ApplicationOptions options, std::unique_ptr<zorv_core::rt::Runtime> runtime,
                zorv_core::opening::Opened opened, std::shared_ptr<zorv_core::play::PlayServer> player);
    void tray_action(std::string const& id);
    void start_selftest();
    void start_integration();
    void add_from_outside(LaunchArgs const& args, std::string_view source);
    void start_clipboard_watch();
    void tell_tray_once();

    Shell& shell_;
    ApplicationOptions const options_;
    std::unique_ptr<zorv_core::rt::Runtime> runtime_;
    // Taken from the opening before `opened_` keeps the rest of it.
    std::optional<zorv_core::manager::EventReceiver> events_;
    zorv_core::opening::Opened opened_;
    std::shared_ptr<zorv_core::play::PlayServer> player_;
    // The browser channel's faces, kept here: the listener holds them only weakly.
    std::shared_ptr<zorv_core::ipc::ChannelFaces const> channel_;
    Windows windows_;
    std::unique_ptr<TrayMenu> tray_;
    std::unique_ptr<ClipboardWatch> clipboard_;
    std::shared_ptr<PumpWorld> world_;
    std::atomic<bool> quitting_{false};
    zorv_core::adds::MediaProbes media_{};
};

}  // namespace zorv_lib::shell
