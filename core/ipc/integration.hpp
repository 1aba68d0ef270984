// The browsers' side of the integration on this computer: the native-messaging host manifests
// that let a browser start `zorv-host`, the per-user copy of the shipped extension files, and the
// status the front end shows (which browsers are there, registered, and have the extension).
//
//   auto const rows = integration::known_browsers(data_dir, zorv_platform::Environment::process());
//   integration::sync_extension_files(shipped, data_dir / "extension");   // when shipped
//   integration::install(host, rows, firefox_id);
//   auto const browsers = integration::status(rows, host, firefox_id);
//
// Every function reads or writes files and blocks its caller: run them on the blocking pool or a
// thread of their own, never on a runtime thread or the window thread. Nothing is cached and
// nothing is kept in memory; failures never reach the caller: a manifest or extension copy that
// cannot be written is logged as a warning (target zorv_core::integration), every other failure
// is silent and shows only as a false answer in the status.
//
// On Linux a browser finds a host through a file named after the host in its own per-user host
// folder, so the data folder's manifests (whose names and bytes the status reports) are copied
// there byte for byte; a row counts as registered when both agree.
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"
#include "platform/folders.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::integration {

// The host's name, which every manifest carries and every browser looks its file up by.
inline constexpr std::string_view HostName = "com.zorv.host";
// The manifest of the Chromium-family rows, shared by all of them, and the Firefox row's.
inline constexpr std::string_view ChromiumManifestName = "com.zorv.host.json";
inline constexpr std::string_view FirefoxManifestName = "com.zorv.host.firefox.json";
// The identifier every unpacked copy of the built extension has: the Chromium manifest carries
// the project's public key (extension/chromium/manifest.json), and the browser derives the id
// from it. Then the extension's published identifier and that of its store listing. The Chromium
// manifest allows all three.
inline constexpr std::string_view UnpackedExtensionId = "cnmnjdpehlgjgdklkoiblcnckokbkffa";
inline constexpr std::string_view ExtensionId = "lmcnaopkgbjdefhiapkcjmgnbolhedif";
inline constexpr std::string_view StoreExtensionId = "pbnkdaeomclhgjfipnakdlcemobhgfja";
// What is kept of the origins (or Firefox add-ons) a user added to a manifest by hand: at most
// this many, each at most this long.
inline constexpr std::size_t MaxKeptOrigins = 256;
inline constexpr std::size_t MaxKeptOriginBytes = 512;
// The host program's file name in the program's folder.
inline constexpr std::string_view HostProgram = "zorv-host";
// The packed Firefox add-on among the extension files.
inline constexpr std::string_view FirefoxPackage = "zorv-firefox.xpi";
// The largest profile file that detection reads; a browser's preferences stay far below it.
inline constexpr std::uint64_t MaxProfileFileSize = 64ULL << 20;
// The largest manifest that is read back; ours are a few hundred bytes.
inline constexpr std::uint64_t MaxManifestSize = 1ULL << 20;
// The largest list of Firefox profiles (profiles.ini, installs.ini) that is read, and the most
// profiles kept of one list; a list names a few.
inline constexpr std::uint64_t MaxProfileListSize = 1ULL << 20;
inline constexpr std::size_t MaxListedProfiles = 256;

// One browser the program knows.
struct KnownBrowser {
    std::string id;    // "chrome", ..., "firefox": the status's id
    std::string name;  // "Google Chrome", ...
    // The browser's own per-user folder; a browser counts as installed by what it holds
    // (`is_detected`).
    std::filesystem::path user_data_dir;
    // Firefox's second one: it keeps its profiles in ~/.mozilla/firefox (`user_data_dir`) while
    // that folder exists, else, in its releases after 143, below the configuration folder
    // ($XDG_CONFIG_HOME/mozilla/firefox). Both are looked at; empty on the other rows.
    std::filesystem::path config_user_data_dir{};
    // Where the browser looks for host manifests; receives a copy of the row's manifest.
    std::filesystem::path host_dir;
    // The data folder's "native-messaging", the same for every row.
    std::filesystem::path manifest_dir;
    // The Firefox row: its manifest form and name, and its detection rules.
    bool firefox = false;
    // Where the browser's program would be: its usual names in each folder of PATH.
    std::vector<std::filesystem::path> programs{};
};

