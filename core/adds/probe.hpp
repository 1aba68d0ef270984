// What lies behind an address before it becomes a download: the address after redirects, a file
// name, the size, whether a transfer can continue from an offset, the type, the kind and the
// category with its folder, and whether the address or the file is already there.
//
//   adds::ProbeEnv env{.manager = manager};
//   auto found = co_await adds::probe(env, request);   // a ProbeRequest, taken by value
//   if (!found) return fail(found.error());             // only an address that does not parse,
//                                                       // a client or FTP source that cannot be made
//   reply(json::to_text(*found));                       // a failed fetch still answers: see `warning`
//
// The probe never starts a download and never changes what is stored. Most network failures come
// back as a result whose `warning` says what went wrong, so the add window still has a name,
// category and folder to offer instead of an empty form. The HTTP request asks for "bytes=0-"
// and is dropped once its head is read; its wait is bounded (30 s by default), the FTP road by
// its own time-out.
//
// A transfer-service link is resolved to its direct address, which is probed in turn, and a web
// page whose final address is such a link is probed as that link: these nested probes go at most
// `MaxProbeDepth` levels deep, so a service that answers with its own links cannot loop.
//
// A post of the social site takes the video-site road, where its photos are tried before (when
// the address names one) or after the video-site tool: the answer is then the chosen photo's,
// with every photo of the post in `photos` (post_photos.hpp).
//
// Video sites and streams are read by the media modules through `MediaProbes`; without them a
// site page or a stream answers with a warning that says so.
#pragma once

#include "core/adds/requests.hpp"
#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "core/manager/download_source.hpp"
#include "core/media/social_posts.hpp"
#include "platform/expected.hpp"

#include <zorv/build_config.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::manager {
class DownloadReads;
class SettingsInForce;
}  // namespace zorv_core::manager

