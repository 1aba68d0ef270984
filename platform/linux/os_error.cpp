#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zorv_platform {

std::string os_error_text(int error)
{
    return fmt::format("{} (os error {})", std::generic_category().message(error), error);
}

std::string os_error_text(std::string_view what, int error)
{
    return fmt::format("{}: {}", what, os_error_text(error));
}

FileFault file_fault(int error)
{
    switch (error) {
    case ENOSPC: return FileFault::no_space;
    case EDQUOT: return FileFault::quota;
    case EACCES:
    case EPERM: return FileFault::no_permission;
    case EROFS: return FileFault::read_only;
    case ENAMETOOLONG: return FileFault::name_too_long;
    // A path whose folder is gone, or a part of it that is a file.
    case ENOENT:
    case ENOTDIR: return FileFault::no_such_folder;
    default: return FileFault::other;
    }
}

std::string os_error_name(int error)
{
    // glibc's own table of the symbolic names; null for a number it does not know.
    char const* name = strerrorname_np(error);
    return name != nullptr ? std::string{name} : std::string{};
}

}  // namespace zorv_platform
