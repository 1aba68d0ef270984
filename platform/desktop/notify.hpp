// Desktop notifications and sounds. Both work without their services: the call answers an error
// sentence (or, for notifications, drops the note with a log line) and nothing else happens.
// Any thread.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <string>

namespace zorv_platform::desktop {

// Queues a notification with the program's name as the sender and returns at once. One thread of
// its own hands the queued notes to the notification server, each with a short reply limit, so a
// server that never answers costs that thread and nothing else: at most `NotifyQueueLimit` notes
// wait (a new one pushes out the oldest), and a note that waited longer than `NotifyStaleAfter`
// is dropped, since it no longer says anything current. The title is plain text to the server;
// the body is escaped for the server's markup, so outside text (addresses, file names, server
// messages) shows as written and never becomes a link.
void notify(std::string const& title, std::string const& body);

inline constexpr std::size_t NotifyQueueLimit = 8;
inline constexpr std::chrono::seconds NotifyStaleAfter{15};
inline constexpr std::chrono::milliseconds NotifyReplyLimit{2000};

// Plays a sound of the sound theme by its event id ("complete", "dialog-error").
zorv::Expected<void> play_event_sound(std::string const& event_id);
// Plays a sound file through the sound-theme player, which decodes WAV and Ogg Vorbis only.
zorv::Expected<void> play_sound_file(std::string const& path);
// Plays a sound file through the media framework (MP3 and the other formats its plug-ins decode).
// One file plays at a time: a new one ends the one before. The call waits until the file is
// decoded far enough to know that it plays (at most `MediaPrerollLimit`) and answers an error when
// it does not. `ZORV_AUDIO_SINK` names the output element in place of the desktop's
// ("fakesink" in tests).
zorv::Expected<void> play_media_file(std::string const& path);

inline constexpr std::chrono::milliseconds MediaPrerollLimit{3000};

}  // namespace zorv_platform::desktop
