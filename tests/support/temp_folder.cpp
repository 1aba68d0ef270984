/*
 * Makes a randomly named directory under the system's temporary folder and deletes its whole tree
 * on destruction.
 */
#include "tests/support/temp_folder.hpp"

#include <random>
#include <stdexcept>
#include <string>

namespace zorv::test {

TempFolder::TempFolder()
{
    std::random_device seed;
    std::mt19937_64 random{(std::uint64_t{seed()} << 32) | seed()};
    auto const base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("zorv-test-" + std::to_string(random()));
        // False means the name already exists, so another is drawn and no existing folder is ever
        // adopted; other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace zorv::test
