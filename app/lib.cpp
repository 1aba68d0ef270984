#include "app/lib.hpp"

#include "app/commands/dispatcher.hpp"
#include "app/commands/integration.hpp"
#include "app/commands/shell_desktop.hpp"
#include "app/program_files.hpp"
#include "app/shell/application.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/crash.hpp"
#include "app/shell/i18n.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/update_service.hpp"
#include "core/adds/intake.hpp"
#include "core/adds/pending.hpp"
#include "core/adds/probe.hpp"
#include "core/base/json_codecs.hpp"
#include "core/ipc/integration.hpp"
#include "core/ipc/listener.hpp"
#include "core/manager/browsers.hpp"
#include "host/proof.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/desktop/web_window.hpp"
#include "platform/folders.hpp"
#include "platform/instance_lock.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "platform/program.hpp"
#include "zorv/build_config.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorv_lib {

namespace {
constexpr std::string_view UninstallFlag = "--report-uninstall";

namespace desktop = zorv_platform::desktop;
namespace rt = zorv_core::rt;
namespace fs = std::filesystem;
namespace ipc = zorv_core::ipc;

// The background-start guard waits this long for the running program's port, and then this long
// for its proof; a live Zorv answers both at once.
constexpr std::chrono::milliseconds BackgroundGuardConnectLimit{500};
constexpr std::chrono::milliseconds BackgroundGuardProofLimit{1000};

auto const& lib_log() { return zorv::log::logger<"zorv_lib">(); }

std::atomic<std::chrono::steady_clock::rep> start_ticks{0};

std::mutex restart_mutex;
std::optional<update_package::Installed> restart_package;

// What set-up finds beside the program, once: the commands and the integration thread read it.
ProgramFiles find_shipped_files()
{
    auto const folder = zorv_platform::executable_path().parent_path();
    auto found = find_program_files(folder);
    if (!found.host_program) {
        lib_log()->warn("{} not found next to the app", (folder / zorv_core::integration::HostProgram).string());
    }
    if (found.installed) lib_log()->info("startup: an installed copy; the package manager updates it");
    return found;
}

std::string_view updater_key(ProgramFiles const& shipped) { return update_key(shipped, zorv::build::UpdatePublicKey); }

// The window thread of the program: its work goes to the main loop.
class MainLoop final : public commands::MainThread {
public:
    void post(std::function<void()> work) const override { desktop::post_to_main(std::move(work)); }
};

// What the commands know of the program before anything is open: its facts, its window thread
// and the updater's slots; the desktop, the manager's faces and the runtime join them once they
// are there.
std::shared_ptr<commands::Registry> command_faces(std::filesystem::path const& data, ProgramFiles const& shipped)
{
    auto faces = std::make_shared<commands::Registry>();
    faces->put(std::make_shared<commands::ProgramFacts const>(
        commands::ProgramFacts{.data_dir = data,
                               .host_program = shipped.host_program,
                               .extension_source = shipped.extension_source,
                               .build_folder = shipped.build_folder,
                               .version = std::string{zorv::build::Version},
                               .can_update = updater::can_update(updater_key(shipped)),
                               .sends_usage_reports = !std::string_view{zorv::build::StatsEndpoint}.empty()}));
    faces->put(std::make_shared<commands::UpdaterSlots>());
    faces->put(std::shared_ptr<commands::MainThread const>{std::make_shared<MainLoop>()});
    return faces;
}

// The status that goes with "integration-changed" is the answer of the command
// `integration_status`, so that the page reads one record whichever way it came, from the faces
// that row names as they are when it is asked. It reads files: the event pump runs it on the
// blocking pool.
std::function<std::optional<commands::IntegrationStatus>()> integration_status(
    std::shared_ptr<commands::Registry const> faces)
{
    return [faces]() -> std::optional<commands::IntegrationStatus> {
        return commands::integration_status(
            *faces->find<commands::ProgramFacts const>(), *faces->find<zorv_platform::Environment const>(),
            *faces->find<zorv_core::manager::BrowserRegistry const>(), *faces->find<zorv_platform::Opener>());
    };
}

// Opens the core; a failure is shown and ends the start. Exiting (rather than running on with no
// window and no tray) gives back the single-instance guard and the data folder's lock, so that
// the next start is a start of its own and not a hand-over to a process that cannot act on it.
std::optional<std::unique_ptr<shell::Application>> open_application(shell::Shell& shell,
                                                                    std::filesystem::path const& data,
                                                                    shell::LaunchArgs const& launch,
                                                                    std::shared_ptr<commands::Registry const> faces,
                                                                    ProgramFiles const& shipped)
{
    auto app = shell::Application::open(shell, {.data_dir = data,
                                                .args = launch,
                                                .integration_status = integration_status(faces),
                                                .host_program = shipped.host_program,
                                                .extension_source = shipped.extension_source,
                                                .installed = shipped.installed,
                                                .can_update = updater::can_update(updater_key(shipped)),
                                                .icon_theme = shipped.icon_theme});
    if (!app) {
        lib_log()->error("Zorv cannot start: {}", app.error());
        desktop::show_error_dialog("Zorv", "Zorv cannot start:\n\n" + app.error());
        return std::nullopt;
    }
    return std::move(*app);
}

// Connects the shell's exits, a later start and the stop signals to the application.
void wire_application(shell::Shell& shell, shell::Application& app, desktop::SingleInstance* guard)
{
    auto* target = &app;
    shell.on_exit_request = [target] { target->quit(); };
    shell.on_main_close = [target] {
        // The tray question goes to the session bus: asked off the main thread, answered on it.
        rt::spawn_blocking([target] {
            bool const tray = desktop::tray_host_present();
            desktop::post_to_main([target, tray] { target->quit_or_hide(false, tray); });
        });
    };
    shell.on_page_ready = [target](std::string const& label) {
        // A main page that starts afresh asks nothing: what a page that went with a question
        // open still held ends here.
        if (label == "main") {
            target->main_question(false);
        } else {
            target->windows().page_ready(label);
        }
    };
    if (guard != nullptr) {
        guard->on_second_start = [target](std::vector<std::string> words, std::string const&) {
            lib_log()->info("second start with {} arguments", words.empty() ? 0 : words.size() - 1);
            target->second_start(words);
        };
    }
    desktop::on_stop_signal([target] { target->quit(); });
}

// The updater: its check and install behind the commands, and its background look.
std::shared_ptr<updater::Service> start_updater(commands::Registry const& faces, shell::Application& app,
                                                ProgramFiles const& shipped)
{
    updater::ServiceOptions options;
    options.endpoint = zorv::build::UpdateEndpoint;
    options.public_key = updater_key(shipped);
    options.current = zorv::build::Version;
    options.program_folder = zorv_platform::executable_path().parent_path();
    auto service =
        updater::Service::create(std::move(options), app.update_hooks(), faces.find<commands::UpdaterSlots>());
    service->start(app.runtime());
    return service;
}

// The commands reach the core and the windows through the application once it is open.
void wire_commands(commands::Registry& faces, commands::ShellDesktop& desktop, shell::Application& app)
{
    auto* target = &app;
    auto const& opened = app.opened();
    faces.put_each(opened.faces);
    faces.put(opened.queues);
    faces.put(commands::service_status(opened.service));
    faces.put(opened.intake);
    faces.put(opened.refresh);
    faces.put(opened.pending);
    faces.put(zorv_core::adds::import_link_lists(opened.intake));
    faces.put(std::make_shared<zorv_core::adds::MediaProbes const>(app.media_probes()));
    faces.put(app.player());
    commands::use_runtime(faces, app.runtime());
    desktop.open = [target](std::string const& kind, std::optional<std::uint64_t> id) {
        return target->build_window(kind, id.value_or(0));
    };
    desktop.close = [target](std::string const& label) { target->windows().close(label); };
    desktop.question = [target](bool open) { target->main_question(open); };
    desktop.quit = [target](bool confirmed, bool tray) { target->quit_or_hide(confirmed, tray); };
    desktop.eval = [](std::string const& label, std::string const& script) {
        auto* window = zorv_platform::desktop::WebWindow::find(label);
        if (window == nullptr) return false;
        window->run_script(script);
        return true;
    };
    desktop.language = [target](std::string const& code) {
        auto const applied = i18n::load_table(code);
        target->apply_language(applied);
        target->language_changed();
    };
}

}  // namespace

