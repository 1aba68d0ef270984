// The readable labels of video variants and audio tracks, and the English language names they use.
#include "core/base/text.hpp"
#include "core/media/codecs.hpp"
#include "core/media/resolve.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zorv_core::media::resolve {

namespace text = zorv_core::text;

namespace {

// A middle dot with a space on each side, so a finished label reads like "1080p · 5.0 Mbps".
constexpr std::string_view LabelSeparator = " \u00B7 ";

// The separator goes in only when text already stands before it, so a single part stays bare and
// an empty list gives an empty string.
std::string join_label_parts(std::vector<std::string> const& parts)
{
    std::string out;
    for (auto const& part : parts) {
        if (!out.empty()) out += LabelSeparator;
        out += part;
    }
    return out;
}

// Two-letter and three-letter codes (both forms where they differ) of the languages we name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 49> LanguageCodes{{
    {"en", "English"},    {"eng", "English"},   {"es", "Spanish"},    {"spa", "Spanish"},    {"fr", "French"},
    {"fra", "French"},    {"fre", "French"},    {"de", "German"},     {"deu", "German"},     {"ger", "German"},
    {"it", "Italian"},    {"ita", "Italian"},   {"pt", "Portuguese"}, {"por", "Portuguese"}, {"nl", "Dutch"},
    {"nld", "Dutch"},     {"dut", "Dutch"},     {"sv", "Swedish"},    {"swe", "Swedish"},    {"no", "Norwegian"},
    {"nb", "Norwegian"},  {"nor", "Norwegian"}, {"nob", "Norwegian"}, {"da", "Danish"},      {"dan", "Danish"},
    {"fi", "Finnish"},    {"fin", "Finnish"},   {"pl", "Polish"},     {"pol", "Polish"},     {"cs", "Czech"},
    {"ces", "Czech"},     {"cze", "Czech"},     {"tr", "Turkish"},    {"tur", "Turkish"},    {"el", "Greek"},
    {"ell", "Greek"},     {"gre", "Greek"},     {"ru", "Russian"},    {"rus", "Russian"},    {"uk", "Ukrainian"},
    {"ukr", "Ukrainian"}, {"ar", "Arabic"},     {"ara", "Arabic"},    {"he", "Hebrew"},      {"heb", "Hebrew"},
    {"hi", "Hindi"},      {"hin", "Hindi"},     {"bn", "Bengali"},    {"ben", "Bengali"},
}};
// Searched by `language_name` after the table above. The count in the type has to follow the rows:
// one row too many does not compile, one too few leaves an empty pair, which a code of two or
// three characters cannot match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> MoreLanguageCodes{{
    {"ta", "Tamil"},      {"tam", "Tamil"},      {"te", "Telugu"},   {"tel", "Telugu"},    {"ja", "Japanese"},
    {"jpn", "Japanese"},  {"ko", "Korean"},      {"kor", "Korean"},  {"zh", "Chinese"},    {"zho", "Chinese"},
    {"chi", "Chinese"},   {"th", "Thai"},        {"tha", "Thai"},    {"vi", "Vietnamese"}, {"vie", "Vietnamese"},
    {"id", "Indonesian"}, {"ind", "Indonesian"}, {"ms", "Malay"},    {"msa", "Malay"},     {"may", "Malay"},
    {"hu", "Hungarian"},  {"hun", "Hungarian"},  {"ro", "Romanian"}, {"ron", "Romanian"},  {"rum", "Romanian"},
}};

}  // namespace

std::string bandwidth_text(std::uint64_t bits_per_second)
{
    // Adding 500 before the division rounds to the nearest thousand: 128,500 gives "129 kbps".
    // Just under the limit, 999,999 gives "1000 kbps", while 1,000,000 goes on to "1.0 Mbps".
    if (bits_per_second < 1'000'000) return fmt::format("{} kbps", (bits_per_second + 500) / 1000);
    return fmt::format("{:.1f} Mbps", static_cast<double>(bits_per_second) / 1'000'000.0);
}

