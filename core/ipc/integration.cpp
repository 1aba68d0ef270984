// The browser table, the host manifests and their registration, the extension's detection in the
// browsers' profiles and the per-browser status. The extension files' copy is in
// integration_files.cpp, the readers of Firefox's profile lists and add-on database in
// integration_firefox.cpp.
#include "core/ipc/integration.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/program.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

namespace zorv_core::integration {

namespace fs = std::filesystem;

namespace {

spdlog::logger& integration_log() { return *zorv::log::logger<"zorv_core::integration">(); }

// A Chromium-family browser: where below the configuration folder it keeps its user data. Its
// host folder is that folder's "NativeMessagingHosts".
struct ChromiumRow {
    std::string_view id;
    std::string_view name;
    std::string_view folder;
    std::array<std::string_view, 2> programs;  // the names its packages install; "" for none
};

constexpr std::array<ChromiumRow, 8> ChromiumRows{{
    {"chrome", "Google Chrome", "google-chrome", {"google-chrome", "google-chrome-stable"}},
    {"chromium", "Chromium", "chromium", {"chromium", "chromium-browser"}},
    {"edge", "Microsoft Edge", "microsoft-edge", {"microsoft-edge", "microsoft-edge-stable"}},
    {"brave", "Brave", "BraveSoftware/Brave-Browser", {"brave-browser", "brave"}},
    {"vivaldi", "Vivaldi", "vivaldi", {"vivaldi", "vivaldi-stable"}},
    {"opera", "Opera", "opera", {"opera", ""}},
    {"yandex", "Yandex Browser", "yandex-browser", {"yandex-browser", "yandex-browser-stable"}},
    {"thorium", "Thorium", "thorium", {"thorium-browser", "thorium"}},
}};
constexpr std::array<std::string_view, 2> FirefoxPrograms{"firefox", "firefox-esr"};

// Each name in each absolute folder of PATH.
std::vector<fs::path> program_paths(zorv_platform::Environment const& environment,
                                    std::span<std::string_view const> names)
{
    std::vector<fs::path> paths;
    auto const path = environment.variable ? environment.variable("PATH") : std::nullopt;
    if (!path) return paths;
    std::string_view rest{*path};
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        fs::path const folder{std::string{rest.substr(0, colon)}};
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (!folder.is_absolute()) continue;
        for (auto const name : names) {
            if (!name.empty()) paths.push_back(folder / name);
        }
    }
    return paths;
}

bool is_chromium_origin(std::string_view text)
{
    constexpr std::string_view Scheme = "chrome-extension://";
    if (text.size() != Scheme.size() + 33 || !text.starts_with(Scheme) || !text.ends_with('/')) return false;
    auto const id = text.substr(Scheme.size(), 32);
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool is_firefox_id(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
}

// A path as the text the manifest and the status carry: invalid UTF-8 becomes U+FFFD.
std::string path_text(fs::path const& path) { return text::utf8_lossy(path.native()); }

std::optional<json::Value> read_json(fs::path const& path, std::uint64_t limit, bool regular_only)
{
    auto const text = read_small_file(path, limit, regular_only);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

bool is_integer_zero(json::Value const& value) { return value.is_number_integer() && value == 0; }

// A profile file counts only when it is a regular file itself, never through a link.
bool is_profile_file(fs::path const& path)
{
    auto const found = zorv_platform::entry_status(path);
    return found && found->kind == zorv_platform::EntryKind::file;
}

// The folders a browser keeps its profiles in: Firefox has two, of which it uses one.
std::vector<fs::path> user_data_dirs(KnownBrowser const& row)
{
    std::vector<fs::path> folders{row.user_data_dir};
    if (!row.config_user_data_dir.empty()) folders.push_back(row.config_user_data_dir);
    return folders;
}

// The profile folders of a browser, each once: for Firefox first the profiles its lists name,
// wherever they lie; then, in each user-data folder (for Firefox in its "Profiles" too), the
// folder itself when it holds the profile file and every entry of its listing that does.
std::vector<fs::path> profile_folders(KnownBrowser const& row, std::string_view profile_file)
{
    std::vector<fs::path> folders;
    auto const add = [&](fs::path folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    };
    std::vector<fs::path> roots;
    for (auto const& folder : user_data_dirs(row)) {
        roots.push_back(folder);
        if (!row.firefox) continue;
        for (char const* list : {"profiles.ini", "installs.ini"}) {
            auto const text = read_small_file(folder / list, MaxProfileListSize, true);
            if (!text) continue;
            for (auto& listed : listed_firefox_profiles(*text, folder)) {
                if (is_profile_file(listed / profile_file)) add(std::move(listed));
            }
        }
        // Profiles sit right below the user-data folder on Linux; "Profiles" is looked at as
        // well, which costs one listing.
        roots.push_back(folder / "Profiles");
    }
    for (auto const& root : roots) {
        if (is_profile_file(root / profile_file)) add(root);
        std::error_code error;
        fs::directory_iterator listing{root, error};
        if (error) continue;
        for (auto it = listing; it != fs::directory_iterator{}; it.increment(error)) {
            if (error) break;
            if (is_profile_file(it->path() / profile_file)) add(it->path());
        }
    }
    return folders;
}

// One entry under "extensions.settings" of a Chromium profile: whether it disables the extension.
bool disables(json::Value const& entry)
{
    if (!entry.is_object() || entry.empty()) return false;
    if (auto const reasons = entry.find("disable_reasons"); reasons != entry.end()) {
        if (reasons->is_number()) return !is_integer_zero(*reasons);
        if (reasons->is_array()) return !reasons->empty();
    }
    auto const state = entry.find("state");
    return state != entry.end() && is_integer_zero(*state);
}

Detection chromium_profile(fs::path const& folder)
{
    bool found = false;
    bool enabled = true;
    for (char const* file : {"Secure Preferences", "Preferences"}) {
        auto const preferences = read_json(folder / file, MaxProfileFileSize, true);
        if (!preferences || !preferences->is_object()) continue;
        auto const extensions = preferences->find("extensions");
        if (extensions == preferences->end() || !extensions->is_object()) continue;
        auto const settings = extensions->find("settings");
        if (settings == extensions->end() || !settings->is_object()) continue;
        for (auto id : {StoreExtensionId, ExtensionId, UnpackedExtensionId}) {
            auto const entry = settings->find(std::string{id});
            if (entry == settings->end()) continue;
            found = true;
            if (disables(*entry)) enabled = false;
        }
    }
    if (!found) return Detection::not_installed;
    return enabled ? Detection::enabled : Detection::disabled;
}

// Whether the profile's "extensions" folder holds the add-on's package (packed, or unpacked as
// older releases kept it), which Firefox names after the add-on's id.
bool has_package(fs::path const& folder, std::string_view firefox_id)
{
    // An id that is no plain file name cannot have been written there.
    if (firefox_id.find('/') != std::string_view::npos || firefox_id == "." || firefox_id == "..") return false;
    auto const extensions = folder / "extensions";
    std::error_code error;
    return fs::is_regular_file(extensions / (std::string{firefox_id} + ".xpi"), error) ||
           fs::is_directory(extensions / std::string{firefox_id}, error);
}

Detection firefox_profile(fs::path const& folder, std::string_view firefox_id)
{
    auto const database = read_small_file(folder / "extensions.json", MaxProfileFileSize, true);
    if (!database) return Detection::not_installed;
    for (auto const& addon : firefox_addons(*database, firefox_id)) {
        // Firefox writes the database as it quits, and drops an entry of the profile's location
        // whose package is gone when it starts again.
        if (addon.in_profile && !has_package(folder, firefox_id)) continue;
        return addon.enabled ? Detection::enabled : Detection::disabled;
    }
    return Detection::not_installed;
}

}  // namespace

std::vector<KnownBrowser> known_browsers(fs::path const& data_dir, zorv_platform::Environment const& environment)
{
    auto const config = zorv_platform::config_folder(environment);
    auto const home = zorv_platform::home_folder(environment).value_or(fs::path{"."});
    auto const manifests = data_dir / "native-messaging";
    std::vector<KnownBrowser> rows;
    rows.reserve(ChromiumRows.size() + 1);
    for (auto const& row : ChromiumRows) {
        auto const user_data = config / row.folder;
        rows.push_back({.id = std::string{row.id},
                        .name = std::string{row.name},
                        .user_data_dir = user_data,
                        .host_dir = user_data / "NativeMessagingHosts",
                        .manifest_dir = manifests,
                        .firefox = false,
                        .programs = program_paths(environment, row.programs)});
    }
    // Firefox reads the user's host manifests in ~/.mozilla whichever folder holds its profiles.
    rows.push_back({.id = "firefox",
                    .name = "Firefox",
                    .user_data_dir = home / ".mozilla" / "firefox",
                    .config_user_data_dir = config / "mozilla" / "firefox",
                    .host_dir = home / ".mozilla" / "native-messaging-hosts",
                    .manifest_dir = manifests,
                    .firefox = true,
                    .programs = program_paths(environment, FirefoxPrograms)});
    return rows;
}

fs::path host_path(std::optional<fs::path> const& recorded)
{
    if (recorded) return *recorded;
    auto const folder = zorv_platform::executable_path().parent_path();
    if (folder.empty()) return fs::path{std::string{HostProgram}};
    return folder / HostProgram;
}

fs::path manifest_path(KnownBrowser const& row)
{
    return row.manifest_dir / (row.firefox ? FirefoxManifestName : ChromiumManifestName);
}

json::Value host_manifest(fs::path const& host_path, bool firefox, std::string_view firefox_id,
                          std::vector<std::string> const& kept)
{
    std::vector<std::string> allowed;
    if (firefox) {
        allowed.emplace_back(firefox_id);
    } else {
        for (auto const id : {UnpackedExtensionId, ExtensionId, StoreExtensionId}) {
            allowed.push_back("chrome-extension://" + std::string{id} + "/");
        }
    }
    for (auto const& entry : kept) {
        if (std::find(allowed.begin(), allowed.end(), entry) == allowed.end()) allowed.push_back(entry);
    }
    json::Value manifest = json::Value::object();
    auto& list = manifest[firefox ? "allowed_extensions" : "allowed_origins"];
    list = json::Value::array();
    for (auto& entry : allowed) list.push_back(std::move(entry));
    manifest["description"] = "Zorv download manager browser integration";
    manifest["name"] = std::string{HostName};
    manifest["path"] = path_text(host_path);
    manifest["type"] = "stdio";
    return manifest;
}

std::vector<std::string> listed_origins(std::vector<fs::path> const& paths, bool firefox)
{
    std::vector<std::string> listed;
    for (auto const& path : paths) {
        auto const manifest = read_json(path, MaxManifestSize, false);
        if (!manifest || !manifest->is_object()) continue;
        auto const list = manifest->find(firefox ? "allowed_extensions" : "allowed_origins");
        if (list == manifest->end() || !list->is_array()) continue;
        for (auto const& entry : *list) {
            if (listed.size() >= MaxKeptOrigins) return listed;
            if (!entry.is_string()) continue;
            auto const& text = entry.get_ref<std::string const&>();
            if (text.size() > MaxKeptOriginBytes || !(firefox ? is_firefox_id(text) : is_chromium_origin(text)))
                continue;
            if (std::find(listed.begin(), listed.end(), text) == listed.end()) listed.push_back(text);
        }
    }
    return listed;
}

bool is_detected(KnownBrowser const& row)
{
    std::error_code error;
    if (row.firefox) {
        auto const folders = user_data_dirs(row);
        return std::any_of(folders.begin(), folders.end(),
                           [&](fs::path const& folder) { return fs::is_directory(folder, error); });
    }
    return fs::is_regular_file(row.user_data_dir / "Local State", error);
}

std::optional<fs::path> program_of(KnownBrowser const& row)
{
    for (auto const& program : row.programs) {
        std::error_code error;
        if (fs::is_regular_file(program, error)) return program;
    }
    return std::nullopt;
}

bool is_present(KnownBrowser const& row) { return is_detected(row) || program_of(row).has_value(); }

void install(fs::path const& host_path, std::vector<KnownBrowser> const& rows, std::string_view firefox_id)
{
    // What each family's manifests list now, read before any of them is rewritten: the rows of
    // the Chromium family share one manifest, so a user's addition in one browser's copy is kept
    // for all of them.
    std::vector<fs::path> chromium_files;
    std::vector<fs::path> firefox_files;
    for (auto const& row : rows) {
        auto& files = row.firefox ? firefox_files : chromium_files;
        if (std::find(files.begin(), files.end(), manifest_path(row)) == files.end())
            files.push_back(manifest_path(row));
        files.push_back(row.host_dir / ChromiumManifestName);
    }
    auto const chromium_kept = listed_origins(chromium_files, false);
    auto const firefox_kept = listed_origins(firefox_files, true);
    for (auto const& row : rows) {
        if (!is_present(row)) continue;
        auto const path = manifest_path(row);
        auto const text = json::dump_pretty(
            host_manifest(host_path, row.firefox, firefox_id, row.firefox ? firefox_kept : chromium_kept), "  ");
        std::error_code error;
        fs::create_directories(row.manifest_dir, error);
        if (error) {
            integration_log().warn("cannot write {}: {}", path.string(), zorv_platform::os_error_text(error.value()));
            continue;
        }
        if (auto written = zorv_platform::write_file_atomically(path, text); !written) {
            integration_log().warn("cannot write {}: {}", path.string(), written.error());
            continue;
        }
        // The browser's own folder: a failure here shows only in the status.
        fs::create_directories(row.host_dir, error);
        (void)zorv_platform::write_file_atomically(row.host_dir / ChromiumManifestName, text);
    }
}

Detection detect_extension(KnownBrowser const& row, std::string_view firefox_id)
{
    auto answer = Detection::not_installed;
    for (auto const& folder : profile_folders(row, row.firefox ? "extensions.json" : "Preferences")) {
        auto const found = row.firefox ? firefox_profile(folder, firefox_id) : chromium_profile(folder);
        if (found == Detection::enabled) return Detection::enabled;
        if (found == Detection::disabled) answer = Detection::disabled;
    }
    return answer;
}

bool is_registered(KnownBrowser const& row, fs::path const& manifest_path, fs::path const& host_path)
{
    auto const text = read_small_file(manifest_path, MaxManifestSize, false);
    if (!text) return false;
    auto const manifest = json::parse(*text);
    if (!manifest || !manifest->is_object()) return false;
    auto const path = manifest->find("path");
    if (path == manifest->end() || !path->is_string()) return false;
    if (path->get_ref<std::string const&>() != path_text(host_path)) return false;
    auto const copy = read_small_file(row.host_dir / ChromiumManifestName, MaxManifestSize, false);
    return copy && *copy == *text;
}

std::vector<BrowserStatus> status(std::vector<KnownBrowser> const& rows, fs::path const& host_path,
                                  std::string_view firefox_id)
{
    std::vector<BrowserStatus> statuses;
    statuses.reserve(rows.size());
    for (auto const& row : rows) {
        auto const path = manifest_path(row);
        BrowserStatus browser;
        browser.id = row.id;
        browser.name = row.name;
        browser.registered = is_registered(row, path, host_path);
        browser.manifest_path = path_text(path);
        browser.detected = is_detected(row);
        browser.present = browser.detected || program_of(row).has_value();
        if (browser.detected) {
            auto const found = detect_extension(row, firefox_id);
            browser.extension_installed = found != Detection::not_installed;
            browser.extension_enabled = found == Detection::enabled;
        }
        statuses.push_back(std::move(browser));
    }
    return statuses;
}

std::optional<std::string> read_small_file(fs::path const& path, std::uint64_t limit, bool regular_only)
{
    auto file = zorv_platform::File::open(path, {.regular_only = regular_only});
    if (!file) return std::nullopt;
    auto const size = file->size();
    if (!size || *size > limit) return std::nullopt;
    std::string text(static_cast<std::size_t>(*size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        auto const got = file->read_at(std::as_writable_bytes(std::span{text}).subspan(done), done);
        if (!got) return std::nullopt;
        if (*got == 0) break;  // shrank while being read
        done += *got;
    }
    text.resize(done);
    return text;
}

}  // namespace zorv_core::integration
