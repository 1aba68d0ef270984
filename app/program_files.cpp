#include "app/program_files.hpp"

#include "core/ipc/integration.hpp"
#include "zorv/build_config.hpp"

#include <string>
#include <system_error>

namespace zorv_lib {

namespace fs = std::filesystem;

namespace {

namespace integration = zorv_core::integration;

// The extension's folder in a folder copy, and the file that marks a copy of it as whole.
constexpr std::string_view ExtensionFolder = "extension";
fs::path const& extension_manifest()
{
    static fs::path const path = fs::path{"chromium"} / "manifest.json";
    return path;
}

}  // namespace

ProgramFiles find_program_files(fs::path const& program_folder)
{
    std::error_code error;
    auto const beside = program_folder / integration::HostProgram;
    auto const installed_host = (program_folder / zorv::build::InstalledHostFolder).lexically_normal();
    auto const in_host_folder = installed_host / integration::HostProgram;

    ProgramFiles found;
    found.installed = !fs::exists(beside, error) && fs::exists(in_host_folder, error);
    fs::path extension;
    if (found.installed) {
        found.host_program = in_host_folder;
        extension = (program_folder / zorv::build::InstalledExtensionFolder).lexically_normal();
        found.icon_theme = (program_folder / zorv::build::InstalledIconFolder).lexically_normal();
    } else {
        if (fs::exists(beside, error)) found.host_program = beside;
        extension = program_folder / ExtensionFolder;
        found.icon_theme = program_folder / "icons";
        if (fs::is_regular_file(program_folder / "CMakeCache.txt", error)) found.build_folder = program_folder;
    }
    if (fs::exists(extension / extension_manifest(), error)) found.extension_source = extension;
    return found;
}

std::vector<fs::path> folder_copy_files()
{
    fs::path const extension{ExtensionFolder};
    fs::path const apps = fs::path{"icons"} / "hicolor";
    std::string const app_id{zorv::build::AppId};
    return {
        fs::path{integration::HostProgram},
        // Each folder by its manifest, which the program checks, and its background script, which
        // only the extension's build writes.
        extension / extension_manifest(),
        extension / "chromium" / "background.js",
        extension / "firefox" / "manifest.json",
        extension / "firefox" / "background.js",
        extension / integration::FirefoxPackage,
        // The tray's icon and the windows' (desktop::use_icons, the tray by the app's id).
        apps / "scalable" / "apps" / (app_id + ".svg"),
        apps / "symbolic" / "apps" / (app_id + "-symbolic.svg"),
    };
}

std::string_view update_key(ProgramFiles const& files, std::string_view build_key)
{
    return files.installed ? std::string_view{} : build_key;
}

}  // namespace zorv_lib
