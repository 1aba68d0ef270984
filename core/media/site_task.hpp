// One run of a download of kind `site`: the page's video, fetched by yt-dlp or piece by piece.
//
//   auto result = co_await site_task::run(host, run, record, settings);   // engine::RunResult
//
// The task finds yt-dlp, settles the target once (a resumed download keeps the target of its
// work folder), and then takes one of two roads: while the user plays the video as it downloads
// and yt-dlp's description of the chosen format lists media we can fetch ourselves, the stream
// engine fetches them piece by piece so that the player reads them as they arrive; in every other
// case, and whenever that road fails, yt-dlp downloads the video itself. yt-dlp can start no
// outside program there (`site::YtdlpFiles::programs`): ffmpeg, or a player, would have the
// video's address and cookies on its command line, which every user of the computer reads. A
// stream it would leave to one fails with a sentence that says so; the formats it fetches apart are
// merged, and the MPEG-TS its HLS reader writes under an MP4 name is remuxed, by our own ffmpeg,
// which reads local files only.
//
// The manager is above this library, so the task reaches it through `site_task::Host`, which the
// manager implements: the record updates, the target claim (one hold of the manager's state lock
// covers the test for a taken name and the record update, so two downloads never share a target),
// the progress receiver, the HTTP client, the credential store and the yt-dlp search.
//
// Every wait races the run's cancellation token; a cancelled run deletes nothing, so the next run
// continues the work folder's files (yt-dlp runs with "--continue"). No yt-dlp process outlives
// the run: its process group ends on cancellation and when the run is dropped.
#pragma once

#include "core/base/local_names.hpp"
#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/run.hpp"
#include "core/engine/sink.hpp"
#include "core/http/client.hpp"
#include "core/media/records.hpp"
#include "core/media/site.hpp"
#include "core/media/site_output.hpp"
#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::site_task {

namespace fs = std::filesystem;

// What the site task needs of the download manager. The manager outlives every run it starts.
// The record updates take the manager's state lock and save the record: call them from the
// blocking pool, never while holding a lock.
class Host {
public:
    // The per-user folder of the program's files (the managed yt-dlp lives in its `bin`).
    virtual fs::path data_dir() const = 0;
    // Where proxy passwords are read; may be null (no store).
    virtual zorv_core::credentials::CredentialStore* credentials() const = 0;
    // The receiver the run's `engine::MediaProgress` reports to (limits, traffic).
    virtual zorv_core::engine::ProgressSink& progress_sink() = 0;
    // Names other downloads will write to, for a result saved under another name.
    virtual zorv_core::local_names::DownloadTargets const& targets() const = 0;

    // The target of download `id` in `folder`: `name`, unless another unfinished download targets
    // it or (without `replace_existing`) something is there, then a free numbered name. Records
    // the name and the work folder ("{target}.zorvpart.d" as `tempPath`) in the same hold of the
    // state lock. None when the download no longer exists.
    virtual std::optional<fs::path> claim_target(std::uint64_t id, fs::path const& folder, std::string const& name,
                                                 bool replace_existing) = 0;
    // Replaces the record's file name; false when the download no longer exists.
    virtual bool set_file_name(std::uint64_t id, std::string name) = 0;
    // The HTTP client for the download's own fetches under the settings' proxy rules, or why it
    // cannot be made. May block (a credential store, a proxy script).
    virtual zorv::Expected<std::shared_ptr<zorv_core::http::Client const>> http_client(
        zorv_core::settings::Settings const& settings) = 0;
    // The yt-dlp to run for these settings, none when there is none; the daily update of the
    // program's own copy starts in the background when it is due. Blocks (a disk search).
    virtual std::optional<fs::path> find_ytdlp(zorv_core::settings::Settings const& settings) = 0;

protected:
    ~Host() = default;
};

inline constexpr std::string_view NoYtdlpText =
    "yt-dlp is needed for videos from websites: install it in Options \u2192 Downloads";

// The most fragments fetched at once, and the fewest attempts of a request.
inline constexpr std::uint32_t MaxFragments = 16;
inline constexpr std::uint32_t MinRetries = 3;

// Runs one attempt of the download to its end: finished (the file in place, its size), stopped
// (the run's token was cancelled) or failed with the sentence to show. Never retries by itself.
zorv_core::rt::Task<zorv_core::engine::RunResult> run(std::shared_ptr<Host> host,
                                                      std::shared_ptr<zorv_core::engine::DownloadRun> run,
                                                      zorv_core::store::DownloadRecord record,
                                                      zorv_core::settings::Settings settings);

// ---------------------------------------------------------------------------------------------
// The pieces of a run, each a plain function

// The file name of the download: for audio only, the name itself when it ends in ".m4a" (any
// letter case), else its stem (or "audio" when that is empty) with ".m4a"; otherwise the name,
// with ".mp4" after it unless it is empty or its extension is an audio or video container
// (`site::is_media_extension`), so that no download is named "yt-dlp.conf", "config" or the like.
std::string file_name_for(std::string_view file_name, bool audio_only);

// The target of a resumed download: its `tempPath` without ".zorvpart.d"; none when `tempPath` is
// absent or does not end that way.
std::optional<fs::path> resumed_target(std::optional<std::string> const& temp_path);

// The target without its extension ("/v/clip.mp4" gives "/v/clip"; a name without a dot, or whose
// only dot is its first character, stays whole).
fs::path base_path_of(fs::path const& target);

// Bytes per second yt-dlp may take: the global limit when it is on (0 counting as 1 KiB/s),
// lowered to the download's own limit when that is smaller; the download's own limit alone when
// the global one is off; none for no limit.
std::optional<std::uint64_t> speed_limit(std::optional<std::uint64_t> download_kib,
                                         zorv_core::settings::Settings const& settings);

