// The running program's own file.
#pragma once

#include <filesystem>

namespace zorv_platform {

// The path of the running executable, links resolved; empty when the system cannot tell.
std::filesystem::path executable_path();

}  // namespace zorv_platform