// The nine rows in their fixed order (every loop and the status follow it): chrome, chromium,
// edge, brave, vivaldi, opera, yandex, thorium, firefox. The Chromium family lives under the
// configuration folder ($XDG_CONFIG_HOME, by default ~/.config), Firefox under ~/.mozilla or the
// configuration folder's "mozilla" (its host folder is always ~/.mozilla's); without a home
// folder they are relative to the current folder. Reads the environment only.
std::vector<KnownBrowser> known_browsers(std::filesystem::path const& data_dir,
                                         zorv_platform::Environment const& environment);

// The host program's path: the one recorded at start-up when it was found, else the running
// program's folder joined with "zorv-host", else the bare name.
std::filesystem::path host_path(std::optional<std::filesystem::path> const& recorded);

// The row's manifest in the data folder.
std::filesystem::path manifest_path(KnownBrowser const& row);

// The manifest as a value (members in byte order): "allowed_origins" with the three extension
// addresses for the Chromium family, "allowed_extensions" with `firefox_id` for Firefox, each
// followed by the `kept` entries that are not among them yet; then "description", "name",
// "path" and "type". Its file text is `json::dump_pretty(value, "  ")`, with no final line break.
json::Value host_manifest(std::filesystem::path const& host_path, bool firefox, std::string_view firefox_id,
                          std::vector<std::string> const& kept = {});

// The entries of "allowed_origins" (Chromium family) or "allowed_extensions" (Firefox) that the
// manifests at `paths` list now, in order and each once, so that a rewrite keeps what a user
// added. Only well-formed entries count: "chrome-extension://" with 32 letters a to p and "/",
// or a Firefox add-on id of printable characters; at most MaxKeptOrigins of MaxKeptOriginBytes.
// Files that are missing, over MaxManifestSize or no JSON give nothing.
std::vector<std::string> listed_origins(std::vector<std::filesystem::path> const& paths, bool firefox);

// Whether the browser of the row has a profile: a Chromium-family user-data folder holds a
// "Local State" file (the host folder lies inside it, so the folder alone proves nothing once the
// browser was registered); one of Firefox's two exists.
bool is_detected(KnownBrowser const& row);

// Whether the browser is there at all: it has a profile, or one of its programs is a file.
bool is_present(KnownBrowser const& row);

// The first of the row's programs that is a file; none when the browser's program is not found.
std::optional<std::filesystem::path> program_of(KnownBrowser const& row);

// Registers the host for every row in order: a row whose browser is not present is skipped, so
// no folder is made for a browser that was never installed. The data folder's manifest is
// written whole ("cannot write {}: {}" on failure, and the row goes no further), then the same
// bytes go to the host folder under the host's name, silently. Every origin already listed in
// the family's manifests (the data folder's and the browsers' copies) stays listed. Nothing is
// removed. The rows carry the data folder's manifest folder.
void install(std::filesystem::path const& host_path, std::vector<KnownBrowser> const& rows,
             std::string_view firefox_id);

// Brings the copy in `destination` ("chromium", "firefox", "zorv-firefox.xpi") up to date with
// the shipped files in `source`: a folder is copied again, after the old copy is removed, when
// its "manifest.json" bytes or its tree's fingerprint differ; the package is copied every time
// the source has it. Only a failed folder copy is logged ("cannot copy the extension to {}: {}").
void sync_extension_files(std::filesystem::path const& source, std::filesystem::path const& destination);

// Copies a folder tree: folders are made (with parents), files replaced, symbolic links copied as
// links and never followed. Stops at the first failure, whose system text it returns; what was
// copied before stays.
zorv::Expected<void> copy_dir(std::filesystem::path const& source, std::filesystem::path const& target);

