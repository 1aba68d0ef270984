// Ending a play session, and the hooks through which the manager (which sits below the player)
// learns of the sessions.
#pragma once

#include "core/manager/options.hpp"

#include <cstdint>
#include <memory>

namespace zorv_core::manager {
class Manager;
}

namespace zorv_core::play {

class PlayServer;

// The player window of the download closed: the session goes from the table, its token (and with
// it every request still waiting for bytes), its remux run's token and its other work are
// cancelled, the running download forgets the positions the player read and no longer counts as
// played, and the live media's work folders (named "*.zorvpart.d") are removed on a thread of
// their own. Only short look-ups under the locks; nothing when the download has neither a session
// nor a run.
void end_session(PlayServer& server, manager::Manager& manager, std::uint64_t download_id);

// Fills the two session hooks of the manager's options from `server`: whether a new run is
// played, and where a finished run's feed goes. The hooks hold the server.
void connect_sessions(manager::PlayerHooks& hooks, std::shared_ptr<PlayServer> server);

}  // namespace zorv_core::play
