#include "platform/os_error.hpp"

#include <fmt/format.h>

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

}  // namespace zorv_platform