namespace zorv_core::adds {

namespace social_posts = zorv_core::media::social_posts;

// What a media module found behind an address: a stream's variants or a site video.
struct MediaFound {
    DownloadKind kind = DownloadKind::hls;      // hls, dash or site
    std::string json;                           // the media description as the front end reads it
    std::optional<std::string> title{};         // a site video's title
    std::optional<std::uint64_t> first_size{};  // of the first variant, else of the first audio track
};

// The outcome of asking the video-site tool about a page.
struct SiteOutcome {
    std::optional<MediaFound> media{};  // success
    bool tool_missing = false;          // the tool is not installed: no text, the front end offers it
    std::string error{};                // any other failure
};

// The media modules as the probe uses them. An empty member stands for a module that is not
// there: no address is a site page, and site and stream probes fail with a sentence saying so.
// What the stream member answers: the media found, or the sentence the add window shows.
using StreamProbe = std::function<rt::Task<zorv::Expected<MediaFound>>(
    std::shared_ptr<http::Client const> client, std::string address, http::Headers headers, ProbeRequest request)>;

struct MediaProbes {
    SiteTest is_site_url{};
    std::function<rt::Task<SiteOutcome>(std::string address, ProbeRequest request)> site{};
    StreamProbe stream{};
};

// The media modules' reading of an HLS playlist or a DASH manifest, as `MediaProbes::stream`: at
// most two fetches, no segment; a failure answers with the media error's sentence.
StreamProbe stream_probe();

inline constexpr std::string_view SiteProbeMissing = "video sites cannot be read yet";
inline constexpr std::string_view StreamProbeMissing = "streams cannot be read yet";
inline constexpr std::string_view StreamProbeTimedOut = "timed out reading the playlist";
inline constexpr std::string_view WebPageWarning =
    "The server returned a web page, not a file. The link may need a login or may have expired.";
// A web page that the video-site tool read and found no video on.
inline constexpr std::string_view NoVideoWarning =
    "The server returned a web page, not a file. No video was found on it.";
inline constexpr std::string_view NoAnswerWarning = "the server did not answer within 30 seconds";
inline constexpr int MaxProbeDepth = 3;

// A probe's warning as a code and its arguments: the request errors of the HTTP client
// (`http::error_words`) and the probe's own sentences above ("webPage", "noVideo", "noAnswer"
// {seconds}, "playlistTimedOut", "webPageInsteadOfFile"); none for any other text.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> warning_words(std::string_view warning);

struct ProbeEnv {
    // The settings in force when the probe starts (its proxy, its categories).
    std::shared_ptr<manager::SettingsInForce const> settings_in_force;
    // The downloads an answer is checked against for a duplicate.
    std::shared_ptr<manager::DownloadReads const> downloads;
    // The HTTP clients and the credential store the probe's requests use; they live as long as
    // `downloads` does (both are the manager's).
    manager::SourceContext sources{};
    MediaProbes media{};
    // The file-transfer service's domain; tests name their loopback host.
    std::string transfer_domain = zorv::build::TransferServiceDomain;
    // The social site whose posts are read for their photos; tests name their loopback hosts.
    social_posts::Site social{};
    // How long the HTTP road waits for the answer's head (the warning names 30 s).
    std::chrono::milliseconds head_limit{30'000};
    std::uint32_t ftp_timeout_secs = 20;
    // How long a stream's playlists may take to read, all fetches together.
    std::chrono::milliseconds stream_limit{30'000};
};

struct ProbeResult {
    std::string url;        // the probed address in its normal form
    std::string final_url;  // after redirects; the address when nothing was fetched
    std::string file_name;
    std::optional<std::uint64_t> size;
    bool resumable = false;
    std::optional<std::string> mime;  // lower case, without parameters
    DownloadKind kind = DownloadKind::http;
    std::string category;                       // the chosen category's id
    std::string save_dir;                       // that category's folder
    std::optional<std::string> media_json;      // the media description as its module wrote it
    std::optional<std::uint64_t> duplicate_of;  // a download with this address or final address
    bool file_exists = false;                   // a file of that name is in `save_dir`
    std::optional<std::string> warning;
    // The warning as a code and its arguments, for a window to say it in the user's language;
    // none for a warning without a code (a tool's own words), which is shown as it stands.
    std::optional<std::string> warning_code;
    std::optional<std::map<std::string, std::string>> warning_args;
    std::optional<std::string> needs_tool;  // "yt-dlp" when a site video needs it
    std::vector<std::string> photos{};      // a post's photos; left out of the JSON when empty

    bool operator==(ProbeResult const&) const = default;
};

// The result as the front end reads it: keys in declaration order, the media description as
// its module wrote it (its keys in that module's order), the photos only when there are some.
constexpr auto json_record(json::Tag<ProbeResult>)
{
    using P = ProbeResult;
    return json::record<P>(
        "ProbeResult", json::field<&P::url>("url"), json::field<&P::final_url>("finalUrl"),
        json::field<&P::file_name>("fileName"), json::field<&P::size>("size"), json::field<&P::resumable>("resumable"),
        json::field<&P::mime>("mime"), json::field<&P::kind>("kind"), json::field<&P::category>("category"),
        json::field<&P::save_dir>("saveDir"), json::field<&P::media_json, json::WrittenText>("media"),
        json::field<&P::duplicate_of>("duplicateOf"), json::field<&P::file_exists>("fileExists"),
        json::field<&P::warning>("warning"), json::field<&P::warning_code>("warningCode"),
        json::field<&P::warning_args>("warningArgs"), json::field<&P::needs_tool>("needsTool"),
        json::field_unless_empty<&P::photos>("photos"));
}

std::string to_json(ProbeResult const& result);

rt::Task<zorv::Expected<ProbeResult>> probe(ProbeEnv env, ProbeRequest request);

// A stream address read through `env.media.stream`: the request's cookies go along as one Cookie
// header made fit by `http::header_value` (none when nothing is left of them), and the whole
// reading gets `env.stream_limit`, past which it answers `StreamProbeTimedOut`.
rt::Task<zorv::Expected<MediaFound>> probe_stream_url(ProbeEnv const& env, std::shared_ptr<http::Client const> client,
                                                      std::string address, http::Headers headers, ProbeRequest request);

// Lowest-id download whose original or redirected address equals `address` byte for byte.
std::optional<std::uint64_t> find_duplicate(manager::DownloadReads const& downloads, std::string_view address);
// The same for many addresses at once, in their order, in one pass over the list.
std::vector<std::optional<std::uint64_t>> find_duplicates(manager::DownloadReads const& downloads,
                                                          std::vector<std::string> const& addresses);

// Stream and site files get a container name: the name unchanged with one of ts, mp4, mkv, m4a,
// mp3, mov, webm as its extension (any letter case), else its stem with ".mp4" ("video" when the
// stem is empty). The audio-only form is always the stem with ".m4a" ("audio" when empty).
std::string media_file_name(std::string_view name);
std::string audio_file_name(std::string_view name);

}  // namespace zorv_core::adds
