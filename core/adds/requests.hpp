// The two records that carry an address into the adding code, and the rules that tell what kind
// of transfer an address needs.
//
// `AddRequest` is everything a new download may be given (the add and confirm commands, every
// pending addition, the template of every pending link list); `ProbeRequest` is what a probe
// needs to fetch an address. Both are read leniently through the JSON layer: every member may be
// missing, null means absent, an array fills the members by position. They are read strictly
// otherwise: a value of the wrong type, an unknown kind name, a repeated member or an array that
// is too long is refused with the JSON layer's usual sentence, before anything is added.
//
//   auto req = json::from_value<adds::AddRequest>(argument);
//   if (!req) return req.error();   // "invalid type: null, expected a boolean", ...
//   auto kind = adds::classify_url(req->url, req->kind, req->mime, site_test);
#pragma once

#include "core/base/json_record.hpp"
#include "core/manager/add_request.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::adds {

using store::DownloadKind;

using manager::AddRequest;

struct ProbeRequest {
    std::string url;
    std::optional<DownloadKind> kind;  // a hint that decides the road of the probe
    std::optional<std::string> referer;
    std::optional<std::string> cookies;
    std::optional<std::string> user_agent;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::string> post_data;
    std::optional<std::string> user;
    std::optional<std::string> password;

    bool operator==(ProbeRequest const&) const = default;
};

constexpr auto json_record(json::Tag<ProbeRequest>)
{
    using P = ProbeRequest;
    return json::record<P>("ProbeRequest", json::field<&P::url>("url"), json::field<&P::kind>("kind"),
                           json::field<&P::referer>("referer"), json::field<&P::cookies>("cookies"),
                           json::field<&P::user_agent>("userAgent"), json::field<&P::headers>("headers"),
                           json::field<&P::post_data>("postData"), json::field<&P::user>("user"),
                           json::field<&P::password>("password"));
}

// Whether an address is a page of a known video site (the site-media module answers it). An
// empty function knows no site.
using SiteTest = std::function<bool(std::string_view address)>;

// The transfer path of a new download: the hint when there is one; ftp for an address starting
// with "ftp://" in any letter case; site for a video-site page; hls or dash when the MIME type or
// the address's path says so; http otherwise.
DownloadKind classify_url(std::string_view address, std::optional<DownloadKind> hint,
                          std::optional<std::string> const& mime, SiteTest const& is_site_url = {});

// hls for a MIME type naming "mpegurl", dash for one naming "dash+xml"; when the type names
// neither (or there is none), the end of the address's path before "?" or "#": ".m3u8" and
// ".m3u" give hls, ".mpd" gives dash. Letter case does not matter. None otherwise.
std::optional<DownloadKind> media_kind_from_type(std::string_view address, std::optional<std::string> const& mime);

}  // namespace zorv_core::adds
