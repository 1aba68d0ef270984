// The tray icon's menu and tooltip: the common actions without a window, two switches that follow
// the settings, and a tooltip that says how many downloads run or that work is paused. The menu
// is built in the interface language and built again only when that language changes.
//
// Main thread only, like the tray it drives.
#pragma once

#include "platform/desktop/tray.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_lib::shell {

// What "Quit Zorv", its Ctrl+Q and closing the main window do. With a tray the window goes there
// and the downloads carry on. Without one a hidden window could not be reached again, so they
// quit for real, after the user agreed to stop the downloads that are running. The tray's "Exit
// Zorv" (`exit`) always quits for real and asks the same question first. A yes to that question
// is a yes to quitting: it never ends in the tray.
enum class QuitChoice { HideToTray, AskFirst, Quit };
QuitChoice quit_choice(bool tray_shown, std::size_t running, bool confirmed, bool exit = false);

// The menu's items in order, labels translated; the two check items carry the settings' marks.
// A build that cannot update itself offers no update check.
std::vector<zorv_platform::desktop::TrayItem> tray_items(bool speed_limit_enabled, bool monitor_clipboard,
                                                         bool can_update);

// "Zorv — work in progress" while the service lock holds the work, else "Zorv — {n} active
// downloads" (in the plural form the count takes) while some run, else "Zorv" (never translated).
std::string tray_tooltip(bool locked, std::size_t running);

class TrayMenu {
public:
    // What the tray shows, read when it is refreshed.
    struct Status {
        bool speed_limit_enabled = false;
        bool monitor_clipboard = false;
        bool locked = false;
        std::size_t running = 0;
    };

    // `on_action` gets the id of every chosen item; `tray` builds the icon (the desktop's in the
    // program, a recorder in tests).
    using TrayFactory = std::function<std::unique_ptr<zorv_platform::desktop::Tray>()>;
    TrayMenu(std::function<void(std::string const& id)> on_action, TrayFactory tray, bool can_update);

    // Builds the icon with its menu; the program goes on without one when it cannot be made.
    void create(Status const& status);
    // Sets the check marks, and the tooltip when its text changed.
    void update(Status const& status);
    // Builds the menu again when the interface language is not the one it was built in.
    void rebuild_if_language_changed(Status const& status);

private:
    std::function<void(std::string const& id)> on_action_;
    TrayFactory factory_;
    bool can_update_;
    std::unique_ptr<zorv_platform::desktop::Tray> tray_;
    std::optional<std::string> last_tooltip_;
    std::optional<std::string> menu_language_;
};

}  // namespace zorv_lib::shell
