/*
 * Carries out one video download with yt-dlp, from choosing the file name to reporting the end.
 * The run finds the tool, claims or resumes a target and fills one set of options. For a download
 * played while it arrives, it first asks for a description of the format and tries to fetch the
 * pieces with the program's own stream engine. If that road is closed or fails, yt-dlp downloads
 * the video itself, so most trouble on the first road is logged and not final. A stop is looked
 * for between the steps, and both roads finish by giving the record the name of the file they
 * made.
 */
#include "core/media/site_task.hpp"

#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/engine/media_progress.hpp"
#include "core/http/headers.hpp"
#include "core/media/resolve.hpp"
#include "core/media/site.hpp"
#include "core/media/site_info.hpp"
#include "core/media/site_output.hpp"
#include "core/media/site_probe.hpp"
#include "core/media/streams.hpp"
#include "core/media/tools.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace zorv_core::media::site_task {

namespace local_names = zorv_core::local_names;
namespace text = zorv_core::text;
namespace http = zorv_core::http;

// ---------------------------------------------------------------------------------------------
// The pieces of a run

std::string file_name_for(std::string_view file_name, bool audio_only)
{
    // The arithmetic below counts on an extension given without its dot. For audio, "talk.webm"
    // has 9 characters and an extension of 4, so 9 - 4 - 1 keeps "talk" and the result is
    // "talk.m4a". An empty name becomes "audio.m4a" for audio but stays empty for video.
    auto const extension = local_names::file_extension(file_name);
    if (!audio_only) {
        // The page chose the name: one that is no audio or video file's ("yt-dlp.conf",
        // "config.txt", names yt-dlp reads as its configuration) gets a container type after it.
        if (file_name.empty() || site::is_media_extension(extension)) return std::string{file_name};
        // The whole name is kept and the type added after it: "config.txt" becomes
        // "config.txt.mp4".
        return std::string{file_name} + ".mp4";
    }
    if (extension == "m4a") return std::string{file_name};
    auto const stem = extension.empty() ? file_name : file_name.substr(0, file_name.size() - extension.size() - 1);
    return (stem.empty() ? std::string{"audio"} : std::string{stem}) + ".m4a";
}

// Undoes the naming in `run`, where the work folder is the target's path with the suffix added. No
// result means there is nothing to resume, and `settle_run` then claims a new target.
std::optional<fs::path> resumed_target(std::optional<std::string> const& temp_path)
{
    auto const suffix = local_names::WorkFolderSuffix;
    // A work folder named by its suffix alone leaves no target to resume into.
    if (!temp_path || temp_path->size() <= suffix.size() || !temp_path->ends_with(suffix)) return std::nullopt;
    return fs::path{temp_path->substr(0, temp_path->size() - suffix.size())};
}

// Takes off the last extension only, so that another container type can be put in its place:
// "/v/clip.mp4" gives "/v/clip". A name without an extension is returned whole.
fs::path base_path_of(fs::path const& target)
{
    auto const name = target.filename().string();
    auto const extension = local_names::file_extension(name);
    if (extension.empty()) return target;
    return target.parent_path() / name.substr(0, name.size() - extension.size() - 1);
}

// Takes KiB per second and returns bytes per second, or nothing for no limit. With 500 for the
// download and an enabled global 200, the values are 512000 and 204800, and the smaller one holds.
std::optional<std::uint64_t> speed_limit(std::optional<std::uint64_t> download_kib,
                                         zorv_core::settings::Settings const& settings)
{
    auto const bytes = [](std::uint64_t kib) {
        // Multiplying a larger value by 1024 would wrap round to a small limit, so it is held at
        // the maximum instead.
        return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : kib * 1024;
    };
    std::optional<std::uint64_t> own;
    // Zero on the download itself means no limit of its own.
    if (download_kib && *download_kib != 0) own = bytes(*download_kib);
    if (!settings.speed_limit_enabled) return own;
    // An enabled global limit of 0 is raised to 1 KiB, so it neither stops the transfer nor reads
    // as unlimited.
    auto const global = bytes(std::max<std::uint64_t>(settings.speed_limit, 1));
    return own ? std::min(global, *own) : global;
}