void request_restart(update_package::Installed installed)
{
    std::lock_guard const hold{restart_mutex};
    restart_package = std::move(installed);
}

std::optional<update_package::Installed> restart_request()
{
    std::lock_guard const hold{restart_mutex};
    return restart_package;
}

Entry choose_entry(std::span<char* const> args)
{
    auto const has = [args](std::string_view flag) {
        return std::ranges::any_of(args, [flag](char const* arg) { return arg != nullptr && arg == flag; });
    };
    if (has(UninstallFlag)) return Entry::UninstallReport;
    if (has("--help") || has("-h")) return Entry::Help;
    if (has("--version")) return Entry::Version;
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

    std::vector<std::string> const arg_words(args.begin(), args.end());
    auto const launch = shell::parse_args(arg_words);

    zorv::log::set_filter(zorv::log::filter_from_environment());
    auto const data = zorv_platform::data_folder();
    std::error_code ignored;
    std::filesystem::create_directories(data / "logs", ignored);
    if (auto const error = zorv::log::add_file(data / "logs" / "zorv.log")) {
        lib_log()->warn("startup: the log file cannot be opened: {}", *error);
    }
    crash::install(data, zorv::build::Version);
    // A start at login while Zorv runs already ends here; only a program that proves it holds the
    // token of ipc.json counts, so a stranger on a stale port cannot keep Zorv from starting.
    if (launch.background &&
        zorv_host::proven_program_running(data, BackgroundGuardConnectLimit, BackgroundGuardProofLimit)) {
        lib_log()->info("another Zorv instance is running; exiting");
        return 0;
    }

    if (!desktop::init(zorv::build::AppId)) {
        lib_log()->error("Zorv cannot start: no display to show windows on");
        return 1;
    }
    // Claim single-instance ownership before anything else: a second launch must pass its
    // arguments on and exit without having initialised the rest of the program.
    std::vector<std::string> words;
    for (char const* arg : argv) words.emplace_back(arg != nullptr ? arg : "");
    std::error_code cwd_error;
    auto const cwd = std::filesystem::current_path(cwd_error).string();
    std::unique_ptr<desktop::SingleInstance> guard;
    auto const runtime = desktop::SingleInstance::runtime_folder(data / ".runtime-folder");
    if (!runtime) {
        lib_log()->warn("startup: the single-instance guard is not available: {}", runtime.error());
    } else if (auto claimed = desktop::SingleInstance::claim(*runtime, words, cwd); !claimed) {
        if (claimed.error().kind == desktop::ClaimFailure::no_answer) {
            lib_log()->error("{}", claimed.error().message);
            return 1;
        }
        lib_log()->warn("startup: the single-instance guard is not available: {}", claimed.error().message);
    } else if (!*claimed) {
        lib_log()->info("handed the arguments to the running Zorv");
        return 0;
    } else {
        guard = std::move(*claimed);
    }
    lib_log()->info("Zorv {} starting, data in {}", zorv::build::Version, data.string());
    // A previous run that is still ending holds the data folder for a moment after it gave up
    // the guard, so its lock is waited for.
    auto lock = zorv_platform::InstanceLock::take_waiting(data);
    if (!lock) {
        if (lock.error().kind == zorv_platform::LockFailure::already_running) {
            lib_log()->info("another Zorv instance owns the data folder; exiting");
            return 0;
        }
        lib_log()->error("Zorv cannot start: {}", lock.error().message);
        desktop::show_error_dialog("Zorv", lock.error().message);
        return 1;
    }

    shell::ShellOptions options;
    options.window_state = data / ".window-state.json";
    options.tray = false;  // the application's tray, which reaches the downloads
    auto const shipped = find_shipped_files();
    desktop::use_icons(shipped.icon_theme);
    auto commands_faces = command_faces(data, shipped);
    commands::Dispatcher const dispatcher{commands_faces};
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
    auto commands_desktop = std::make_shared<commands::ShellDesktop>(shell);
    commands_faces->put(std::shared_ptr<commands::Desktop>{commands_desktop});
    auto app = open_application(shell, data, launch, commands_faces, shipped);
    if (!app) return 1;
    wire_application(shell, **app, guard.get());
    wire_commands(*commands_faces, *commands_desktop, **app);
    auto const updates = start_updater(*commands_faces, **app, shipped);
    (*app)->start();
    lib_log()->info("startup: shell running at {} ms", startup_ms());
    // Up once the main loop turns: a program that an update started tells its starter so, and the
    // starter lets the previous program go.
    desktop::post_to_main([] { zorv_platform::report_started(); });
    int const code = desktop::run();
    // The window thread no longer takes hand-overs: a start from now on is a start of its own,
    // which waits for the data folder while this one ends.
    guard.reset();
    ipc::remove_own_ipc_file(data);
    lib_log()->info("exiting with code {}", code);
    return code;
}

}  // namespace zorv_lib
