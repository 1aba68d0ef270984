/*
 * Forwards the commands' desktop requests either to a plugged-in function or straight to the shell
 * and the desktop layer. Each plugged-in function is tested before it is called, because calling
 * an empty std::function throws. Without one, some requests fall back on the main window, while
 * the others do nothing or report failure.
 */
#include "app/commands/shell_desktop.hpp"

#include "app/shell/notices.hpp"
#include "app/shell/shell.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/tray.hpp"

namespace zorv_lib::commands {

void ShellDesktop::quit_app(bool confirmed, bool tray)
{
    if (quit) {
        quit(confirmed, tray);
    } else {
        shell_.main_window().hide();
    }
}

bool ShellDesktop::tray_present() { return zorv_platform::desktop::tray_host_present(); }

void ShellDesktop::release_main_window() { shell_.main_window().release(); }

void ShellDesktop::main_question(bool open)
{
    if (question) {
        question(open);
    } else if (open) {
        shell_.main_window().show();
    }
}

zorv::Expected<void> ShellDesktop::open_window(std::string const& kind, std::optional<std::uint64_t> id)
{
    // Once plugged in, the function decides about "main" too; the fallback below ignores the id.
    if (open) return open(kind, id);
    if (kind == "main") {
        shell_.main_window().show();
        return {};
    }
    return zorv::unexpected("unknown window kind " + kind);
}

zorv::Expected<void> ShellDesktop::close_window(std::string const& label)
{
    // The function returns nothing, so success is answered whatever the label.
    if (close) close(label);
    return {};
}

bool ShellDesktop::eval_in_window(std::string const& label, std::string const& script)
{
    return eval ? eval(label, script) : false;
}

void ShellDesktop::set_ui_language(std::string const& code)
{
    if (language) language(code);
}

std::optional<std::string> ShellDesktop::clipboard_text() { return zorv_platform::desktop::clipboard_text(); }

void ShellDesktop::play_sound(std::string const& kind, std::optional<std::string> const& file)
{
    shell::play_system_sound(kind, file, shell::desktop_sounds());
}

}  // namespace zorv_lib::commands