std::uint32_t fragment_count(std::uint32_t max_connections)
{
    // Zero connections still give one fragment; higher numbers stop at `MaxFragments`.
    return std::clamp<std::uint32_t>(max_connections, 1, MaxFragments);
}

// The setting can raise the number of retries but not take it below `MinRetries`.
std::uint32_t retry_count(std::uint32_t max_retries) { return std::max(max_retries, MinRetries); }

// Keeps the format's own container if it is in the list, also for audio: "webm" stays "webm".
// Others fall back, so "3gp" gives "mp4", or "m4a" for audio only. The comparison is exact, so
// "MKV" is not recognised and falls back as well.
std::string container_extension(std::optional<std::string> const& format_ext, bool audio_only)
{
    static constexpr std::array<std::string_view, 4> kept{"mp4", "mkv", "webm", "m4a"};
    if (format_ext && std::ranges::find(kept, *format_ext) != kept.end()) return *format_ext;
    return audio_only ? "m4a" : "mp4";
}

// The format's headers come from yt-dlp's answer and the referer from the record; a name or value
// that is not valid in HTTP is left out without failing the download.
http::Headers piece_headers(std::vector<std::pair<std::string, std::string>> const& format_headers,
                            std::optional<std::string> const& referer)
{
    http::Headers headers;
    auto const add = [&headers](std::string_view name, std::string const& value) {
        if (!http::valid_header_name(name) || !http::valid_header_value(value)) return;
        http::set_header(headers, name, value);
    };
    for (auto const& [name, value] : format_headers) add(name, value);
    // The download's cookies were given for the page's host; the formats live on media hosts, and
    // yt-dlp already put the cookies those hosts need into the format's own headers.
    if (referer && !referer->empty()) add("Referer", *referer);
    return headers;
}

