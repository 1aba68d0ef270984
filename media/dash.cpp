#include "media/dash.hpp"

#include "core/base/util.hpp"

#include <fmt/format.h>

namespace zorv_media::dash {

namespace url = zorv_core::url;
using records::MediaError;

records::MediaResult<url::Url> resolve_url(url::Url const& base, std::string_view address)
{
    auto parsed = url::parse(zorv_core::util::trim_white_space(address), base);
    if (!parsed) return zorv::unexpected(MediaError::parse(fmt::format("bad URL {}: {}", address, parsed.error())));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return zorv::unexpected(
            MediaError::parse(fmt::format("bad URL {}: only http and https addresses are fetched", address)));
    return std::move(*parsed);
}

}  // namespace zorv_media::dash
