// Start at login: the program makes the desktop's entry match the setting `launchOnStartup`, at
// every start and after every change of the settings. With the setting on, an entry that is
// missing or that the user switched off is written again; with it off, the entry is removed.
#pragma once

#include <filesystem>

namespace zorv_lib::login_item {

// The argument the login start gets: no main window, only the tray.
inline constexpr char const* LoginArgument = "--background";

// Turns the entry on or off as `on` says, touching it only when it differs; a failure is logged
// as a warning.
void sync(std::filesystem::path const& entry_file, std::filesystem::path const& program, bool on);

}  // namespace zorv_lib::login_item