// Fragments at once: 0 counts as 1, at most `MaxFragments`. Attempts: at least `MinRetries`.
std::uint32_t fragment_count(std::uint32_t max_connections);
std::uint32_t retry_count(std::uint32_t max_retries);

// The container of the piece-by-piece road's output: the format's own extension when the join
// can write it (mp4, mkv, webm, m4a); any other falls back to m4a (audio only) or mp4.
std::string container_extension(std::optional<std::string> const& format_ext, bool audio_only);

// The request headers of the piece-by-piece road: the format's own headers, then the download's
// Referer. The download's cookies belong to the page's host and are not added; the format's own
// Cookie stays. Names are lower-cased; a header with an invalid name, or a value with a control
// character other than tab, is left out; a later header replaces an earlier one of the same name.
zorv_core::http::Headers piece_headers(std::vector<std::pair<std::string, std::string>> const& format_headers,
                                       std::optional<std::string> const& referer);

// After a successful run: the record takes the final file's name (its last component, invalid
// UTF-8 replaced); a path without one changes nothing.
void adopt_output_name(Host& host, std::uint64_t id, fs::path const& final_path);

}  // namespace zorv_core::media::site_task

// ---------------------------------------------------------------------------------------------
// The yt-dlp road

namespace zorv_core::media::site {

namespace fs = std::filesystem;

struct DownloadedFile {
    fs::path path;
    std::uint64_t size = 0;
};

// What the folder of the target held before yt-dlp started: the names whose stem is the base
// name or that begin with the base name and ".f" (a format's file), and when the run began. The result is taken only among what the run wrote.
struct OutputFolderBefore {
    std::vector<std::string> names{};
    fs::file_time_type started{};
};

// Notes the folder of `base_path` just before a run. The download's own `target` is not noted:
// the user let it be replaced, or an earlier run of the download wrote it. Blocking.
OutputFolderBefore note_output_folder(fs::path const& base_path, fs::path const& target);

// The final path yt-dlp announced, when it is a regular file (not a link) directly in the folder of
// `base_path` whose name begins with the base name and ".", and the run wrote it (it was not there
// before, or was modified since the run began); none otherwise. Blocking.
std::optional<fs::path> accepted_announced_path(std::optional<fs::path> const& announced, fs::path const& base_path,
                                                OutputFolderBefore const& before);

// Whether a file of this extension (any letter case, without its dot) is an audio or video
// container: mp4, m4a, m4v, webm, mkv, mka, mov, mp3, ogg, opus, flac, wav, aac, ts, 3gp, flv, avi.
bool is_media_extension(std::string_view extension);

// The sentence that refuses the finished file `path` when its extension is none of those (the
// page chose it: "yt-dlp.conf" would be read by yt-dlp as its configuration); none when it is one.
std::optional<std::string> refused_output_text(fs::path const& path);

// What yt-dlp left in the download's folder: the file it announced, or, since it has no ffmpeg to
// merge with, the formats it fetched apart ("{base}.f{id}.{ext}", in the order they were
// requested) and the announced name they are to be merged into.
struct YtdlpOutputs {
    std::optional<fs::path> file{};
    std::vector<fs::path> formats{};
    fs::path merged{};
};

// The accepted announced file (`accepted_announced_path`); else, when two or more format ids were
// requested and the announced name is free, directly in the folder of `base_path` and begins with
// the base name and ".", each id's plain file that the run wrote, found by its name in the
// folder's listing (the ids come from the page: they never become a path). None when either is
// missing. Blocking.
std::optional<YtdlpOutputs> find_ytdlp_outputs(std::optional<fs::path> const& announced, fs::path const& base_path,
                                               std::vector<std::string> const& requested_ids,
                                               OutputFolderBefore const& before);

// The container that a file's first bytes show: MPEG-TS (sync bytes 188 apart), the MP4 family (a
// known box type at 4), Matroska/WebM (the EBML magic), ADTS AAC or MP3 (an ID3 tag or a frame
// sync); none for anything else. Reads at most `SniffedBytes` of `head`.
inline constexpr std::size_t SniffedBytes = 512;
std::optional<records::ContainerKind> sniffed_container(std::string_view head);

// With two or more requested formats in the feed: each "{base}.f{format}." file beside the
// finished one (never the finished file itself) is moved into the work folder when the player
// holds the download, else deleted. Failures are ignored. Blocking.
void tidy_format_files(zorv_core::engine::LiveFeed& feed, fs::path const& finished, fs::path const& work_dir,
                       std::string_view base_name);

// One yt-dlp download run: what the arguments are built from, and what the command needs besides.
struct YtdlpRun {
    YtdlpDownloadOptions options{};
    YtdlpOptions tool_options{};  // the download's Referer, cookies and proxy
    fs::path target{};            // the download's own target, which the result may replace
    fs::path run_parent{};        // the run's working folder and cookie file go in it (`site::run_parent`)
};

// Runs yt-dlp once for the download described by `run`, reading its progress into `sink` (and
// the feed, when a player watches), and gives the finished file. `info_file` is the description a
// probe saved, handed to yt-dlp instead of the address. Cancelling `cancel` ends yt-dlp's process
// group and gives `Cancelled`.
zorv_core::rt::Task<records::MediaResult<DownloadedFile>> download_with_ytdlp(
    YtdlpRun run, std::shared_ptr<zorv_core::engine::MediaHost> sink, zorv_core::rt::CancelToken cancel,
    std::shared_ptr<zorv_core::engine::LiveFeed> feed, std::optional<fs::path> info_file);

}  // namespace zorv_core::media::site