// Parts that are not known are left out, in the fixed order height, bandwidth, codec. A bandwidth
// of 0 counts as not known.
std::string video_label(std::optional<std::uint32_t> height, std::optional<std::uint64_t> bandwidth,
                        std::optional<std::string_view> codecs)
{
    std::vector<std::string> parts;
    if (height) parts.push_back(fmt::format("{}p", *height));
    if (bandwidth && *bandwidth != 0) parts.push_back(bandwidth_text(*bandwidth));
    if (codecs) {
        if (auto video = codecs::first_video_codec(*codecs)) parts.push_back(std::move(*video));
    }
    // Without this a variant that tells nothing about itself would get an empty label.
    if (parts.empty()) return "Default";
    return join_label_parts(parts);
}

// The track's own name wins over its language; the language tag follows in brackets either way.
// The name "Commentary" with "en" gives "Commentary (en)", and no name with "pt-BR" gives
// "Portuguese (pt-BR)".
std::string audio_label(std::optional<std::string_view> name, std::optional<std::string_view> language,
                        std::optional<std::string_view> codecs, std::optional<std::uint64_t> bandwidth)
{
    std::optional<std::string_view> lang;
    if (language) {
        auto const trimmed = text::trim_white_space(*language);
        // "und" is the standard code for an undetermined language, so it counts as no language,
        // like a blank one.
        if (!trimmed.empty() && trimmed != "und") lang = trimmed;
    }
    std::string base;
    if (name && !text::trim_white_space(*name).empty()) {
        base = text::trim_white_space(*name);
    } else if (lang) {
        // Only the part before the first "-" or "_" is looked up, in lower case because the tables
        // hold lower-case keys: "EN_us" becomes "en". Without a separator the whole tag is taken.
        auto const primary = text::ascii_lower(lang->substr(0, lang->find_first_of("-_")));
        auto const english = primary.empty() ? std::nullopt : language_name(primary);
        // A language outside the tables still shows through its tag: "xx" gives "Audio (xx)".
        base = english ? std::string{*english} : std::string{"Audio"};
    } else {
        base = "Audio";
    }
    if (lang) base += fmt::format(" ({})", *lang);

    std::vector<std::string> parts{std::move(base)};
    if (codecs) {
        if (auto audio = codecs::first_audio_codec(*codecs)) parts.push_back(audio_codec_name(*audio));
    }
    if (bandwidth && *bandwidth != 0) parts.push_back(bandwidth_text(*bandwidth));
    return join_label_parts(parts);
}

// The match is exact and case-sensitive, so callers lower the code first. The view returned points
// at a string literal and stays valid for the whole run.
std::optional<std::string_view> language_name(std::string_view code)
{
    if (code.size() != 2 && code.size() != 3) return std::nullopt;
    for (auto const& [key, name] : LanguageCodes) {
        if (key == code) return name;
    }
    for (auto const& [key, name] : MoreLanguageCodes) {
        if (key == code) return name;
    }
    return std::nullopt;
}

// Matching is done on a lower-case copy, but a codec that is not recognised comes back trimmed and
// in its own spelling.
std::string audio_codec_name(std::string_view codec)
{
    auto const written = text::trim_white_space(codec);
    auto const lower = text::ascii_lower(written);
    // These are MP3 carried under an "mp4a" name, so they must be tested before the prefix table,
    // which would call them AAC.
    if (lower == "mp4a.6b" || lower == "mp4a.69" || lower == "mp4a.40.34") return "MP3";
    if (lower.size() < 3) return std::string{written};
    if (lower.starts_with("mp3")) return "MP3";
    if (lower.size() == 3) return lower.starts_with("dts") ? "DTS" : std::string{written};
    // Compared as prefixes, so profile suffixes do not matter: "mp4a.40.2" gives "AAC" and "dtsc"
    // gives "DTS".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> names{{
        {"mp4a", "AAC"},
        {"ec-3", "E-AC-3"},
        {"ac-3", "AC-3"},
        {"ac-4", "AC-4"},
        {"opus", "Opus"},
        {"vorbis", "Vorbis"},
        {"flac", "FLAC"},
        {"alac", "ALAC"},
        {"dts", "DTS"},
    }};
    for (auto const& [prefix, name] : names) {
        if (lower.starts_with(prefix)) return std::string{name};
    }
    return std::string{written};
}

}  // namespace zorv_core::media::resolve
