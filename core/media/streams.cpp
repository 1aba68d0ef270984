/*
 * Supplies the steps around a segmented download: deciding what can be resumed, describing tracks
 * to a player, reporting progress, pacing retries and turning segment files into a result.
 * prepare_work_dir compares the stored plan with plan_fingerprint and clears out another plan's
 * segments, so it has to run before fetches write to the folder. join_track and write_segment_list
 * later find the files by the same kind and index names that feed_tracks hands the player.
 * Concurrent fetches share StreamProgress and SegmentContext, whose counters are atomic and whose
 * report time, stage and pause sit behind mutexes. remove_work_files comes last, once nothing
 * reads the segments.
 */
#include "core/media/streams.hpp"

#include "core/base/local_names.hpp"
#include "core/base/url.hpp"
#include "core/media/input_guard.hpp"
#include "core/media/resolve.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace zorv_core::media::streams {

namespace engine = zorv_core::engine;
namespace http = zorv_core::http;
namespace url = zorv_core::url;

namespace {

// The standard 64-bit FNV-1a starting value and prime. Changing either changes every fingerprint,
// so work folders from earlier runs would no longer match and their segments would be fetched
// again.
constexpr std::uint64_t FnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FnvPrime = 0x100000001b3ULL;

// Mixes one text and a closing zero byte into the running hash. The closing byte marks where a
// text ends, so "ab" then "c" hashes differently from "a" then "bc".
void fnv_feed(std::uint64_t& hash, std::string_view text)
{
    // Unsigned, because a signed byte above 127 would be sign-extended and flip the upper bits of
    // the hash.
    for (unsigned char const byte : text) {
        hash ^= byte;
        hash *= FnvPrime;
    }
    // The XOR leaves the hash as it is; the multiplication after it is what makes the zero byte
    // count.
    hash ^= 0;  // the terminating zero byte
    hash *= FnvPrime;
}

// Spells the range and init mark for the fingerprint. An init segment with start 0 and end 99
// gives "Some(ByteRange { start: 0, end: Some(99) })true"; a media segment without a range gives
// "Nonefalse". The exact spelling is part of the hash, so altering even a space makes existing
// plan files mismatch.
std::string range_and_init_text(SegmentRef const& segment)
{
    std::string text;
    if (!segment.range) {
        text = "None";
    } else {
        auto const& r = *segment.range;
        text = fmt::format("Some(ByteRange {{ start: {}, end: {} }})", r.start,
                           r.end ? fmt::format("Some({})", *r.end) : std::string{"None"});
    }
    text += segment.init ? "true" : "false";
    return text;
}

// Converts without the undefined behaviour of casting an out-of-range double.
std::uint64_t saturate_to_u64(double value)
{
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (!(value > 0)) return 0;
    // The literal rounds to 2^64 as a double, so whatever passes this test is below 2^64 and fits
    // the cast.
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The index is the segment's position in its track with init segments counted, so an init segment
// at the front is "video_0.seg" and the first media segment "video_1.seg". Whoever builds a name
// has to count the same way, and is_segment_file_name has to recognise the outcome.
std::string segment_file_name(std::string_view kind, std::size_t index, std::string_view ending)
{
    return fmt::format("{}_{}.{}", kind, index, ending);
}

// A name the engine writes into the work folder for a segment: "video_" or "audio_", ending in
// ".seg" or ".part". Compared byte for byte, so "Video_1.seg" is a user's file.
bool is_segment_file_name(std::string_view name)
{
    if (name.size() < 6) return false;
    if (!name.starts_with("video_") && !name.starts_with("audio_")) return false;
    return name.ends_with(".seg") || name.ends_with(".part");
}

// Spelled out instead of calling std::isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && is_space_byte(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space_byte(text.back())) text.remove_suffix(1);
    return text;
}

// Nothing in use: the disk alone decides which names are free.
class NoOtherTargets final : public zorv_core::local_names::DownloadTargets {
public:
    bool path_in_use(std::uint64_t, fs::path const&) const override { return false; }
};

}  // namespace

