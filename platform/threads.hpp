// Names for the threads the program starts, as debuggers and process lists show them.
#pragma once

#include <string_view>

namespace zorv_platform {

// Names the calling thread; the system keeps the first 15 bytes. Failures are ignored.
void name_this_thread(std::string_view name);

}  // namespace zorv_platform