void adopt_output_name(Host& host, std::uint64_t id, fs::path const& final_path)
{
    auto const name = final_path.filename();
    // A path that ends in a separator has no file name; the record then keeps the name it had.
    if (name.empty()) return;
    host.set_file_name(id, text::utf8_lossy(name.native()));
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

using zorv_core::engine::RunResult;

auto const& site_task_log() { return zorv::log::logger<"zorv_core::media::site_task">(); }

RunResult site_failed(std::string text) { return {.kind = RunResult::Kind::failed, .text = std::move(text)}; }
RunResult site_stopped() { return {.kind = RunResult::Kind::stopped}; }

// What the run settles before it fetches anything: on the blocking pool, since it searches the
// disk, saves the record and may read the credential store.
struct SiteRunSetup {
    std::optional<fs::path> target;  // none: the download is gone
    std::optional<fs::path> ffmpeg;
    site::YtdlpOptions tool_options;
    fs::path run_parent;
};

// A target recovered from the record's temporary path comes first, so that a resumed download goes
// back to the same file and work folder. Only without one is a new name claimed from the host, and
// that claim is empty when the download no longer exists.
SiteRunSetup settle_run(Host& host, zorv_core::store::DownloadRecord const& record,
                        zorv_core::settings::Settings const& settings)
{
    SiteRunSetup setup{.target = resumed_target(record.temp_path),
                       .ffmpeg = tools::ffmpeg_path(settings),
                       .tool_options = site::ytdlp_options(host.credentials(), record, settings),
                       .run_parent = site::run_parent(host.data_dir())};
    if (!setup.target) {
        // Only the overwrite choice lets the claim take the place of an existing file.
        bool const replace = settings.duplicate_action.value == zorv_core::settings::DuplicateAction::Overwrite;
        setup.target = host.claim_target(record.id, record.save_dir,
                                         file_name_for(record.file_name, record.media_audio_only), replace);
    }
    return setup;
}

// The end of the piece-by-piece road: the file, a stop, or the reason to leave it to yt-dlp.
struct PieceEnd {
    // `run` reads these in a fixed order: `cancelled` first, then `file`, and with neither set it
    // logs `failure` and goes on with yt-dlp.
    std::optional<site::DownloadedFile> file{};
    bool cancelled = false;
    std::string failure{};
};

// Fetches the plan's formats with the stream engine, so that the player reads the pieces as they
// arrive.
zorv_core::rt::Task<PieceEnd> fetch_piece_by_piece(std::shared_ptr<Host> host, zorv_core::store::DownloadRecord record,
                                                   site::DirectPlan plan, std::vector<site::DirectFormat> formats,
                                                   std::shared_ptr<zorv_core::http::Client const> client,
                                                   site::YtdlpDownloadOptions options, fs::path target,
                                                   std::shared_ptr<zorv_core::engine::MediaHost> sink,
                                                   zorv_core::rt::CancelToken cancel,
                                                   std::shared_ptr<zorv_core::engine::LiveFeed> feed)
{
    // The same headers serve for the playlists and for the media pieces.
    auto headers = piece_headers(plan.headers, record.referer);
    // The plan's address is preferred; the record's own stands in when the plan has none.
    auto const address = plan.url.value_or(record.url);
    sink->log("Fetching the video piece by piece, to play it while it downloads");

    // The output takes the format's container, so its name may differ from the target's; only
    // the target itself may replace a file that is there.
    auto pick = [host, id = record.id, target, options,
                 wanted = options.base_path.string() + "." + container_extension(plan.ext, record.media_audio_only)]() {
        auto ffmpeg = tools::locate_ffmpeg(options.ffmpeg_path);
        fs::path output{wanted};
        // With a target of "clip.mp4" and a "webm" format the wanted name is "clip.webm". Nobody
        // claimed that name for this download, so it is checked on disk and against the other
        // downloads' paths. The target itself skips the check, since it already belongs to this
        // download and may be there to be replaced.
        if (!local_names::same_path(output, target) &&
            (local_names::entry_exists(output) || host->targets().path_in_use(id, output))) {
            output = local_names::free_file_path(host->targets(), id, output.parent_path(), output.filename().string());
        }
        return std::make_pair(std::move(output), std::move(ffmpeg));
    };
    auto [output, ffmpeg] = co_await zorv_core::rt::blocking(std::move(pick));
    sink->log("Fetching the playlists of the video");

    auto reference = zorv_core::url::parse(address);
    if (!reference) co_return PieceEnd{.failure = reference.error()};
    auto resolved =
        co_await resolve::resolve_site_streams(client, headers, std::move(*reference), std::move(formats), cancel);
    // Two layers are unpacked here: an empty outer result counts as a stop, while an error in the
    // inner one is a real failure that sends the run to yt-dlp.
    if (!resolved || cancel.cancelled()) co_return PieceEnd{.cancelled = true};
    if (!*resolved) co_return PieceEnd{.failure = resolved->error().display()};

    streams::MediaOptions stream_options{
        .headers = headers,
        .address = address,
        .target = output,
        .work_dir = options.work_dir,
        .connections = options.fragments,
        .retries = options.retries,
        .audio_only = options.audio_only,
        .targets = &host->targets(),
        .download_id = record.id,
    };
    auto outcome = co_await streams::run_stream(std::move(**resolved), std::move(stream_options), client,
                                                std::move(ffmpeg), sink, cancel, feed);
    if (!outcome) {
        // The engine reports a stop as an error of its own kind. It must be told apart here, or a
        // stopped download would be started again with yt-dlp.
        if (outcome.error().kind() == records::MediaError::Kind::Cancelled) co_return PieceEnd{.cancelled = true};
        co_return PieceEnd{.failure = outcome.error().display()};
    }
    // `played()` is read here, as the lambda is made, and not later on the blocking pool.
    auto finish = [work_dir = options.work_dir, keep = feed->played(), path = outcome->path]() {
        // The information file stays behind the engine's own files; the player may hold the rest.
        if (!keep) {
            // A work folder that cannot be removed is ignored, because the finished file is not
            // affected; the size query below uses a separate error for that reason.
            std::error_code ignored;
            fs::remove_all(work_dir, ignored);
        }
        std::error_code error;
        auto const size = fs::file_size(path, error);
        return error ? std::optional<std::uint64_t>{} : std::optional<std::uint64_t>{size};
    };
    auto const size = co_await zorv_core::rt::blocking(std::move(finish));
    // A file whose size cannot be read counts as a failure of this road, although the engine
    // reported success.
    if (!size) co_return PieceEnd{.failure = records::MediaError::io("the finished file cannot be read").display()};
    co_return PieceEnd{.file = site::DownloadedFile{.path = outcome->path, .size = *size}};
}

// The information step: yt-dlp's description of the chosen format, saved in the work folder. A
// stop abandons the question, which ends yt-dlp's group.
zorv_core::rt::Task<records::MediaResult<site::DirectPlan>> site_information(site::YtdlpRun const& run,
                                                                             zorv_core::rt::CancelToken cancel)
{
    using boost::asio::experimental::awaitable_operators::operator||;
    // Checked before the question is put, so that a run already stopped does not start yt-dlp at
    // all.
    if (cancel.cancelled()) co_return zorv::unexpected(records::MediaError::cancelled());
    auto fetched = co_await (site::fetch_info_json(run.options, run.tool_options, run.run_parent) ||
                             zorv_core::rt::until_cancelled(cancel));
    // The first of the two to finish decides: index 0 is the answer, index 1 the stop. `run` is
    // held by reference for the whole wait, and its options are copied into the call because the
    // download needs them again.
    if (fetched.index() == 1) co_return zorv::unexpected(records::MediaError::cancelled());
    co_return std::move(std::get<0>(fetched));
}

// The end of a run that produced its file, by either road: the record takes the file's name.
zorv_core::rt::Task<RunResult> site_finished(std::shared_ptr<Host> host, std::uint64_t id, site::DownloadedFile file)
{
    // The path is copied into the job, as `file.path` is still needed for the log line and the
    // result.
    auto adopt = [host, id, path = file.path] { adopt_output_name(*host, id, path); };
    co_await zorv_core::rt::blocking(std::move(adopt));
    site_task_log()->info("download {} finished as {}", id, file.path.string());
    co_return RunResult{.kind = RunResult::Kind::finished, .path = std::move(file.path), .total = file.size};
}

}  // namespace

