// The two views of a download that the front end sees: `DownloadInfo`, one row of the download
// list (also the rows of the downloads-changed event), and `DownloadDetail`, the row followed by
// the byte ranges, the log and a few request facts.
//
// Each view is built once, under the manager's state lock, and written by two writers:
// `json::to_text` gives a command's answer with the keys in declaration order, `json::to_value`
// gives an event's object, whose keys are written in ascending byte order. The values are the
// same.
#pragma once

#include "core/base/json_record.hpp"
#include "core/engine/sink.hpp"
#include "core/manager/download_entry.hpp"
#include "core/store/download_record.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::store {
struct SavedSegment;
}

namespace zorv_core::manager {

struct DownloadInfo {
    std::uint64_t id = 0;
    std::string url;
    std::optional<std::string> final_url;
    std::string file_name;
    std::string save_dir;
    std::string save_path;  // the folder joined with the file name, as text
    std::optional<std::uint64_t> size;
    std::uint64_t downloaded = 0;
    store::DownloadStatus status = store::DownloadStatus::stopped;
    std::optional<std::string> error;
    std::uint64_t speed = 0;           // bytes per second; 0 while not running
    std::optional<std::uint64_t> eta;  // seconds left; none while not running
    std::optional<bool> resumable;
    std::uint32_t connections = 0;  // connections in use; 0 while not running
    std::uint32_t max_connections = 0;
    std::string category;
    std::optional<std::string> queue_id;
    std::string description;
    std::optional<std::string> referer;
    store::DownloadKind kind = store::DownloadKind::http;
    std::optional<std::string> mime;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_try_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::uint64_t> speed_limit;
    std::optional<std::string> stage;  // none while not running
    // While a run waits to try again after `error`: when, in Unix milliseconds.
    std::optional<std::int64_t> next_try_at;
    // `error` as a code and its arguments, when it is one of the sentences a window words in the
    // user's language (http::error_words); none for any other text.
    std::optional<std::string> error_code;
    std::optional<std::map<std::string, std::string>> error_args;

    bool operator==(DownloadInfo const&) const = default;
};

constexpr auto json_record(json::Tag<DownloadInfo>)
{
    using I = DownloadInfo;
    return json::record<I>(
        "DownloadInfo", json::field<&I::id>("id"), json::field<&I::url>("url"), json::field<&I::final_url>("finalUrl"),
        json::field<&I::file_name>("fileName"), json::field<&I::save_dir>("saveDir"),
        json::field<&I::save_path>("savePath"), json::field<&I::size>("size"),
        json::field<&I::downloaded>("downloaded"), json::field<&I::status>("status"), json::field<&I::error>("error"),
        json::field<&I::speed>("speed"), json::field<&I::eta>("eta"), json::field<&I::resumable>("resumable"),
        json::field<&I::connections>("connections"), json::field<&I::max_connections>("maxConnections"),
        json::field<&I::category>("category"), json::field<&I::queue_id>("queueId"),
        json::field<&I::description>("description"), json::field<&I::referer>("referer"), json::field<&I::kind>("kind"),
        json::field<&I::mime>("mime"), json::field<&I::added_at>("addedAt"), json::field<&I::last_try_at>("lastTryAt"),
        json::field<&I::completed_at>("completedAt"), json::field<&I::speed_limit>("speedLimit"),
        json::field<&I::stage>("stage"), json::field<&I::next_try_at>("nextTryAt"),
        json::field<&I::error_code>("errorCode"), json::field<&I::error_args>("errorArgs"));
}

struct DownloadDetail {
    DownloadInfo info;  // written first, its keys in its own order
    std::vector<engine::SegmentRow> segments;
    std::vector<std::string> log;  // oldest first
    std::optional<std::string> user_agent;
    bool has_cookies = false;         // cookies are sent (an empty cookie text sends none)
    bool has_post_data = false;       // the record holds post data, even empty post data
    std::optional<std::string> user;  // the login's user name; never a password
    store::CompletionOptions completion;
    std::optional<std::string> media_label;

    bool operator==(DownloadDetail const&) const = default;
};

// The target path of a download: its folder with its file name appended. The disk is not
// consulted.
std::filesystem::path save_path(store::DownloadRecord const& record);

// The row of a download. While the entry has a run, status, bytes, speed, time left,
// connections, stage and error come from the run (an absent running value hides the record's),
// the size too when the run knows it, and the connection limit is the run's. The caller holds
// the state lock; the run's progress is copied in one hold of its own lock.
DownloadInfo download_info(DownloadEntry const& entry);
// The entry's record with the status its run shows now (connecting, downloading, finishing):
// the stored status of a running download is the one it started with.
store::DownloadRecord record_now(DownloadEntry const& entry);

// The detail of a download as far as its entry holds it. A running download shows the run's
// segment rows and log. Any other shows the entry's log and, for now, no ranges: its saved ranges
// are in the store, and the caller reads them after releasing the state lock (a query may wait
// seconds on a busy database) and adds them with `add_saved_ranges`. The caller holds the state
// lock.
DownloadDetail download_detail(DownloadEntry const& entry);

// Shows the saved byte ranges of a download that does not run: none active, each "Completed" or
// "Stopped".
void add_saved_ranges(DownloadDetail& detail, std::vector<store::SavedSegment> const& ranges);

}  // namespace zorv_core::manager

// A detail is one object: the row's keys, then segments, log, userAgent, hasCookies,
// hasPostData, user, completion and mediaLabel. Only written, never read.
template <>
struct zorv_core::json::Codec<zorv_core::manager::DownloadDetail> {
    static void write(Writer& w, manager::DownloadDetail const& v);
    static Value to_value(manager::DownloadDetail const& v);
    // What it writes, as `json::shape_of` describes a record: the row's members and the detail's.
    static Value shape();
};
