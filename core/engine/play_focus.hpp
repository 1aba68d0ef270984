// The byte positions the player has read recently. While the player wants data, the transfer
// fetches those positions first; the transfer in turn puts its live byte ranges here so that the
// player sees what is on disk.
#pragma once

#include "core/engine/segments.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zorv_core::engine {

class PlayFocus {
public:
    using Clock = std::chrono::steady_clock;
    // Positions not read again within this time are forgotten.
    static constexpr std::chrono::seconds Expiry{10};
    // A read this close to a known position continues it (a player reading on, or seeking a little)
    // rather than asking the transfer for another place.
    static constexpr std::uint64_t MergeDistance = 8'388'608;
    // A new position leaves at most this many: the one read least recently gives way.
    static constexpr std::size_t MaxPositions = 3;
    // A reader that found no bytes at its position this recently still waits there. Readers that
    // wait ask again every 80 ms, so a second covers a reader at the edge of the download that
    // gets a few bytes now and then.
    static constexpr std::chrono::seconds WaitingWindow{1};

    // How a read went: it was answered, or it waits for bytes the transfer has not written yet.
    enum class Read { Served, Waiting };

    // Records that the player reads at `position`. A read within `MergeDistance` of a known position
    // moves that one (the first in the list) and tells nobody; any other is a new position, which
    // the transfer hears of through the listener.
    void touch(std::uint64_t position, Clock::time_point now = Clock::now()) { touch(position, Read::Served, now); }
    void touch(std::uint64_t position, Read read, Clock::time_point now = Clock::now());

    // The positions read within the last 10 s, those where a reader waits first: playback stops
    // there, while a position that is served, or that a probe touched once, can wait. Within each
    // group the one taken up most recently comes first. Older entries are dropped. A touch stamped
    // later than `now` (a clock step) counts as fresh.
    std::vector<std::uint64_t> wanted_positions(Clock::time_point now = Clock::now());

    // Tells the transfer that what the player wants changed without a new position: the player
    // was opened on the running download and its play-while-downloading flag went up.
    void notify();

    // The table of the download's transfer, for the player to see what is on disk. The transfer
    // sets it when it starts and leaves it when it ends; the focus lives with the run, so a
    // finished run's table goes with the run.
    void set_table(segments::SharedTable table);
    segments::SharedTable table() const;

    // The media's bytes per second of playback (the file's size over its duration), once a probe
    // has learned it; 0 while unknown. The transfer sizes its read-ahead window from it.
    void set_media_rate(std::uint64_t bytes_per_second) { media_rate_.store(bytes_per_second); }
    std::uint64_t media_rate() const { return media_rate_.load(); }

    // The player is gone: no position is wanted any more. The table stays: the transfer that set
    // it still runs, and a player opened again reads it.
    void clear();

    // Called (outside the lock) for every new position and every `notify`, so that the transfer
    // serves a seek at once instead of at its next tick.
    void on_change(std::function<void()> listener);

private:
    struct Entry {
        std::uint64_t position;
        Clock::time_point set_at;                    // when the entry took this position
        Clock::time_point touched_at;                // the latest read near it
        std::optional<Clock::time_point> waited_at;  // the latest read near it that found no bytes
    };
    // Drops the entries not read for `Expiry`; under the lock.
    void forget_stale(Clock::time_point now);
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    segments::SharedTable table_;
    std::function<void()> listener_;
    std::atomic<std::uint64_t> media_rate_{0};
};

}  // namespace zorv_core::engine
