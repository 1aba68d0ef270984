// The run of one stream download: refusals, the work folder, the player feed, the fetch loop,
// then joining and finishing.
#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/streams.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace zorv_core::media::streams {

namespace engine = zorv_core::engine;
namespace rt = zorv_core::rt;

namespace {

// What the fetch loop hears: a fetch ended, or the player wants another position.
struct StreamWorkerEvent {
    bool focus = false;
    MediaResult<void> result{};
};

// Cancels the fetches when the run ends by any road, including being dropped by its caller.
struct StreamFetchStopper {
    rt::CancelToken token;
    ~StreamFetchStopper() { token.cancel(); }
};

bool has_media_segment(ResolvedTrack const& track)
{
    return std::any_of(track.segments.begin(), track.segments.end(), [](SegmentRef const& s) { return !s.init; });
}

struct StreamInventory {
    std::vector<SegmentJob> pending;
    std::uint64_t on_disk = 0;
    std::uint64_t bytes = 0;
};

// The names of the regular files in `folder`, from one listing: a new download's folder holds
// none of its segments yet, and asking for each of them by name costs a look-up apiece. Links
// are left out: a link is no segment of ours, whatever it leads to.
std::unordered_set<std::string> regular_files_in(fs::path const& folder)
{
    std::unordered_set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it{folder, error}; !error && it != fs::directory_iterator{}; it.increment(error)) {
        std::error_code type_error;
        // The listing tells the type of most entries; the others are looked at.
        if (it->symlink_status(type_error).type() == fs::file_type::regular) {
            names.insert(it->path().filename().string());
        }
    }
    return names;
}

// Which segments are already whole on disk (the timeline names their files, all in `work_dir`);
// a job for every other one. Blocking.
StreamInventory take_inventory(ResolvedStream const& stream, std::vector<engine::StreamTrack> const& timeline,
                               fs::path const& work_dir)
{
    StreamInventory inventory;
    auto const on_disk = regular_files_in(work_dir);
    std::uint64_t number = 0;
    for (std::size_t t = 0; t < stream.tracks.size(); ++t) {
        auto const& track = stream.tracks[t];
        for (std::size_t i = 0; i < track.segments.size(); ++i) {
            ++number;
            auto final_path = timeline[t].segments[i].path;
            std::error_code error;
            // A link there is fetched again, and the finished file renamed over it replaces the
            // link itself.
            if (final_path.parent_path() == work_dir && on_disk.contains(final_path.filename().string())) {
                auto const size = fs::file_size(final_path, error);
                inventory.on_disk += 1;
                inventory.bytes += error ? 0 : size;
                continue;
            }
            auto temp_path = final_path;
            temp_path.replace_extension(".part");
            inventory.pending.push_back(SegmentJob{.segment = track.segments[i],
                                                   .final_path = std::move(final_path),
                                                   .temp_path = std::move(temp_path),
                                                   .number = number,
                                                   .start = timeline[t].segments[i].start});
        }
    }
    return inventory;
}

// The first pending job at or after the player's position, else the first one.
std::size_t next_job_index(std::deque<SegmentJob> const& pending, std::optional<double> wanted)
{
    if (wanted) {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].start >= *wanted) return i;
        }
    }
    return 0;
}

zorv::Expected<void, std::string> move_into_place(fs::path const& from, fs::path const& to)
{
    std::error_code error;
    fs::rename(from, to, error);  // replaces `to` in one step
    if (!error) return {};
    if (error != std::errc::cross_device_link) return zorv::unexpected(error.message());
    error.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) return zorv::unexpected(error.message());
    fs::remove(from, error);
    if (error) return zorv::unexpected(error.message());
    return {};
}

// Segments handed to a join that reads them as they arrive, at a time: ffmpeg woken for every
// segment as it comes spends half as much again on its copy.
constexpr std::size_t JoinBatch = 16;

// The one track a join may read as it arrives: MPEG-TS, read by ffmpeg from a pipe as well as
// from a file, and the bytes of a file join are the same concatenation.
bool joins_while_fetching(ResolvedStream const& stream, std::optional<fs::path> const& ffmpeg_program)
{
    return ffmpeg_program && stream.tracks.size() == 1 && stream.tracks.front().container == ContainerKind::Ts;
}

