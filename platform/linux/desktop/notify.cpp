// Notifications through the desktop's notification server on the session bus, sounds through
// libcanberra (theme sounds, WAV and Vorbis files) and GStreamer (every other file). All of them
// talk to services that may be missing or stuck; every failure comes back as a sentence or a log
// line, and none of them can hold a caller for long.
#include "platform/desktop/notify.hpp"

#include "platform/blocking.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/log.hpp"

#include <canberra.h>
#include <gio/gio.h>
#include <gst/gst.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zorv_platform::desktop {
namespace {

auto const& notify_log() { return zorv::log::logger<"zorv_platform::notify">(); }

// ---------------------------------------------------------------------------------------------
// Notifications

// The notes wait here for the one thread that talks to the server. libnotify's show waits up to
// GDBus's default 25 s for the server's reply and cannot be given a shorter limit, so the call is
// made here with a limit of our own, and nothing waits for it but this thread.
class Notifier {
public:
    static Notifier& instance()
    {
        static Notifier notifier;
        return notifier;
    }

    Notifier(Notifier const&) = delete;
    Notifier& operator=(Notifier const&) = delete;

    void push(std::string title, std::string body)
    {
        {
            std::lock_guard const hold{mutex_};
            if (stopping_) return;
            if (!worker_.joinable()) worker_ = std::thread{[this] { run(); }};
            if (queue_.size() >= NotifyQueueLimit) {
                notify_log()->debug("notification dropped, {} newer ones are waiting: {}", queue_.size(),
                                    queue_.front().title);
                queue_.pop_front();
            }
            queue_.push_back({std::move(title), std::move(body), std::chrono::steady_clock::now()});
        }
        wake_.notify_one();
    }

    ~Notifier()
    {
        {
            std::lock_guard const hold{mutex_};
            stopping_ = true;
        }
        // A call waiting for a stuck server ends at once.
        g_cancellable_cancel(cancel_);
        wake_.notify_one();
        if (worker_.joinable()) worker_.join();
        if (bus_ != nullptr) g_object_unref(bus_);
        g_object_unref(cancel_);
    }

private:
    struct Note {
        std::string title;
        std::string body;
        std::chrono::steady_clock::time_point queued;
    };

    Notifier() = default;

    void run()
    {
        for (;;) {
            Note note;
            {
                std::unique_lock hold{mutex_};
                wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                note = std::move(queue_.front());
                queue_.pop_front();
            }
            if (std::chrono::steady_clock::now() - note.queued > NotifyStaleAfter) {
                notify_log()->debug("notification dropped after waiting too long: {}", note.title);
                continue;
            }
            show(note);
        }
    }

    // Worker thread only; no lock is held, so new notes queue up meanwhile.
    void show(Note const& note)
    {
        zorv_platform::assert_may_block("call the session bus");
        GError* error = nullptr;
        if (bus_ == nullptr) {
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel_, &error);
            if (bus_ == nullptr) {
                report(error);
                return;
            }
        }
        // The body is markup to servers that offer "body-markup" (nearly all do); the title is
        // plain text to every server.
        gchar* body = g_markup_escape_text(note.body.c_str(), -1);
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // The server takes the icon by name and groups the notes under the desktop entry.
        auto const& app_id = application_id();
        if (!app_id.empty()) {
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
        }
        GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Zorv", 0U, app_id.c_str(), note.title.c_str(), body,
                                            &actions, &hints, -1);
        g_free(body);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(NotifyReplyLimit.count()), cancel_, &error);
        if (reply == nullptr) {
            report(error);
            return;
        }
        g_variant_unref(reply);
    }

    void report(GError* error)
    {
        if (error == nullptr) return;
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            notify_log()->debug("notification not shown: {}", error->message);
        }
        g_error_free(error);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Note> queue_;
    bool stopping_ = false;
    std::thread worker_;
    // Worker thread only, apart from the destructor once the worker has ended.
    GDBusConnection* bus_ = nullptr;
    GCancellable* cancel_ = g_cancellable_new();
};

// ---------------------------------------------------------------------------------------------
// Theme sounds and the files the theme player decodes

std::mutex sound_mutex;
ca_context* sound_context = nullptr;  // made on first use, kept for the run

zorv::Expected<void> sound_error(int code) { return zorv::unexpected(std::string{ca_strerror(code)}); }

zorv::Expected<ca_context*> context()
{
    if (sound_context == nullptr) {
        if (int const code = ca_context_create(&sound_context); code != CA_SUCCESS) {
            sound_context = nullptr;
            return zorv::unexpected(std::string{ca_strerror(code)});
        }
        ca_context_change_props(sound_context, CA_PROP_APPLICATION_NAME, "Zorv", nullptr);
    }
    return sound_context;
}

// ---------------------------------------------------------------------------------------------
// Other sound files: one GStreamer playbin at a time

constexpr guint PlayAudioOnly = 1U << 1;  // GST_PLAY_FLAG_AUDIO: no video or subtitles of a file

std::mutex media_mutex;
GstElement* media_playing = nullptr;  // the one playbin that plays or last played
guint media_generation = 0;           // tells the bus watch of a replaced playbin it is stale