// Folds the tree's names and sizes into `hash` (start at 7; modulo 2^64): entries sorted by their
// UTF-8 bytes, each file or link adds hash * 31 + its size (from lstat: a link is never followed),
// then hash * 131 + each byte of its name; a folder adds only what it holds. Opens no file. Fails
// when a folder cannot be listed, with `hash` holding what was folded before.
zorv::Expected<void> tree_fingerprint(std::filesystem::path const& folder, std::uint64_t& hash);

enum class Detection {
    not_installed,
    enabled,
    disabled,
};

// Looks for the extension in the row's profiles: the user-data folder and each folder below it
// (and, for Firefox, below its "Profiles") that holds the profile file ("Preferences", or
// "extensions.json" for Firefox); for Firefox in both of its user-data folders, and also the
// profiles that their profiles.ini and installs.ini name, wherever they lie. Installed when any
// profile has it, enabled when any profile that has it has it enabled (`firefox_addons` says how
// a Firefox profile has it). Unreadable, malformed, linked or oversized profile files and lists
// are skipped.
Detection detect_extension(KnownBrowser const& row, std::string_view firefox_id);

// The profiles a Firefox profile list names, read from its text (profiles.ini or installs.ini of
// a user-data folder `root`, an INI file: "[section]" lines, "key=value" lines, comments from ";"
// or "#", a byte-order mark, CR LF or LF): the Path of every "[Profile...]" section (below `root`
// when its IsRelative is "1", else only when absolute) and the Default of every other section
// (the profile an install starts with; below `root` unless absolute), in order and each once, at
// most MaxListedProfiles. Empty values are skipped. The caller reads at most MaxProfileListSize
// bytes.
std::vector<std::filesystem::path> listed_firefox_profiles(std::string_view ini, std::filesystem::path const& root);

// One entry of a Firefox profile's add-on database (extensions.json) for the add-on sought.
struct FirefoxAddon {
    // In the profile's own location ("app-profile"), whose package Firefox keeps in the
    // profile's "extensions" folder and forgets at its next start once it is gone.
    bool in_profile = false;
    // Neither inactive ("active" false) nor turned off by the user ("userDisabled" true).
    bool enabled = false;
};

// The entries of the add-on database `database` (the text of extensions.json, parsed by the JSON
// layer with its depth limit; the caller reads at most MaxProfileFileSize bytes) whose "id" is
// `id`, in order: the objects of its "addons" array. The first one whose package is there
// decides for the profile. Firefox writes installed add-ons only: one loaded for the session
// (about:debugging, a driver's install) never shows here. Nothing for a text that is no JSON
// object with that array.
std::vector<FirefoxAddon> firefox_addons(std::string_view database, std::string_view id);

// Whether the row's manifest in the data folder names `host_path` and the browser's host folder
// holds the same bytes under the host's name.
bool is_registered(KnownBrowser const& row, std::filesystem::path const& manifest_path,
                   std::filesystem::path const& host_path);

// One browser as the status shows it.
struct BrowserStatus {
    std::string id;
    std::string name;
    bool detected = false;
    bool present = false;  // detected, or its program is installed (a browser never started yet)
    bool registered = false;
    std::string manifest_path;
    bool extension_installed = false;  // false when not detected
    bool extension_enabled = false;    // false when not installed
};

constexpr auto json_record(json::Tag<BrowserStatus>)
{
    using S = BrowserStatus;
    return json::record<S>("BrowserStatus", json::field<&S::id>("id"), json::field<&S::name>("name"),
                           json::field<&S::detected>("detected"), json::field<&S::present>("present"),
                           json::field<&S::registered>("registered"), json::field<&S::manifest_path>("manifestPath"),
                           json::field<&S::extension_installed>("extensionInstalled"),
                           json::field<&S::extension_enabled>("extensionEnabled"));
}

// The status of every row, in order.
std::vector<BrowserStatus> status(std::vector<KnownBrowser> const& rows, std::filesystem::path const& host_path,
                                  std::string_view firefox_id);

// The whole of a file of at most `limit` bytes; none when it cannot be read or is larger, and,
// with `regular_only`, when the path is a symbolic link or anything but a regular file.
std::optional<std::string> read_small_file(std::filesystem::path const& path, std::uint64_t limit, bool regular_only);

}  // namespace zorv_core::integration