// The name ffmpeg writes the result under while the segments still arrive.
fs::path piped_temporary(ResolvedStream const& stream, MediaOptions const& options)
{
    auto const& first = stream.tracks.front();
    return ffmpeg::temporary_output(target_with_extension(options.target, first.container, options.audio_only),
                                    options.work_dir);
}

// Copies whole segment files, in order, into ffmpeg's input. Blocking: one job on the blocking pool
// for a batch, and the kernel moves the cached pages into the pipe, so the bytes never pass
// through this process again.
MediaResult<void> copy_segments(zorv_platform::process::BlockingInput& input, std::span<fs::path const> paths)
{
    for (auto const& path : paths) {
        // Only the segment file the fetch renamed into place: never what a link leads to.
        auto file = zorv_platform::File::open(path, {.regular_only = true});
        if (!file) return zorv::unexpected(MediaError::io(fmt::format("{}: {}", path.string(), file.error())));
        auto const size = file->size();
        if (!size) return zorv::unexpected(MediaError::io(fmt::format("{}: {}", path.string(), size.error())));
        auto copied = input.copy_from(*file, 0, *size);
        if (!copied) {
            return zorv::unexpected(
                MediaError::ffmpeg(fmt::format("ffmpeg stopped reading the segments ({})", copied.error())));
        }
    }
    return {};
}

// A batch's outcome, with the pipe handed back: the job holds no reference to it once it is done,
// so the join's input ends exactly when the feeder closes it.
struct CopiedBatch {
    MediaResult<void> result;
    std::optional<zorv_platform::process::BlockingInput> input;
};

rt::Task<MediaResult<StreamOutcome>> finish_stream(ResolvedStream const& stream, MediaOptions const& options,
                                                   std::optional<fs::path> const& ffmpeg_program,
                                                   std::shared_ptr<engine::MediaHost> host, rt::CancelToken cancel,
                                                   std::shared_ptr<engine::LiveFeed> feed,
                                                   std::shared_ptr<StreamProgress> progress,
                                                   std::optional<fs::path> piped_result)
{
    // ffmpeg reads the segment files through a list of them, in order; only a result saved
    // without ffmpeg, or more segments than ffmpeg could hold open, needs a joined copy.
    std::uint64_t segments = 0;
    for (auto const& track : stream.tracks) segments += track.segments.size();
    bool const listed = ffmpeg_program && fits_segment_lists(segments, zorv_platform::open_file_limit());
    std::vector<ffmpeg::MergeInput> joined;
    for (auto const& track : stream.tracks) {
        if (piped_result) break;
        if (listed) {
            auto list = options.work_dir / fmt::format("{}.list", track.kind);
            auto write = [work_dir = options.work_dir, track, list] {
                return write_segment_list(work_dir, track, list);
            };
            auto written = co_await rt::blocking(std::move(write));
            if (!written) co_return zorv::unexpected(MediaError::io(written.error()));
            joined.push_back({.path = std::move(list), .format = track.container, .listed = true});
            continue;
        }
        auto output = options.work_dir / fmt::format("{}.{}", track.kind, container_extension(track.container));
        auto join = [work_dir = options.work_dir, track, output] { return join_track(work_dir, track, output); };
        auto written = co_await rt::blocking(std::move(join));
        if (!written) co_return zorv::unexpected(MediaError::io(written.error()));
        joined.push_back({.path = std::move(output), .format = track.container});
    }
    if (cancel.cancelled()) co_return zorv::unexpected(MediaError::cancelled());

    auto const& first = stream.tracks.front();
    auto const target = target_with_extension(options.target, first.container, options.audio_only);
    if (target.has_parent_path()) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) co_return zorv::unexpected(MediaError::io(error.message()));
    }
    // The joined files' names, also when the join read the segments from a pipe: whatever is
    // found there goes with the work folder.
    std::vector<fs::path> intermediate;
    for (auto const& track : stream.tracks) {
        intermediate.push_back(options.work_dir /
                               fmt::format("{}.{}", track.kind, container_extension(track.container)));
        intermediate.push_back(options.work_dir / fmt::format("{}.list", track.kind));
    }

    StreamOutcome outcome;
    if (piped_result) {
        // ffmpeg joined the segments as they arrived; only the name is left to settle.
        std::string stage = options.audio_only ? "Extracting audio" : "Converting";
        host->log(stage);
        set_stage(*progress, std::move(stage));
        auto const saved = free_result_path(options, target);
        auto move = [from = *piped_result, saved] { return move_into_place(from, saved); };
        auto moved = co_await rt::blocking(std::move(move));
        if (!moved) co_return zorv::unexpected(MediaError::io(moved.error()));
        outcome.path = saved;
        outcome.converted = true;
    } else if (ffmpeg_program) {
        std::string stage =
            joined.size() >= 2 ? "Merging audio and video" : (options.audio_only ? "Extracting audio" : "Converting");
        host->log(stage);
        set_stage(*progress, std::move(stage));
        auto const saved = free_result_path(options, target);
        auto log = [host](std::string line) { host->log(std::move(line)); };
        auto merged = co_await ffmpeg::merge(*ffmpeg_program, joined, saved, options.work_dir, options.audio_only,
                                             std::move(log), cancel);
        if (!merged) co_return zorv::unexpected(std::move(merged).error());
        outcome.path = saved;
        outcome.converted = true;
    } else {
        auto const wanted = saved_path_without_ffmpeg(target, first.container, options.audio_only);
        auto const saved = free_result_path(options, wanted);
        if (wanted != target) {
            outcome.note = fmt::format("ffmpeg not found: saved as .{}", output_extension(wanted));
            host->log(*outcome.note);
        }
        auto move = [from = joined.front().path, saved] { return move_into_place(from, saved); };
        auto moved = co_await rt::blocking(std::move(move));
        if (!moved) co_return zorv::unexpected(MediaError::io(moved.error()));
        outcome.path = saved;
    }

    if (feed && feed->played()) {
        // The player still reads the segments: only the joined files go, the folder is its now.
        for (auto const& path : intermediate) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        feed->set_work_folder(options.work_dir);
    } else {
        auto clean = [work_dir = options.work_dir, intermediate] { remove_work_files(work_dir, intermediate); };
        co_await rt::blocking(std::move(clean));
    }

    std::error_code error;
    auto const size = fs::file_size(outcome.path, error);
    if (error) co_return zorv::unexpected(MediaError::io(error.message()));
    set_stage(*progress, std::nullopt);
    host->log(fmt::format("Saved {} ({} bytes)", outcome.path.string(), size));
    co_return outcome;
}

