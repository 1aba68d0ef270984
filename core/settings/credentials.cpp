/*
 * Builds the target names that tell the owners of secrets apart, and implements the store that
 * holds nothing: a lookup finds none, and saving returns an error so that the caller learns of it.
 */
#include "core/settings/credentials.hpp"

namespace zorv_core::credentials {

std::string login_target(std::string_view login_id)
{
    std::string target{"login:"};
    target += login_id;
    return target;
}

std::string download_target(std::uint64_t download_id) { return "download:" + std::to_string(download_id); }

std::optional<Secret> NoCredentials::get(std::string const& /*target*/) { return std::nullopt; }

zorv::Expected<void> NoCredentials::set(std::string const& /*target*/, Secret /*secret*/)
{
    return zorv::unexpected(std::string{"no credential store is available"});
}

void NoCredentials::remove(std::string const& /*target*/) {}

}  // namespace zorv_core::credentials