// Hashes tracks and segments in their given order, so reordering them makes another plan, just as
// a changed path or range does.
std::string plan_fingerprint(std::vector<ResolvedTrack> const& tracks)
{
    std::uint64_t hash = FnvOffset;
    for (auto const& track : tracks) {
        fnv_feed(hash, track.kind);
        for (auto const& segment : track.segments) {
            std::string host;
            std::string path;
            if (auto parsed = url::parse(segment.url)) {
                host = std::string{parsed->hostname()};
                path = std::string{parsed->pathname()};
            } else {
                // Not an address the readers would hand on; its text still tells plans apart.
                auto const cut = segment.url.find_first_of("?#");
                // Without a "?" or "#" the cut is npos and the whole text is kept. The host stays
                // empty and is still fed, so each segment contributes three texts either way.
                path = segment.url.substr(0, cut);
            }
            fnv_feed(hash, host);
            fnv_feed(hash, path);
            fnv_feed(hash, range_and_init_text(segment));
        }
    }
    // Padded to 16 digits, so the text has one fixed form for prepare_work_dir to compare.
    return fmt::format("{:016x}", hash);
}

// Builds each track's timeline by adding up durations. Segments without their own duration get an
// equal share of the stream's: 60 s over one init and ten media segments gives 6 s each, with
// starts at 0, 6, 12 and so on.
std::vector<engine::StreamTrack> feed_tracks(ResolvedStream const& stream, fs::path const& work_dir)
{
    std::vector<engine::StreamTrack> tracks;
    tracks.reserve(stream.tracks.size());
    for (auto const& track : stream.tracks) {
        // Init segments carry no playing time, so they are left out of the division.
        auto const media = static_cast<std::size_t>(
            std::count_if(track.segments.begin(), track.segments.end(), [](auto const& s) { return !s.init; }));
        // The lower bound of 1 avoids dividing by zero for a track that has no media segments.
        // With no stream duration the share is 0, and segments lacking their own then start where
        // the previous one ended.
        double const fallback =
            stream.duration ? *stream.duration / static_cast<double>(std::max<std::size_t>(media, 1)) : 0.0;
        engine::StreamTrack out{
            .kind = track.kind, .bandwidth = track.bandwidth, .codecs = track.codecs, .segments = {}};
        out.segments.reserve(track.segments.size());
        double running = 0;
        for (std::size_t i = 0; i < track.segments.size(); ++i) {
            auto const& segment = track.segments[i];
            // These defaults are what an init segment keeps: start -1, duration 0, and no advance
            // of the running time.
            engine::StreamSegment entry{.range = std::nullopt,
                                        .path = work_dir / segment_file_name(track.kind, i, "seg"),
                                        .start = -1,
                                        .duration = 0,
                                        .init = segment.init};
            if (!segment.init) {
                entry.duration = segment.duration.value_or(fallback);
                running += entry.duration;
                entry.start = running - entry.duration;
            }
            out.segments.push_back(std::move(entry));
        }
        tracks.push_back(std::move(out));
    }
    return tracks;
}

// Bit rates are bits per second, hence the factor 0.125. Tracks of 1,000,000 and 128,000 over 60 s
// give 1,128,000 × 0.125 × 60 = 8,460,000 bytes.
std::optional<std::uint64_t> size_estimate(std::optional<double> duration, std::vector<ResolvedTrack> const& tracks)
{
    if (!duration || tracks.empty()) return std::nullopt;
    std::uint64_t sum = 0;
    for (auto const& track : tracks) {
        // The builtin stores the wrapped sum even when it reports overflow, so the sum has to be
        // replaced by the maximum here. A track without a bandwidth adds nothing.
        if (track.bandwidth && __builtin_add_overflow(sum, *track.bandwidth, &sum)) {
            sum = std::numeric_limits<std::uint64_t>::max();
        }
    }
    if (sum == 0) return std::nullopt;
    return saturate_to_u64(static_cast<double>(sum) * 0.125 * *duration);
}

// The start of -1 puts init segments ahead of media starting at 0. Stability keeps jobs with equal
// starts in the order they were given.
void order_jobs(std::vector<SegmentJob>& jobs)
{
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](SegmentJob const& a, SegmentJob const& b) { return std::strong_order(a.start, b.start) < 0; });
}

