// Asking yt-dlp what a video page offers ("-J": one JSON document describing the video and its
// formats): for the file-information window (`probe_with_ytdlp`) and, for a download played while
// it downloads, once more for the chosen quality (`fetch_info_json`), saved in the download's work
// folder so that the download itself starts from it instead of reading the page again.
//
//   site::ProbeEnv env = site::probe_env(manager_data_dir, manager_credentials);
//   auto found = co_await site::probe_with_ytdlp(env, {.address = url, .cookies = c}, settings);
//   if (found.tool_missing) ...                      // no yt-dlp: the window offers to install it
//   else if (found.info) show(records::to_json(*found.info));
//   else show(found.error);                          // "yt-dlp did not answer within 60 seconds"
//
//   auto plan = co_await site::fetch_info_json(download_options, tool_options, run_parent);
//   if (plan && plan->info_document) ...            // "--load-info-json" for the download itself
//
// The answer is outside data: held whole for at most the 60 s the run may take, read by the
// strict JSON reader (one document, nesting limited) and then by `site::parse_info_json`.
#pragma once

#include "core/base/json_value.hpp"
#include "core/http/client.hpp"
#include "core/media/records.hpp"
#include "core/media/site.hpp"
#include "core/media/site_info.hpp"
#include "core/media/site_output.hpp"
#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"
#include "platform/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::media::site {

inline constexpr std::string_view NoAnswerText = "yt-dlp did not answer within 60 seconds";
inline constexpr std::string_view InfoFileName = "zorv-info.json";
// The sizes an answer leaves out are asked of at most this many files, all within the time.
inline constexpr std::size_t MaxSizeAsks = 8;
inline constexpr std::chrono::milliseconds SizeAskLimit{5000};

// What the probe needs of the program around it. Every member has a working default from
// `probe_env`; tests replace the tool search and the limit.
struct ProbeEnv {
    fs::path data_dir{};  // the run's private folders go here without XDG_RUNTIME_DIR (`run_parent`)
    credentials::CredentialStore* credentials = nullptr;  // proxy passwords; null: none
    // yt-dlp to run (none: not installed). Blocking: called on the blocking pool.
    std::function<std::optional<fs::path>(zorv_core::settings::Settings const&)> find_ytdlp{};
    // ffmpeg, whose presence widens the qualities offered. Blocking: called on the blocking pool.
    std::function<std::optional<fs::path>(zorv_core::settings::Settings const&)> find_ffmpeg{};
    // The daily update's chance to start (it runs on its own; the probe does not wait). May be empty.
    std::function<void(zorv_core::settings::Settings const&)> maybe_update{};
    // The client of the settings' proxy rules, for the sizes the answer leaves out (`ask_sizes`);
    // empty, or failing: those sizes stay unknown. Blocking: called on the blocking pool.
    std::function<zorv::Expected<std::shared_ptr<zorv_core::http::Client const>>(zorv_core::settings::Settings const&)>
        http_client{};
    std::chrono::milliseconds limit = ProbeLimit;
    std::chrono::milliseconds size_limit = SizeAskLimit;
};

// The environment of a program whose data folder and credential store are these: yt-dlp and
// ffmpeg found the program's way.
ProbeEnv probe_env(fs::path data_dir, credentials::CredentialStore* credentials);

// What came with the address.
struct ProbeInput {
    std::string address;
    std::optional<std::string> referer{};
    std::optional<std::string> cookies{};
    std::optional<std::string> user_agent{};
};

// One of: the page's media (kind `site`, with its `SiteInfo`); yt-dlp missing (no text); or the
// sentence that ended the probe.
struct ProbeOutcome {
    std::optional<records::MediaInfo> info{};
    bool tool_missing = false;
    std::string error{};
};

// Runs "yt-dlp -J --no-progress -- <address>" with the options a download of the address would
// have, within the limit, and reads its answer; the sizes it leaves out are asked of their files
// when the environment gives a client.
boost::asio::awaitable<ProbeOutcome> probe_with_ytdlp(ProbeEnv env, ProbeInput input,
                                                      zorv_core::settings::Settings settings);

// The answer's record with the sizes of its unsized entries filled in where every file of the
// entry told its length: one GET per address with "Range: bytes=0-0" and the headers the tool
// gave (Cookie and Authorization only to the address's own origin), read from a 206's
// Content-Range total or a 200's Content-Length, the body never read. At most `MaxSizeAsks`
// addresses, all within `limit`, in the entries' order; whatever fails or is left leaves the size
// unknown.
boost::asio::awaitable<records::MediaInfo> ask_sizes(std::shared_ptr<zorv_core::http::Client const> client,
                                                     SiteAnswer answer, std::chrono::milliseconds limit = SizeAskLimit);

// The error of a run that did not give a document: timed out, failed, or a non-zero exit.
records::MediaError run_failure(RunOutcome const& outcome);

// For a download played while it downloads: asks yt-dlp ("-J" with the download's format choice
// and ffmpeg) what the chosen format is, plans its direct fetch, and saves the answer as
// "zorv-info.json" (mode 0600: its headers may hold cookies) in `options.work_dir`, made when
// missing. The plan names the saved file when the write succeeded; a failed write is not an
// error, a work folder that cannot be made is. yt-dlp's working folder and cookie file are made
// under `parent` (`run_parent`). Cancelling the awaiting task ends yt-dlp's group.
boost::asio::awaitable<records::MediaResult<DirectPlan>> fetch_info_json(YtdlpDownloadOptions options,
                                                                         YtdlpOptions tool_options, fs::path parent,
                                                                         std::chrono::milliseconds limit = ProbeLimit);

}  // namespace zorv_core::media::site
