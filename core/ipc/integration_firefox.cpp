// Firefox's own files about its profiles: the lists of profiles (profiles.ini, installs.ini) and
// a profile's add-on database (extensions.json). Pure readers over the files' text; the profile
// search of integration.cpp reads the files.
#include "core/ipc/integration.hpp"

#include "core/base/json_value.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::integration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Blanks at both ends are dropped by narrowing the view, so the result still points into the
// caller's text. The carriage return is among them because lines are split at the line feed alone.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view Blanks = " \t\r";
    auto const first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

// What one section of a list says about a profile; a section's keys may come in any order.
struct Section {
    bool profile = false;  // a "[Profile...]" section, else an install's
    // These views point into the list's text and are copied only when add_profile builds a path
    // from them.
    std::string_view path{};
    std::string_view is_relative{};
    std::string_view chosen{};  // an install's Default
};

void add_profile(Section const& section, fs::path const& root, std::vector<fs::path>& found)
{
    fs::path folder;
    if (section.profile) {
        if (section.path.empty()) return;
        fs::path const path{std::string{section.path}};
        if (section.is_relative == "1") {
            folder = root / path;
        } else if (path.is_absolute()) {
            folder = path;
        } else {
            return;  // Firefox skips a relative path that does not say it is one
        }
    } else {
        if (section.chosen.empty()) return;
        fs::path const path{std::string{section.chosen}};
        folder = path.is_absolute() ? path : root / path;
    }
    // Normalised by text alone, without touching the disk, so that "Profiles/x/../a" and
    // "Profiles/a" count as one folder in the search below.
    folder = folder.lexically_normal();
    if (found.size() < MaxListedProfiles && std::find(found.begin(), found.end(), folder) == found.end())
        found.push_back(std::move(folder));
}

}  // namespace

// A section stays open while its keys are gathered and is handed to add_profile only when the next
// heading or the end of the text closes it, since Path may come before IsRelative.
std::vector<fs::path> listed_firefox_profiles(std::string_view ini, fs::path const& root)
{
    if (ini.starts_with(ByteOrderMark)) ini.remove_prefix(ByteOrderMark.size());
    std::vector<fs::path> found;
    std::optional<Section> section;
    while (!ini.empty()) {
        auto const end = ini.find('\n');
        auto const line = trimmed(ini.substr(0, end));
        // A last line without a line break leaves nothing, which ends the loop.
        ini = end == std::string_view::npos ? std::string_view{} : ini.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            // Must come before the section is replaced or reset below, or its keys would be lost.
            if (section) add_profile(*section, root, found);
            auto const close = line.find(']');
            if (close == std::string_view::npos) {
                section.reset();  // a broken heading: its keys belong to no section
                continue;
            }
            // For "[Profile0]" the bracket is at 9, so 8 characters from 1 give "Profile0".
            auto const name = line.substr(1, close - 1);
            section = Section{.profile = name.starts_with("Profile")};
            continue;
        }
        // The first equals sign splits the line, so "Path=a=b" keeps "a=b" as its value.
        auto const equals = line.find('=');
        if (!section || equals == std::string_view::npos) continue;
        auto const key = trimmed(line.substr(0, equals));
        auto const value = trimmed(line.substr(equals + 1));
        if (section->profile && key == "Path") section->path = value;
        if (section->profile && key == "IsRelative") section->is_relative = value;
        // A profile section's own Default is passed over: "Default=1" there would otherwise name a
        // folder "1".
        if (!section->profile && key == "Default") section->chosen = value;
    }
    // No heading follows the last section, so it is added here.
    if (section) add_profile(*section, root, found);
    return found;
}

std::vector<FirefoxAddon> firefox_addons(std::string_view database, std::string_view id)
{
    std::vector<FirefoxAddon> found;
    // An entry without a string id reads as empty below and would match an empty id.
    if (id.empty()) return found;
    auto const parsed = json::parse(database);
    if (!parsed || !parsed->is_object()) return found;
    auto const addons = parsed->find("addons");
    if (addons == parsed->end() || !addons->is_array()) return found;
    // The view points into the parsed document and is valid only while that lives; a missing or
    // non-string member reads as empty.
    auto const text_of = [](json::Value const& entry, char const* key) -> std::string_view {
        auto const member = entry.find(key);
        if (member == entry.end() || !member->is_string()) return {};
        return member->get_ref<std::string const&>();
    };
    // True only for a boolean that is there and equal, so a missing flag never counts against an
    // add-on: an entry with neither "active" nor "userDisabled" is enabled.
    auto const is = [](json::Value const& entry, char const* key, bool value) {
        auto const member = entry.find(key);
        return member != entry.end() && member->is_boolean() && member->get<bool>() == value;
    };
    for (auto const& addon : *addons) {
        if (!addon.is_object() || text_of(addon, "id") != id) continue;
        found.push_back({.in_profile = text_of(addon, "location") == "app-profile",
                         .enabled = !is(addon, "active", false) && !is(addon, "userDisabled", true)});
    }
    return found;
}

}  // namespace zorv_core::integration
