#include "app/commands/shell_desktop.hpp"

#include "app/shell/shell.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/log.hpp"

#include <filesystem>
#include <system_error>

namespace zorv_lib::commands {

namespace {
auto const& log()
{
    static auto const instance = zorv::log::target("zorv_lib::commands");
    return instance;
}
}  // namespace

std::string_view sound_event_of(std::string_view kind)
{
    if (kind == "complete") return "complete";
    if (kind == "failed") return "dialog-error";
    if (kind == "queueStart") return "message-new-instant";
    return "dialog-warning";
}

void ShellDesktop::hide_main_window() { shell_.main_window().hide(); }

void ShellDesktop::release_main_window() { shell_.main_window().release(); }

zorv::Expected<void> ShellDesktop::open_window(std::string const& kind, std::optional<std::uint64_t> id)
{
    if (open) return open(kind, id);
    if (kind == "main") {
        shell_.main_window().show();
        return {};
    }
    return zorv::unexpected("unknown window kind " + kind);
}

zorv::Expected<void> ShellDesktop::close_window(std::string const& label)
{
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
    if (file && !file->empty()) {
        std::error_code error;
        std::filesystem::path const path{*file};
        if (!std::filesystem::is_regular_file(path, error)) {
            log()->warn("sound file {} does not exist or is no file; playing the system sound", *file);
        } else if (auto played = zorv_platform::desktop::play_sound_file(*file); played) {
            return;
        } else {
            log()->warn("cannot play {}: {}", *file, played.error());
        }
    }
    if (auto played = zorv_platform::desktop::play_event_sound(std::string{sound_event_of(kind)}); !played) {
        log()->warn("cannot play the {} sound: {}", kind, played.error());
    }
}

}  // namespace zorv_lib::commands
