// The desktop shell: the program's scheme, the command channel with its permission check, the
// main window and the tray. The command bodies come from a dispatcher that the application plugs
// in; the shell's own components ("plugin:<component>|<command>": window, event, dialog, opener)
// are answered here.
//
//   shell::Shell shell{dispatch, {}};
//   shell.start(/*show_main=*/true);
//   desktop::run();
//
// Main thread only, like the windows it owns.
#pragma once

#include "app/shell/main_window.hpp"
#include "app/shell/page_server.hpp"
#include "app/shell/plugins.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/desktop/web_window.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorv_lib::shell {

// Runs one program command that the permission table let through. The reply may come later and
// from any thread.
using Dispatcher = std::function<void(zorv_platform::desktop::CommandCall call, zorv_platform::desktop::Reply reply)>;

struct ShellOptions {
    MainWindowTimes main_times{};
    bool tray = true;
    // The pages and the script hashes of their policy; the embedded front end when empty.
    page_server::Lookup pages{};
    std::vector<std::string> script_hashes{};
    // Where the main window's size, position and maximized state are kept; none when empty.
    std::filesystem::path window_state{};
};

class Shell {
public:
    Shell(Dispatcher dispatcher, ShellOptions options = {});
    ~Shell();

    // Registers the scheme and the command channel, creates the tray icon and, unless the start
    // is in the background, the main window. Once, after desktop::init().
    void start(bool show_main);

    MainWindow& main_window() { return main_; }

    // Every command call of every page: refused unless the table grants it to the calling window.
    void handle_command(zorv_platform::desktop::CommandCall call, zorv_platform::desktop::Reply reply);

    // Set when the program is quitting: closing the main window then closes it.
    bool quitting = false;
    // Called when the user chooses to leave the program (the tray's exit item).
    std::function<void()> on_exit_request{};
    // The user closed the main window; without it the window only hides.
    std::function<void()> on_main_close{};
    // A window's page reported that it has rendered (the main window's is handled first); the
    // label is the web view's own.
    std::function<void(std::string const& label)> on_page_ready{};

private:
    void run_event_component(zorv_platform::desktop::CommandCall const& call, std::string const& command,
                             zorv_platform::desktop::Reply reply);
    void run_window_component(zorv_platform::desktop::CommandCall const& call, std::string const& command,
                              zorv_platform::desktop::Reply reply);
    void run_dialog_component(zorv_platform::desktop::CommandCall const& call, std::string const& command,
                              zorv_platform::desktop::Reply reply);
    void run_opener_component(zorv_platform::desktop::CommandCall const& call, std::string const& command,
                              zorv_platform::desktop::Reply reply);
    // An event from a page to every window, or to the one it names.
    void deliver(plugins::Emit const& emitted, std::string const& sender);
    void build_tray();

    Dispatcher dispatcher_;
    ShellOptions const options_;
    MainWindow main_;
    std::unique_ptr<zorv_platform::desktop::Tray> tray_;
};

// The address of the page entry with a route ("" for the main window).
std::string page_url(std::string const& route);

}  // namespace zorv_lib::shell
