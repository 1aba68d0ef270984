// The program as the desktop knows it: the start-at-login entry and the handler of the program's
// own link scheme. Both are desktop entry files of the user ($XDG_CONFIG_HOME/autostart and
// $XDG_DATA_HOME/applications), so tests point those folders at a temporary one.
#pragma once

#include "platform/expected.hpp"
#include "platform/folders.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zorv_platform::desktop {

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config) and data folder
// ($XDG_DATA_HOME, else ~/.local/share); empty when neither the variable nor a home is known.
std::filesystem::path config_home(Environment const& env = Environment::process());
std::filesystem::path data_home(Environment const& env = Environment::process());

// One command line as a desktop entry's Exec value: every argument quoted where it needs it,
// with the escapes of the format (a literal percent sign doubled).
std::string exec_line(std::vector<std::string> const& argv);

// The start-at-login entry: $XDG_CONFIG_HOME/autostart/zorv.desktop.
std::filesystem::path autostart_file(Environment const& env = Environment::process());
// Whether the entry starts `program` at login: the file exists, names the program and is not
// switched off (Hidden=true, X-GNOME-Autostart-enabled=false).
zorv::Expected<bool> login_item_enabled(std::filesystem::path const& file, std::filesystem::path const& program);
// Writes the entry so that the desktop starts `program` with `args` at login.
zorv::Expected<void> enable_login_item(std::filesystem::path const& file, std::filesystem::path const& program,
                                       std::vector<std::string> const& args);
// Removes the entry, so that nothing starts the program at login; a missing entry is no error.
zorv::Expected<void> disable_login_item(std::filesystem::path const& file);

// Makes `program` the user's handler of `scheme` links: writes
// $XDG_DATA_HOME/applications/<name>.desktop and sets it as the default for
// x-scheme-handler/<scheme> (the user's mimeapps.list).
zorv::Expected<void> register_url_scheme(std::string const& name, std::string const& scheme,
                                         std::filesystem::path const& program,
                                         Environment const& env = Environment::process());

}  // namespace zorv_platform::desktop
