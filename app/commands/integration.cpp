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
#include <system_error>

namespace zorv_lib::commands {

namespace fs = std::filesystem;
namespace integration = zorv_core::integration;

namespace {

// The context's environment, which tests replace; the account's home folder stays the process's.
zorv_platform::Environment environment_of(Context const& context)
{
    auto const& process = zorv_platform::Environment::process();
    if (!context.environment) return process;
    return {.variable = [&context](std::string_view name) { return context.env(std::string{name}); },
            .account_home = process.account_home};
}

std::vector<integration::KnownBrowser> browsers_of(Context const& context)
{
    return integration::known_browsers(context.data_dir, environment_of(context));
}

}  // namespace

IntegrationStatus integration_status(Context const& context)
{
    auto const extension = context.data_dir / "extension";
    auto const host = integration::host_path(context.host_program);
    IntegrationStatus status;
    // The id an unpacked copy of the built extension has, which the user sees in the browser.
    status.extension_id = std::string{integration::UnpackedExtensionId};
    status.chromium_extension_dir = (extension / "chromium").string();
    status.firefox_extension_dir = (extension / "firefox").string();
    status.firefox_xpi_path = (extension / integration::FirefoxPackage).string();
    status.host_path = host.string();
    std::error_code error;
    status.host_exists = fs::exists(host, error);
    status.browsers = integration::status(browsers_of(context), host, zorv::build::FirefoxExtensionId);
    // After the file work: the table's lock is held for the copy alone.
    if (context.browsers) status.connected = context.browsers->connected();
    status.extension_found = !status.connected.empty() ||
                             std::ranges::any_of(status.browsers, &integration::BrowserStatus::extension_installed);
    status.file_manager = (context.opener ? *context.opener : zorv_platform::system_opener()).opens_folders();
    return status;
}

void register_integration_commands(Table& table)
{
    table.blocking("integration_status", [](Call const& call, NoArgs) -> zorv::Expected<IntegrationStatus> {
        return answer(integration_status(call.ctx()));
    });

    table.blocking("install_integration", [](Call const& call, NoArgs) -> zorv::Expected<IntegrationStatus> {
        auto const& context = call.ctx();
        if (context.extension_source) {
            integration::sync_extension_files(*context.extension_source, context.data_dir / "extension");
        }
        integration::install(integration::host_path(context.host_program), browsers_of(context),
                             zorv::build::FirefoxExtensionId);
        return answer(integration_status(context));
    });

    // Opens the folder for "Load unpacked" in the file manager. Chromium's folder picker hides the
    // data folder's dotted parents; the file manager is the other way to it by clicks.
    table.blocking("open_extension_folder", [](Call const& call, NoArgs) -> zorv::Expected<void> {
        auto const& context = call.ctx();
        auto const folder = context.data_dir / "extension" / "chromium";
        std::error_code error;
        if (!fs::is_directory(folder, error)) return fail("the extension's folder " + folder.string() + " is missing");
        auto& opener = context.opener ? *context.opener : zorv_platform::system_opener();
        if (auto opened = opener.open_path(folder); !opened) return fail(opened.error());
        return null_answer();
    });

    // Opens the built add-on with Firefox, which offers to install it; a Firefox that requires
    // signed add-ons says so itself, and the page tells the other ways in.
    table.blocking("install_in_firefox", [](Call const& call, NoArgs) -> zorv::Expected<void> {
        auto const& context = call.ctx();
        auto const rows = browsers_of(context);
        auto const firefox = std::ranges::find_if(rows, &integration::KnownBrowser::firefox);
        auto const program = firefox == rows.end() ? std::nullopt : integration::program_of(*firefox);
        if (!program) return fail("Firefox is not installed");
        auto const package = context.data_dir / "extension" / integration::FirefoxPackage;
        std::error_code error;
        if (!fs::is_regular_file(package, error)) return fail("the add-on " + package.string() + " is missing");
        auto& opener = context.opener ? *context.opener : zorv_platform::system_opener();
        if (auto started = opener.start_with(program->string(), {package.string()}); !started) {
            return fail("Firefox cannot be started: " + started.error());
        }
        return null_answer();
    });
}

}  // namespace zorv_lib::commands
