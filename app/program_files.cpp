#include "app/program_files.hpp"

#include "core/ipc/integration.hpp"
#include "zorv/build_config.hpp"

#include <system_error>

namespace zorv_lib {

namespace fs = std::filesystem;

ProgramFiles find_program_files(fs::path const& program_folder)
{
    namespace integration = zorv_core::integration;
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
        extension = program_folder / "extension";
        found.icon_theme = program_folder / "icons";
    }
    if (fs::exists(extension / "chromium" / "manifest.json", error)) found.extension_source = extension;
    return found;
}

std::string_view update_key(ProgramFiles const& files, std::string_view build_key)
{
    return files.installed ? std::string_view{} : build_key;
}

}  // namespace zorv_lib
