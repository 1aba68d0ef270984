// The stream engine: downloads one resolved HLS or DASH stream segment by segment into a work
// folder beside its target, several segments at once and in the order a watching player needs
// them, resumes what an earlier run left there, and joins the segments into the finished file
// (with ffmpeg when it was found).
//
//   streams::MediaOptions options{.address = url, .target = "/d/film.mp4", .work_dir = "/d/film.mp4.zorvpart.d"};
//   auto outcome = co_await streams::run_stream(std::move(resolved), options, client, ffmpeg, host, token, feed);
//   if (!outcome) fail(outcome.error().display());
//
// The work folder holds "zorv-plan.txt" (the fingerprint of the segment list its files belong
// to), "{kind}_{index}.part" while a segment arrives and "{kind}_{index}.seg" once it is whole;
// a later run counts every ".seg" file as done and fetches only the rest.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/clock.hpp"
#include "core/base/local_names.hpp"
#include "core/base/url.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/sink.hpp"
#include "core/http/client.hpp"
#include "core/media/records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::streams {

namespace fs = std::filesystem;
using records::ContainerKind;
using records::MediaError;
using records::MediaResult;
using records::ResolvedStream;
using records::ResolvedTrack;
using records::SegmentRef;

inline constexpr std::string_view PlanFileName = "zorv-plan.txt";
// Fetches at once when the caller leaves the choice to the engine, and the most it allows.
inline constexpr std::uint64_t DefaultParallel = 6;
inline constexpr std::uint64_t MaxParallel = 32;
// The longest a server's Retry-After holds the download back at one time.
inline constexpr std::chrono::seconds MaxPause{120};
// Waits for a response head, and for each piece of a body.
inline constexpr std::chrono::seconds SegmentWaitLimit{30};
inline constexpr std::chrono::milliseconds ReportInterval{250};

// What the caller decides for one run.
struct MediaOptions {
    zorv_core::http::Headers headers{};  // the download's request headers (lower-case names)
    std::string address{};               // the download's own address: credentials stay with its host
    fs::path target{};                   // where the finished file is wanted
    fs::path work_dir{};                 // the target followed by ".zorvpart.d"
    std::uint64_t connections = 0;       // 0: the engine's default
    std::uint32_t retries = 0;           // attempts per segment; 0 counts as 1
    bool audio_only = false;
    // Names other downloads will write to, so that a result saved under another name than the
    // target never takes one of them; none: only the disk is asked.
    zorv_core::local_names::DownloadTargets const* targets = nullptr;
    std::uint64_t download_id = zorv_core::local_names::DownloadTargets::NoDownload;
    std::shared_ptr<zorv_core::clock::Clock> clock = zorv_core::clock::real();
};

struct StreamOutcome {
    fs::path path;                    // the finished file; its extension may differ from the target's
    bool converted = false;           // ffmpeg wrote it
    std::optional<std::string> note;  // a line for the download's log
};

// ---------------------------------------------------------------------------------------------
// Plan, player feed, job order

// 64-bit FNV-1a over each track's kind and, per segment, the address's host and path and the
// byte range with the init mark, as 16 lower-case hex digits. Queries, schemes and ports are
// left out, so expiring signed addresses keep a download resumable.
std::string plan_fingerprint(std::vector<ResolvedTrack> const& tracks);

// The tracks as the player reads them, each segment pointing at its ".seg" file in `work_dir`.
std::vector<zorv_core::engine::StreamTrack> feed_tracks(ResolvedStream const& stream, fs::path const& work_dir);

// sum of bandwidths × duration / 8; none without a duration, tracks or any bandwidth.
std::optional<std::uint64_t> size_estimate(std::optional<double> duration, std::vector<ResolvedTrack> const& tracks);

struct SegmentJob {
    SegmentRef segment{};
    fs::path final_path{};     // "{kind}_{index}.seg"
    fs::path temp_path{};      // "{kind}_{index}.part"
    std::uint64_t number = 0;  // from 1 over all segments of all tracks, for log lines
    double start = 0;          // seconds; -1 for an initialisation segment
};

// Stable sort by start time: initialisation segments first, then video and audio of the same
// moment next to each other.
void order_jobs(std::vector<SegmentJob>& jobs);

// The lower-cased extension of the path's file name; empty for "noext", ".hidden", "name.".
std::string output_extension(fs::path const& path);
bool is_mp4_family(std::string_view extension);

// Segments fetched at once: 6 for 0, else at most 32.
std::uint64_t parallel_limit(std::uint64_t connections);

// ---------------------------------------------------------------------------------------------
// Progress

// The counters of one stream download, shared by the engine and its fetches.
struct StreamProgress {
    std::optional<std::uint64_t> size;  // the estimate from bit rates, given at the start
    std::shared_ptr<zorv_core::engine::MediaHost> host;
    std::shared_ptr<zorv_core::clock::Clock> clock;
    std::uint64_t segments_total = 0;
    std::atomic<std::uint64_t> segments_done{0};
    std::atomic<std::uint64_t> downloaded{0};  // attempts in flight included
    std::atomic<std::uint64_t> done_bytes{0};  // bytes of whole segments
    std::atomic<std::uint32_t> active{0};

    std::mutex report_mutex;
    std::optional<zorv_core::clock::Clock::time_point> last_report;  // guarded by report_mutex
    std::mutex stage_mutex;
    std::optional<std::string> stage;  // guarded by stage_mutex
};

