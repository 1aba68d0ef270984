// Start at login: the program makes sure, at every start and after every change of the
// settings, that the desktop starts it in the background when the user logs in. Nothing in the
// program switches it off; an entry the user switched off is switched on again.
#pragma once

#include <filesystem>

namespace zorv_lib::login_item {

// The argument the login start gets: no main window, only the tray.
inline constexpr char const* LoginArgument = "--background";

// Turns the entry on unless it is on; a failure is logged as a warning.
void sync(std::filesystem::path const& entry_file, std::filesystem::path const& program);

}  // namespace zorv_lib::login_item
