// Error texts of the operating system: the system's description followed by its number, in the
// form "No space left on device (os error 28)" that the rest of the program reads error texts
// in. Core code that calls the C library itself words its failures with these as well.
#pragma once

#include <string>
#include <string_view>

namespace zorv_platform {

// The description of an errno value with its number.
std::string os_error_text(int error);

// "{what}: {description} (os error N)".
std::string os_error_text(std::string_view what, int error);

// What a failed file operation's error number means, for the few failures a user can put right
// and a window says in the user's own words; `other` for every other number.
enum class FileFault { other, no_space, quota, no_permission, read_only, name_too_long, no_such_folder };
FileFault file_fault(int error);

// The system's short name of an error number ("ENOSPC"), the code a window shows for a failure
// it has no words of its own for; empty for a number the system has no name for.
std::string os_error_name(int error);

}  // namespace zorv_platform
