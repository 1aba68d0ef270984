// The desktop services against stand-ins on the private session bus and X server of the test run:
// a notification server that never answers or records what it got, media files made here with
// GStreamer's own encoder, and a tray host that comes and goes.
#include "core/base/rt.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/desktop/tray.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"
#include "zorv/build_config.hpp"

// GoogleTest before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace desktop = zorv_platform::desktop;
namespace rt = zorv_core::rt;
using namespace std::chrono_literals;

constexpr char NotificationsXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// A notification server on a connection and a thread of its own: it owns the well-known name,
// records each note's summary and body, and answers them or, when `silent`, never does.
class FakeNotificationServer {
public:
    struct Note {
        std::string summary;
        std::string body;
        std::string app_icon;
        std::string desktop_entry;  // the hint of that name, empty without one
    };

    explicit FakeNotificationServer(bool silent) : silent_{silent}
    {
        thread_ = std::thread{[this] { run(); }};
        std::unique_lock hold{mutex_};
        ready_.wait(hold, [this] { return owned_ || failed_; });
    }

    ~FakeNotificationServer()
    {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    bool owned() const { return owned_; }

    std::vector<Note> notes()
    {
        std::lock_guard const hold{mutex_};
        return notes_;
    }

private:
    void run()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        auto const flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* bus = address != nullptr
                                   ? g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr)
                                   : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(NotificationsXml, nullptr);
        guint object = 0;
        if (bus != nullptr) {
            static GDBusInterfaceVTable const table{&FakeNotificationServer::on_call, nullptr, nullptr, {}};
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &table, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            std::lock_guard const hold{mutex_};
            owned_ = result == 1;  // the primary owner now
            failed_ = !owned_;
        } else {
            std::lock_guard const hold{mutex_};
            failed_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        // Held calls get their answer now, so that no client waits for a server that has gone.
        for (auto* call : held_) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "server stopped");
        }
        if (object != 0) g_dbus_connection_unregister_object(bus, object);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
                        GVariant* parameters, GDBusMethodInvocation* call, gpointer data)
    {
        auto* self = static_cast<FakeNotificationServer*>(data);
        if (std::string_view{method} == "GetCapabilities") {
            g_dbus_method_invocation_return_value(call, g_variant_new_parsed("(['body', 'body-markup'],)"));
            return;
        }
        char const* icon = nullptr;
        char const* summary = nullptr;
        char const* body = nullptr;
        g_variant_get_child(parameters, 2, "&s", &icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        GVariant* hints = g_variant_get_child_value(parameters, 6);
        char const* entry = "";
        (void)g_variant_lookup(hints, "desktop-entry", "&s", &entry);
        {
            std::lock_guard const hold{self->mutex_};
            self->notes_.push_back({summary, body, icon, entry});
        }
        g_variant_unref(hints);
        if (self->silent_) {
            self->held_.push_back(call);
            return;
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1U));
    }

    bool const silent_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;  // server thread only
    std::mutex mutex_;
    std::condition_variable ready_;
    bool owned_ = false;
    bool failed_ = false;
    std::vector<Note> notes_;
};

bool received(FakeNotificationServer& server, std::string const& summary)
{
    for (auto const& note : server.notes()) {
        if (note.summary == summary) return true;
    }
    return false;
}

TEST(NotificationsTest, aServerThatNeverAnswersHoldsNoCallerAndNoBlockingJob)
{
    FakeNotificationServer server{true};
    ASSERT_TRUE(server.owned());
    rt::Runtime runtime;
    auto const waited = runtime
                            .spawn([]() -> rt::Task<std::chrono::milliseconds> {
                                // The pump's way before: each note handed to the blocking pool.
                                for (int i = 0; i < 20; ++i) {
                                    auto show = [i] { desktop::notify("stalled " + std::to_string(i), "body"); };
                                    rt::spawn_blocking(std::move(show));
                                }
                                auto const start = std::chrono::steady_clock::now();
                                auto job = [] { return 1; };
                                co_await rt::blocking(std::move(job));
                                co_return std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start);
                            })
                            .wait();
    EXPECT_LT(waited, 100ms);
    // The notifier did reach the server, which holds the first note unanswered.
    EXPECT_TRUE(zorv::test::eventually([&] { return !server.notes().empty(); }, 5s));
}