// Under `media_mutex`.
void stop_media()
{
    if (media_playing == nullptr) return;
    if (GstBus* bus = gst_element_get_bus(media_playing); bus != nullptr) {
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
    }
    gst_element_set_state(media_playing, GST_STATE_NULL);
    gst_object_unref(media_playing);
    media_playing = nullptr;
}

// On the main loop: a sound that ended gives its output back.
gboolean on_media_message(GstBus*, GstMessage* message, gpointer data)
{
    auto const type = GST_MESSAGE_TYPE(message);
    if (type != GST_MESSAGE_EOS && type != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
    std::lock_guard const hold{media_mutex};
    if (GPOINTER_TO_UINT(data) != media_generation) return G_SOURCE_REMOVE;
    if (media_playing != nullptr) {
        gst_element_set_state(media_playing, GST_STATE_NULL);
        gst_object_unref(media_playing);
        media_playing = nullptr;
    }
    return G_SOURCE_REMOVE;
}

zorv::Expected<void> media_error(GError* error, std::string_view fallback)
{
    std::string message = error != nullptr ? error->message : std::string{fallback};
    if (error != nullptr) g_error_free(error);
    return zorv::unexpected(std::move(message));
}

// Waits until the playbin has decoded its first data (ready to play) or has failed.
zorv::Expected<void> preroll(GstElement* bin)
{
    if (gst_element_set_state(bin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        return zorv::unexpected(std::string{"the file cannot be played"});
    }
    GstBus* bus = gst_element_get_bus(bin);
    auto const until = std::chrono::steady_clock::now() + MediaPrerollLimit;
    zorv::Expected<void> outcome = zorv::unexpected(std::string{"the file did not start playing in time"});
    for (;;) {
        auto const left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        GstMessage* message =
            gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(left.count()),
                                       static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
        if (message == nullptr) break;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            outcome = media_error(error, "the file cannot be played");
            gst_message_unref(message);
            break;
        }
        // Only the pipeline's own message says that every branch is ready.
        bool const done = GST_MESSAGE_SRC(message) == GST_OBJECT(bin);
        gst_message_unref(message);
        if (done) {
            outcome = {};
            break;
        }
    }
    gst_object_unref(bus);
    return outcome;
}

}  // namespace

void notify(std::string const& title, std::string const& body) { Notifier::instance().push(title, body); }

zorv::Expected<void> play_event_sound(std::string const& event_id)
{
    zorv_platform::assert_may_block("play a sound");
    std::lock_guard const lock{sound_mutex};
    auto ctx = context();
    if (!ctx) return zorv::unexpected(ctx.error());
    int const code = ca_context_play(*ctx, 0, CA_PROP_EVENT_ID, event_id.c_str(), nullptr);
    return code == CA_SUCCESS ? zorv::Expected<void>{} : sound_error(code);
}

zorv::Expected<void> play_sound_file(std::string const& path)
{
    zorv_platform::assert_may_block("play a sound");
    std::lock_guard const lock{sound_mutex};
    auto ctx = context();
    if (!ctx) return zorv::unexpected(ctx.error());
    int const code = ca_context_play(*ctx, 0, CA_PROP_MEDIA_FILENAME, path.c_str(), nullptr);
    return code == CA_SUCCESS ? zorv::Expected<void>{} : sound_error(code);
}

zorv::Expected<void> play_media_file(std::string const& path)
{
    zorv_platform::assert_may_block("preroll a sound file");
    GError* error = nullptr;
    if (gst_init_check(nullptr, nullptr, &error) == FALSE) return media_error(error, "GStreamer cannot start");
    std::error_code ignored;
    auto const absolute = std::filesystem::absolute(path, ignored);
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) return media_error(error, "the path is not a file name");

    GstElement* bin = gst_element_factory_make("playbin", nullptr);
    if (bin == nullptr) {
        g_free(uri);
        return zorv::unexpected(std::string{"GStreamer's playbin is not installed"});
    }
    gst_object_ref_sink(bin);
    g_object_set(bin, "uri", uri, "flags", PlayAudioOnly, nullptr);
    g_free(uri);
    if (char const* name = std::getenv("ZORV_AUDIO_SINK"); name != nullptr && *name != '\0') {
        if (GstElement* sink = gst_element_factory_make(name, nullptr); sink != nullptr) {
            g_object_set(bin, "audio-sink", sink, nullptr);
        }
    }

    // The sound before ends first, so that both never compete for the output. The wait for the
    // new one holds no lock: the main loop's end-of-sound handler takes the same one.
    {
        std::lock_guard const hold{media_mutex};
        stop_media();
    }
    if (auto ready = preroll(bin); !ready) {
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_object_unref(bin);
        return ready;
    }
    std::lock_guard const hold{media_mutex};
    stop_media();  // another sound may have started meanwhile
    ++media_generation;
    GstBus* bus = gst_element_get_bus(bin);
    gst_bus_add_watch(bus, on_media_message, GUINT_TO_POINTER(media_generation));
    gst_object_unref(bus);
    gst_element_set_state(bin, GST_STATE_PLAYING);
    media_playing = bin;
    return {};
}

}  // namespace zorv_platform::desktop
