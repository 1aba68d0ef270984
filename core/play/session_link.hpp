// Ending a play session, and the player's link to the manager (which sits below the player):
// whether a run is played, where a finished run's feed goes, and the ready check of each tick.
#pragma once

#include "core/manager/player_link.hpp"
#include "core/play/ready.hpp"

#include <cstdint>
#include <memory>

namespace zorv_core::manager {
class PlayerSession;
}  // namespace zorv_core::manager

namespace zorv_core::play {

class PlayServer;

// The player window of the download closed: the session goes from the table, its token (and with
// it every request still waiting for bytes), its remux run's token and its other work are
// cancelled, the running download forgets the positions the player read and no longer counts as
// played, and the live media's work folders (named "*.zorvpart.d") are removed on a thread of
// their own. Only short look-ups under the locks; nothing when the download has neither a session
// nor a run.
void end_session(PlayServer& server, manager::PlayerSession& session, std::uint64_t download_id);

// The link the shell hands to the manager's options (`ManagerOptions::player`); it holds the server.
class SessionLink final : public manager::PlayerLink {
public:
    explicit SessionLink(std::shared_ptr<PlayServer> server, ReadyCheckOptions options = {});

    // Whether the download has a session: a new run's media is then kept for the player.
    bool has_session(std::uint64_t id) const override;
    // The finished run's feed goes to the session still open on it.
    void hand_feed(std::uint64_t id, std::shared_ptr<engine::LiveFeed> feed) override;
    // `check_ready_to_play` with the server and the options.
    void ready_check(manager::PlayerSession& session) override;

private:
    std::shared_ptr<PlayServer> server_;
    ReadyCheckOptions options_;
};

}  // namespace zorv_core::play