// Takes what follows the last dot, so "archive.tar.GZ" gives "gz".
std::string output_extension(fs::path const& path)
{
    auto const name = path.filename().string();
    auto const dot = name.rfind('.');
    // A dot at position 0 marks a hidden name, not an extension. The name ".." needs its own test
    // because its last dot is at position 1.
    if (dot == std::string::npos || dot == 0 || name == "..") return {};
    std::string extension = name.substr(dot + 1);
    for (auto& c : extension) {
        // Lowers ASCII letters alone, so the outcome does not depend on the locale and other bytes
        // stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

bool is_mp4_family(std::string_view extension)
{
    return extension == "mp4" || extension == "m4a" || extension == "m4v" || extension == "mov";
}

std::uint64_t parallel_limit(std::uint64_t connections)
{
    if (connections == 0) return DefaultParallel;
    return std::min(connections, MaxParallel);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<StreamProgress> new_progress(std::optional<std::uint64_t> size, std::shared_ptr<engine::MediaHost> host,
                                             std::uint64_t segments_total,
                                             std::shared_ptr<zorv_core::clock::Clock> clock)
{
    auto progress = std::make_shared<StreamProgress>();
    progress->size = size;
    progress->host = std::move(host);
    progress->clock = std::move(clock);
    progress->segments_total = segments_total;
    return progress;
}

// Runs on whichever thread calls it. The counters are loaded one after another, so a snapshot
// taken while fetches run may mix values from slightly different moments.
void report_progress(StreamProgress& progress, bool force)
{
    {
        auto const now = progress.clock->now();
        // The check and the update of last_report share one lock, so two threads cannot both pass
        // the interval test on the same old time. The lock is released before the host is called,
        // so a slow host does not block other callers here.
        std::lock_guard lock{progress.report_mutex};
        if (!force && progress.last_report) {
            // A clock that went backwards counts as no time passed.
            auto const passed = now > *progress.last_report ? now - *progress.last_report : decltype(now - now){};
            if (passed < ReportInterval) return;
        }
        progress.last_report = now;
    }
    engine::StreamProgressSnapshot snapshot;
    auto const done = progress.segments_done.load();
    auto const downloaded = progress.downloaded.load();
    auto const done_bytes = progress.done_bytes.load();
    // From the second finished segment on, the measured average replaces the bit-rate estimate.
    // With 10 of 100 segments done and 20 MB in them, the estimate is 100 × 2 MB = 200 MB.
    if (done > 1 && progress.segments_total > 0) {
        double const estimate = static_cast<double>(progress.segments_total) *
                                (static_cast<double>(done_bytes) / static_cast<double>(done));
        // Bytes of attempts in flight can exceed the estimate; taking the larger value keeps the
        // reported size from falling below what was downloaded.
        snapshot.size = std::max(saturate_to_u64(estimate), downloaded);
    } else if (progress.size) {
        snapshot.size = std::max(*progress.size, downloaded);
    }
    {
        std::lock_guard lock{progress.stage_mutex};
        snapshot.stage = progress.stage;
    }
    snapshot.segments_done = done;
    snapshot.segments_total = progress.segments_total;
    snapshot.downloaded = downloaded;
    snapshot.active = progress.active.load();
    if (progress.host) progress.host->progress(snapshot);
}

void set_stage(StreamProgress& progress, std::optional<std::string> stage)
{
    {
        // The inner scope releases the mutex before report_progress locks it again. std::mutex is
        // not recursive, so holding it across that call would deadlock.
        std::lock_guard lock{progress.stage_mutex};
        progress.stage = std::move(stage);
    }
    report_progress(progress, true);
}

// ---------------------------------------------------------------------------------------------

std::chrono::milliseconds retry_backoff(std::uint32_t attempt)
{
    // Attempt 0 is treated as 1, which also avoids wrapping the unsigned subtraction. Attempts 1
    // to 5 give 500, 1000, 2000, 4000 and 8000 ms. From the sixth on the shift stays at 5, so
    // 16000 ms is cut to 10000 and large attempt numbers cannot overflow the shift.
    auto const shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
    return std::min(std::chrono::milliseconds{500 << shift}, std::chrono::milliseconds{10'000});
}

// Several fetches may be told to wait at once. A pause of 30 s followed at once by one of 10 s
// leaves the 30 s deadline in place, and a wait of 300 s is cut to 120 s.
void SegmentContext::pause_until(std::chrono::seconds wait)
{
    auto const deadline = clock->now() + std::min<std::chrono::seconds>(wait, MaxPause);
    std::lock_guard lock{pause_mutex_};
    if (!pause_ || deadline > *pause_) pause_ = deadline;
}

std::optional<zorv_core::clock::Clock::duration> SegmentContext::pause_remaining() const
{
    auto const now = clock->now();
    std::lock_guard lock{pause_mutex_};
    // A deadline that equals the present moment counts as over. An expired deadline is not
    // cleared; it simply stops having an effect.
    if (!pause_ || *pause_ <= now) return std::nullopt;
    return *pause_ - now;
}

url::Url const* SegmentContext::reference_url() const
{
    // Fetches may arrive here together: call_once lets one parse while the rest wait. Afterwards
    // the value is not written again, so it can be read without a lock, and the returned pointer
    // stays valid as long as the context lives.
    std::call_once(reference_parsed_, [this] {
        if (auto parsed = url::parse(reference)) reference_url_ = std::move(*parsed);
    });
    return reference_url_ ? &*reference_url_ : nullptr;
}

http::Headers segment_headers(http::Headers const& headers, std::string_view target, std::string_view reference)
{
    auto const to = url::parse(target);
    auto const from = url::parse(reference);
    // The pointers refer to this function's locals, which outlive the call. A failed parse is
    // passed on as null, which makes the other overload drop the credentials.
    return segment_headers(headers, to ? &*to : nullptr, from ? &*from : nullptr);
}

http::Headers segment_headers(http::Headers const& headers, url::Url const* target, url::Url const* reference)
{
    if (target != nullptr && reference != nullptr) return resolve::headers_for(headers, *target, *reference);
    // An address that does not parse gets no credentials at all.
    http::Headers out = headers;
    // The names are compared exactly, which relies on the headers being stored in lower case.
    std::erase_if(out, [](auto const& header) { return header.first == "cookie" || header.first == "authorization"; });
    return out;
}

// ---------------------------------------------------------------------------------------------

zorv::Expected<void, std::string> prepare_work_dir(fs::path const& work_dir, ResolvedStream const& stream)
{
    std::error_code error;
    // A bare relative name has an empty parent, and there is then no folder to create; the error
    // code stays clear.
    if (work_dir.has_parent_path()) fs::create_directories(work_dir.parent_path(), error);
    if (error) return zorv::unexpected(error.message());
    // The folder often sits in a download folder that others may write to: only a folder of
    // this user's own, closed to the others, holds what is written in it.
    if (auto own = zorv_platform::create_own_folder(work_dir); !own)
        return zorv::unexpected("cannot use the work folder: " + own.error());
    auto const signature = plan_fingerprint(stream.tracks);
    auto const plan_path = work_dir / PlanFileName;
    if (auto plan = zorv_platform::File::open(plan_path, {.regular_only = true})) {
        // A plan file is a few bytes; a larger one is not ours and counts as another plan.
        std::array<std::byte, 64> bytes{};
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so it is repeated until the end, an error
        // or a full array. After an error, whatever was read is compared like any other text.
        while (got < bytes.size()) {
            auto const read = plan->read_at(std::span{bytes}.subspan(got), got);
            if (!read || *read == 0) break;
            got += *read;
        }
        std::string const text{reinterpret_cast<char const*>(bytes.data()), got};
        // Trimming lets a plan file with a trailing newline still match.
        if (trim_spaces(text) == signature) return {};
    }
    // The old files go before the new plan is written. If the run stops in between, the old plan
    // still mismatches and the next run clears again; with the plan written first, leftover
    // segments would pass as this stream's.
    fs::directory_iterator entries{work_dir, error};
    if (error) return zorv::unexpected(error.message());
    for (auto it = entries; it != fs::directory_iterator{}; it.increment(error)) {
        if (error) return zorv::unexpected(error.message());
        auto const name = it->path().filename().string();
        // Files with other names in the folder are left alone.
        if (is_segment_file_name(name)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    // A failing increment turns the iterator into the end iterator, which ends the loop before its
    // own check runs, so the error is picked up here.
    if (error) return zorv::unexpected(error.message());
    auto plan = zorv_platform::File::create_anew(plan_path);
    if (!plan) return zorv::unexpected(fmt::format("cannot write {}: {}", plan_path.string(), plan.error()));
    auto written = plan->write_all_at(std::string_view{signature}, 0);
    // Closed explicitly because a file system may report a failed write only at close. After a
    // failed write this step is skipped and the first error is kept.
    if (written) written = plan->close();
    if (!written) return zorv::unexpected(fmt::format("cannot write {}: {}", plan_path.string(), written.error()));
    return {};
}

void remove_work_files(fs::path const& work_dir, std::vector<fs::path> const& intermediate)
{
    std::error_code error;
    // Paths are collected before anything is removed, because the standard leaves open whether a
    // directory iterator notices entries deleted during the walk.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it{work_dir, error}; !error && it != fs::directory_iterator{}; it.increment(error)) {
        auto const name = it->path().filename().string();
        if (is_segment_file_name(name) || name == PlanFileName) doomed.push_back(it->path());
    }
    for (auto const& path : doomed) fs::remove(path, error);
    for (auto const& path : intermediate) fs::remove(path, error);
    fs::remove(work_dir, error);  // only an empty folder goes
}

// One buffer is carried across segment boundaries, so small segments are gathered into large
// writes. Segments of 700 and 600 KiB give one write of 1024 KiB at offset 0 and one of 276 KiB at
// offset 1048576, and the total returned is 1300 KiB.
zorv::Expected<std::uint64_t, std::string> join_track(fs::path const& work_dir, ResolvedTrack const& track,
                                                      fs::path const& output)
{
    constexpr std::size_t BufferSize = 1 << 20;
    auto failed = [](fs::path const& path, std::string const& why) {
        return zorv::unexpected(fmt::format("{}: {}", path.string(), why));
    };
    auto out = zorv_platform::File::create_anew(output);
    if (!out) return failed(output, out.error());
    std::vector<std::byte> buffer(BufferSize);
    std::size_t filled = 0;
    std::uint64_t total = 0;
    std::uint64_t flushed = 0;  // where the next flush writes
    // Writes the filled part of the buffer at the current output position and empties it. Both
    // counters move even when the write fails, so a caller has to stop on an error, as the two
    // calls below do.
    auto flush = [&]() -> zorv::Expected<void> {
        if (filled == 0) return {};
        auto written = out->write_all_at(std::span{buffer}.first(filled), flushed);
        flushed += filled;
        filled = 0;
        return written;
    };
    for (std::size_t i = 0; i < track.segments.size(); ++i) {
        auto const path = work_dir / segment_file_name(track.kind, i, "seg");
        // Only the segment file the fetch renamed into place: never what a link there leads to.
        auto in = zorv_platform::File::open(path, {.regular_only = true});
        // A segment that cannot be opened ends the join, since skipping it would leave a gap in
        // the result.
        if (!in) return failed(path, in.error());
        std::uint64_t offset = 0;
        while (true) {
            // Has to come before the read: with a full buffer the read would get an empty span,
            // and a result of 0 bytes is taken for the end of the segment, losing its remainder.
            if (filled == buffer.size()) {
                if (auto written = flush(); !written) return failed(output, written.error());
            }
            auto const got = in->read_at(std::span{buffer}.subspan(filled), offset);
            if (!got) return failed(path, got.error());
            if (*got == 0) break;
            filled += *got;
            offset += *got;
            total += *got;
        }
    }
    if (auto written = flush(); !written) return failed(output, written.error());
    if (auto closed = out->close(); !closed) return failed(output, closed.error());
    return total;
}

zorv::Expected<void, std::string> write_segment_list(fs::path const& work_dir, ResolvedTrack const& track,
                                                     fs::path const& list)
{
    // ffmpeg opens the names it is given following links, so each is looked at here first.
    std::error_code error;
    // Absolute paths keep the list's meaning independent of the folder in which its reader runs.
    auto const folder = fs::absolute(work_dir, error);
    if (error) return zorv::unexpected(fmt::format("{}: {}", work_dir.string(), error.message()));
    // The whole text is built before the list file is created, so a segment that fails its check
    // leaves no partial list behind.
    std::string text;
    for (std::size_t i = 0; i < track.segments.size(); ++i) {
        auto const path = folder / segment_file_name(track.kind, i, "seg");
        // symlink_status looks at the entry itself, so a link is reported as a link and refused
        // below. A missing file is turned down by one of the two checks.
        auto const status = fs::symlink_status(path, error);
        if (error) return zorv::unexpected(fmt::format("{}: {}", path.string(), error.message()));
        if (status.type() != fs::file_type::regular) {
            return zorv::unexpected(fmt::format("{}: not a regular file", path.string()));
        }
        text += input_guard::list_line(path.string());
    }
    auto out = zorv_platform::File::create_anew(list);
    if (!out) return zorv::unexpected(fmt::format("{}: {}", list.string(), out.error()));
    auto written = out->write_all_at(std::string_view{text}, 0);
    if (written) written = out->close();
    if (!written) return zorv::unexpected(fmt::format("{}: {}", list.string(), written.error()));
    return {};
}

bool fits_segment_lists(std::uint64_t segments, std::uint64_t open_file_limit)
{
    // What ffmpeg needs besides: its output, its standard streams, its libraries' own.
    constexpr std::uint64_t Reserve = 256;
    // The first comparison guards the unsigned subtraction, which would wrap for limits under 256.
    // A limit of 1024 admits up to 768 segments; a limit of 256 admits none, not even an empty
    // list.
    return open_file_limit > Reserve && segments <= open_file_limit - Reserve;
}

std::string_view container_extension(ContainerKind container)
{
    switch (container) {
    case ContainerKind::Ts: return "ts";
    case ContainerKind::Fmp4: return "mp4";
    case ContainerKind::Webm: return "webm";
    case ContainerKind::Adts: return "aac";
    case ContainerKind::Mp3: return "mp3";
    }
    // Reached only for a value outside the listed kinds.
    return "ts";
}

// "film" becomes "film.mp4" and "name." becomes "name.mp4". An extension already present is kept
// whatever the container is.
fs::path target_with_extension(fs::path const& target, ContainerKind first, bool audio_only)
{
    if (!output_extension(target).empty()) return target;
    auto const name = target.filename().string();
    // "name." keeps its dot: the extension is what follows it.
    auto with = target;
    // The container is tested before audio_only, so an audio-only WebM stream gets "webm" and not
    // "m4a".
    auto const extension = first == ContainerKind::Webm ? "webm" : (audio_only ? "m4a" : "mp4");
    with.replace_filename(name.ends_with('.') && name.size() > 1 ? name + extension : name + "." + extension);
    return with;
}

// Without ffmpeg the data keeps its container, so the name has to follow it: an MPEG-TS track
// wanted as "film.mp4" is saved as "film.ts". Letter case is ignored, so "FILM.TS" stays as it is.
fs::path saved_path_without_ffmpeg(fs::path const& target, ContainerKind container, bool audio_only)
{
    auto const extension = output_extension(target);
    std::string_view wanted;
    switch (container) {
    case ContainerKind::Ts: wanted = "ts"; break;
    case ContainerKind::Fmp4:
        if (is_mp4_family(extension)) return target;
        wanted = audio_only ? "m4a" : "mp4";
        break;
    case ContainerKind::Webm:
        // WebM is a subset of Matroska, so "mkv" also describes the content correctly.
        if (extension == "mkv" || extension == "webm") return target;
        wanted = "webm";
        break;
    case ContainerKind::Adts: wanted = "aac"; break;
    case ContainerKind::Mp3: wanted = "mp3"; break;
    }
    if (extension == wanted) return target;
    auto saved = target;
    saved.replace_extension(std::string{wanted});
    return saved;
}

// Kept here so that the finishing file (which also needs ffmpeg) only calls it.
fs::path free_result_path(MediaOptions const& options, fs::path const& wanted)
{
    // The target itself is returned without looking at the disk, so an existing file there does
    // not lead to a numbered name.
    if (wanted == options.target) return wanted;
    std::error_code error;
    // The link itself is examined, so a dangling link counts as an occupied name.
    if (!fs::exists(fs::symlink_status(wanted, error))) return wanted;
    NoOtherTargets none;
    auto const& targets =
        options.targets ? *options.targets : static_cast<zorv_core::local_names::DownloadTargets const&>(none);
    return zorv_core::local_names::free_file_path(targets, options.download_id, wanted.parent_path(),
                                                  wanted.filename().string());
}

}  // namespace zorv_core::media::streams
