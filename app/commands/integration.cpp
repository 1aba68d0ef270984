// The browser integration's commands: its status, and registering the host again on demand. Both
// read (and the second writes) files in the data folder and in every known browser's folders, and
// the extension prompt asks for the status every 2.5 s while it waits, so both run on the
// blocking pool and never hold the window thread.
#include "app/commands/integration.hpp"

#include "core/base/json.hpp"
#include "core/manager/manager.hpp"
#include "platform/folders.hpp"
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
    status.extension_id = std::string{integration::ExtensionId};
    status.chromium_extension_dir = (extension / "chromium").string();
    status.firefox_extension_dir = (extension / "firefox").string();
    status.firefox_xpi_path = (extension / integration::FirefoxPackage).string();
    status.host_path = host.string();
    std::error_code error;
    status.host_exists = fs::exists(host, error);
    status.browsers = integration::status(browsers_of(context), host, zorv::build::FirefoxExtensionId);
    // After the file work: the table's lock is held for the copy alone.
    if (context.manager) status.connected = context.manager->browsers().connected();
    status.extension_found = !status.connected.empty() ||
                             std::ranges::any_of(status.browsers, &integration::BrowserStatus::extension_installed);
    return status;
}

void register_integration_commands(Table& table)
{
    table.blocking("integration_status",
                   [](Call const& call, NoArgs) -> Answer { return answer(integration_status(call.ctx())); });

    table.blocking("install_integration", [](Call const& call, NoArgs) -> Answer {
        auto const& context = call.ctx();
        if (context.extension_source) {
            integration::sync_extension_files(*context.extension_source, context.data_dir / "extension");
        }
        integration::install(integration::host_path(context.host_program), browsers_of(context),
                             zorv::build::FirefoxExtensionId);
        return answer(integration_status(context));
    });
}

}  // namespace zorv_lib::commands
