// The running program's own file.
#pragma once

#include "platform/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorv_platform {

// The path of the running executable, links resolved; empty when the system cannot tell.
std::filesystem::path executable_path();

// The id of the running process.
std::uint32_t process_id();

// Replaces the running process with `program`, started with `args` (its own path first). The
// process keeps its id; descriptors opened with close-on-exec (all of ours) are closed. Returns
// only on failure, with the reason.
zorv::Expected<void> replace_process(std::filesystem::path const& program, std::vector<std::string> const& args);

}  // namespace zorv_platform
