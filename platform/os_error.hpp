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

}  // namespace zorv_platform
