/*
 * Puts an address into a transfer kind by tests in a fixed order, where the first that applies
 * decides and plain http is left over.
 */
#include "core/adds/requests.hpp"

#include "core/base/text.hpp"

namespace zorv_core::adds {

using text::ascii_lower;

DownloadKind classify_url(std::string_view address, std::optional<DownloadKind> hint,
                          std::optional<std::string> const& mime, SiteTest const& is_site_url)
{
    if (hint) return *hint;
    // An address shorter than six characters gives a shorter piece that cannot match.
    if (ascii_lower(address.substr(0, 6)) == "ftp://") return DownloadKind::ftp;
    if (is_site_url && is_site_url(address)) return DownloadKind::site;
    if (auto media = media_kind_from_type(address, mime)) return *media;
    return DownloadKind::http;
}

std::optional<DownloadKind> media_kind_from_type(std::string_view address, std::optional<std::string> const& mime)
{
    if (mime && !mime->empty()) {
        auto const type = ascii_lower(*mime);
        if (type.find("mpegurl") != std::string::npos) return DownloadKind::hls;
        if (type.find("dash+xml") != std::string::npos) return DownloadKind::dash;
    }
    auto const path = ascii_lower(address.substr(0, address.find_first_of("?#")));
    auto const ends_with = [&](std::string_view end) { return std::string_view{path}.ends_with(end); };
    if (ends_with(".m3u8") || ends_with(".m3u")) return DownloadKind::hls;
    if (ends_with(".mpd")) return DownloadKind::dash;
    return std::nullopt;
}

}  // namespace zorv_core::adds
