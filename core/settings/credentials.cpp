#include "core/settings/credentials.hpp"

namespace zorv_core::credentials {

std::string login_target(std::string_view login_id)
{
    std::string target{"login:"};
    target += login_id;
    return target;
}

std::string download_target(std::uint64_t download_id) { return "download:" + std::to_string(download_id); }

}  // namespace zorv_core::credentials
