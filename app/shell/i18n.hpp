// The interface languages on the back end's side: which language the user wants, and the
// translation of the texts the back end shows itself (tray, notifications, window titles, update
// messages). English is the key of every text; each other language has a catalogue that maps
// the English text to its translation, embedded in the program and parsed at its first lookup.
//
//   i18n::load_table(i18n::detect_language(settings.language));
//   auto line = i18n::tr_args(i18n::tr("Cannot add {url}: {error}"),
//                             {{"url", url}, {"error", why}});
//
// Any thread: the current language is read under a shared lock, and each catalogue is built once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_lib::i18n {

// The supported languages in menu order; English first, then the nine with a catalogue.
inline constexpr std::array<std::string_view, 10> Languages{"en", "hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja"};

// The supported code a language name stands for: the part before the first '-' or '_', trimmed
// and lower-cased, when it is one of the ten codes ("pt_BR" → "pt", "zh-Hant-TW" → "zh").
std::optional<std::string> match_language(std::string_view name);

// Reads one environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(char const* name)>;
// The process environment.
Environment process_environment();

// The language for the setting: the setting itself when it names a supported language, else the
// first supported one of the user's preferred languages (LANGUAGE, a colon list, then LC_ALL,
// LC_MESSAGES and LANG, each without ".codeset" and "@modifier"; "C" and "POSIX" name none),
// else English. Never fails.
std::string detect_language(std::string_view setting, Environment const& environment = process_environment());

// Makes the language current (anything without a catalogue becomes "en") and returns its code.
std::string load_table(std::string_view code);
// The current language's code.
std::string current_language();

// `text` rendered in the selected language. Falls back to the English key when the catalogue has
// no entry or an empty one, so a gap never shows a blank label.
std::string tr(std::string_view text);
// A text about `count` in the form the selected language's plural rules (ICU's, the same CLDR
// rules as the page's Intl.PluralRules) choose: `other` is the catalogue's key, and a language
// keeps its form of another category under the key followed by "#" and the category
// ("{n} downloads finished#one"); English says `one` for the category "one". "{n}" becomes the
// count; any other placeholder is left for tr_args.
std::string tr_plural(std::uint64_t count, std::string_view one, std::string_view other);
// The plural category ("one", "few", "many", "other", ...) of a count in a language.
std::string plural_category(std::string_view code, std::uint64_t count);

// Replaces every "{name}" of each pair in turn, each on the result of the one before.
std::string tr_args(std::string text, std::vector<std::pair<std::string_view, std::string>> const& values);

// A sentence of the core about a failed request in the selected language, worded by its code
// (http::error_words) where it has one; any other sentence stays as the core said it.
std::string error_text(std::string_view english);

// A queue's name as the user sees it: the two built-in queues in the selected language.
std::string queue_name(std::string_view id, std::string_view name);

// The embedded catalogue of a language as JSON text; empty for English or an unknown code.
std::string_view catalogue_text(std::string_view code);

}  // namespace zorv_lib::i18n
