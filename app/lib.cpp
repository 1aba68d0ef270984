#include "app/lib.hpp"

#include "app/commands/dispatcher.hpp"
#include "app/commands/shell_desktop.hpp"
#include "app/shell/shell.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/folders.hpp"
#include "platform/instance_lock.hpp"
#include "platform/log.hpp"
#include "zorv/build_config.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorv_lib {

namespace {
constexpr std::string_view UninstallFlag = "--report-uninstall";

namespace desktop = zorv_platform::desktop;

auto const& log()
{
    static auto const instance = zorv::log::target("zorv_lib");
    return instance;
}

std::atomic<std::chrono::steady_clock::rep> start_ticks{0};

// What the commands reach; the manager and the runtime join it once they are open.
std::shared_ptr<commands::Context> command_context(std::filesystem::path const& data)
{
    auto context = std::make_shared<commands::Context>();
    context->data_dir = data;
    context->version = zorv::build::Version;
    context->updater = std::make_shared<commands::UpdaterSlots>();
    context->post_to_main = [](std::function<void()> work) { desktop::post_to_main(std::move(work)); };
    return context;
}

}  // namespace

Entry choose_entry(std::span<char* const> args)
{
    for (char const* arg : args) {
        if (arg != nullptr && std::string_view{arg} == UninstallFlag) {
            return Entry::UninstallReport;
        }
    }
    return Entry::Application;
}

unsigned long long startup_ms()
{
    auto const start = start_ticks.load();
    if (start == 0) return 0;
    auto const elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - start;
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration{elapsed}).count());
}

int run(std::span<char* const> argv)
{
    auto const args = argv.empty() ? argv : argv.subspan(1);
    std::chrono::steady_clock::rep expected = 0;
    start_ticks.compare_exchange_strong(expected, std::chrono::steady_clock::now().time_since_epoch().count());

    bool background = false;
    for (char const* arg : args) {
        std::string_view const word = arg != nullptr ? arg : "";
        if (word == "--background" || word == "--minimized" || word == "/onboot") background = true;
    }

    zorv::log::set_filter(zorv::log::filter_from_environment());
    auto const data = zorv_platform::data_folder();
    std::error_code ignored;
    std::filesystem::create_directories(data / "logs", ignored);
    if (auto const error = zorv::log::add_file(data / "logs" / "zorv.log")) {
        log()->warn("startup: the log file cannot be opened: {}", *error);
    }

    if (!desktop::init()) {
        log()->error("Zorv cannot start: no display to show windows on");
        return 1;
    }
    // Claim single-instance ownership before anything else: a second launch must pass its
    // arguments on and exit without having initialised the rest of the program.
    std::vector<std::string> words;
    for (char const* arg : argv) words.emplace_back(arg != nullptr ? arg : "");
    std::error_code cwd_error;
    auto const cwd = std::filesystem::current_path(cwd_error).string();
    auto guard = desktop::SingleInstance::claim(desktop::SingleInstance::runtime_folder(), words, cwd);
    if (!guard) {
        log()->warn("startup: the single-instance guard is not available: {}", guard.error());
    } else if (!*guard) {
        log()->info("handed the arguments to the running Zorv");
        return 0;
    }
    auto lock = zorv_platform::InstanceLock::take(data);
    if (!lock) {
        if (lock.error().kind == zorv_platform::LockFailure::already_running) {
            log()->info("another Zorv instance owns the data folder; exiting");
            return 0;
        }
        log()->error("Zorv cannot start: {}", lock.error().message);
        desktop::show_error_dialog("Zorv", lock.error().message);
        return 1;
    }

    shell::ShellOptions options;
    options.window_state = data / ".window-state.json";
    auto commands_context = command_context(data);
    commands::Dispatcher const dispatcher{commands_context};
    auto dispatch = [&dispatcher, by_json = dispatcher.shell_handler()](desktop::CommandCall call,
                                                                        desktop::Reply reply) {
        if (!call.body) {
            by_json(std::move(call), std::move(reply));
            return;
        }
        // A byte body (the dropped files) reaches its command as bytes, never read as JSON.
        std::vector<std::uint8_t> bytes(call.body->begin(), call.body->end());
        std::string const name = call.name;
        commands::Caller caller{std::move(call.label), true};
        if (!dispatcher.invoke(name, std::move(caller), commands::Payload{std::move(bytes)}, reply)) {
            reply(zorv::unexpected("Command " + name + " not found"));
        }
    };
    shell::Shell shell{dispatch, options};
    commands_context->desktop = std::make_shared<commands::ShellDesktop>(shell);
    auto const leave = [&shell] {
        // The graceful quit (stopping downloads first) comes with the manager.
        shell.quitting = true;
        shell.main_window().save_state();
        desktop::quit(0);
    };
    shell.on_exit_request = leave;
    if (guard && *guard) {
        (*guard)->on_second_start = [&shell](std::vector<std::string> words, std::string const&) {
            // The addresses of a later start are added once the manager exists; for now a later
            // start brings the main window up unless it asked for a start in the background.
            log()->info("second start with {} arguments", words.empty() ? 0 : words.size() - 1);
            bool const quiet = std::any_of(words.begin() + (words.empty() ? 0 : 1), words.end(), [](auto const& w) {
                return w == "--background" || w == "--minimized" || w == "/onboot";
            });
            if (!quiet) shell.main_window().show();
        };
    }
    desktop::on_stop_signal(leave);
    shell.start(!background);
    log()->info("startup: shell running at {} ms", startup_ms());
    int const code = desktop::run();
    log()->info("exiting with code {}", code);
    return code;
}

}  // namespace zorv_lib
