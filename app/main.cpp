// The program's entry: the one-shot uninstall report, the help or version text, or the desktop
// application.
#include "app/help_table.hpp"
#include "app/lib.hpp"
#include "app/support.hpp"
#include "core/reports/usage_reports.hpp"
#include "platform/program.hpp"
#include "zorv/build_config.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <span>

int main(int argc, char** argv)
{
    // Before any thread or child exists: a program started by an update keeps its report to itself.
    zorv_platform::take_start_report();
    // The local servers refuse connections beyond their own bounds; the descriptors those take
    // for a moment must not be the ones the downloads need.
    zorv_platform::raise_open_file_limit();
    auto const args = std::span<char* const>(argv, static_cast<std::size_t>(argc));
    auto const rest = args.size() > 0 ? args.subspan(1) : args;
    switch (zorv_lib::choose_entry(rest)) {
    case zorv_lib::Entry::UninstallReport: {
        zorv_lib::support::Keychain credentials;
        zorv_core::usage_reports::report_uninstall_main(credentials);
        return 0;
    }
    case zorv_lib::Entry::Help: std::fputs(zorv_lib::help_table::help_text().c_str(), stdout); return 0;
    case zorv_lib::Entry::Version:
        std::fputs(zorv_lib::help_table::version_text(zorv::build::Version).c_str(), stdout);
        return 0;
    case zorv_lib::Entry::Application: break;
    }
    int const code = zorv_lib::run(args);
    // An installed update: the new program starts now that this one has let go of its lock and
    // guard. This process waits until it reports in; when it does not, the previous program is
    // back in the folder and takes this process over, continuing what it had saved.
    if (auto const installed = zorv_lib::restart_request()) {
        auto const flush = [] {
            spdlog::apply_all([](std::shared_ptr<spdlog::logger> const& logger) { logger->flush(); });
        };
        flush();
        if (zorv_lib::update_package::hand_over(*installed)) {
            flush();
            return code;
        }
        flush();
        auto const program = installed->program_folder / zorv_lib::update_package::ProgramName;
        (void)zorv_platform::replace_process(program, {program.string()});
        return 1;
    }
    return code;
}