// The refusals, before anything touches the disk: none when the stream can be fetched and
// saved with the programs at hand.
std::optional<MediaError> refusal(ResolvedStream const& stream, MediaOptions const& options,
                                  std::optional<fs::path> const& ffmpeg_program, engine::MediaHost& host)
{
    if (stream.encrypted) {
        host.log("The stream is encrypted (EXT-X-KEY / ContentProtection)");
        return MediaError::encrypted();
    }
    if (stream.live) {
        host.log("The stream is live (no end of playlist)");
        return MediaError::live();
    }
    if (stream.tracks.empty() || !std::all_of(stream.tracks.begin(), stream.tracks.end(), has_media_segment)) {
        return MediaError::no_variant();
    }
    host.log(fmt::format("Selected {}", stream.label));
    if (stream.tracks.size() >= 2 && !ffmpeg_program) {
        host.log("Audio and video are separate and ffmpeg was not found");
        return MediaError::need_ffmpeg();
    }
    if (options.audio_only && !ffmpeg_program && stream.tracks.front().container == ContainerKind::Ts) {
        host.log("The audio track is MPEG-TS and ffmpeg was not found to extract it");
        return MediaError::need_ffmpeg();
    }
    return std::nullopt;
}

// What the preparation leaves for the fetches.
struct PreparedRun {
    std::shared_ptr<std::vector<engine::StreamTrack> const> timeline;
    std::shared_ptr<StreamProgress> progress;
    std::deque<SegmentJob> pending;  // in the order they are fetched when the player wants none
};

