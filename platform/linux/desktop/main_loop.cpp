// The main loop is GTK's. Work from other threads goes through g_idle_add, which is safe from any
// thread and keeps the order of posting (same priority, one queue).
#include "platform/desktop/main_loop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace zorv_platform::desktop {
namespace {

std::thread::id main_thread_id;
std::atomic<int> exit_code{0};
bool loop_running = false;
bool quit_before_run = false;

struct TimerWork {
    std::uint64_t id;
    std::function<void()> work;
};

// Pending timers by id: the source to remove and the work it owns. Never destroyed, so that a
// static object made before the first timer can still cancel its own at exit.
std::map<std::uint64_t, std::pair<guint, TimerWork*>>& timers()
{
    static auto* const instance = new std::map<std::uint64_t, std::pair<guint, TimerWork*>>;
    return *instance;
}
std::uint64_t next_timer = 1;

gboolean run_posted(gpointer data)
{
    std::unique_ptr<std::function<void()>> work{static_cast<std::function<void()>*>(data)};
    (*work)();
    return G_SOURCE_REMOVE;
}

gboolean run_timer(gpointer data)
{
    std::unique_ptr<TimerWork> timer{static_cast<TimerWork*>(data)};
    timers().erase(timer->id);
    timer->work();
    return G_SOURCE_REMOVE;
}

void end_loop()
{
    if (loop_running) {
        gtk_main_quit();
    } else {
        quit_before_run = true;
    }
}

// Set once by `init`, before other threads exist, and only read afterwards.
std::string identity;

}  // namespace

bool init(std::string const& app_id)
{
    main_thread_id = std::this_thread::get_id();
    if (!app_id.empty()) {
        identity = app_id;
        // Before GTK reads it: the name of every window (and the application id on Wayland).
        g_set_prgname(identity.c_str());
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    // The class that a desktop entry's StartupWMClass matches; GTK's start sets its own
    // (the name with a capital), so this comes after it.
    if (!identity.empty()) gdk_set_program_class(identity.c_str());
    return true;
}

std::string const& application_id() { return identity; }

void use_icons(std::filesystem::path const& icon_theme)
{
    std::error_code error;
    if (!icon_theme.empty() && std::filesystem::is_directory(icon_theme, error)) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_theme.c_str());
    }
    if (!identity.empty()) gtk_window_set_default_icon_name(identity.c_str());
}

int run()
{
    if (!quit_before_run) {
        loop_running = true;
        gtk_main();
        loop_running = false;
    }
    return exit_code.load();
}

void quit(int code)
{
    exit_code.store(code);
    if (on_main_thread()) {
        end_loop();
    } else {
        post_to_main(end_loop);
    }
}

void on_stop_signal(std::function<void()> handler)
{
    static std::function<void()> stored;
    stored = std::move(handler);
    for (int const signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer) -> gboolean {
                if (stored) stored();
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main(std::function<void()> work)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), nullptr);
}

std::uint64_t run_after(std::chrono::milliseconds delay, std::function<void()> work)
{
    auto const id = next_timer++;
    auto* timer = new TimerWork{id, std::move(work)};
    // No destroy notify: run_timer owns the data when the timer fires, cancel_timer when it does not.
    auto const source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_timer, timer, nullptr);
    timers()[id] = {source, timer};
    return id;
}

void cancel_timer(std::uint64_t id)
{
    auto found = timers().find(id);
    if (found == timers().end()) return;
    g_source_remove(found->second.first);
    delete found->second.second;
    timers().erase(found);
}

std::optional<WorkArea> primary_work_area()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);  // already in logical pixels
    return WorkArea{area.x, area.y, area.width, area.height};
}

void show_error_dialog(std::string const& title, std::string const& message)
{
    if (gdk_display_get_default() == nullptr) return;
    auto* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A stop signal (the session ending, a kill) closes the box as the user would, so that the
    // caller goes on to its exit instead of the process dying inside the dialog.
    std::vector<guint> sources;
    for (int const signal : {SIGTERM, SIGINT, SIGHUP}) {
        sources.push_back(g_unix_signal_add(
            signal,
            [](gpointer box) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
                return G_SOURCE_CONTINUE;
            },
            dialog));
    }
    gtk_dialog_run(GTK_DIALOG(dialog));
    for (guint const source : sources) g_source_remove(source);
    gtk_widget_destroy(dialog);
}

}  // namespace zorv_platform::desktop
