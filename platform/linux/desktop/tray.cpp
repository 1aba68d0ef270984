// The tray icon as a status-notifier item (ayatana appindicator). The library only shows the menu
// (no click on the icon itself reaches the program), so every action lives in the menu.
#include "platform/desktop/tray.hpp"

#include "platform/blocking.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <X11/Xlib.h>

#include <map>
#include <string>
#include <utility>

namespace zorv_platform::desktop {
namespace {

// Answers whether the desktop has anywhere to show a tray icon, and keeps one icon with a menu.
// Creating a tray builds the indicator, links the hidden state back to its owner and installs an
// empty menu; each later menu replaces the previous one whole. A chosen entry travels from the GTK
// signal through the id stored on its widget to the owner's callback. Check marks set by the
// program raise the same signal, so a shared flag keeps them from being reported as choices.
constexpr char WatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr int BusQuestionLimitMs = 500;

// Asks the bus daemon whether the watcher's name has an owner, which does not start a watcher. No
// session bus, an error or no reply within 500 ms counts as no watcher.
bool status_notifier_watcher()
{
    zorv_platform::assert_may_block("call the session bus");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", WatcherName), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, BusQuestionLimitMs, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// On X11 a tray announces itself by owning a selection named after its screen: screen 0 gives
// "_NET_SYSTEM_TRAY_S0". The display type is tested first because the calls below work only on an
// X11 display.
bool xembed_tray()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    std::string const selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Atom const atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace

bool tray_host_present() { return status_notifier_watcher() || xembed_tray(); }

struct Tray::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Borrowed pointers to the current menu's widgets, valid only as long as that menu; separators
    // are not in it.
    std::map<std::string, GtkWidget*, std::less<>> items;
    Tray* owner = nullptr;
    bool updating = false;  // a check mark set by the program is not a choice of the user

    static void on_item(GtkMenuItem* item, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (self->updating || !self->owner->on_activate) return;
        auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "zorv-id"));
        if (id != nullptr) self->owner->on_activate(id);
    }
};

std::unique_ptr<Tray> Tray::create(std::string const& id, std::string const& icon, std::string const& title,
                                   std::filesystem::path const& icon_theme)
{
    auto impl = std::make_unique<Impl>();
    impl->indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    std::error_code error;
    if (!icon_theme.empty() && std::filesystem::is_directory(icon_theme, error)) {
        app_indicator_set_icon_theme_path(impl->indicator, icon_theme.c_str());
    }
    app_indicator_set_title(impl->indicator, title.c_str());
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    std::unique_ptr<Tray> tray{new Tray(std::move(impl))};
    // Must be set before entries exist, since on_item follows this pointer without checking it.
    tray->impl_->owner = tray.get();
    tray->set_menu({});
    return tray;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}

Tray::~Tray()
{
    if (impl_->indicator != nullptr) {
        app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(impl_->indicator);
    }
}

void Tray::set_menu(std::vector<TrayItem> const& items)
{
    // Dropped first, because these pointers would dangle once the old menu is released.
    impl_->items.clear();
    GtkWidget* menu = gtk_menu_new();
    for (auto const& item : items) {
        GtkWidget* widget = nullptr;
        if (item.id.empty()) {
            widget = gtk_separator_menu_item_new();
        } else if (item.checkable) {
            widget = gtk_check_menu_item_new_with_label(item.label.c_str());
            // Set before the signal is connected, so the initial mark does not reach on_item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
        } else {
            widget = gtk_menu_item_new_with_label(item.label.c_str());
        }
        if (!item.id.empty()) {
            // The widget owns this copy of the id and frees it with itself, so `items` need not
            // outlive the call.
            g_object_set_data_full(G_OBJECT(widget), "zorv-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(Impl::on_item), impl_.get());
            // With a repeated id the later widget wins here, so set_checked reaches only that one.
            impl_->items[item.id] = widget;
        }
        gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
    }
    // The indicator keeps its own reference to the menu; the old one goes with it.
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    impl_->menu = menu;
}

void Tray::set_checked(std::string const& id, bool checked)
{
    auto found = impl_->items.find(id);
    // An unknown id, or one of an entry without a check mark, is ignored.
    if (found == impl_->items.end() || !GTK_IS_CHECK_MENU_ITEM(found->second)) return;
    // GTK emits "activate" inside the call below when the state changes, so the flag needs to
    // cover just that call.
    impl_->updating = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(found->second), checked ? TRUE : FALSE);
    impl_->updating = false;
}

void Tray::set_title(std::string const& title) { app_indicator_set_title(impl_->indicator, title.c_str()); }

}  // namespace zorv_platform::desktop
