// The program's entry: either the one-shot uninstall report or the desktop application.
#include "app/lib.hpp"
#include "app/support.hpp"
#include "core/reports/stats.hpp"
#include "platform/program.hpp"

#include <spdlog/spdlog.h>

#include <memory>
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
    int const code = zorv_lib::run(args);
    // An installed update: the new program takes over this process, now that the old one has
    // let go of its lock and guard.
    if (auto const program = zorv_lib::restart_request()) {
        spdlog::apply_all([](std::shared_ptr<spdlog::logger> const& logger) { logger->flush(); });
        auto const started = zorv_platform::replace_process(*program, {program->string()});
        return started ? code : 1;
    }
    return code;
}
