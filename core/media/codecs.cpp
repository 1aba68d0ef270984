/*
 * Sorts the entries of a codec list into audio, subtitle and, by elimination, video. One scanner
 * walks the comma-separated list and takes a test, so the two look-ups differ in that test alone.
 */
#include "core/media/codecs.hpp"

#include "core/base/text.hpp"

#include <array>

namespace zorv_core::media::codecs {

namespace text = zorv_core::text;

namespace {

template <class Visit>
std::optional<std::string> first_codec_entry(std::string_view list, Visit keep)
{
    while (true) {
        // Without a comma this is npos, and the substr below then takes the whole rest as the last
        // entry.
        auto const comma = list.find(',');
        auto const entry = text::trim_white_space(list.substr(0, comma));
        if (!entry.empty() && keep(entry)) return std::string{entry};
        if (comma == std::string_view::npos) return std::nullopt;
        list.remove_prefix(comma + 1);
    }
}

bool subtitle_codec(std::string_view entry)
{
    auto const lower = text::ascii_lower(entry);
    return lower.size() >= 4 && (lower.starts_with("stpp") || lower.starts_with("wvtt") || lower.starts_with("tx3g"));
}

}  // namespace

bool is_audio_codec(std::string_view codec)
{
    auto const lower = text::ascii_lower(text::trim_white_space(codec));
    if (lower.size() < 3) return false;
    // Three characters can match "mp3" alone; longer entries go by prefix, so "mp4a.40.2" is audio
    // through "mp4a".
    if (lower.size() == 3) return lower == "mp3";
    static constexpr std::array<std::string_view, 12> prefixes{"mp4a", "ac-3", "ec-3", "ac-4", "opus", "flac",
                                                               "mp3",  "alac", "dtsc", "dtse", "dtsh", "dtsx"};
    for (auto const prefix : prefixes) {
        if (lower.starts_with(prefix)) return true;
    }
    return lower.size() >= 6 && lower.starts_with("vorbis");
}

std::optional<std::string> first_video_codec(std::string_view list)
{
    // An unknown codec passes both tests and counts as video, so a new video format needs no entry
    // here.
    return first_codec_entry(list,
                             [](std::string_view entry) { return !is_audio_codec(entry) && !subtitle_codec(entry); });
}

std::optional<std::string> first_audio_codec(std::string_view list)
{
    return first_codec_entry(list, [](std::string_view entry) { return is_audio_codec(entry); });
}

bool has_video_codec(std::string_view list) { return first_video_codec(list).has_value(); }

}  // namespace zorv_core::media::codecs
