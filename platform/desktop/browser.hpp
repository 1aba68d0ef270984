// Handing a web address to the user's default browser. Main thread.
#pragma once

#include "platform/expected.hpp"

#include <string>

namespace zorv_platform::desktop {

// Opens the address with the desktop's default handler for its scheme; the caller decides which
// addresses may go out.
zorv::Expected<void> open_in_browser(std::string const& url);

}  // namespace zorv_platform::desktop
