// What the manager asks of the player, which sits above it: one link, handed over in the
// manager's options and registered when it loads, before it runs anything. Until then, and when
// no player is linked, this do-nothing one stands in (no download has a player window, a finished
// run's media goes nowhere, the tick checks nothing), so every call is made unconditionally.
#pragma once

#include <cstdint>
#include <memory>

namespace zorv_core::engine {
class LiveFeed;
}

namespace zorv_core::manager {

class PlayerSession;

class PlayerLink {
public:
    PlayerLink() = default;
    PlayerLink(PlayerLink const&) = delete;
    PlayerLink& operator=(PlayerLink const&) = delete;
    virtual ~PlayerLink() = default;

    // Whether the download's player window is open (a new run's media is then kept for it).
    // Asked without the state lock held.
    virtual bool has_session(std::uint64_t /*id*/) const { return false; }
    // A finished run's live media, for the player window that is still open on it.
    virtual void hand_feed(std::uint64_t /*id*/, std::shared_ptr<engine::LiveFeed> /*feed*/) {}
    // Runs once a second on the scheduler tick, after the housekeeping.
    virtual void ready_check(PlayerSession& /*session*/) {}
};

}  // namespace zorv_core::manager
