// Desktop notifications and sounds. Both work without their services: the call answers an error
// sentence and nothing else happens. Any thread.
#pragma once

#include "platform/expected.hpp"

#include <string>

namespace zorv_platform::desktop {

// Shows a notification with the program's name as the sender.
zorv::Expected<void> notify(std::string const& title, std::string const& body);

// Plays a sound of the sound theme by its event id ("complete", "dialog-error").
zorv::Expected<void> play_event_sound(std::string const& event_id);
// Plays a sound file.
zorv::Expected<void> play_sound_file(std::string const& path);

}  // namespace zorv_platform::desktop
