/*
 * Builds the default settings, repairs a record so that its limits hold, chooses the category of a
 * download and converts the record to and from JSON. The constant tables feed both the defaults
 * and the checks of `normalize`. A record read from JSON comes back as written, so `normalize` has
 * to run before `category_for` can count on lower-case extensions and a general category. The
 * member tables that drive the JSON conversion stand in the header; only the duplicate action has
 * its own codec here.
 */
#include "core/settings/settings.hpp"

#include "core/base/json.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <array>

namespace zorv_core::settings {
namespace {

using namespace std::string_view_literals;

// ----------------------------------------------------------------------------------------------
// Constant tables

constexpr std::array CompressedExtensions{"zip"sv, "rar"sv, "7z"sv,  "gz"sv,  "tgz"sv, "bz2"sv, "tbz2"sv,
                                          "xz"sv,  "txz"sv, "zst"sv, "tar"sv, "lz"sv,  "lzh"sv, "arj"sv,
                                          "ace"sv, "cab"sv, "z"sv,   "sit"sv, "sitx"sv};
// Sorting and capturing are separate choices: "txt", "csv" and "md" belong to this category but
// are absent from `DefaultCaptureExtensions`, so by default they are sorted here without being
// captured.
constexpr std::array DocumentExtensions{"pdf"sv, "doc"sv, "docx"sv, "xls"sv, "xlsx"sv, "ppt"sv, "pptx"sv, "pps"sv,
                                        "odt"sv, "ods"sv, "odp"sv,  "rtf"sv, "txt"sv,  "csv"sv, "epub"sv, "md"sv};
constexpr std::array MusicExtensions{"mp3"sv, "wav"sv,  "wma"sv, "aac"sv,  "m4a"sv, "m4b"sv,  "flac"sv,
                                     "ogg"sv, "opus"sv, "aif"sv, "aiff"sv, "mid"sv, "midi"sv, "ra"sv};
constexpr std::array ProgramExtensions{"exe"sv, "msi"sv, "msix"sv,     "msu"sv, "dmg"sv, "pkg"sv, "deb"sv,
                                       "rpm"sv, "apk"sv, "appimage"sv, "jar"sv, "iso"sv, "img"sv, "bin"sv};
constexpr std::array VideoExtensions{"mp4"sv,  "mkv"sv, "avi"sv,  "mov"sv,  "wmv"sv, "flv"sv,
                                     "webm"sv, "m4v"sv, "mpg"sv,  "mpeg"sv, "3gp"sv, "ts"sv,
                                     "ogv"sv,  "rm"sv,  "rmvb"sv, "asf"sv,  "vob"sv, "m2ts"sv};

// The ids of the built-in categories; a category with one of these ids counts as built in.
constexpr std::array BuiltinIds{"general"sv, "compressed"sv, "documents"sv, "music"sv, "programs"sv, "video"sv};
// The fallback category: `category_for` leaves it out of its matching passes, and `normalize`
// inserts it when it is missing.
constexpr std::string_view GeneralId = "general";

// lzh stands before lz: the list keeps the order users have always seen.
constexpr std::array DefaultCaptureExtensions{
    "3gp"sv,  "7z"sv,  "aac"sv,  "ace"sv, "aif"sv,  "aiff"sv, "apk"sv,  "appimage"sv, "arj"sv,  "asf"sv,
    "avi"sv,  "bin"sv, "bz2"sv,  "cab"sv, "deb"sv,  "dmg"sv,  "doc"sv,  "docx"sv,     "epub"sv, "exe"sv,
    "flac"sv, "flv"sv, "gz"sv,   "img"sv, "iso"sv,  "jar"sv,  "lzh"sv,  "lz"sv,       "m4a"sv,  "m4b"sv,
    "m4v"sv,  "mkv"sv, "mov"sv,  "mp3"sv, "mp4"sv,  "mpeg"sv, "mpg"sv,  "msi"sv,      "msix"sv, "msu"sv,
    "ogg"sv,  "ogv"sv, "opus"sv, "pdf"sv, "pkg"sv,  "ppt"sv,  "pptx"sv, "rar"sv,      "rm"sv,   "rmvb"sv,
    "rpm"sv,  "sit"sv, "sitx"sv, "tar"sv, "tbz2"sv, "tgz"sv,  "ts"sv,   "txz"sv,      "vob"sv,  "wav"sv,
    "webm"sv, "wma"sv, "wmv"sv,  "xls"sv, "xlsx"sv, "xz"sv,   "z"sv,    "zip"sv,      "zst"sv};
// The header states this count too, so a change to the list has to update both.
static_assert(DefaultCaptureExtensions.size() == 69);

// Sign-in, documents and mail of the large web companies, two web messengers, and the local
// computer: downloads there are rarely files the user wants taken over.
constexpr std::array DefaultExcludedSites{"accounts.google.com"sv, "docs.google.com"sv,  "mail.google.com"sv,
                                          "outlook.live.com"sv,    "web.whatsapp.com"sv, "web.telegram.org"sv,
                                          "localhost:*"sv};

// A theme missing from this table is reset to "system" by `normalize`, so a new theme must be
// added here. The order has no effect, as the table is only searched.
constexpr std::array ThemeNames{"dark"sv,   "nord"sv,   "light"sv,    "mocha"sv,         "tokyo"sv,
                                "system"sv, "coffee"sv, "midnight"sv, "rose-pine-dawn"sv};

template <std::size_t N>
std::vector<std::string> to_strings(std::array<std::string_view, N> const& texts)
{
    return {texts.begin(), texts.end()};
}

template <std::size_t N>
bool is_one_of(std::array<std::string_view, N> const& set, std::string_view text)
{
    return std::find(set.begin(), set.end(), text) != set.end();
}

// Empty text counts as blank, just like text of white space alone.
bool is_blank(std::string_view text) { return !text::has_non_white_space(text); }

// `base` joined with `name` by "/" (none added after a final "/"), as text.
std::string folder_below(std::string_view base, std::string_view name)
{
    return text::utf8_lossy(local_names::join_path(std::filesystem::path{std::string{base}}, name).native());
}

// Trimmed, without full stops at its start, A-Z lower-cased: the form of a stored extension.
std::string clean_extension(std::string_view entry)
{
    std::string_view text = text::trim_white_space(entry);
    // For text made only of full stops the search returns npos, which `min` cuts down to the
    // length: "..." becomes empty and is dropped later by `remove_empty`, while " .ZIP " ends as
    // "zip".
    text.remove_prefix(std::min(text.find_first_not_of('.'), text.size()));
    return text::ascii_lower(text);
}

void remove_empty(std::vector<std::string>& list)
{
    std::erase_if(list, [](std::string const& s) { return s.empty(); });
}

// Only equal entries side by side are merged, and the order is kept: "zip, zip, rar" becomes "zip,
// rar", but "zip, rar, zip" stays as it is.
void remove_neighbour_duplicates(std::vector<std::string>& list)
{
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool contains(std::vector<std::string> const& list, std::string_view text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// One match between any pattern and any address is enough; if either list is empty the answer is
// false.
bool any_site_matches(Category const& category, std::vector<url::Url> const& addresses)
{
    for (auto const& pattern : category.sites) {
        for (auto const& address : addresses) {
            if (url::site_matches(pattern, address)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// DuplicateAction

namespace {
// The order must follow `DuplicateAction::Value`, because an index into this table is cast to the
// enumerator and back: "overwrite" stands at index 2, which is `Overwrite`.
constexpr std::array DuplicateActionNames{"ask"sv, "rename"sv, "overwrite"sv, "resume"sv};
}

zorv::Expected<DuplicateAction> DuplicateAction::from_name(std::string_view name)
{
    for (std::size_t i = 0; i < DuplicateActionNames.size(); ++i) {
        if (DuplicateActionNames[i] == name) {
            return DuplicateAction{static_cast<Value>(i)};
        }
    }
    return zorv::unexpected(json::unknown_variant(name, DuplicateActionNames));
}

zorv::Expected<std::optional<DuplicateAction>> DuplicateAction::from_value(json::Value const& value, bool optional)
{
    // An empty optional inside a successful result means that no action was given, which callers
    // can tell apart from an error. Without `optional`, null goes through the same check as other
    // values.
    if (optional && value.is_null()) {
        return std::optional<DuplicateAction>{};
    }
    std::size_t index = 0;
    std::string error;
    if (!json::detail::choice_from_value(value, DuplicateActionNames, index, error)) {
        return zorv::unexpected(std::move(error));
    }
    return std::optional<DuplicateAction>{DuplicateAction{static_cast<Value>(index)}};
}

// The value serves as the index, so it must be one of the four enumerators. The view points into a
// constant table and stays valid.
std::string_view DuplicateAction::name() const { return DuplicateActionNames[value]; }

}  // namespace zorv_core::settings

namespace zorv_core::json {

bool Codec<settings::DuplicateAction>::read(Reader& r, settings::DuplicateAction& out)
{
    std::size_t index = 0;
    // On failure `out` keeps its former value.
    if (!detail::read_choice(r, settings::DuplicateActionNames, index)) {
        return false;
    }
    out.value = static_cast<settings::DuplicateAction::Value>(index);
    return true;
}

bool Codec<settings::DuplicateAction>::from_value(Value const& v, settings::DuplicateAction& out, std::string& err)
{
    // With `optional` false a successful result always holds an action, so both dereferences below
    // are valid: the first opens the Expected, the second the optional.
    auto read = settings::DuplicateAction::from_value(v, false);
    if (!read) {
        err = std::move(read).error();
        return false;
    }
    out = **read;
    return true;
}

void Codec<settings::DuplicateAction>::write(Writer& w, settings::DuplicateAction v) { w.string(v.name()); }

// Gives the same name as `write`, so that the value form and the text form agree.
void Codec<settings::DuplicateAction>::put_value(settings::DuplicateAction v, Value& out)
{
    out = std::string{v.name()};
}

Value Codec<settings::DuplicateAction>::to_value(settings::DuplicateAction v) { return std::string{v.name()}; }

// Describes the type as an object whose "oneOf" member lists the accepted names, taken from the
// table that reading uses.
void Codec<settings::DuplicateAction>::put_type(Value& out)
{
    out = Value::object();
    Value& names = out["oneOf"];
    names = Value::array();
    for (auto const name : settings::DuplicateActionNames) names.push_back(std::string{name});
}

}  // namespace zorv_core::json

namespace zorv_core::settings {

// ----------------------------------------------------------------------------------------------
// Defaults

std::string default_save_dir() { return text::utf8_lossy(zorv_platform::downloads_folder().native()); }

Category builtin_category(std::string_view base, bool category_folders, std::string_view id, std::string_view name,
                          std::span<std::string_view const> extensions)
{
    Category category;
    category.id = id;
    category.name = name;
    category.extensions.assign(extensions.begin(), extensions.end());
    // The rule keys on the name; normalisation, which fills blank folders, keys on the id.
    category.save_dir = (!category_folders || name == "General") ? std::string{base} : folder_below(base, name);
    // No sites are set, so a built-in category starts out matching by extension alone. `normalize`
    // works this flag out again from the id.
    category.builtin = true;
    return category;
}

// The general category must stay first: `normalize` takes `front()` of this list when a record has
// none.
std::vector<Category> default_categories(std::string_view base, bool category_folders)
{
    return {
        builtin_category(base, category_folders, "general", "General", {}),
        builtin_category(base, category_folders, "compressed", "Compressed", CompressedExtensions),
        builtin_category(base, category_folders, "documents", "Documents", DocumentExtensions),
        builtin_category(base, category_folders, "music", "Music", MusicExtensions),
        builtin_category(base, category_folders, "programs", "Programs", ProgramExtensions),
        builtin_category(base, category_folders, "video", "Video", VideoExtensions),
    };
}

ProxySettings default_proxy_settings() { return ProxySettings{}; }

Settings Settings::defaults()
{
    Settings s;
    // The qualified name is needed, since the member `default_save_dir` hides the function of that
    // name. The folder must be set before the next line, which places the category folders below
    // it.
    s.default_save_dir = settings::default_save_dir();
    // `true` agrees with the default of `use_category_folders`; the two must change together, or
    // the folders would contradict the option.
    s.categories = default_categories(s.default_save_dir, true);
    s.proxy = default_proxy_settings();
    s.capture_extensions = to_strings(DefaultCaptureExtensions);
    s.excluded_sites = to_strings(DefaultExcludedSites);
    return s;
}

std::string Settings::effective_user_agent() const
{
    // The setting itself is left untrimmed. The view points into the member, so the result is
    // returned as a copy.
    std::string_view const trimmed = text::trim_white_space(user_agent);
    return std::string{trimmed.empty() ? BuiltinUserAgent : trimmed};
}

// ----------------------------------------------------------------------------------------------
// Normalisation

void Settings::normalize()
{
    // Values out of range are moved to the nearest limit rather than refused: 0 connections
    // becomes 1 and 100 becomes 32. Retries have only an upper limit, so 0 remains allowed.
    max_connections = std::clamp<std::uint32_t>(max_connections, 1, 32);
    max_retries = std::min<std::uint32_t>(max_retries, 1000);
    retry_delay_secs = std::clamp<std::uint32_t>(retry_delay_secs, 1, 600);
    timeout_secs = std::clamp<std::uint32_t>(timeout_secs, 5, 600);

    // Must come before the categories are handled, because their folders are derived from this
    // one.
    if (is_blank(default_save_dir)) {
        default_save_dir = settings::default_save_dir();
    }
    // The comparison is exact, so "Dark" also falls back to "system".
    if (!is_one_of(ThemeNames, theme)) {
        theme = "system";
    }

    for (auto& entry : capture_extensions) {
        entry = clean_extension(entry);
    }
    // Empty entries go first, so that equal ones around them become neighbours: "ZIP", " ", ".zip"
    // is cleaned to "zip", "", "zip" and ends as a single "zip".
    remove_empty(capture_extensions);
    remove_neighbour_duplicates(capture_extensions);

    auto const builtins = default_categories(default_save_dir, use_category_folders);
    // Only an empty list receives all the built-in categories. From a list with entries, a missing
    // built-in category stays missing, except the general one, which is restored next.
    if (categories.empty()) {
        categories = builtins;
    }
    if (std::none_of(categories.begin(), categories.end(), [](Category const& c) { return c.id == GeneralId; })) {
        categories.insert(categories.begin(), builtins.front());
    }
    for (auto& category : categories) {
        // A blank id is replaced before the check below, and the "cat-" prefix keeps the new id
        // from equalling a built-in one.
        if (is_blank(category.id)) {
            category.id = "cat-" + text::random_hex(4);
        }
        // The stored flag is overwritten, so a record cannot declare a category of its own to be
        // built in.
        category.builtin = is_one_of(BuiltinIds, category.id);
        for (auto& extension : category.extensions) {
            extension = clean_extension(extension);
        }
        // Duplicates may remain here, unlike in the capture list; the lookup in `category_for`
        // only asks whether an extension is present.
        remove_empty(category.extensions);
        for (auto& site : category.sites) {
            site = text::ascii_lower(text::trim_white_space(site));
        }
        remove_empty(category.sites);
        remove_neighbour_duplicates(category.sites);
        // Only a blank folder is filled in; one already set stays, even when the default folder or
        // the folder option changes later. With the default folder "/dl" and category folders on,
        // a category named "Books" gets "/dl/Books".
        if (is_blank(category.save_dir)) {
            category.save_dir = (!use_category_folders || category.id == GeneralId)
                                    ? default_save_dir
                                    : folder_below(default_save_dir, category.name);
        }
    }

    // The password is stored under "login:" plus this id, so an id that exists is never changed. A
    // newly made one has to be saved with the record, or the password could not be found again.
    for (auto& login : site_logins) {
        if (login.id.empty()) {
            login.id = text::random_hex(6);
        }
    }
}

// ----------------------------------------------------------------------------------------------
// Category choice

Category const& Settings::category_for(std::string_view extension, std::vector<std::string> const& addresses) const
{
    // Static because the function returns a reference, which must outlive the call. Its folder is
    // empty.
    static Category const no_category{std::string{GeneralId}, "General", {}, {}, true, {}};
    std::string const wanted = text::ascii_lower(extension);
    std::vector<url::Url> const parsed = url::parse_urls(addresses);
    // Keeps the general category out of every pass below, even if it has been given extensions or
    // sites.
    auto const not_general = [](Category const& c) { return c.id != GeneralId; };

    // Extension and site: a category with both is chosen only here.
    if (!wanted.empty()) {
        // Each pass runs through the whole list before the next begins, so the more specific match
        // wins whatever its position: for an "mp3" file, a category with "mp3" and a matching site
        // beats Music listed before it. Within a pass the first in the list wins. The reference
        // points into `categories` and is invalid once that vector is changed.
        for (auto const& c : categories) {
            if (not_general(c) && !c.sites.empty() && contains(c.extensions, wanted) && any_site_matches(c, parsed)) {
                return c;
            }
        }
    }
    // Site only.
    if (!parsed.empty()) {
        // Requiring an empty extension list keeps out a category that names both but whose
        // extension did not fit.
        for (auto const& c : categories) {
            if (not_general(c) && c.extensions.empty() && !c.sites.empty() && any_site_matches(c, parsed)) {
                return c;
            }
        }
    }
    // Extension only.
    if (!wanted.empty()) {
        // Likewise, a category with sites is not chosen for its extension alone when no site
        // matched.
        for (auto const& c : categories) {
            if (not_general(c) && c.sites.empty() && contains(c.extensions, wanted)) {
                return c;
            }
        }
    }
    // After `normalize` the general category exists, so the search ends here at the latest.
    for (auto const& c : categories) {
        if (c.id == GeneralId) {
            return c;
        }
    }
    // Only a record that skipped normalisation has no category at all.
    return categories.empty() ? no_category : categories.front();
}

// ----------------------------------------------------------------------------------------------
// Capture view

json::Value extension_settings(Settings const& s)
{
    // The members are copied one by one, so a new setting does not reach the extension until it is
    // added here. The keys equal the JSON names in the record's member table.
    json::Value view = json::Value::object();
    view["captureEnabled"] = s.capture_enabled;
    view["captureExtensions"] = s.capture_extensions;
    view["excludedSites"] = s.excluded_sites;
    view["captureMinSizeKb"] = s.capture_min_size_kb;
    view["skipKey"] = s.skip_key;
    view["forceKey"] = s.force_key;
    view["showVideoButton"] = s.show_video_button;
    view["mediaMinSizeKb"] = s.media_min_size_kb;
    view["videoButtonExcludedSites"] = s.video_button_excluded_sites;
    return view;
}

// ----------------------------------------------------------------------------------------------
// JSON forms

zorv::Expected<Settings> from_json(std::string_view text) { return json::from_text<Settings>(text); }

// Values come back unrepaired: a `maxConnections` of 0 stays 0 until `normalize` raises it to 1.
zorv::Expected<Settings> settings_from_value(json::Value const& value) { return json::from_value<Settings>(value); }

std::string write_settings_json(Settings const& settings) { return json::to_text(settings); }

std::string write_settings_pretty(Settings const& settings, std::string_view indent)
{
    return json::to_pretty_text(settings, indent);
}

json::Value settings_to_value(Settings const& settings) { return json::to_value(settings); }

}  // namespace zorv_core::settings
