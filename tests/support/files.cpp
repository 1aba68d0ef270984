/*
 * Reads and replaces whole files in binary mode, so line ends stay as they are. A stream that
 * fails to open raises nothing here: the read then gives an empty string.
 */
#include "tests/support/files.hpp"

#include <fstream>
#include <iterator>

namespace zorv::test {

std::string file_bytes(std::filesystem::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void write_file(std::filesystem::path const& path, std::string_view bytes)
{
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zorv::test
