// Firefox's files about its profiles, fed arbitrary text; the first byte picks the reader: a
// list of profiles (profiles.ini, installs.ini) or a profile's add-on database (extensions.json).
// A list names at most its limit of folders, each once and in normal form, all below the root
// or absolute; the database gives no more entries than it holds objects.
#include "fuzz/fuzz_target.hpp"

#include "core/ipc/integration.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace {

namespace integration = zorv_core::integration;
using zorv::fuzz::require;

void check_list(std::string_view text)
{
    std::filesystem::path const root{"/home/u/.config/mozilla/firefox"};
    auto const found = integration::listed_firefox_profiles(text, root);
    require(found.size() <= integration::MaxListedProfiles, "a list keeps at most its limit of profiles");
    for (auto it = found.begin(); it != found.end(); ++it) {
        require(it->is_absolute(), "a listed profile is a full path");
        require(*it == it->lexically_normal(), "a listed profile is in normal form");
        require(std::find(found.begin(), it, *it) == it, "a listed profile is listed once");
    }
}

void check_database(std::string_view text)
{
    auto const found = integration::firefox_addons(text, "extension@zorv.app");
    auto const objects = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
    require(found.size() <= objects, "every entry is an object of the database");
    require(integration::firefox_addons(text, "").empty(), "no entry has an empty id");
}

}  // namespace

ZORV_FUZZ_TARGET(firefox_profiles)
{
    if (data.empty()) return;
    auto const text = zorv::fuzz::text_of(data.subspan(1));
    if (data[0] % 2 == 0) {
        check_list(text);
    } else {
        check_database(text);
    }
}
