// The player's commands: a download played in the player window while it downloads or once it is
// complete, its status, the remux runs for formats the window cannot play itself, and the
// external players.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"

namespace zorv_lib::commands {

void register_player_commands(Table& table) { (void)table; }

}  // namespace zorv_lib::commands
