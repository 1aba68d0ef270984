#include "app/shell/login_item.hpp"

#include "platform/desktop/desktop_entry.hpp"
#include "platform/log.hpp"

namespace zorv_lib::login_item {
namespace {

auto const& login_item_log() { return zorv::log::logger<"zorv_lib::login_item">(); }

}  // namespace

void sync(std::filesystem::path const& entry_file, std::filesystem::path const& program, bool on)
{
    namespace desktop = zorv_platform::desktop;
    // A failed question counts as "off": writing the entry again is harmless.
    auto const enabled = desktop::login_item_enabled(entry_file, program);
    bool const is_on = enabled && *enabled;
    if (on) {
        if (is_on) return;
        if (auto turned = desktop::enable_login_item(entry_file, program, {LoginArgument}); !turned) {
            login_item_log()->warn("cannot turn on launch at login: {}", turned.error());
        }
        return;
    }
    // Off: whatever our entry holds (ours, switched off, another copy's), nothing should start.
    if (auto turned = desktop::disable_login_item(entry_file); !turned) {
        login_item_log()->warn("cannot turn off launch at login: {}", turned.error());
    }
}

}  // namespace zorv_lib::login_item
