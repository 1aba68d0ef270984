// Telling audio from video in a CODECS list ("avc1.640028,mp4a.40.2"): the HLS and DASH readers
// and the track labels share these tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv_media::codecs {

// One codec entry, trimmed and in any letter case: mp3, or a name beginning with mp4a, ac-3, ec-3,
// ac-4, opus, flac, mp3, alac, the four dts forms or vorbis.
bool is_audio_codec(std::string_view codec);
// The first entry of the comma-separated list that is neither empty, nor audio, nor a subtitle
// codec (stpp, wvtt, tx3g); trimmed, letter case kept.
std::optional<std::string> first_video_codec(std::string_view list);
// The first entry of the list that is an audio codec, trimmed, letter case kept.
std::optional<std::string> first_audio_codec(std::string_view list);
bool has_video_codec(std::string_view list);

}  // namespace zorv_media::codecs
