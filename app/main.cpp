// The program's entry: either the one-shot uninstall report or the desktop application.
#include "app/lib.hpp"
#include "app/support.hpp"
#include "core/reports/stats.hpp"

#include <span>

int main(int argc, char** argv)
{
    auto const args = std::span<char* const>(argv, static_cast<std::size_t>(argc));
    auto const rest = args.size() > 0 ? args.subspan(1) : args;
    if (zorv_lib::choose_entry(rest) == zorv_lib::Entry::UninstallReport) {
        zorv_lib::support::Keychain credentials;
        zorv_core::stats::report_uninstall_main(credentials);
        return 0;
    }
    return zorv_lib::run(args);
}
