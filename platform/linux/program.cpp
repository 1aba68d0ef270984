#include "platform/program.hpp"

#include <system_error>

namespace zorv_platform {

std::filesystem::path executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

}  // namespace zorv_platform
