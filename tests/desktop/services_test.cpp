// The desktop services against stand-ins on the private session bus and X server of the test run:
// a notification server that never answers or records what it got, media files made here with
// GStreamer's own encoder, and a tray host that comes and goes.
#include "core/base/rt.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/desktop/tray.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_notification_server.hpp"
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

using zorv::test::FakeNotificationServer;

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
