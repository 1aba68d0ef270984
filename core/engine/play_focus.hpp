// The byte positions the player has read recently. While the player wants data, the transfer
// fetches those positions first; the transfer in turn puts its live byte ranges here so that the
// player sees what is on disk.
#pragma once

#include "core/engine/segments.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zorv_core::play {

class PlayFocus {
public:
    using Clock = std::chrono::steady_clock;
    // Positions not read again within this time are forgotten.
    static constexpr std::chrono::seconds Expiry{10};

    // Records that the player reads at `position` (a seek or a read), newest last.
    void touch(std::uint64_t position, Clock::time_point now = Clock::now());

    // The positions read within the last 10 s, newest first; older entries are dropped. An entry
    // whose last touch lies in the future is kept.
    std::vector<std::uint64_t> wanted_positions(Clock::time_point now = Clock::now());

    // The table of the download's transfer, for the player to see what is on disk. The transfer
    // sets it when it starts and leaves it when it ends; the player's side clears it (with an
    // empty pointer) when its session ends, so between the two it may hold a finished run's table.
    void set_table(segments::SharedTable table);
    segments::SharedTable table() const;

    // The player is gone: no position is wanted any more and the table is let go.
    void clear();

    // Called (outside the lock) whenever a position is touched, so that the transfer serves a
    // seek at once instead of at its next tick.
    void on_change(std::function<void()> listener);

private:
    struct Entry {
        std::uint64_t position;
        Clock::time_point set_at;
        Clock::time_point touched_at;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    segments::SharedTable table_;
    std::function<void()> listener_;
};

}  // namespace zorv_core::play
