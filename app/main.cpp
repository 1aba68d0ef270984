// The program's entry: either the one-shot uninstall report or the desktop application.
#include "app/lib.hpp"
#include "core/reports/stats.hpp"

#include <span>

int main(int argc, char** argv)
{
    auto const args = std::span<char* const>(argv, static_cast<std::size_t>(argc));
    if (zorv_lib::choose_entry(args.size() > 0 ? args.subspan(1) : args) == zorv_lib::Entry::UninstallReport) {
        zorv_core::stats::report_uninstall_main();
    } else {
        zorv_lib::run();
    }
    return 0;
}