std::shared_ptr<StreamProgress> new_progress(std::optional<std::uint64_t> size,
                                             std::shared_ptr<zorv_core::engine::MediaHost> host,
                                             std::uint64_t segments_total,
                                             std::shared_ptr<zorv_core::clock::Clock> clock = zorv_core::clock::real());
// Hands the counters to the host; an unforced report within 250 ms of the last one is dropped.
void report_progress(StreamProgress& progress, bool force);
// Stores the stage (none clears it) and reports at once.
void set_stage(StreamProgress& progress, std::optional<std::string> stage);

// ---------------------------------------------------------------------------------------------
// One segment

// The wait after failed attempt `attempt` (from 1): 0.5 s doubling up to 8 s, then 10 s.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt);

// What every fetch of one download shares.
struct SegmentContext {
    std::string reference;  // the download's address
    std::shared_ptr<zorv_core::http::Client const> client;
    zorv_core::http::Headers headers;
    std::shared_ptr<zorv_core::engine::MediaHost> host;
    zorv_core::rt::CancelToken cancel;
    std::shared_ptr<StreamProgress> progress;
    std::uint32_t max_attempts = 1;
    std::shared_ptr<zorv_core::clock::Clock> clock = zorv_core::clock::real();

    // Holds every later attempt back for min(wait, 120 s); a later deadline always wins.
    void pause_until(std::chrono::seconds wait);
    std::optional<zorv_core::clock::Clock::duration> pause_remaining() const;

    // `reference` parsed, once for every segment; none when it does not parse.
    zorv_core::url::Url const* reference_url() const;

private:
    mutable std::once_flag reference_parsed_;
    mutable std::optional<zorv_core::url::Url> reference_url_;  // set once, through reference_parsed_
    mutable std::mutex pause_mutex_;
    std::optional<zorv_core::clock::Clock::time_point> pause_;  // guarded by pause_mutex_
};

// The request headers for `target`: Cookie and Authorization stay behind for another host than
// the reference's, and when the reference is https and the target plain http.
zorv_core::http::Headers segment_headers(zorv_core::http::Headers const& headers, std::string_view target,
                                         std::string_view reference);
// The same for addresses parsed already; `target` or `reference` none: it did not parse.
zorv_core::http::Headers segment_headers(zorv_core::http::Headers const& headers, zorv_core::url::Url const* target,
                                         zorv_core::url::Url const* reference);

// Fetches one segment into its ".part" file and renames it to its ".seg" file once whole, with
// retries; fails with `Http` after the last attempt or `Cancelled`.
zorv_core::rt::Task<MediaResult<void>> download_segment(SegmentJob job, std::shared_ptr<SegmentContext> ctx);

// ---------------------------------------------------------------------------------------------
// Work folder, joining, finishing

// Creates the folder and makes sure the segment files in it belong to `stream`: with another
// plan (or none) every segment file goes and the plan file is written anew. Blocking.
zorv::Expected<void, std::string> prepare_work_dir(fs::path const& work_dir, ResolvedStream const& stream);
// Removes the segment files, the plan file, `intermediate` and, when that left it empty, the
// folder. Ignores every failure. Blocking.
void remove_work_files(fs::path const& work_dir, std::vector<fs::path> const& intermediate);
// Concatenates the track's ".seg" files in index order into `output` through a 1 MiB buffer;
// the bytes written. Blocking.
zorv::Expected<std::uint64_t, std::string> join_track(fs::path const& work_dir, ResolvedTrack const& track,
                                                      fs::path const& output);

// Writes into `list` the track's ".seg" files in index order, one input_guard::list_line each,
// for ffmpeg to read them as one input without a joined copy; each must be a regular file (not
// a link). Blocking.
zorv::Expected<void, std::string> write_segment_list(fs::path const& work_dir, ResolvedTrack const& track,
                                                     fs::path const& list);
// Whether ffmpeg can read `segments` files of the listed tracks at once: it holds each of them
// open, so they must fit well within the open-file limit it inherits.
bool fits_segment_lists(std::uint64_t segments, std::uint64_t open_file_limit);

// "mp4", "ts", "webm", "aac", "mp3": the extension of a joined track.
std::string_view container_extension(ContainerKind container);
// The target with an extension when its name has none: "webm" for a webm first track, "m4a"
// for audio only, else "mp4".
fs::path target_with_extension(fs::path const& target, ContainerKind first, bool audio_only);
// Where a single joined track goes without ffmpeg: the target when its extension fits the
// container, else the target with the container's own extension.
fs::path saved_path_without_ffmpeg(fs::path const& target, ContainerKind container, bool audio_only);

// Where a result other than the target itself is saved: the wanted path when nothing is there,
// else a free numbered name beside it, so that no file of the user's is replaced.
fs::path free_result_path(MediaOptions const& options, fs::path const& wanted);

// Downloads `stream` and joins it. The client, host and feed are shared with the caller;
// `ffmpeg` is an absolute path or none. A single MPEG-TS track is joined while it arrives (ffmpeg
// reads the whole segments in order from a pipe, some at a time); should that join fail, the
// segments on disk are joined from their files as any other stream is.
zorv_core::rt::Task<MediaResult<StreamOutcome>> run_stream(ResolvedStream stream, MediaOptions options,
                                                           std::shared_ptr<zorv_core::http::Client const> client,
                                                           std::optional<fs::path> ffmpeg,
                                                           std::shared_ptr<zorv_core::engine::MediaHost> host,
                                                           zorv_core::rt::CancelToken cancel,
                                                           std::shared_ptr<zorv_core::engine::LiveFeed> feed);

}  // namespace zorv_core::media::streams
