// The application: start-up, the desktop shell's run, and the entry's choice between the
// application and the uninstall report.
#pragma once

#include "app/shell/update_package.hpp"

#include <filesystem>
#include <optional>
#include <span>

namespace zorv_lib {

enum class Entry {
    Application,
    UninstallReport,
    Help,     // prints help_table::help_text()
    Version,  // prints help_table::version_text()
};

// Chooses what the process runs from its arguments (the program path already skipped): the
// uninstall report when any argument is exactly "--report-uninstall" (byte for byte, at any
// position, no "=value" form), else the help when one is "--help" or "-h", else the version when
// one is "--version", else the application.
Entry choose_entry(std::span<char* const> args);

// Builds and runs the desktop application and returns its exit code when it has ended. `argv`
// are the process arguments, the program path first. A start while another runs hands its
// arguments to that one and returns 0.
int run(std::span<char* const> argv);

// After an installed update: the package that `main` hands over to once `run` has ended and
// given back the data folder's lock and the single-instance guard.
void request_restart(update_package::Installed installed);
std::optional<update_package::Installed> restart_request();

// Milliseconds since `run` started; 0 before.
unsigned long long startup_ms();

}  // namespace zorv_lib
