/*
 * Picks one language for the texts the back end shows and turns English sentences into it.
 * detect_language works out a code, load_table stores it for the whole process, and until that
 * happens the code is "en". tr reads the code, maps it to a catalogue slot, parses that slot's
 * JSON at the first lookup and finds the translation under the English text. The plural, error and
 * queue functions build on tr and fill placeholders only after the lookup, because the keys still
 * contain them. A gap along the way yields English, not an error.
 */
#include "app/shell/i18n.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "core/http/error_words.hpp"
#include "core/queues/queues.hpp"
#include "platform/log.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zorv_lib::i18n {

// The embedded catalogues (generated from web/src/i18n, the page's own, at build time).
std::string_view embedded_catalogue(std::string_view code);

namespace {

auto const& i18n_log() { return zorv::log::logger<"zorv_lib::i18n">(); }

// `entries` is filled only inside the call_once on `built` and merely read afterwards, so lookups
// take no lock. Code that changed it later would race with them.
struct Catalogue {
    std::once_flag built;
    std::unordered_map<std::string, std::string> entries;
};

std::shared_mutex language_mutex;
std::string language = "en";  // by language_mutex

// One slot per language with a catalogue, in the order of `Languages` after English.
std::array<Catalogue, Languages.size() - 1> catalogues;

// English has no slot, so a slot is the position in `Languages` less one: "hi" is 0 and "ja" is 8.
// English and unknown codes give none, which tr takes as "say the English text".
std::optional<std::size_t> slot_of(std::string_view code)
{
    auto const found = std::find(Languages.begin() + 1, Languages.end(), code);
    if (found == Languages.end()) return std::nullopt;
    return static_cast<std::size_t>(found - Languages.begin() - 1);
}

// Runs once per catalogue. A parse failure returns normally and so still counts as built: the
// entries stay empty, the warning is not repeated at every lookup, and the language reads as
// English until the program ends.
void build(Catalogue& catalogue, std::string_view code)
{
    auto const value = zorv_core::json::parse(embedded_catalogue(code));
    if (!value) {
        i18n_log()->warn("locale {}: invalid catalog: {}", code, value.error());
        return;
    }
    if (!value->is_object()) {
        i18n_log()->warn("locale {}: invalid catalog: not an object", code);
        return;
    }
    for (auto const& [key, translation] : value->items()) {
        // A value that is not a string is skipped, so its key behaves like a missing one.
        if (translation.is_string()) catalogue.entries.emplace(key, translation.get<std::string>());
    }
}

}  // namespace

std::optional<std::string> match_language(std::string_view name)
{
    auto text = zorv_core::text::trim_spaces(name);
    // With no separator find_first_of gives npos and substr keeps the whole name. An empty name
    // becomes an empty code, which matches nothing.
    text = text.substr(0, text.find_first_of("-_"));
    std::string code{text};
    // Lowers ASCII letters by hand, so the result does not depend on the process's C locale.
    std::transform(code.begin(), code.end(), code.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (std::find(Languages.begin(), Languages.end(), code) == Languages.end()) return std::nullopt;
    return code;
}

Environment process_environment()
{
    return [](char const* name) -> std::optional<std::string> {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment.
        char const* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        // Copied, so the caller holds no pointer into the environment. A variable that is set but
        // empty comes back as an empty string, not as none.
        return std::string{value};
    };
}

std::string detect_language(std::string_view setting, Environment const& environment)
{
    if (auto code = match_language(setting)) return *code;
    // A locale name "ll_CC.codeset@modifier" names the language by what comes before the dot or
    // the at sign; "C" and "POSIX" stand for no language at all.
    auto const from_locale = [](std::string_view locale) -> std::optional<std::string> {
        // The cut must come before match_language, which splits at '-' as well: "de.UTF-8" would
        // otherwise become "de.utf" and match nothing.
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale == "C" || locale == "POSIX") return std::nullopt;
        return match_language(locale);
    };
    if (auto const list = environment("LANGUAGE")) {
        // Takes the first supported entry: "sv:pt_BR:en" skips "sv" and returns "pt". Empty
        // entries match nothing and are passed over.
        std::string_view rest{*list};
        while (!rest.empty()) {
            auto const colon = rest.find(':');
            auto const name = rest.substr(0, colon);
            if (auto code = from_locale(name)) return *code;
            // The last entry has no colon. Without this break npos + 1 would wrap to 0, nothing
            // would be removed, and the loop would never end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // An unsupported value does not end the search: LC_ALL=C with LANG=de_DE.UTF-8 still gives
    // "de".
    for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto const value = environment(name); value && !value->empty()) {
            if (auto code = from_locale(*value)) return *code;
        }
    }
    return "en";
}

