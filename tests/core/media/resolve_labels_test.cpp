/*
 * Checks the texts shown for video and audio streams and the codec and language lookups they build
 * on. Most tests run a table of inputs through one function and print the expected text or the
 * input on failure. A label is made of the parts that are known, joined by a middle dot, with a
 * fixed word when nothing usable is left. The last test covers the sorting of codec entries into
 * audio and video that picks the codec part.
 */
#include "core/media/codecs.hpp"
#include "core/media/resolve.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace resolve = zorv_core::media::resolve;
namespace codecs = zorv_core::media::codecs;

TEST(StreamLabels, videoLabelJoinsHeightBandwidthAndVideoCodec)
{
    struct VideoLabelCase {
        std::optional<std::uint32_t> height;
        std::optional<std::uint64_t> bandwidth;
        std::optional<std::string_view> codecs;
        std::string_view expected;
    };
    // A bandwidth of 0 counts as unknown. The unit is chosen before rounding: 999500 is below a
    // million, so it rounds to 1000 kbps and not to 1.0 Mbps. The codec part is the first video
    // entry, trimmed; subtitle and audio entries are passed over, which leaves just 480p.
    VideoLabelCase const cases[] = {
        {1080, 5'000'000, "avc1.640028,mp4a.40.2", "1080p \u00B7 5.0 Mbps \u00B7 avc1.640028"},
        {720, std::nullopt, std::nullopt, "720p"},
        {std::nullopt, std::nullopt, std::nullopt, "Default"},
        {std::nullopt, 0, std::nullopt, "Default"},
        {std::nullopt, 999'499, std::nullopt, "999 kbps"},
        {std::nullopt, 999'500, std::nullopt, "1000 kbps"},
        {std::nullopt, 1'000'000, std::nullopt, "1.0 Mbps"},
        {std::nullopt, 2'500'000, std::nullopt, "2.5 Mbps"},
        {480, std::nullopt, "stpp.ttml.im1t,mp4a.40.2", "480p"},
        {std::nullopt, std::nullopt, " ec-3 , hvc1.2.4.L120.90 ", "hvc1.2.4.L120.90"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(resolve::video_label(c.height, c.bandwidth, c.codecs), c.expected) << c.expected;
    }
}

TEST(StreamLabels, audioLabelNamesLanguageCodecAndBandwidth)
{
    struct AudioLabelCase {
        std::optional<std::string_view> name;
        std::optional<std::string_view> language;
        std::optional<std::string_view> codecs;
        std::optional<std::uint64_t> bandwidth;
        std::string_view expected;
    };
    // A given name wins, but a blank one counts as missing. The language lookup uses the
    // lower-cased part before the hyphen or underscore, so pt_BR finds Portuguese, while the
    // brackets keep the tag as written. Only the exact und is dropped entirely; UND still shows.
    AudioLabelCase const cases[] = {
        {"Commentary", "en-GB", "mp4a.40.2", 128'000, "Commentary (en-GB) \u00B7 AAC \u00B7 128 kbps"},
        {std::nullopt, "EN", std::nullopt, std::nullopt, "English (EN)"},
        {std::nullopt, "pt_BR", std::nullopt, std::nullopt, "Portuguese (pt_BR)"},
        {"  ", "ger", std::nullopt, std::nullopt, "German (ger)"},
        {std::nullopt, "und", std::nullopt, std::nullopt, "Audio"},
        {std::nullopt, "UND", std::nullopt, std::nullopt, "Audio (UND)"},
        {std::nullopt, "xx", std::nullopt, std::nullopt, "Audio (xx)"},
        {std::nullopt, "-x", std::nullopt, std::nullopt, "Audio (-x)"},
        {std::nullopt, std::nullopt, "avc1.64001f,ec-3", std::nullopt, "Audio \u00B7 E-AC-3"},
        {std::nullopt, std::nullopt, "mp4a.40.34", std::nullopt, "Audio \u00B7 MP3"},
        {std::nullopt, std::nullopt, "avc1", 0, "Audio"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(resolve::audio_label(c.name, c.language, c.codecs, c.bandwidth), c.expected) << c.expected;
    }
}

TEST(StreamLabels, codecNamesAndLanguageTable)
{
    // Matching ignores case and outer spaces. An unknown entry comes back trimmed but otherwise
    // unchanged, and ac is too short to match ac-3. The number after mp4a matters: 40.5 is AAC, 6B
    // is MP3.
    std::pair<std::string_view, std::string_view> const names[] = {
        {"mp4a.6B", "MP3"}, {"ac", "ac"},         {"mp3", "MP3"},
        {"dts", "DTS"},     {"abc", "abc"},       {"mp4a.40.5", "AAC"},
        {"EC-3", "E-AC-3"}, {"ac-3", "AC-3"},     {"ac-4.02.01.01", "AC-4"},
        {"Opus", "Opus"},   {"vorbis", "Vorbis"}, {"fLaC", "FLAC"},
        {"alac", "ALAC"},   {"dtsc", "DTS"},      {" Foo.1 ", "Foo.1"},
    };
    for (auto const& [entry, name] : names) EXPECT_EQ(resolve::audio_codec_name(entry), name) << entry;

    // Two-letter and three-letter codes share the table, and a code must match as a whole, so engl
    // does not find English.
    EXPECT_EQ(resolve::language_name("nob"), "Norwegian");
    EXPECT_EQ(resolve::language_name("rum"), "Romanian");
    EXPECT_EQ(resolve::language_name("zh"), "Chinese");
    EXPECT_EQ(resolve::language_name("engl"), std::nullopt);
    EXPECT_EQ(resolve::language_name("EN"), std::nullopt);  // callers lower-case first
}

TEST(StreamCodecs, tellsAudioFromVideoAndSubtitles)
{
    EXPECT_TRUE(codecs::is_audio_codec("MP4A.40.2"));
    EXPECT_TRUE(codecs::is_audio_codec(" opus"));
    EXPECT_TRUE(codecs::is_audio_codec("vorbis"));
    // A shortened name is not accepted, neither mp4 nor vorbi. The entry dts is not audio here
    // although audio_codec_name has a display name for it.
    EXPECT_FALSE(codecs::is_audio_codec("mp4"));
    EXPECT_FALSE(codecs::is_audio_codec("dts"));
    EXPECT_FALSE(codecs::is_audio_codec("vorbi"));

    // The empty entry and the subtitle entry wvtt are skipped, and the match keeps its original
    // case.
    EXPECT_EQ(codecs::first_video_codec("mp4a.40.2, ,wvtt,AVC1.4d401f"), "AVC1.4d401f");
    EXPECT_EQ(codecs::first_video_codec("mp4a.40.2,stpp"), std::nullopt);
    // List order decides between two audio entries, and the result is trimmed.
    EXPECT_EQ(codecs::first_audio_codec("avc1.64001f, ec-3 ,mp4a.40.2"), "ec-3");
    EXPECT_EQ(codecs::first_audio_codec(""), std::nullopt);
    EXPECT_TRUE(codecs::has_video_codec("hvc1,mp4a.40.2"));
    EXPECT_FALSE(codecs::has_video_codec("mp4a.40.2"));
}
