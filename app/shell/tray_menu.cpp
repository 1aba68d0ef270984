/*
 * Builds the tray menu and keeps it in step with the program's status. The caller passes a fresh
 * Status each time: create makes the icon and menu, update moves the check marks and tooltip, and
 * a language change replaces the menu and then updates it. Chosen items go out by id through one
 * callback. The quit decision is a plain function of its arguments, apart from the tray object.
 */
#include "app/shell/tray_menu.hpp"

#include "app/shell/i18n.hpp"
#include "platform/log.hpp"

#include <utility>

namespace zorv_lib::shell {
namespace desktop = zorv_platform::desktop;

namespace {

auto const& tray_menu_log() { return zorv::log::logger<"zorv_lib::tray">(); }

}  // namespace

std::vector<desktop::TrayItem> tray_items(bool speed_limit_enabled, bool monitor_clipboard, bool can_update)
{
    // Labels are translated at the moment the item is made, which is why a language change needs a
    // new menu.
    auto const item = [](char const* id, char const* label) { return desktop::TrayItem{id, i18n::tr(label)}; };
    auto const check = [](char const* id, char const* label, bool on) {
        return desktop::TrayItem{.id = id, .label = i18n::tr(label), .checkable = true, .checked = on};
    };
    desktop::TrayItem const separator{};
    std::vector<desktop::TrayItem> items{
        item("show", "Show Zorv"),
        item("add-url", "Add URL…"),
        item("add-batch", "Add Batch Download…"),
        separator,
        item("start-main-queue", "Start Main Queue"),
        item("resume-all", "Resume All"),
        item("stop-all", "Stop All Downloads"),
        check("speed-limiter-toggle", "Speed Limiter", speed_limit_enabled),
        check("clipboard-toggle", "Grab Links from Clipboard", monitor_clipboard),
        separator,
        item("scheduler", "Scheduler…"),
        item("options", "Options…"),
        item("check-updates", "Check for Updates…"),
        separator,
        item("quit", "Exit Zorv"),
    };
    // Only the one entry goes; "scheduler" and "options" remain, so two separators never end up
    // side by side.
    if (!can_update) std::erase_if(items, [](desktop::TrayItem const& entry) { return entry.id == "check-updates"; });
    return items;
}

// The order of the tests matters. With a tray and 2 downloads running, closing the window hides
// it; `exit` skips that and asks first; the call repeated with `confirmed` quits, because that
// test precedes the tray's.
QuitChoice quit_choice(bool tray_shown, std::size_t running, bool confirmed, bool exit)
{
    if (confirmed) return QuitChoice::Quit;
    if (tray_shown && !exit) return QuitChoice::HideToTray;
    if (running > 0) return QuitChoice::AskFirst;
    return QuitChoice::Quit;
}

std::string tray_tooltip(bool locked, std::size_t running)
{
    if (locked) return i18n::tr("Zorv — work in progress");
    if (running > 0) return i18n::tr_plural(running, "Zorv — {n} active download", "Zorv — {n} active downloads");
    return "Zorv";
}

TrayMenu::TrayMenu(std::function<void(std::string const& id)> on_action, TrayFactory tray, bool can_update)
    : on_action_{std::move(on_action)}, factory_{std::move(tray)}, can_update_{can_update}
{
}

void TrayMenu::create(Status const& status)
{
    // Noted even if no icon can be made, so that rebuild_if_language_changed compares with a known
    // language.
    menu_language_ = i18n::current_language();
    tray_ = factory_ ? factory_() : nullptr;
    if (!tray_) {
        tray_menu_log()->warn("tray icon unavailable: the icon could not be made");
        return;
    }
    tray_->set_menu(tray_items(status.speed_limit_enabled, status.monitor_clipboard, can_update_));
    tray_->on_activate = [this](std::string const& id) {
        if (on_action_) on_action_(id);
    };
    // The menu already carries its marks; this call is what sets the first tooltip.
    update(status);
}

void TrayMenu::update(Status const& status)
{
    if (!tray_) return;
    // These ids must match the ones in tray_items.
    tray_->set_checked("speed-limiter-toggle", status.speed_limit_enabled);
    tray_->set_checked("clipboard-toggle", status.monitor_clipboard);
    auto text = tray_tooltip(status.locked, status.running);
    // Empty until the first update, so that one always sets the text; later calls touch the tray
    // only when the wording or the count differs.
    if (last_tooltip_ == text) return;
    tray_->set_title(text);
    last_tooltip_ = std::move(text);
}

void TrayMenu::rebuild_if_language_changed(Status const& status)
{
    auto const language = i18n::current_language();
    if (menu_language_ == language) return;
    menu_language_ = language;
    if (!tray_) return;
    tray_->set_menu(tray_items(status.speed_limit_enabled, status.monitor_clipboard, can_update_));
    // The tooltip is translated as well, and its changed text gets it past the comparison in
    // update.
    update(status);
}

}  // namespace zorv_lib::shell