// The work folder, the player's feed, and the inventory of what is already on disk, with the
// progress it starts from.
rt::Task<MediaResult<PreparedRun>> prepare_run(std::shared_ptr<ResolvedStream const> plan, MediaOptions const& options,
                                               std::shared_ptr<engine::MediaHost> host,
                                               std::shared_ptr<engine::LiveFeed> const& feed)
{
    // Jobs on the blocking pool share the plan instead of pointing into this frame: a run that
    // is dropped stops waiting for a job, not the job itself.
    {
        auto prepare = [work_dir = options.work_dir, plan] { return prepare_work_dir(work_dir, *plan); };
        auto prepared = co_await rt::blocking(std::move(prepare));
        if (!prepared) co_return zorv::unexpected(MediaError::io(prepared.error()));
    }
    auto timeline = std::make_shared<std::vector<engine::StreamTrack> const>(feed_tracks(*plan, options.work_dir));
    if (feed) {
        bool const webm = std::any_of(plan->tracks.begin(), plan->tracks.end(),
                                      [](ResolvedTrack const& t) { return t.container == ContainerKind::Webm; });
        if (webm) {
            feed->set_live_refused();
        } else {
            feed->publish(*timeline, plan->duration);
        }
    }
    std::uint64_t total = 0;
    for (auto const& track : plan->tracks) total += track.segments.size();
    auto progress = new_progress(size_estimate(plan->duration, plan->tracks), host, total, options.clock);

    auto inventory_job = [plan, timeline, work_dir = options.work_dir] {
        return take_inventory(*plan, *timeline, work_dir);
    };
    auto inventory = co_await rt::blocking(std::move(inventory_job));
    progress->segments_done = inventory.on_disk;
    progress->downloaded = inventory.bytes;
    progress->done_bytes = inventory.bytes;
    order_jobs(inventory.pending);
    std::deque<SegmentJob> pending{std::make_move_iterator(inventory.pending.begin()),
                                   std::make_move_iterator(inventory.pending.end())};

    host->log(fmt::format("Downloading {} segments", total));
    if (inventory.on_disk > 0) {
        host->log(fmt::format("Resuming: {} of {} segments are already on disk", inventory.on_disk, total));
    }
    report_progress(*progress, true);
    co_return PreparedRun{
        .timeline = std::move(timeline), .progress = std::move(progress), .pending = std::move(pending)};
}

// A single MPEG-TS track is joined while it arrives: ffmpeg reads each segment in order as soon
// as it and those before it are whole (`arrivals` names each fetched one), so its copy ends just
// after the last fetch and the segments are not concatenated into a file of their own first.
rt::JoinHandle<MediaResult<void>> start_piped_join(std::shared_ptr<ResolvedStream const> const& plan,
                                                   PreparedRun const& prepared, MediaOptions const& options,
                                                   fs::path const& ffmpeg_program,
                                                   std::shared_ptr<engine::MediaHost> const& host,
                                                   rt::Receiver<std::size_t> arrivals, rt::CancelToken join_token)
{
    auto const& track = plan->tracks.front();
    std::vector<bool> whole(track.segments.size(), true);
    for (auto const& job : prepared.pending) whole[job.number - 1] = false;
    auto feed_segments = [timeline = prepared.timeline, whole = std::move(whole),
                          inbox = std::make_shared<rt::Receiver<std::size_t>>(std::move(arrivals)),
                          join_token](zorv_platform::process::Child& child) mutable -> rt::Task<MediaResult<void>> {
        auto opened = child.blocking_input();
        if (!opened) co_return zorv::unexpected(MediaError::ffmpeg(opened.error()));
        std::optional<zorv_platform::process::BlockingInput> input{std::move(*opened)};
        auto const& segments = timeline->front().segments;
        for (std::size_t i = 0; i < segments.size();) {
            auto const end = std::min(segments.size(), i + JoinBatch);
            while (!std::all_of(whole.begin() + static_cast<std::ptrdiff_t>(i),
                                whole.begin() + static_cast<std::ptrdiff_t>(end), [](bool b) { return b; })) {
                auto index = co_await inbox->receive(join_token);
                if (!index) co_return zorv::unexpected(MediaError::cancelled());
                if (*index < whole.size()) whole[*index] = true;
            }
            std::vector<fs::path> paths;
            paths.reserve(end - i);
            for (; i < end; ++i) paths.push_back(segments[i].path);
            auto copy = [input = std::move(input), paths = std::move(paths)]() mutable {
                auto result = copy_segments(*input, paths);
                return CopiedBatch{.result = std::move(result), .input = std::move(input)};
            };
            auto copied = co_await rt::blocking(std::move(copy));
            if (!copied.result) co_return std::move(copied.result);
            input = std::move(copied.input);
        }
        input.reset();
        child.close_input();
        co_return MediaResult<void>{};
    };
    auto log = [host](std::string line) { host->log(std::move(line)); };
    auto join = [program = ffmpeg_program, format = track.container, temporary = piped_temporary(*plan, options),
                 audio_only = options.audio_only, feed_segments = std::move(feed_segments), log = std::move(log),
                 join_token]() mutable -> rt::Task<MediaResult<void>> {
        co_return co_await ffmpeg::merge_piped(std::move(program), format, std::move(temporary), audio_only,
                                               std::move(feed_segments), std::move(log), join_token);
    };
    return rt::spawn(join_token, std::move(join));
}

