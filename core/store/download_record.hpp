// One download as it is kept between runs (`DownloadRecord`), and the small closed sets it uses:
// where the download is in its life, which transfer path fetches it, and what happens when it
// completes. The record's JSON text is the `data` column of its row in the `downloads` table.
//
// Passwords stay out of this text, which is written to disk in the clear and copied into
// backups: for a download with its own login only the user name is here, and the secret sits
// in the credential store under "download:<id>".
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::store {

// The values are ordered on purpose: everything from `queued` to `completed` counts as active
// or done, so the two resting states that a user may restart sit at either end.
enum class DownloadStatus : std::uint8_t {
    stopped = 0,      // at rest: not yet started, paused by the user, or reset to start over
    queued = 1,       // its queue has not given it a slot yet
    connecting = 2,   // has a run, but no byte of the body yet
    downloading = 3,  // the body is flowing
    processing = 4,   // every byte is on disk; moving, joining or checking the file remains
    completed = 5,    // the target file is final
    failed = 6,       // stopped by an error, whose sentence is kept in `error` for the user
};
constexpr std::array<std::string_view, 7> json_names(DownloadStatus)
{
    return {"stopped", "queued", "connecting", "downloading", "processing", "completed", "failed"};
}

// Whether "resume all" may pick the download: it is stopped or failed (outside 1 to 5).
constexpr bool is_stopped_or_failed(DownloadStatus s)
{
    return s < DownloadStatus::queued || s > DownloadStatus::completed;
}

// The transfer path that fetches a download.
enum class DownloadKind : std::uint8_t {
    http = 0,  // segmented HTTP and HTTPS
    ftp = 1,   // FTP, direct or through an HTTP proxy
    hls = 2,   // a playlist of short media files, fetched in turn and concatenated
    dash = 3,  // the same, described by a DASH manifest instead of an HLS playlist
    site = 4,  // a site video through yt-dlp
};
constexpr std::array<std::string_view, 5> json_names(DownloadKind) { return {"http", "ftp", "hls", "dash", "site"}; }

// What the program does when work is done; shared by downloads and queues.
enum class WhenDoneAction : std::uint8_t {
    none = 0,
    exit = 1,       // quit the program
    shutdown = 2,   // shut the computer down
    sleep = 3,      // put the computer to sleep
    hibernate = 4,  // hibernate the computer
};
constexpr std::array<std::string_view, 5> json_names(WhenDoneAction)
{
    return {"none", "exit", "shutdown", "sleep", "hibernate"};
}

// What happens when one download completes.
struct CompletionOptions {
    bool show_complete_dialog = true;  // whether this download pops up its "finished" window
    WhenDoneAction action = WhenDoneAction::none;
    bool force = false;  // do not let other programs veto the shutdown or sleep

    bool operator==(CompletionOptions const&) const = default;
};

constexpr auto json_record(json::Tag<CompletionOptions>)
{
    using C = CompletionOptions;
    return json::record<C>("CompletionOptions", json::field<&C::show_complete_dialog>("showCompleteDialog"),
                           json::field<&C::action>("action"), json::field<&C::force>("force"));
}

struct DownloadRecord {
    std::uint64_t id = 0;                  // unique; equals the row's id column
    std::string url;                       // as added or as last edited
    std::optional<std::string> final_url;  // after redirects, once learned
    std::string file_name;                 // without folder
    std::string save_dir;                  // the target is this folder joined with file_name
    std::optional<std::uint64_t> size;     // total bytes, once learned
    std::uint64_t downloaded = 0;          // bytes done: the sum of the ranges' done counts
    DownloadStatus status = DownloadStatus::stopped;
    std::optional<std::string> error;     // the last error sentence
    std::optional<bool> resumable;        // whether the server serves byte ranges
    std::uint32_t max_connections = 0;    // 1 to 32 once added; 0 only when missing
    std::string category;                 // id of the settings category
    std::optional<std::string> queue_id;  // id of the queue, if in one
    std::string description;
    std::optional<std::string> referer;                        // sent as the Referer header
    std::optional<std::string> page_url;                       // the page the link was found on
    std::optional<std::string> cookies;                        // cookie text from the browser
    std::optional<std::string> user_agent;                     // null or empty: the settings' user agent
    std::vector<std::pair<std::string, std::string>> headers;  // further request headers, in order
    std::optional<std::string> post_data;                      // request body from the browser
    std::optional<std::string> user;                           // login name; the password is in the key store
    DownloadKind kind = DownloadKind::http;
    std::optional<std::string> mime;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;  // the server's text, as sent
    std::int64_t added_at = 0;                 // Unix milliseconds
    std::optional<std::int64_t> last_try_at;   // Unix milliseconds of the last start
    std::optional<std::int64_t> completed_at;  // Unix milliseconds of completion
    std::optional<std::uint64_t> speed_limit;  // this download's own limit in KB/s
    CompletionOptions completion;
    std::optional<std::string> media_variant;  // id of the chosen video variant
    std::optional<std::string> media_audio;    // id of the chosen audio rendition
    std::optional<std::string> media_label;    // label of the chosen variant
    bool media_audio_only = false;
    bool name_locked = false;              // file_name is fixed; a server answer may not rename
    std::optional<std::string> temp_path;  // partial file or stream work folder
    std::uint32_t queue_failures = 0;      // failed runs counted against its queue
    bool play_while_downloading = false;
    // While the finished partial file is being moved into place: where it goes. Written to the
    // store before the move, so that a program stopped between the move and the completed
    // record finds the file and completes the download instead of fetching it again.
    std::string finishing_path;

    bool operator==(DownloadRecord const&) const = default;

    // The compact JSON text: the members in declaration order, absent values as null, and
    // `finishingPath` only while it is set.
    std::string serialize() const;
    // Reads a stored text (object or positional array form); the refusal names its position.
    static zorv::Expected<DownloadRecord> deserialize(std::string_view text);
};

constexpr auto json_record(json::Tag<DownloadRecord>)
{
    using D = DownloadRecord;
    return json::record<D>(
        "DownloadRecord", json::field<&D::id>("id"), json::field<&D::url>("url"),
        json::field<&D::final_url>("finalUrl"), json::field<&D::file_name>("fileName"),
        json::field<&D::save_dir>("saveDir"), json::field<&D::size>("size"), json::field<&D::downloaded>("downloaded"),
        json::field<&D::status>("status"), json::field<&D::error>("error"), json::field<&D::resumable>("resumable"),
        json::field<&D::max_connections>("maxConnections"), json::field<&D::category>("category"),
        json::field<&D::queue_id>("queueId"), json::field<&D::description>("description"),
        json::field<&D::referer>("referer"), json::field<&D::page_url>("pageUrl"), json::field<&D::cookies>("cookies"),
        json::field<&D::user_agent>("userAgent"), json::field<&D::headers>("headers"),
        json::field<&D::post_data>("postData"), json::field<&D::user>("user"), json::field<&D::kind>("kind"),
        json::field<&D::mime>("mime"), json::field<&D::etag>("etag"), json::field<&D::last_modified>("lastModified"),
        json::field<&D::added_at>("addedAt"), json::field<&D::last_try_at>("lastTryAt"),
        json::field<&D::completed_at>("completedAt"), json::field<&D::speed_limit>("speedLimit"),
        json::field<&D::completion>("completion"), json::field<&D::media_variant>("mediaVariant"),
        json::field<&D::media_audio>("mediaAudio"), json::field<&D::media_label>("mediaLabel"),
        json::field<&D::media_audio_only>("mediaAudioOnly"), json::field<&D::name_locked>("nameLocked"),
        json::field<&D::temp_path>("tempPath"), json::field<&D::queue_failures>("queueFailures"),
        json::field<&D::play_while_downloading>("playWhileDownloading"),
        json::field_unless_empty<&D::finishing_path>("finishingPath"));
}

}  // namespace zorv_core::store
