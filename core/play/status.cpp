/*
 * Answers the player page's poll with one snapshot of a download. It copies the row, record and
 * run in a single look-up, takes the feed of the live run or the one left to the open session, and
 * then picks how to express progress as fractions: file length for site outputs, segment files for
 * stream tracks, byte ranges for other files. The range builders share one merging helper, which
 * relies on parts arriving in ascending order.
 */
#include "core/play/status.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/json_writer.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/run_resume.hpp"
#include "core/play/feed.hpp"
#include "core/play/state.hpp"

#include <cmath>
#include <filesystem>
#include <memory>

namespace zorv_core::play {

namespace {

namespace fs = std::filesystem;

// Joins [from, to] onto the last part when it starts where that one ends (within `slack`).
void add_status_range(PlayRanges& ranges, double from, double to, double slack)
{
    // Only the last part is compared, and `slack` absorbs the rounding of the divisions. With {0,
    // 0.5} stored, 0.5 to 0.75 extends it to {0, 0.75}, while 0.6 to 0.75 opens a second part.
    if (!ranges.empty() && std::abs(ranges.back().second - from) < slack) {
        ranges.back().second = to;
    } else {
        ranges.emplace_back(from, to);
    }
}

bool is_regular_segment_file(fs::path const& path)
{
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    // The link itself is examined, not its target. A failed look-up gives a type other than
    // regular, so `error` needs no check.
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// A site download's progress: how much of its last output is there.
PlayRanges site_output_ranges(engine::LiveFeed const& feed, std::vector<engine::SiteStreamFile> const& files)
{
    // `files` must not be empty; `play_status` calls this only after checking that.
    auto const output = site_output_file(feed, files.back().kind);
    if (!output) {
        return {};
    }
    if (output->finished) {
        return {{0.0, 1.0}};
    }
    if (!output->size || *output->size == 0) {
        return {};
    }
    std::error_code error;
    auto const length = fs::file_size(output->path, error);
    // On failure `file_size` returns the largest possible value, which would pass for a full file,
    // so an error counts as length 0.
    auto const fraction = static_cast<double>(error ? 0 : length) / static_cast<double>(*output->size);
    return {{0.0, std::min(fraction, 1.0)}};
}

}  // namespace

PlayRanges ranges_of_segments(std::vector<engine::StreamTrack> const& tracks, std::optional<double> duration)
{
    if (tracks.empty()) {
        return {};
    }
    auto const& segments = tracks.front().segments;
    double total = 0;
    if (duration && *duration > 0) {
        total = *duration;
    } else {
        for (auto const& segment : segments) {
            total += segment.init ? 0.0 : segment.duration;
        }
    }
    // Written as a negation so that a NaN total is refused too, before it becomes a divisor.
    if (!(total > 0)) {
        return {};
    }
    PlayRanges ranges;
    for (auto const& segment : segments) {
        // A skipped segment leaves a gap: of three 4-second segments over 12 seconds, with the
        // middle one missing, the result is {0, 1/3} and {2/3, 1}.
        if (segment.init || segment.range || !is_regular_segment_file(segment.path)) {
            continue;
        }
        add_status_range(ranges, segment.start / total, (segment.start + segment.duration) / total, 1e-6);
    }
    return ranges;
}

PlayRanges ranges_of_rows(std::vector<segments::Segment> const& rows, std::optional<std::uint64_t> size)
{
    if (!size || *size == 0) {
        return {};
    }
    auto const whole = static_cast<double>(*size);
    PlayRanges ranges;
    for (auto const& row : rows) {
        if (row.downloaded == 0) {
            continue;
        }
        auto const from = static_cast<double>(row.start) / whole;
        // Both terms are converted before adding, so the sum cannot wrap. Start 500 with 250
        // downloaded of 1000 gives 0.5 to 0.75.
        auto const to = (static_cast<double>(row.start) + static_cast<double>(row.downloaded)) / whole;
        add_status_range(ranges, from, to, 1e-9);
    }
    return ranges;
}

std::optional<PlayStatus> play_status(manager::PlayerSession& session, PlayServer const& server,
                                      std::uint64_t download_id)
{
    struct Found {
        manager::DownloadInfo row;
        store::DownloadRecord record;
        // Shared ownership keeps the run, and the feed inside it, alive once the look-up has
        // returned.
        std::shared_ptr<engine::DownloadRun> run;
    };
    auto found = session.with_entry(download_id, [](manager::DownloadEntry const& entry) {
        return Found{manager::download_info(entry), entry.record, entry.run};
    });
    if (!found) {
        return std::nullopt;
    }
    // The run's own media while it runs, else what a finished run left to the open player.
    std::shared_ptr<engine::LiveFeed> feed = found->run
                                                 ? std::shared_ptr<engine::LiveFeed>{found->run, &found->run->live_feed}
                                                 : server.session_feed(download_id);
    std::vector<engine::StreamTrack> tracks;
    std::vector<engine::SiteStreamFile> files;
    if (feed) {
        tracks = feed->tracks();
        files = feed->site_files();
    }

    auto const& row = found->row;
    PlayStatus status{.status = row.status,
                      .downloaded = row.downloaded,
                      .size = row.size,
                      .speed = row.speed,
                      .eta = row.eta,
                      .stage = row.stage};
    if (row.status == store::DownloadStatus::failed) {
        status.error = row.error;
    }
    auto const kind = found->record.kind;
    // Published media is tested before the status, so a completed download whose feed is still
    // held is measured by that feed. A non-empty list also proves that `feed` is set.
    if (!files.empty()) {
        status.ranges = site_output_ranges(*feed, files);
    } else if (!tracks.empty()) {
        status.ranges = ranges_of_segments(tracks, feed->duration());
        status.can_seek_ahead = true;
    } else if (row.status == store::DownloadStatus::completed) {
        status.ranges = {{0.0, 1.0}};
    } else if (kind == store::DownloadKind::hls || kind == store::DownloadKind::dash ||
               kind == store::DownloadKind::site) {
        // Nothing published yet: no part can be placed on the timeline.
    } else {
        std::vector<segments::Segment> rows;
        auto const table = found->run ? found->run->play_focus.table() : nullptr;
        if (table) {
            // The rows are copied so that the lock is released before the ranges are worked out.
            std::lock_guard lock{table->mutex};
            rows = table->table.list;
        } else {
            // Saved rows are sorted first because merging looks only at neighbours.
            rows = manager::sorted_segment_rows(session.saved_ranges(download_id));
        }
        status.can_seek_ahead = found->record.resumable.value_or(false);
        status.ranges = ranges_of_rows(rows, row.size);
    }
    return status;
}

std::string serialize_play_status(PlayStatus const& status) { return json::to_text(status); }

}  // namespace zorv_core::play
