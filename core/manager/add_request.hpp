// What one new download may be given: the argument of the add and confirm commands, what every
// pending addition keeps, and the template of every pending link list. It is the manager's,
// since its pending tables hold it; the adding code (core/adds) reads and fills it.
//
// Read leniently through the JSON layer: every member may be missing, null means absent, an
// array fills the members by position. A value of the wrong type, an unknown name, a repeated
// member or an array that is too long is refused with the JSON layer's usual sentence.
#pragma once

#include "core/base/json_record.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zorv_core::manager {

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

}  // namespace zorv_core::manager