// Each blocking step is followed by a look at the cancel token, because work handed to the
// blocking pool is not cut short by a stop. The tool is looked for before a target is settled, so
// a missing yt-dlp ends the run without claiming a name.
zorv_core::rt::Task<RunResult> run(std::shared_ptr<Host> host, std::shared_ptr<zorv_core::engine::DownloadRun> run,
                                   zorv_core::store::DownloadRecord record, zorv_core::settings::Settings settings)
{
    auto find = [host, settings] { return host->find_ytdlp(settings); };
    auto ytdlp = co_await zorv_core::rt::blocking(std::move(find));
    if (!ytdlp) co_return site_failed(std::string{NoYtdlpText});
    if (run->cancel.cancelled()) co_return site_stopped();

    auto settle = [host, record, settings] { return settle_run(*host, record, settings); };
    auto setup = co_await zorv_core::rt::blocking(std::move(settle));
    // Neither a resumed nor a claimed target: the record vanished while the run was being set up.
    if (!setup.target) co_return site_failed("download was removed");
    if (run->cancel.cancelled()) co_return site_stopped();
    auto const target = *setup.target;
    auto const base_path = base_path_of(target);

    // The work folder is the target's full path plus the suffix, which is the form
    // `resumed_target` takes apart on a later run. `setup.ffmpeg` is copied and not moved, since
    // the log message below still asks whether it was found.
    site::YtdlpRun ytdlp_run{
        .options = {.speed_limit = speed_limit(record.speed_limit, settings),
                    .expected_size = record.size,
                    .address = record.url,
                    .ytdlp_path = *ytdlp,
                    .base_path = base_path,
                    .work_dir = fs::path{target.string() + std::string{local_names::WorkFolderSuffix}},
                    .ffmpeg_path = setup.ffmpeg,
                    .quality = record.media_variant,
                    .retries = retry_count(settings.max_retries),
                    .fragments = fragment_count(record.max_connections),
                    .audio_only = record.media_audio_only},
        .tool_options = std::move(setup.tool_options),
        .target = target,
        .run_parent = std::move(setup.run_parent),
    };
    // Refers into `ytdlp_run`, so it must not be used once that is moved into the final download
    // call.
    auto const& options = ytdlp_run.options;

    {
        // The braces end the lock before the next `co_await`; the mutex must not stay held while
        // the coroutine is suspended.
        std::lock_guard lock{run->progress_mutex};
        run->progress.status = zorv_core::store::DownloadStatus::downloading;
    }
    run->log.push(fmt::format("Downloading the video on {} with yt-dlp{}{}", record.url,
                              record.media_audio_only ? " (audio only)" : "",
                              setup.ffmpeg ? "" : "; ffmpeg not found, so only formats with sound built in"));
    // One sink serves both roads, so progress goes on through the same object when yt-dlp takes
    // over.
    auto sink = std::make_shared<zorv_core::engine::MediaProgress>(run, host->progress_sink());

    std::shared_ptr<zorv_core::engine::LiveFeed> feed;
    // The description yt-dlp's download starts from, when the information step saved one.
    std::optional<fs::path> info_file;
    if (record.play_while_downloading) {
        // Points at the feed inside `run` but shares ownership of `run` itself, so the feed stays
        // valid for as long as someone holds this pointer.
        feed = std::shared_ptr<zorv_core::engine::LiveFeed>(run, &run->live_feed);
        auto plan = co_await site_information(ytdlp_run, run->cancel);
        // Only a stop ends the run here. Any other failed question is logged, and the download
        // goes on without a saved description and without pieces.
        if (!plan) {
            if (plan.error().kind() == records::MediaError::Kind::Cancelled) co_return site_stopped();
            run->log.push(fmt::format("yt-dlp: {}", plan.error().display()));
        } else {
            if (plan->duration) feed->set_duration(*plan->duration);
            auto const* formats = std::get_if<site::Formats>(&plan->sources);
            // The player is told early that live playing will not happen; the download itself
            // still goes ahead below.
            if (std::holds_alternative<site::Unsupported>(plan->sources)) feed->set_live_refused();
            std::shared_ptr<zorv_core::http::Client const> client;
            // A client is made only when there are formats to fetch. If making it fails, `client`
            // stays empty and the run takes the same branch as a plan without formats.
            if (formats) {
                auto make = [host, settings] { return host->http_client(settings); };
                auto made = co_await zorv_core::rt::blocking(std::move(make));
                if (made) client = std::move(*made);
            }
            if (client) {
                auto end = co_await fetch_piece_by_piece(host, record, *plan, formats->formats, client, options, target,
                                                         sink, run->cancel, feed);
                if (end.cancelled) co_return site_stopped();
                if (end.file) co_return co_await site_finished(host, record.id, std::move(*end.file));
                run->log.push(fmt::format(
                    "Cannot fetch this stream for playing while it downloads ({}); leaving it to yt-dlp", end.failure));
                // `info_file` is left empty on this path, unlike in the branch below.
                feed->set_live_refused();
                // What the pieces came from may be what failed: yt-dlp reads the page anew.
            } else {
                // Nothing was fetched from this description yet, so yt-dlp can start from it. It
                // is empty if saving it failed, and yt-dlp then starts without it.
                info_file = plan->info_document;
            }
        }
    }
    // Catches a stop that came during the information step or the making of the client, before
    // yt-dlp is started for the download.
    if (run->cancel.cancelled()) co_return site_stopped();

    auto done = co_await site::download_with_ytdlp(std::move(ytdlp_run), sink, run->cancel, feed, std::move(info_file));
    if (!done) {
        // A stop must not be reported as a failed download, so it is separated from the errors
        // whose text is shown.
        if (done.error().kind() == records::MediaError::Kind::Cancelled) co_return site_stopped();
        co_return site_failed(site::error_text(std::move(done).error()));
    }
    co_return co_await site_finished(host, record.id, std::move(*done));
}

}  // namespace zorv_core::media::site_task