std::string load_table(std::string_view code)
{
    auto matched = match_language(code);
    // What is stored is either "en" or a code with a slot, whatever the caller passed.
    std::string chosen = matched && slot_of(*matched) ? *matched : "en";
    std::unique_lock lock{language_mutex};
    language = chosen;
    return chosen;
}

std::string current_language()
{
    // The copy is made under the lock, so a load_table on another thread cannot change the string
    // while it is read.
    std::shared_lock lock{language_mutex};
    return language;
}

std::string tr(std::string_view text)
{
    // One copy of the code serves both the slot and the build, so a language change during the
    // call cannot fill a slot with another language's texts.
    auto const code = current_language();
    auto const slot = slot_of(code);
    if (!slot) return std::string{text};
    auto& catalogue = catalogues[*slot];
    // Threads that meet at a first lookup wait here until one of them has built the catalogue.
    std::call_once(catalogue.built, [&] { build(catalogue, code); });
    auto const found = catalogue.entries.find(std::string{text});
    if (found == catalogue.entries.end() || found->second.empty()) return std::string{text};
    return found->second;
}

std::string plural_category(std::string_view code, std::uint64_t count)
{
    // ICU's rules are built once per language and kept; select() on a built rule set only reads.
    static std::mutex mutex;
    // The mutex covers the map alone. The pointer taken out stays valid after unlocking, because
    // entries are not erased and a rehash does not move the rule sets themselves.
    static std::unordered_map<std::string, std::unique_ptr<icu::PluralRules>> rules;
    icu::PluralRules* chosen = nullptr;
    {
        std::lock_guard lock{mutex};
        auto& slot = rules[std::string{code}];
        if (!slot) {
            UErrorCode status = U_ZERO_ERROR;
            slot.reset(icu::PluralRules::forLocale(icu::Locale{std::string{code}.c_str()}, status));
            // A failed build leaves the slot empty, so the next call tries again while this one
            // falls back to the English rule below.
            if (U_FAILURE(status)) slot.reset();
        }
        chosen = slot.get();
    }
    if (chosen == nullptr) return count == 1 ? "one" : "other";
    std::string category;
    // Russian, for example, gives "one" for 1, "few" for 2 and "many" for 5.
    chosen->select(static_cast<double>(count)).toUTF8String(category);
    return category;
}

std::string tr_plural(std::uint64_t count, std::string_view one, std::string_view other)
{
    auto const code = current_language();
    auto const category = plural_category(code, count);
    std::string text;
    if (code == "en" || !slot_of(code)) {
        text = category == "one" ? std::string{one} : std::string{other};
    } else {
        std::string key{other};
        // tr returns a missing key unchanged, and the comparison below recognises a gap by that.
        // Without the second lookup the user would read the raw "#few" at the end of the text.
        if (category != "other") key.append("#").append(category);
        text = tr(key);
        // A language without its own form of the category says the "other" one.
        if (text == key) text = tr(other);
    }
    return tr_args(std::move(text), {{"n", std::to_string(count)}});
}

