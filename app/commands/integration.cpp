// The browser integration's commands: its status, and registering the host again on demand. Both
// read (and the second writes) files in the data folder and in every known browser's folders, and
// the extension prompt asks for the status every 2.5 s while it waits, so both run on the
// blocking pool and never hold the window thread.
#include "app/commands/integration.hpp"

#include "core/base/json_record.hpp"
#include "core/manager/browsers.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "zorv/build_config.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv_lib::commands {

namespace fs = std::filesystem;
namespace integration = zorv_core::integration;

namespace {

std::vector<integration::KnownBrowser> browsers_of(ProgramFacts const& program,
                                                   zorv_platform::Environment const& environment)
{
    return integration::known_browsers(program.data_dir, environment);
}

using Environment = zorv_platform::Environment;
using Opener = zorv_platform::Opener;

// A path as one word of a shell's command line: as it is when it holds no character a shell reads
// otherwise, else in single quotes (a quote inside closes, escapes and reopens them).
std::string shell_word(std::string const& text)
{
    auto const plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view{"_./+-:@%,="}.find(c) != std::string_view::npos;
    };
    if (!text.empty() && std::ranges::all_of(text, plain)) return text;
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string{"'\\''"} : std::string{c};
    return word + "'";
}

}  // namespace

IntegrationStatus integration_status(ProgramFacts const& program, Environment const& environment,
                                     zorv_core::manager::BrowserRegistry const& browsers, Opener& opener)
{
    auto const extension = program.data_dir / "extension";
    auto const host = integration::host_path(program.host_program);
    IntegrationStatus status;
    // The id an unpacked copy of the built extension has, which the user sees in the browser.
    status.extension_id = std::string{integration::UnpackedExtensionId};
    status.chromium_extension_dir = (extension / "chromium").string();
    status.firefox_extension_dir = (extension / "firefox").string();
    status.firefox_xpi_path = (extension / integration::FirefoxPackage).string();
    status.host_path = host.string();
    std::error_code error;
    status.host_exists = fs::exists(host, error);
    if (program.build_folder) {
        status.host_build_command = "cmake --build " + shell_word(program.build_folder->string()) + " --target " +
                                    std::string{integration::HostProgram};
    }
    status.browsers = integration::status(browsers_of(program, environment), host, zorv::build::FirefoxExtensionId);
    // After the file work: the table's lock is held for the copy alone.
    status.connected = browsers.connected();
    status.extension_found = !status.connected.empty() ||
                             std::ranges::any_of(status.browsers, &integration::BrowserStatus::extension_installed);
    status.file_manager = opener.opens_folders();
    return status;
}

void register_integration_commands(Table& table)
{
    table.blocking(
        "integration_status",
        [](Call const&, NoArgs, ProgramFacts const& program, Environment const& environment,
           zorv_core::manager::BrowserRegistry const& browsers, Opener& opener) -> zorv::Expected<IntegrationStatus> {
            return answer(integration_status(program, environment, browsers, opener));
        });

    table.blocking(
        "install_integration",
        [](Call const&, NoArgs, ProgramFacts const& program, Environment const& environment,
           zorv_core::manager::BrowserRegistry const& browsers, Opener& opener) -> zorv::Expected<IntegrationStatus> {
            if (program.extension_source) {
                integration::sync_extension_files(*program.extension_source, program.data_dir / "extension");
            }
            integration::install(integration::host_path(program.host_program), browsers_of(program, environment),
                                 zorv::build::FirefoxExtensionId);
            return answer(integration_status(program, environment, browsers, opener));
        });

    // Opens the folder for "Load unpacked" in the file manager. Chromium's folder picker hides the
    // data folder's dotted parents; the file manager is the other way to it by clicks.
    table.blocking("open_extension_folder",
                   [](Call const&, NoArgs, ProgramFacts const& program, Opener& opener) -> zorv::Expected<void> {
                       auto const folder = program.data_dir / "extension" / "chromium";
                       std::error_code error;
                       if (!fs::is_directory(folder, error)) {
                           return fail("the extension's folder " + folder.string() + " is missing");
                       }
                       if (auto opened = opener.open_path(folder); !opened) return fail(opened.error());
                       return null_answer();
                   });

    // Opens the built add-on with Firefox, which offers to install it; a Firefox that requires
    // signed add-ons says so itself, and the page tells the other ways in.
    table.blocking("install_in_firefox",
                   [](Call const&, NoArgs, ProgramFacts const& program, Environment const& environment,
                      Opener& opener) -> zorv::Expected<void> {
                       auto const rows = browsers_of(program, environment);
                       auto const firefox = std::ranges::find_if(rows, &integration::KnownBrowser::firefox);
                       auto const found = firefox == rows.end() ? std::nullopt : integration::program_of(*firefox);
                       if (!found) return fail("Firefox is not installed");
                       auto const package = program.data_dir / "extension" / integration::FirefoxPackage;
                       std::error_code error;
                       if (!fs::is_regular_file(package, error)) {
                           return fail("the add-on " + package.string() + " is missing");
                       }
                       if (auto started = opener.start_with(found->string(), {package.string()}); !started) {
                           return fail("Firefox cannot be started: " + started.error());
                       }
                       return null_answer();
                   });
}

}  // namespace zorv_lib::commands
