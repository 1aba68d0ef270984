#include "app/shell/login_item.hpp"

#include "platform/desktop/desktop_entry.hpp"
#include "platform/log.hpp"

namespace zorv_lib::login_item {
namespace {

auto const& login_item_log() { return zorv::log::logger<"zorv_lib::login_item">(); }

}  // namespace

void sync(std::filesystem::path const& entry_file, std::filesystem::path const& program)
{
    namespace desktop = zorv_platform::desktop;
    // A failed question counts as "off": writing the entry again is harmless.
    if (auto on = desktop::login_item_enabled(entry_file, program); on && *on) return;
    if (auto turned = desktop::enable_login_item(entry_file, program, {LoginArgument}); !turned) {
        login_item_log()->warn("cannot turn on launch at login: {}", turned.error());
    }
}

}  // namespace zorv_lib::login_item
