// Where the tests find their data files.
#pragma once

#include <filesystem>
#include <string_view>

namespace zorv::test {

// The folder tests/data of the source tree; `relative` is appended when given.
std::filesystem::path data_path(std::string_view relative = {});

}  // namespace zorv::test
