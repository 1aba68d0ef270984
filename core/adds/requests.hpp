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

#include "core/base/json.hpp"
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

// Empty strings are kept as they came; the add decides per member whether empty means absent.
struct AddRequest {
    std::string url;
    std::optional<std::string> file_name;
    std::optional<std::string> save_dir;
    std::optional<std::string> category;  // a category id
    std::optional<std::string> description;
    std::optional<std::string> referer;  // also matched against the categories' sites
    std::optional<std::string> cookies;  // the value of a Cookie header
    std::optional<std::string> user_agent;
    std::optional<std::map<std::string, std::string>> headers;  // extra request headers by name
    std::optional<std::string> post_data;
    std::optional<std::string> user;
    std::optional<std::string> password;  // goes to the credential store, never to the record
    bool start_now = false;
    std::optional<std::string> queue_id;
    std::optional<std::uint32_t> max_connections;
    std::optional<settings::DuplicateAction> duplicate_action;  // absent: the settings decide
    std::optional<DownloadKind> kind;                           // absent: classify_url decides
    std::optional<std::string> media_variant;
    std::optional<std::string> media_audio;
    bool media_audio_only = false;
    bool play_while_downloading = false;
    bool remember_dir = false;  // make save_dir the category's folder
    std::optional<std::string> page_url;
    std::optional<std::string> mime;
    std::optional<std::uint64_t> size_hint;
    std::optional<std::string> media_label;

    bool operator==(AddRequest const&) const = default;
};

constexpr auto json_record(json::Tag<AddRequest>)
{
    using A = AddRequest;
    return json::record<A>(
        "AddRequest", json::field<&A::url>("url"), json::field<&A::file_name>("fileName"),
        json::field<&A::save_dir>("saveDir"), json::field<&A::category>("category"),
        json::field<&A::description>("description"), json::field<&A::referer>("referer"),
        json::field<&A::cookies>("cookies"), json::field<&A::user_agent>("userAgent"),
        json::field<&A::headers>("headers"), json::field<&A::post_data>("postData"), json::field<&A::user>("user"),
        json::field<&A::password>("password"), json::field<&A::start_now>("startNow"),
        json::field<&A::queue_id>("queueId"), json::field<&A::max_connections>("maxConnections"),
        json::field<&A::duplicate_action>("duplicateAction"), json::field<&A::kind>("kind"),
        json::field<&A::media_variant>("mediaVariant"), json::field<&A::media_audio>("mediaAudio"),
        json::field<&A::media_audio_only>("mediaAudioOnly"),
        json::field<&A::play_while_downloading>("playWhileDownloading"), json::field<&A::remember_dir>("rememberDir"),
        json::field<&A::page_url>("pageUrl"), json::field<&A::mime>("mime"), json::field<&A::size_hint>("sizeHint"),
        json::field<&A::media_label>("mediaLabel"));
}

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
