// The arguments and answers of the shell's own commands ("plugin:<component>|<command>"), read
// and written without touching a window, so that their rules can be checked on their own.
#pragma once

#include "platform/desktop/file_dialog.hpp"
#include "platform/desktop/web_window.hpp"
#include "platform/expected.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_lib::shell::plugins {

// "plugin:window|close" -> {"window", "close"}; nullopt for a name without the prefix and bar.
struct Target {
    std::string component;
    std::string command;
};
std::optional<Target> split(std::string_view name);

// The address `plugin:opener|open_url` {url, with} may open: one of the permitted schemes and
// no program named in `with`. The answer is the address, or the sentence that refuses it.
zorv::Expected<std::string> opener_address(std::string_view args_json);

// A chooser from the arguments of `plugin:dialog|open` {title, directory, multiple, defaultPath,
// filters: [{name, extensions}]} or `plugin:dialog|save` {title, defaultPath, filters}.
zorv::Expected<zorv_platform::desktop::FileDialog> read_dialog(std::string_view command, std::string_view args_json);
// The chooser's answer as the page gets it: null when cancelled, a path, or for the multiple
// choosers a list of paths.
std::string dialog_answer(zorv_platform::desktop::FileDialog::Kind kind, std::vector<std::string> const& paths);

// The commands of `plugin:window|<command>`, each acting on the caller's own window. The name
// decides the alternative; its arguments are read when it runs, since a missing side of a size
// keeps the window's own.
namespace window_command {
struct Minimize {};
struct ToggleMaximize {};  // "toggle_maximize" and the page library's "internal_toggle_maximize"
struct Close {};           // asks the window to close, as its close button does
struct StartDragging {};
enum class State { maximized, minimized, fullscreen, focused, visible };
struct IsState {  // "is_maximized", ... : true or false
    State state;
};
struct Size {  // "inner_size", "outer_size": {width, height}
    bool inner;
};
struct ScaleFactor {};
struct Title {};
struct Theme {};
struct SetTheme {};
struct SetTitle {};
struct SetSize {};
enum class Switch { fullscreen, always_on_top };
struct SetSwitch {  // "set_fullscreen", "set_always_on_top"
    Switch which;
};
struct Center {};
}  // namespace window_command
using WindowCommand =
    std::variant<window_command::Minimize, window_command::ToggleMaximize, window_command::Close,
                 window_command::StartDragging, window_command::IsState, window_command::Size,
                 window_command::ScaleFactor, window_command::Title, window_command::Theme, window_command::SetTheme,
                 window_command::SetTitle, window_command::SetSize, window_command::SetSwitch, window_command::Center>;
// The window command of that name; none for a name the window component does not know.
std::optional<WindowCommand> window_command_named(std::string_view command);

// `plugin:window|set_theme` {theme: "light" | "dark" | null}.
zorv::Expected<zorv_platform::desktop::WindowTheme> read_theme(std::string_view args_json);

// `plugin:window|set_size` {width, height}: a missing side keeps the window's `current` one.
zorv::Expected<std::pair<int, int>> read_size(std::string_view args_json, std::pair<int, int> current);

// The one required boolean of a window switch: `plugin:window|set_fullscreen` {fullscreen} and
// `plugin:window|set_always_on_top` {alwaysOnTop}.
zorv::Expected<bool> read_switch(std::string_view command, char const* key, std::string_view args_json);

// The event of `plugin:event|emit` {event, payload} and `plugin:event|emit_to` {target, event,
// payload}; `target` is a window label (or an object with a `label`), empty for every window.
struct Emit {
    std::string event;
    std::string payload_json;
    std::string target;
};
zorv::Expected<Emit> read_emit(std::string_view command, std::string_view args_json);

}  // namespace zorv_lib::shell::plugins
