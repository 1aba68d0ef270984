/*
 * Chooses and plays the sound for a kind of event. kind_sound turns the settings into a kind with
 * its trimmed file, or nothing; play_system_sound does not consult the settings, so a caller that
 * must respect them asks kind_sound first. Playing falls back from the theme player to the media
 * player to the kind's theme sound, and the result of that last step is dropped, so the caller is
 * told of no failure.
 */
#include "app/shell/notices.hpp"

#include "platform/desktop/notify.hpp"
#include "platform/log.hpp"

#include <filesystem>
#include <fstream>

namespace zorv_lib::shell {
namespace {

auto const& notices_log() { return zorv::log::logger<"zorv_lib::support">(); }

std::string trimmed(std::string_view text)
{
    auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string{text};
}

// A regular file (or a link to one) that this process can open for reading.
bool playable_file(std::string const& path)
{
    // The error_code form makes a path that cannot be examined count as unplayable instead of
    // throwing. The type is tested before opening, because opening a folder can succeed and
    // opening a pipe can block.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    std::ifstream const in{path, std::ios::binary};
    return static_cast<bool>(in);
}

class Desktop final : public SoundOutput {
public:
    zorv::Expected<void> play_file(std::string const& path) override
    {
        return zorv_platform::desktop::play_sound_file(path);
    }
    zorv::Expected<void> play_theme_sound(std::string const& event_id) override
    {
        return zorv_platform::desktop::play_event_sound(event_id);
    }
    zorv::Expected<void> play_media_file(std::string const& path) override
    {
        return zorv_platform::desktop::play_media_file(path);
    }
};

}  // namespace

SoundOutput& desktop_sounds()
{
    // Built on the first call and shared by later ones.
    static Desktop output;
    return output;
}

std::string_view theme_sound(std::string_view kind)
{
    if (kind == "complete") return "complete";
    if (kind == "failed") return "dialog-error";
    if (kind == "queueStart") return "message";
    return "dialog-warning";
}

std::optional<KindSound> kind_sound(zorv_core::settings::Sounds const& sounds, std::string_view kind)
{
    if (!sounds.enabled) return std::nullopt;
    // Starting from the queueStop pair lets an unknown kind follow that switch and file, in step
    // with the fallback in theme_sound.
    bool on = sounds.queue_stop;
    std::string const* file = &sounds.queue_stop_file;
    if (kind == "complete") {
        on = sounds.complete;
        file = &sounds.complete_file;
    } else if (kind == "failed") {
        on = sounds.failed;
        file = &sounds.failed_file;
    } else if (kind == "queueStart") {
        on = sounds.queue_start;
        file = &sounds.queue_start_file;
    }
    if (!on) return std::nullopt;
    return KindSound{std::string{kind}, trimmed(*file)};
}

void play_system_sound(std::string_view kind, std::optional<std::string> const& file, SoundOutput& output)
{
    if (file) {
        // A name of nothing but white space becomes empty here and goes to the theme sound without
        // a warning.
        auto const path = trimmed(*file);
        if (!path.empty()) {
            if (!playable_file(path)) {
                notices_log()->warn("sound file {} does not exist; playing the system sound", path);
            } else {
                // The theme player first, then the media player for what it cannot decode.
                if (output.play_file(path)) return;
                auto const media = output.play_media_file(path);
                if (media) return;
                notices_log()->debug("sound file {} cannot be played ({}); playing the system sound", path,
                                     media.error());
            }
        }
    }
    (void)output.play_theme_sound(std::string{theme_sound(kind)});
}

}  // namespace zorv_lib::shell
