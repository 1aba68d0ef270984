// The tray icon and its menu (a status-notifier item). Without a tray service on the session bus
// the icon simply does not appear; nothing fails. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorv_platform::desktop {

struct TrayItem {
    std::string id;  // given back on activation; empty for a separator
    std::string label;
    bool checkable = false;
    bool checked = false;
    bool enabled = true;
};

class Tray {
public:
    // `icon` is an icon name of the theme or a PNG file's path. `icon_theme`, when given, is a
    // folder holding hicolor/ that the tray's host looks the icon up in before its own themes
    // (the icons of a program run from its folder are in no installed theme).
    static std::unique_ptr<Tray> create(std::string const& id, std::string const& icon, std::string const& title,
                                        std::filesystem::path const& icon_theme = {});
    ~Tray();
    Tray(Tray const&) = delete;
    Tray& operator=(Tray const&) = delete;

    void set_menu(std::vector<TrayItem> const& items);
    // Changes a check mark without running the item's action.
    void set_checked(std::string const& id, bool checked);
    void set_title(std::string const& title);

    // Called with the id of a chosen item (after a check item's mark has changed).
    std::function<void(std::string const& id)> on_activate{};

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether the desktop can show a tray icon now: a status-notifier watcher owns its name on the
// session bus, or an XEmbed system tray owns its selection on the X screen (the indicator library
// falls back to that one). Without either, a window hidden "into the tray" could not be reached
// again. Asks afresh on every call (a panel may start or stop at any time); the bus question has
// a short limit.
bool tray_host_present();

}  // namespace zorv_platform::desktop