// Fetches the pending segments, up to `limit` at once and one more after each of the player's
// seeks, the one nearest the player's position first. Ends at the first failure or when `cancel`
// fires (a cancelled error), and only once every fetch it started has ended.
rt::Task<std::optional<MediaError>> fetch_segments(std::deque<SegmentJob> pending, std::shared_ptr<SegmentContext> ctx,
                                                   std::uint64_t limit, std::shared_ptr<engine::LiveFeed> feed,
                                                   std::optional<rt::Sender<std::size_t>> arrived,
                                                   rt::CancelToken cancel)
{
    auto const fetch_token = ctx->cancel;
    // Apart, not a structured binding: the fetches' lambdas capture the sending end by name.
    auto channel = rt::channel<StreamWorkerEvent>();
    auto events = std::move(channel.first);
    auto inbox = std::move(channel.second);
    if (feed) {
        auto forward = [feed, events]() -> rt::Task<> {
            while (true) {
                co_await feed->position_signal.wait();
                events.send(StreamWorkerEvent{.focus = true});
            }
        };
        rt::spawn(fetch_token.child(), std::move(forward));
    }

    std::vector<rt::JoinHandle<void>> fetches;
    std::optional<MediaError> failure;
    std::uint64_t running = 0;
    bool extra_slot = false;
    while (true) {
        while (running < limit + (extra_slot ? 1 : 0) && !pending.empty()) {
            auto const wanted = feed ? feed->wanted_position() : std::nullopt;
            auto const index = next_job_index(pending, wanted);
            auto job = std::move(pending[index]);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
            auto fetch = [job = std::move(job), ctx, events, arrived]() -> rt::Task<> {
                auto const index = job.number - 1;
                auto result = co_await download_segment(job, ctx);
                if (result && arrived) arrived->send(index);
                events.send(StreamWorkerEvent{.focus = false, .result = std::move(result)});
            };
            fetches.push_back(rt::spawn(fetch_token.child(), std::move(fetch)));
            ++running;
            extra_slot = false;
        }
        if (running == 0) break;
        // Waits on the run's token too: a fetch started just as it fired may never run, and so
        // never report.
        std::optional<StreamWorkerEvent> event;
        try {
            event = co_await inbox.receive(cancel);
        } catch (...) {
            if (!rt::is_cancellation(std::current_exception())) throw;
            failure = MediaError::cancelled();
            break;
        }
        if (!event) break;
        if (event->focus) {
            extra_slot = true;
            continue;
        }
        --running;
        if (!event->result) {
            failure = std::move(event->result).error();
            break;
        }
    }
    if (failure) report_progress(*ctx->progress, true);
    fetch_token.cancel();
    for (auto& fetch : fetches) {
        try {
            co_await fetch.join();
        } catch (...) {
            if (!rt::is_cancellation(std::current_exception())) throw;
        }
    }
    co_return failure;
}

// An unfinished join's output would lie in the work folder beside the segments, as large as they
// are, until the download runs again: the join is stopped and waited for, and its file removed.
rt::Task<> drop_piped_output(std::optional<rt::JoinHandle<MediaResult<void>>>& piped_join, rt::CancelToken join_token,
                             fs::path temporary)
{
    join_token.cancel();
    if (piped_join) {
        try {
            // How a dropped join ended no longer matters.
            auto ignored = co_await piped_join->join();
            (void)ignored;
        } catch (...) {
            if (!rt::is_cancellation(std::current_exception())) throw;
        }
        piped_join.reset();
    }
    auto remove = [temporary = std::move(temporary)] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    co_await rt::blocking(std::move(remove));
}

