// Telling audio from video in a CODECS list ("avc1.640028,mp4a.40.2"): the HLS and DASH readers
// and the track labels share these tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::media::codecs {

// Whether a codec entry (case and surrounding blanks ignored) names a sound format; the prefix
// list in codecs.cpp is the one authority, so labels and track choice agree on it.
bool is_audio_codec(std::string_view codec);
// The first entry of the comma-separated list that is neither empty, nor audio, nor a subtitle
// codec (stpp, wvtt, tx3g); trimmed, letter case kept.
std::optional<std::string> first_video_codec(std::string_view list);
// The first entry of the list that is an audio codec, trimmed, letter case kept.
std::optional<std::string> first_audio_codec(std::string_view list);
bool has_video_codec(std::string_view list);

}  // namespace zorv_core::media::codecs