// Works in one pass per pair. The search runs over the old text and not over `out`, so a value
// that contains its own placeholder is not expanded again. A later pair does see earlier values:
// "{a} {b}" with a = "{b}" and then b = "x" ends as "x x".
std::string tr_args(std::string text, std::vector<std::pair<std::string_view, std::string>> const& values)
{
    for (auto const& [name, value] : values) {
        std::string placeholder = "{";
        placeholder.append(name).append("}");
        std::string out;
        std::size_t from = 0;
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
            out.append(text, from, at - from);
            out += value;
            from = at + placeholder.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string_view catalogue_text(std::string_view code) { return embedded_catalogue(code); }

// error_words splits the sentence into a code and named arguments; the code selects an English
// pattern, tr translates it, and the arguments go into its placeholders. A sentence without a
// code, or with one not listed here, is returned untouched.
std::string error_text(std::string_view english)
{
    // `text` doubles as the catalogue key, so changing a letter loses its translation. Its
    // placeholders must carry the argument names error_words uses, or they stay visible in the
    // message.
    struct Wording {
        std::string_view code;
        std::string_view text;
    };
    // The same English texts as the page's, so both say a failure alike.
    static constexpr std::array<Wording, 17> Wordings{{
        {"httpStatus", "HTTP {status} {reason}"},
        {"connectionRefused", "Connection refused ({host}, port {port})"},
        {"connectionTimedOut", "Connection timed out ({host}, port {port})"},
        {"networkUnreachable", "Network is unreachable ({host}, port {port})"},
        {"hostUnreachable", "No route to the server ({host}, port {port})"},
        {"connectionReset", "The server closed the connection ({host}, port {port})"},
        {"hostNotFound", "Server not found: {host}"},
        {"noData", "No data received for {seconds} s"},
        {"partialFile", "The connection broke off before the end of the file"},
        {"receiveFailed", "Receiving from the server failed"},
        {"sendFailed", "Sending to the server failed"},
        {"gotNothing", "The server answered with nothing"},
        {"timedOut", "The server did not answer in time"},
        {"badCertificate", "The server's certificate is not valid"},
        {"diskFull", "Not enough disk space: {needed} MB needed and {margin} MB kept free, {free} MB free"},
        {"diskWrite", "Cannot write to the disk: {error}"},
        {"diskCreate", "Cannot create {path}: {error}"},
    }};
    // The system's reasons a user can put right, in the language; any other by its code alone.
    static constexpr std::array<Wording, 6> DiskReasons{{
        {"noSpace", "the disk is full"},
        {"quota", "the disk quota is used up"},
        {"noPermission", "permission denied"},
        {"readOnly", "the disk is read-only"},
        {"nameTooLong", "the file name is too long"},
        {"noSuchFolder", "the folder does not exist"},
    }};
    auto const words = zorv_core::http::error_words(english);
    if (!words) return std::string{english};
    auto const wording =
        std::find_if(Wordings.begin(), Wordings.end(), [&](auto const& w) { return w.code == words->code; });
    if (wording == Wordings.end()) return std::string{english};
    // Gives an empty view both for an absent argument and for an empty one; the disk branch treats
    // the two alike.
    auto const arg = [&](std::string_view name) {
        auto const found =
            std::find_if(words->args.begin(), words->args.end(), [&](auto const& a) { return a.first == name; });
        return found == words->args.end() ? std::string_view{} : std::string_view{found->second};
    };
    bool const disk = words->code == "diskWrite" || words->code == "diskCreate";
    std::vector<std::pair<std::string_view, std::string>> values;
    for (auto const& [name, value] : words->args) {
        if (words->code == "httpStatus" && name == "reason") {
            // A reason phrase the catalogue knows is said in the language; any other stays English.
            values.emplace_back(name, tr(value));
        } else if (disk && name == "error") {
            // Three steps, best wording first: a listed reason is translated ("noSpace" ends the
            // sentence with "the disk is full"), otherwise a system code is named ("system error
            // 5"), otherwise the core's own text stays.
            auto const reason = std::find_if(DiskReasons.begin(), DiskReasons.end(),
                                             [&](auto const& r) { return r.code == arg("reason"); });
            if (reason != DiskReasons.end()) {
                values.emplace_back(name, tr(reason->text));
            } else if (!arg("system").empty()) {
                values.emplace_back(name, tr_args(tr("system error {code}"), {{"code", std::string{arg("system")}}}));
            } else {
                values.emplace_back(name, value);
            }
        } else {
            values.emplace_back(name, value);
        }
    }
    // Trimmed because an empty reason phrase would leave "HTTP 404 " with a space at its end.
    return std::string{zorv_core::text::trim_spaces(tr_args(tr(wording->text), values))};
}

std::string queue_name(std::string_view id, std::string_view name)
{
    // The id decides, not the name: a user's own queue keeps its name even when the catalogue has
    // an entry for that text.
    if (zorv_core::queues::is_builtin_id(id)) return tr(name);
    return std::string{name};
}

}  // namespace zorv_lib::i18n