TEST(NotificationsTest, outsideTextArrivesAsTextNotMarkup)
{
    FakeNotificationServer server{false};
    ASSERT_TRUE(server.owned());
    std::string const hostile = R"(<a href="https://example.invalid/">x</a> & <b>co</b>)";
    desktop::notify(hostile, hostile);
    // The summary is plain text to every server; the body is markup and arrives escaped.
    ASSERT_TRUE(zorv::test::eventually([&] { return received(server, hostile); }, 10s));
    for (auto const& note : server.notes()) {
        if (note.summary != hostile) continue;
        EXPECT_EQ(note.body,
                  "&lt;a href=&quot;https://example.invalid/&quot;&gt;x&lt;/a&gt; &amp; &lt;b&gt;co&lt;/b&gt;");
    }
}

// The server shows the program's icon and groups the notes under its desktop entry.
TEST(NotificationsTest, aNoteNamesTheProgramsIconAndDesktopEntry)
{
    FakeNotificationServer server{false};
    ASSERT_TRUE(server.owned());
    desktop::notify("identity", "body");
    ASSERT_TRUE(zorv::test::eventually([&] { return received(server, "identity"); }, 10s));
    for (auto const& note : server.notes()) {
        if (note.summary != "identity") continue;
        EXPECT_EQ(note.app_icon, zorv::build::AppId);
        EXPECT_EQ(note.desktop_entry, zorv::build::AppId);
    }
}

// A short MP3 made with GStreamer's own encoder.
void write_mp3(std::string const& path)
{
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    auto const line = "audiotestsrc num-buffers=20 ! audioconvert ! lamemp3enc ! filesink location=\"" + path + "\"";
    GstElement* pipeline = gst_parse_launch(line.c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool const finished = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end != nullptr) gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    ASSERT_TRUE(finished);
}

TEST(SoundsTest, theMediaPlayerPlaysAnMp3AndRefusesWhatItCannotDecode)
{
    ::setenv("ZORV_AUDIO_SINK", "fakesink", 1);
    zorv::test::TempFolder folder;
    auto const mp3 = (folder.path() / "chime one.mp3").string();
    write_mp3(mp3);
    auto const garbage = (folder.path() / "noise.mp3").string();
    std::ofstream{garbage} << std::string(4096, 'z');
    struct Case {
        char const* name;
        std::string path;
        bool plays;
    };
    Case const cases[] = {
        {"an mp3 with a space in its name", mp3, true},
        {"bytes no decoder knows", garbage, false},
        {"a missing file", (folder.path() / "gone.mp3").string(), false},
        {"the mp3 again, replacing the first", mp3, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const played = desktop::play_media_file(c.path);
        EXPECT_EQ(static_cast<bool>(played), c.plays) << (played ? "" : played.error());
        if (!played) {
            EXPECT_FALSE(played.error().empty());
        }
    }
    // The theme player cannot decode the MP3, which is why the media player is asked at all.
    EXPECT_FALSE(desktop::play_sound_file(mp3));
}

// The tray's two kinds of host, as a panel would offer them.
class TrayHostTest : public ::testing::Test {
protected:
    static void pump_until(std::function<bool()> const& done)
    {
        auto const end = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

TEST_F(TrayHostTest, aWatcherOnTheBusOrAnXembedTrayMeansATray)
{
    EXPECT_FALSE(desktop::tray_host_present()) << "the test session has a tray already";

    guint const watcher = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                         G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr, nullptr);
    pump_until([] { return desktop::tray_host_present(); });
    EXPECT_TRUE(desktop::tray_host_present());
    g_bus_unown_name(watcher);
    pump_until([] { return !desktop::tray_host_present(); });
    EXPECT_FALSE(desktop::tray_host_present());

    GdkDisplay* display = gdk_display_get_default();
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(display));
    GtkWidget* holder = gtk_invisible_new();
    gtk_widget_realize(holder);
    auto const name = "_NET_SYSTEM_TRAY_S" +
                      std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    GdkAtom const selection = gdk_atom_intern(name.c_str(), FALSE);
    ASSERT_TRUE(gtk_selection_owner_set(holder, selection, GDK_CURRENT_TIME));
    EXPECT_TRUE(desktop::tray_host_present());
    gtk_selection_owner_set(nullptr, selection, GDK_CURRENT_TIME);
    gtk_widget_destroy(holder);
    pump_until([] { return !desktop::tray_host_present(); });
    EXPECT_FALSE(desktop::tray_host_present());
}

}  // namespace
