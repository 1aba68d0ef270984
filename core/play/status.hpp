// How far a playing download has come: its row's figures, which parts of the media timeline (a
// stream's tracks) or of the file (everything else) are on disk, and whether the player may seek
// past them. The player page polls it; nothing here changes anything.
#pragma once

#include "core/base/json_record.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/segments.hpp"
#include "core/store/download_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv_core::manager {
class PlayerSession;
}

namespace zorv_core::play {

class PlayServer;

// [from, to] as fractions of the timeline or the file, ascending.
using PlayRanges = std::vector<std::pair<double, double>>;

struct PlayStatus {
    store::DownloadStatus status = store::DownloadStatus::stopped;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> size;
    std::uint64_t speed = 0;
    std::optional<std::uint64_t> eta;
    std::optional<std::string> stage{};
    PlayRanges ranges{};
    bool can_seek_ahead = false;
    std::optional<std::string> error{};  // only when the status is failed

    bool operator==(PlayStatus const&) const = default;
};

// A bound that is not a finite number is written as null.
constexpr auto json_record(json::Tag<PlayStatus>)
{
    using P = PlayStatus;
    return json::record<P>("PlayStatus", json::field<&P::status>("status"), json::field<&P::downloaded>("downloaded"),
                           json::field<&P::size>("size"), json::field<&P::speed>("speed"), json::field<&P::eta>("eta"),
                           json::field<&P::stage>("stage"), json::field<&P::ranges>("ranges"),
                           json::field<&P::can_seek_ahead>("canSeekAhead"), json::field<&P::error>("error"));
}
// Its JSON text.
std::string serialize_play_status(PlayStatus const& status);

// The status of `download_id`, or none when the manager has no such download. Takes the manager's
// lock, the feed's locks and the live rows' lock one after the other; reads file metadata with
// no lock held. Blocking: a download without a run has its saved ranges read from the store, so
// a command runs it on the blocking pool.
std::optional<PlayStatus> play_status(manager::PlayerSession& session, PlayServer const& server,
                                      std::uint64_t download_id);

// The parts of the first track's timeline whose segment files are on disk (regular files, not
// links), over `duration` when it is above 0, else over the sum of the segments' durations.
// Segments that are byte ranges of another file never count.
PlayRanges ranges_of_segments(std::vector<engine::StreamTrack> const& tracks, std::optional<double> duration);

// The parts of a file of `size` bytes that the byte ranges `rows` (ascending by start) have
// written; adjoining parts merge. Empty for an unknown or zero size.
PlayRanges ranges_of_rows(std::vector<segments::Segment> const& rows, std::optional<std::uint64_t> size);

}  // namespace zorv_core::play
