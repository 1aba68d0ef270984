// Desktop notifications and sounds for what happened while no window may be open: the gate of
// the `notifications` setting, the choice of a kind's sound by the `sounds` settings, and the
// player that plays a chosen file or the kind's sound of the desktop's sound theme.
#pragma once

#include "core/settings/settings.hpp"
#include "platform/expected.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::shell {

// Where sounds go: the desktop's sound service in the program, a recorder in tests.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    virtual zorv::Expected<void> play_file(std::string const& path) = 0;
    virtual zorv::Expected<void> play_theme_sound(std::string const& event_id) = 0;
    // A file the theme player cannot decode (MP3); one such sound at a time.
    virtual zorv::Expected<void> play_media_file(std::string const& path) = 0;
};

// The desktop's sound service: a file through the sound-theme player, and a file it cannot
// decode (MP3) through the media framework, one at a time.
SoundOutput& desktop_sounds();

// The sound-theme event of a sound kind ("complete", "failed", "queueStart", any other text
// counting as "queueStop").
std::string_view theme_sound(std::string_view kind);

// What `sounds` says for a kind: nothing when sounds or the kind's switch are off, else the
// kind's own file, trimmed (empty: the theme's sound).
struct KindSound {
    std::string kind;
    std::string file;
};
std::optional<KindSound> kind_sound(zorv_core::settings::Sounds const& sounds, std::string_view kind);

// Plays the file when one is given and can be played (by the theme player, else by the media
// player), else the kind's theme sound. Does not look at the settings. A missing, unreadable or
// folder path is logged and gives the theme sound.
void play_system_sound(std::string_view kind, std::optional<std::string> const& file, SoundOutput& output);

}  // namespace zorv_lib::shell