// The end of a join that read the segments as they arrived: its result's path, or none when it
// failed, and the segments on disk are to be joined again from their files (which has its own
// retry). A cancelled run is a cancelled error, with the join's output removed.
rt::Task<MediaResult<std::optional<fs::path>>> finish_piped_join(rt::JoinHandle<MediaResult<void>> handle,
                                                                 rt::CancelToken join_token, fs::path temporary,
                                                                 engine::MediaHost& host, rt::CancelToken cancel)
{
    std::optional<rt::JoinHandle<MediaResult<void>>> piped_join{std::move(handle)};
    std::optional<MediaResult<void>> joined;
    try {
        joined = co_await piped_join->join();
    } catch (...) {
        if (!rt::is_cancellation(std::current_exception())) throw;
    }
    piped_join.reset();
    bool const whole = joined && *joined;
    if (cancel.cancelled() || !whole) co_await drop_piped_output(piped_join, join_token, temporary);
    if (cancel.cancelled()) co_return zorv::unexpected(MediaError::cancelled());
    if (whole) co_return std::optional{std::move(temporary)};
    host.log(fmt::format("ffmpeg could not join the segments as they arrived ({}); joining them again",
                         joined ? joined->error().display() : std::string{"stopped"}));
    co_return std::optional<fs::path>{};
}

}  // namespace

rt::Task<MediaResult<StreamOutcome>> run_stream(ResolvedStream stream, MediaOptions options,
                                                std::shared_ptr<zorv_core::http::Client const> client,
                                                std::optional<fs::path> ffmpeg_program,
                                                std::shared_ptr<engine::MediaHost> host, rt::CancelToken cancel,
                                                std::shared_ptr<engine::LiveFeed> feed)
{
    if (auto refused = refusal(stream, options, ffmpeg_program, *host)) co_return zorv::unexpected(std::move(*refused));

    auto const plan = std::make_shared<ResolvedStream const>(std::move(stream));
    auto prepared = co_await prepare_run(plan, options, host, feed);
    if (!prepared) co_return zorv::unexpected(std::move(prepared).error());
    auto const reference = zorv_core::url::parse(options.address);
    if (!reference) {
        co_return zorv::unexpected(
            MediaError::parse(fmt::format("bad URL {}: {}", options.address, reference.error())));
    }

    auto fetch_token = cancel.child();
    StreamFetchStopper stopper{fetch_token};
    auto ctx = std::make_shared<SegmentContext>();
    ctx->reference = options.address;
    ctx->client = std::move(client);
    ctx->headers = options.headers;
    ctx->host = host;
    ctx->cancel = fetch_token;
    ctx->progress = prepared->progress;
    ctx->max_attempts = std::max<std::uint32_t>(options.retries, 1);
    ctx->clock = options.clock;

    // Not under the fetches' token, which goes when they end: the join outlives them.
    auto join_token = cancel.child();
    StreamFetchStopper join_stopper{join_token};
    auto const temporary = piped_temporary(*plan, options);
    std::optional<rt::JoinHandle<MediaResult<void>>> piped_join;
    std::optional<rt::Sender<std::size_t>> arrived;
    if (joins_while_fetching(*plan, ffmpeg_program)) {
        auto arrivals = rt::channel<std::size_t>();
        arrived = std::move(arrivals.first);
        piped_join =
            start_piped_join(plan, *prepared, options, *ffmpeg_program, host, std::move(arrivals.second), join_token);
    }

    auto failure = co_await fetch_segments(std::move(prepared->pending), ctx, parallel_limit(options.connections), feed,
                                           std::move(arrived), cancel);
    if (cancel.cancelled() || failure) {
        if (piped_join) co_await drop_piped_output(piped_join, join_token, temporary);
        if (cancel.cancelled()) co_return zorv::unexpected(MediaError::cancelled());
        co_return zorv::unexpected(std::move(*failure));
    }

    report_progress(*prepared->progress, true);
    set_stage(*prepared->progress, std::string{"Joining segments"});
    host->log("Joining segments");
    std::optional<fs::path> piped_result;
    if (piped_join) {
        auto finished = co_await finish_piped_join(std::move(*piped_join), join_token, temporary, *host, cancel);
        if (!finished) co_return zorv::unexpected(std::move(finished).error());
        piped_result = std::move(*finished);
    }
    co_return co_await finish_stream(*plan, options, ffmpeg_program, host, cancel, feed, prepared->progress,
                                     std::move(piped_result));
}

}  // namespace zorv_core::media::streams
