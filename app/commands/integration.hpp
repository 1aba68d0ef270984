// The browser integration as the pages see it: the status record, built by the rows
// `integration_status` and `install_integration` and by the shell for "integration-changed".
#pragma once

#include "app/commands/dispatcher.hpp"
#include "core/ipc/integration.hpp"
#include "core/manager/browsers.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"

#include <string>
#include <vector>

namespace zorv_lib::commands {

struct IntegrationStatus {
    std::string extension_id;
    // The per-user copy of the extension files, whether or not it exists.
    std::string chromium_extension_dir;
    std::string firefox_extension_dir;
    std::string firefox_xpi_path;
    std::string host_path;
    bool host_exists = false;
    // The command that builds the host, for a program that runs from its build folder; empty for
    // an installed or unpacked copy, which is installed again instead.
    std::string host_build_command;
    std::vector<zorv_core::integration::BrowserStatus> browsers;  // every known browser, in table order
    std::vector<zorv_core::manager::ConnectedBrowser> connected;  // the connections that said hello
    bool extension_found = false;                                 // something connected, or installed in some browser
    bool file_manager = false;  // a program opens folders, so the pane may offer to open the extension's
};

constexpr auto json_record(json::Tag<IntegrationStatus>)
{
    using S = IntegrationStatus;
    return json::record<S>(
        "IntegrationStatus", json::field<&S::extension_id>("extensionId"),
        json::field<&S::chromium_extension_dir>("chromiumExtensionDir"),
        json::field<&S::firefox_extension_dir>("firefoxExtensionDir"),
        json::field<&S::firefox_xpi_path>("firefoxXpiPath"), json::field<&S::host_path>("hostPath"),
        json::field<&S::host_exists>("hostExists"), json::field<&S::host_build_command>("hostBuildCommand"),
        json::field<&S::browsers>("browsers"), json::field<&S::connected>("connected"),
        json::field<&S::extension_found>("extensionFound"), json::field<&S::file_manager>("fileManager"));
}

// Reads the manifests, the browsers' profiles (in the home and configuration folders that
// `environment` names) and the connection table afresh (nothing is cached). Blocks on the disk:
// any thread but the window thread and the runtime's.
IntegrationStatus integration_status(ProgramFacts const& program, zorv_platform::Environment const& environment,
                                     zorv_core::manager::BrowserRegistry const& browsers,
                                     zorv_platform::Opener& opener);

}  // namespace zorv_lib::commands
