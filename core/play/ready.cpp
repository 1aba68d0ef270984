/*
 * Makes one pass over the downloads marked to play while downloading and announces those that can
 * start. A candidate is judged by one of three rules: unbroken bytes of the part file for HTTP and
 * FTP, finished segment files for published tracks, or the length of an output file for the rest.
 * What must last between passes lives in the server's ready entry per download, reached through
 * `with_ready`. The duration probe runs detached and leaves its result in that entry, so a later
 * pass is the one that uses it.
 */
#include "core/play/ready.hpp"

#include "core/manager/download_entry.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/runs.hpp"
#include "core/media/remux.hpp"
#include "core/media/tools.hpp"
#include "core/play/feed.hpp"
#include "core/play/respond.hpp"
#include "core/play/state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorv_core::play {

namespace {

namespace fs = std::filesystem;
using engine::DownloadRun;

constexpr std::uint64_t TailTestFrom = 4'096;         // head bytes before the MP4 box order is looked at
constexpr std::uint64_t TailTestBytes = 65'536;       // at most this much of the head is read for it
constexpr std::uint64_t NoSizeThreshold = 2'097'152;  // bytes from the start when the size is unknown
constexpr std::uint64_t FirstProbeBytes = 262'144;    // ffprobe needs this much of the head at least
constexpr std::uint64_t ReprobeBytes = 3'145'728;     // growth before ffprobe is tried again
constexpr double StreamBufferSeconds = 10.0;          // a stream without a duration

// Big-endian read; the caller makes sure that four bytes exist at `at`. The unsigned cast keeps a
// byte of 0x80 or more from spreading its sign over the higher bits.
std::uint32_t ready_be32(std::string_view bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return v;
}

std::uint64_t ready_be64(std::string_view bytes, std::size_t at)
{
    return (std::uint64_t{ready_be32(bytes, at)} << 32) | ready_be32(bytes, at + 4);
}

// The bytes from `from` written without a gap, scanned under the table's lock.
std::uint64_t contiguous_in(segments::SharedTable const& table, std::uint64_t from)
{
    std::lock_guard lock{table->mutex};
    return contiguous_end(table->table.list, from);
}

bool is_plain_file(fs::path const& path)
{
    // `symlink_status` does not follow links, so a symlink is refused even when it leads to a
    // regular file. A missing file gives false too.
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The ffprobe beside the ffmpeg the settings lead to, when it is a regular file of its own.
std::optional<fs::path> ffprobe_for(settings::Settings const& settings)
{
    auto const ffmpeg = zorv_core::media::tools::ffmpeg_path(settings);
    if (!ffmpeg) {
        return std::nullopt;
    }
    auto probe = zorv_core::media::tools::ffprobe_beside(*ffmpeg);
    if (!is_plain_file(probe)) {
        return std::nullopt;
    }
    return probe;
}

// A copy of the record and a share in the run, so that the rules can work after the walk over the
// entries has ended and the run stays alive meanwhile.
struct ReadyCandidate {
    store::DownloadRecord record;
    std::shared_ptr<DownloadRun> run;
};

struct ProgressFigures {
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded = 0;
    std::uint64_t speed = 0;
};

bool file_rule_ready(manager::PlayerSession& session, std::shared_ptr<PlayServer> const& server,
                     ReadyCandidate const& candidate, ProgressFigures const& figures, ReadyCheckOptions const& options)
{
    // Without a segment table or a part file there is nothing to measure yet; the next pass looks
    // again.
    auto const table = candidate.run->play_focus.table();
    if (!table || !candidate.record.temp_path) {
        return false;
    }
    auto const id = candidate.record.id;
    auto const have = contiguous_in(table, 0);
    if (!figures.total) {
        return have >= NoSizeThreshold;
    }
    auto const total = *figures.total;

    // What the callback decides under the ready table's lock; touching the transfer and starting
    // the probe happen after it returns.
    struct Step {
        std::optional<std::uint64_t> touch_at;
        bool want_probe = false;
        std::optional<double> duration;
    };
    fs::path const part{*candidate.record.temp_path};
    auto const step = server->with_ready(id, [&](ReadyState& entry) {
        Step out;
        // The box order is examined once and the outcome kept. A head that cannot be read counts
        // as needing no tail.
        if (have >= TailTestFrom && entry.tail == TailState::Unknown) {
            auto const head = read_range(part, 0, std::min(have, TailTestBytes));
            auto const tail = head ? mp4_needs_tail(*head) : Mp4Tail{};
            // Media data ending at or past the total leaves nothing behind it to fetch. With a
            // total of 1,000,000 and media data ending at 990,000, the last 10,000 bytes are
            // needed first.
            entry.tail = tail.needed && tail.media_end < total ? TailState::Needed : TailState::NotNeeded;
            entry.tail_offset = tail.media_end;
        }
        // Until the tail is there without a gap, neither the probe nor the announcement goes
        // ahead.
        if (entry.tail == TailState::Needed && contiguous_in(table, entry.tail_offset) < total) {
            out.touch_at = entry.tail_offset;
            return out;
        }
        // The unbroken part may be shorter than at the last probe; the comparison keeps the
        // unsigned subtraction from wrapping.
        auto const grown = have >= entry.probed_at ? have - entry.probed_at : 0;
        // For 1,000,000,000 bytes the first probe waits for 2,000,000 (1/500). If it gives no
        // duration, the next one waits for 3,145,728 more, since a tenth of the probed bytes is
        // less than that.
        out.want_probe = !entry.duration && have >= std::max(total / 500, FirstProbeBytes) &&
                         (entry.probed_at == 0 || grown >= std::max(entry.probed_at / 10, ReprobeBytes)) &&
                         !entry.probing;
        out.duration = entry.duration;
        return out;
    });
    if (step.touch_at) {
        candidate.run->play_focus.touch(*step.touch_at);
        return false;
    }
    if (step.want_probe) {
        // Found outside the ready table's lock: the search reads the settings and the disk.
        auto const settings = session.settings();
        auto const ffprobe = options.find_ffprobe ? options.find_ffprobe(settings) : ffprobe_for(settings);
        // The lock was released since the decision, so the entry is checked again. Setting
        // `probing` before the task is spawned keeps the next pass from starting a second probe.
        // Without an ffprobe nothing is marked, and the search is repeated on a later pass.
        auto const start = ffprobe && server->with_ready(id, [&](ReadyState& entry) {
            if (entry.probing || entry.duration) {
                return false;
            }
            entry.probing = true;
            entry.probed_at = have;
            return true;
        });
        if (start) {
            session.runtime().spawn(probe_duration(*ffprobe, part, server, id, options.probe_limit));
        }
    }
    if (step.duration) {
        auto const d = *step.duration;
        // The transfer keeps a few seconds of media ahead of the reader; this says how many bytes.
        if (d > 0) {
            // Average bytes per second: 600,000,000 bytes over 6,000 s give 100,000. At that rate
            // 2,000,000 unbroken bytes count as 20 s buffered below.
            candidate.run->play_focus.set_media_rate(static_cast<std::uint64_t>(static_cast<double>(total) / d));
        }
        return ready_to_play(d, total, figures.downloaded, figures.speed,
                             static_cast<double>(have) / (static_cast<double>(total) / d));
    }
    return have >= fallback_threshold(total);
}

bool stream_rule_ready(engine::LiveFeed const& feed, std::vector<engine::StreamTrack> const& tracks,
                       ProgressFigures const& figures)
{
    // The track that reaches least far decides: video up to 24 s and audio up to 12 s give 12 s.
    auto seconds = std::numeric_limits<double>::max();
    for (auto const& track : tracks) {
        double reach = 0;
        for (auto const& segment : track.segments) {
            if (segment.init) {
                continue;
            }
            // Segments count in order up to the first one not on disk; those behind the hole
            // cannot be reached without a stall.
            if (!is_plain_file(segment.path)) {
                break;
            }
            reach = segment.start + segment.duration;
        }
        if (!std::isnan(reach)) {
            seconds = std::min(seconds, reach);
        }
    }
    auto const duration = feed.duration();
    if (duration && *duration > 0 && figures.total) {
        auto const total = *figures.total;
        auto const d = *duration;
        auto const fraction = seconds / d * static_cast<double>(total);
        std::uint64_t bytes = 0;
        // Converting a double of 2^64 or more to an integer is undefined, so the estimate is
        // clamped first. 30 s of 120 s in a 40,000,000-byte stream gives 10,000,000 bytes, which
        // turn back into 30 s below.
        if (fraction >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
            bytes = std::numeric_limits<std::uint64_t>::max();
        } else if (fraction > 0) {
            bytes = static_cast<std::uint64_t>(fraction);
        }
        return ready_to_play(d, total, figures.downloaded, figures.speed,
                             static_cast<double>(bytes) / (static_cast<double>(total) / d));
    }
    return seconds >= StreamBufferSeconds;
}

bool site_rule_ready(engine::LiveFeed const& feed, ProgressFigures const& figures)
{
    auto const files = feed.site_files();
    // With two outputs the first must be finished; from there on the last one alone is measured.
    if (files.empty() || (files.size() == 2 && !files.front().finished)) {
        return false;
    }
    auto const output = site_output_file(feed, files.back().kind);
    if (!output) {
        return false;
    }
    std::error_code error;
    auto const length = fs::file_size(output->path, error);
    std::uint64_t const have = error ? 0 : length;
    auto const duration = feed.duration();
    if (output->size && duration) {
        auto const expected = *output->size;
        auto const d = *duration;
        // The length on disk stands for both the downloaded and the buffered bytes here, because
        // the run's own figures are not tied to this one output.
        return ready_to_play(d, expected, have, figures.speed,
                             static_cast<double>(have) / (static_cast<double>(expected) / d));
    }
    if (output->size) {
        return have >= fallback_threshold(*output->size);
    }
    return have >= NoSizeThreshold;
}

}  // namespace

// 300 s give 5 s, 1,200 s give 12 s, 7,200 s give 20 s, and a 3 s clip gives 3 s.
double start_margin(double duration) { return std::min(std::min(std::max(duration * 0.01, 5.0), 20.0), duration); }

// Example: 1,200 s and 120,000,000 bytes, 20,000,000 of them downloaded. The margin is 12 s, so
// 1,188 s remain to cover the rest. At 100,000 bytes per second the rest takes 1,000 s and
// playback may start; at 80,000 it takes 1,250 s and must wait.
bool ready_to_play(double duration, std::uint64_t total, std::uint64_t downloaded, std::uint64_t speed, double buffered)
{
    // Written as a negated comparison so that a duration that is not a number is refused as well.
    if (total == 0 || !(duration > 0)) {
        return false;
    }
    // Comes before the speed test, since a complete download may well show a speed of 0.
    if (downloaded >= total) {
        return true;
    }
    if (speed == 0) {
        return false;
    }
    auto const margin = start_margin(duration);
    if (buffered < margin) {
        return false;
    }
    auto const needed = static_cast<double>(total - downloaded) / static_cast<double>(speed);
    return duration - margin >= needed;
}

std::uint64_t fallback_threshold(std::optional<std::uint64_t> total)
{
    if (!total) {
        return NoSizeThreshold;
    }
    // 10,000,000 bytes give 524,288, 100,000,000 give 2,000,000 and 1,000,000,000 give 8,388,608;
    // a file of 300,000 bytes must be there whole.
    return std::min({std::max(*total / 50, std::uint64_t{524'288}), *total, std::uint64_t{8'388'608}});
}

// A row's `end` is inclusive. With 0-999 complete and 400 bytes written of 1000-1999, a walk from
// 0 goes to 1000 and then stops at 1400. When nothing is written at `from`, the result is `from`
// itself.
std::uint64_t contiguous_end(std::span<segments::Segment const> rows, std::uint64_t from)
{
    auto reach = from;
    for (auto const& row : rows) {
        // A row without an end has no known border to continue from, so the walk stops after it.
        if (!row.end) {
            if (row.start <= reach) {
                reach = std::max(reach, row.start + row.downloaded);
            }
            break;
        }
        if (*row.end < reach) {
            continue;
        }
        if (row.start > reach) {
            break;
        }
        auto const written = row.start + row.downloaded;
        // The row covers this position, but its written part has not got past it.
        if (reach >= written) {
            break;
        }
        reach = written;
        if (written < *row.end + 1) {
            break;
        }
    }
    return reach;
}

// Walks the top-level boxes. Media data met after nothing but skippable boxes means the index is
// still to come; another type, such as the index itself, ends the walk with false. A 32-byte
// `ftyp` followed by an `mdat` of size 1,000 gives a media end of 1,032.
Mp4Tail mp4_needs_tail(std::string_view bytes)
{
    std::uint64_t at = 0;
    // `at` stays below the head's length, because a box ending at or past it returns first, so
    // this subtraction cannot wrap.
    while (bytes.size() - at >= 8) {
        std::uint64_t size = ready_be32(bytes, at);
        std::uint64_t header = 8;
        // A size of 1 announces a 64-bit size after the type, which makes the header 16 bytes
        // long.
        if (size == 1) {
            if (bytes.size() - at < 16) {
                return {};
            }
            size = ready_be64(bytes, at + 8);
            header = 16;
        }
        if (size == 0 || size < header) {
            return {};
        }
        auto const type = bytes.substr(at + 4, 4);
        if (size > std::numeric_limits<std::uint64_t>::max() - at) {
            return {};
        }
        auto const next = at + size;
        // Only the header of this box has to be in the head; its end is computed from the size and
        // usually lies far beyond.
        if (type == "mdat") {
            return {.needed = true, .media_end = next};
        }
        static constexpr std::string_view Skipped[] = {"free", "ftyp", "pdin", "sidx", "skip", "styp", "uuid", "wide"};
        if (std::find(std::begin(Skipped), std::end(Skipped), type) == std::end(Skipped)) {
            return {};
        }
        if (next >= bytes.size()) {
            return {};
        }
        at = next;
    }
    return {};
}

void check_ready_to_play(manager::PlayerSession& session, std::shared_ptr<PlayServer> const& server,
                         ReadyCheckOptions const& options)
{
    std::vector<ReadyCandidate> candidates;
    session.for_each_entry([&](manager::DownloadEntry const& entry) {
        if (entry.record.play_while_downloading && entry.run) {
            candidates.push_back({entry.record, entry.run});
        }
    });
    for (auto const& candidate : candidates) {
        auto const id = candidate.record.id;
        if (server->with_ready(id, [](ReadyState const& entry) { return entry.announced; })) {
            continue;
        }
        // An open player makes the announcement pointless. Marking it as made keeps it silent
        // after the player closes too.
        if (server->has_session(id)) {
            server->with_ready(id, [](ReadyState& entry) { entry.announced = true; });
            continue;
        }
        ProgressFigures figures;
        {
            // Copied under one lock, so that size, progress and speed belong to the same moment.
            std::lock_guard lock{candidate.run->progress_mutex};
            figures = {candidate.run->progress.size, candidate.run->progress.downloaded, candidate.run->progress.speed};
        }
        auto const& feed = candidate.run->live_feed;
        bool ready = false;
        auto const kind = candidate.record.kind;
        if (kind == store::DownloadKind::http || kind == store::DownloadKind::ftp) {
            ready = file_rule_ready(session, server, candidate, figures, options);
        } else if (auto tracks = feed.tracks(); !tracks.empty() && feed.site_files().empty()) {
            ready = stream_rule_ready(feed, tracks, figures);
        } else {
            ready = site_rule_ready(feed, figures);
        }
        if (!ready) {
            continue;
        }
        // Tests and sets the mark in one step under the lock, so the log line and the event follow
        // for just the caller that changed it.
        auto const first =
            server->with_ready(id, [](ReadyState& entry) { return !std::exchange(entry.announced, true); });
        if (first) {
            candidate.run->log.push_str("Ready to play");
            session.ready_to_play(id);
        }
    }
}

// Takes its arguments by value: the task outlives the pass that spawned it, and the shared pointer
// keeps the server alive until the result is stored.
rt::Task<> probe_duration(fs::path ffprobe, fs::path file, std::shared_ptr<PlayServer> server,
                          std::uint64_t download_id, std::chrono::milliseconds limit)
{
    // The part file holds whatever the server sent: the probe reads it as a media container only.
    auto const seconds = co_await zorv_core::media::remux::probe_duration(std::move(ffprobe), file.string(), limit);
    server->with_ready(download_id, [&](ReadyState& entry) {
        // Cleared also when no duration was found, so that a later pass may probe again once the
        // file has grown enough.
        entry.probing = false;
        entry.duration = seconds;
    });
}

rt::Task<> restart_download(std::shared_ptr<manager::Runs> runs, std::uint64_t download_id)
{
    runs->pause({download_id});
    // The old run must have ended before the start, or two runs of the same download could
    // overlap.
    co_await runs->stop_and_wait(download_id);
    runs->start({download_id});
}

}  // namespace zorv_core::play
