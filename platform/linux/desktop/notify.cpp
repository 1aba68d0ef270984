// Notifications through libnotify and sounds through libcanberra. Both talk to services (the
// notification daemon on the session bus, the sound server) that may be missing; every failure
// comes back as a sentence.
#include "platform/desktop/notify.hpp"

#include <canberra.h>
#include <libnotify/notify.h>

#include <mutex>

namespace zorv_platform::desktop {
namespace {

std::mutex notify_mutex;
std::mutex sound_mutex;
ca_context* sound_context = nullptr;  // made on first use, kept for the run

zorv::Expected<void> sound_error(int code) { return zorv::unexpected(std::string{ca_strerror(code)}); }

}  // namespace

zorv::Expected<void> notify(std::string const& title, std::string const& body)
{
    std::lock_guard const lock{notify_mutex};
    if (!notify_is_initted() && !notify_init("Zorv")) {
        return zorv::unexpected(std::string{"notifications are not available"});
    }
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool const shown = notify_notification_show(note, &error) != FALSE;
    g_object_unref(note);
    if (!shown) {
        std::string message = error != nullptr ? error->message : "the notification was not shown";
        if (error != nullptr) g_error_free(error);
        return zorv::unexpected(std::move(message));
    }
    return {};
}

namespace {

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

}  // namespace

zorv::Expected<void> play_event_sound(std::string const& event_id)
{
    std::lock_guard const lock{sound_mutex};
    auto ctx = context();
    if (!ctx) return zorv::unexpected(ctx.error());
    int const code = ca_context_play(*ctx, 0, CA_PROP_EVENT_ID, event_id.c_str(), nullptr);
    return code == CA_SUCCESS ? zorv::Expected<void>{} : sound_error(code);
}

zorv::Expected<void> play_sound_file(std::string const& path)
{
    std::lock_guard const lock{sound_mutex};
    auto ctx = context();
    if (!ctx) return zorv::unexpected(ctx.error());
    int const code = ca_context_play(*ctx, 0, CA_PROP_MEDIA_FILENAME, path.c_str(), nullptr);
    return code == CA_SUCCESS ? zorv::Expected<void>{} : sound_error(code);
}

}  // namespace zorv_platform::desktop
