#include "app/commands/dispatcher.hpp"

namespace zorv_lib::commands {

void register_selftest_commands(Table&) {}

}  // namespace zorv_lib::commands
