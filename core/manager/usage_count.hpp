// Counting a finished download in the usage statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv_core::manager {

class ManagerCore;

// Completed (no error) or failed with `error`, classified by the text and whether the download is
// a site download. Nothing while statistics have no state. Writes the statistics file: run it off
// the runtime's workers. Takes the state lock only to look the download up.
void count_result(ManagerCore& manager, std::uint64_t id, std::optional<std::string_view> error);

}  // namespace zorv_core::manager
