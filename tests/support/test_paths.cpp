/*
 * Joins a relative path to the directory compiled in as ZORV_TEST_DATA_DIR.
 */
#include "tests/support/test_paths.hpp"

namespace zorv::test {

std::filesystem::path data_path(std::string_view relative)
{
    std::filesystem::path base{ZORV_TEST_DATA_DIR};
    return relative.empty() ? base : base / relative;
}

}  // namespace zorv::test
