#include "app/commands/dispatcher.hpp"

namespace zorv_lib::commands {

void register_settings_commands(Table&) {}

}  // namespace zorv_lib::commands
