#include "app/shell/application.hpp"

#include "app/lib.hpp"
#include "app/shell/clipboard_watch.hpp"
#include "app/shell/event_pump.hpp"
#include "app/shell/i18n.hpp"
#include "app/shell/login_item.hpp"
#include "app/shell/notices.hpp"
#include "app/shell/outside_adds.hpp"
#include "app/shell/page_events.hpp"
#include "app/shell/page_server.hpp"
#include "app/shell/player.hpp"
#include "app/shell/selftest.hpp"
#include "app/shell/service_status.hpp"
#include "app/shell/tray_menu.hpp"
#include "app/shell/updater.hpp"
#include "app/support.hpp"
#include "core/adds/media_probes.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/probe.hpp"
#include "core/base/json_value.hpp"
#include "core/ipc/integration.hpp"
#include "core/ipc/listener.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/grabber_task.hpp"
#include "core/manager/queue_host.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/session.hpp"
#include "core/opening/opening.hpp"
#include "core/play/session_link.hpp"
#include "core/play/watch.hpp"
#include "core/queues/queue_control.hpp"
#include "core/queues/sync_check.hpp"
#include "core/reports/usage_reports.hpp"
#include "core/restart/restart.hpp"
#include "core/settings/settings_service.hpp"
#include "core/stats/state.hpp"
#include "core/status/remote_status.hpp"
#include "core/store/store.hpp"
#include "platform/desktop/browser.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/power.hpp"
#include "platform/program.hpp"
#include "platform/thread.hpp"
#include "platform/wake_timer.hpp"
#include "zorv/build_config.hpp"

#include <future>
#include <mutex>
#include <string_view>
#include <utility>

namespace zorv_lib::shell {
namespace {

namespace desktop = zorv_platform::desktop;
namespace rt = zorv_core::rt;
namespace json = zorv_core::json;
using zorv_core::manager::Session;

auto const& application_log() { return zorv::log::logger<"zorv_lib">(); }

// How long a task waits for the main thread's answer before it takes "no" for one: the loop may
// already have ended.
constexpr std::chrono::seconds MainAnswerLimit{2};

// Set once the user was told that closing the main window leaves Zorv running in the tray.
constexpr std::string_view TrayHintKey = "tray_hint_shown";

// Makes the start-at-login entry follow `launchOnStartup` on the blocking pool. The setting is
// read when the job runs and the jobs take turns, so two quick changes end with the later one.
void follow_launch_setting(std::weak_ptr<Session> weak)
{
    auto sync = [weak = std::move(weak)] {
        static std::mutex turns;
        std::lock_guard const lock{turns};
        auto const session = weak.lock();
        if (!session) return;
        login_item::sync(desktop::autostart_file(), zorv_platform::executable_path(),
                         session->settings().launch_on_startup);
    };
    rt::spawn_blocking(std::move(sync));
}

// Runs `question` on the main thread and gives its answer to a task, waiting on the blocking
// pool (the main thread never waits for the runtime, so this cannot deadlock). False when the
// main thread does not answer in time.
template <class F>
rt::Task<bool> ask_main(F question)
{
    auto wait = [question = std::move(question)]() mutable {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        desktop::post_to_main([answer, question = std::move(question)]() mutable { answer->set_value(question()); });
        if (future.wait_for(MainAnswerLimit) != std::future_status::ready) return false;
        return future.get();
    };
    co_return co_await rt::blocking(std::move(wait));
}

// The pump's view of the program: page, window and tray work goes to the main thread; sounds,
// notifications and the login entry to the blocking pool.
class ShellWorld final : public PumpWorld {
public:
    ShellWorld(Application& app, std::function<std::optional<commands::IntegrationStatus>()> integration)
        : app_{app}, integration_{std::move(integration)}
    {
        zorv_platform::KeepAwakeOptions options;
        options.why = i18n::tr("Downloads in progress");
        keep_awake_ = zorv_platform::system_keep_awake(options);
    }

    zorv_core::settings::Settings settings() override { return app_.session()->settings(); }
    std::optional<zorv_core::store::DownloadRecord> download(std::uint64_t id) override
    {
        return app_.faces().downloads->get_download(id);
    }
    std::optional<std::vector<zorv_core::queues::Queue>> queues() override { return app_.opened().queues->list(); }
    zorv_core::status::ServiceLock service_lock() override { return app_.opened().service->snapshot(); }
    std::optional<KeptText<zorv_core::grabber::records::GrabberState>> grabber_state(std::uint64_t id) override
    {
        auto text = app_.faces().grabber->state_json(id);
        if (!text) return std::nullopt;
        return KeptText<zorv_core::grabber::records::GrabberState>{std::move(text)};
    }
    rt::Task<std::optional<commands::IntegrationStatus>> integration_status() override
    {
        if (!integration_) co_return std::nullopt;
        auto build = integration_;
        co_return co_await rt::blocking(std::move(build));
    }

    void emit(std::string event, std::string payload) override
    {
        auto* app = &app_;
        desktop::post_to_main([app, event = std::move(event), payload = std::move(payload)] {
            app->windows().emit_all(event, payload);
            app->main_window().emit(event, payload);
        });
    }
    rt::Task<bool> open_window(std::string kind, std::uint64_t id) override
    {
        auto* app = &app_;
        auto open = [app, kind = std::move(kind), id] { return app->build_window(kind, id).has_value(); };
        co_return co_await ask_main(std::move(open));
    }
    void close_window(std::string label) override
    {
        auto* app = &app_;
        desktop::post_to_main([app, label = std::move(label)] { app->windows().close(label); });
    }
    void warm_player() override
    {
        auto* app = &app_;
        desktop::post_to_main([app] { app->windows().warm_player(); });
        // The player's first probe would wait for ffmpeg's list of encoders: it is asked now.
        if (auto session = app_.faces().player) rt::spawn(zorv_core::play::learn_encoders(std::move(session)));
    }
    void show_main() override
    {
        auto* app = &app_;
        desktop::post_to_main([app] { app->main_window().show(); });
    }
    rt::Task<bool> main_visible() override
    {
        auto* app = &app_;
        auto question = [app] { return app->main_window().is_visible(); };
        co_return co_await ask_main(std::move(question));
    }
    rt::Task<bool> any_window_visible() override
    {
        auto* app = &app_;
        auto question = [app] { return app->main_window().is_visible() || app->windows().any_visible(); };
        co_return co_await ask_main(std::move(question));
    }
    // Only queues the note: the desktop layer shows it from a thread of its own.
    void notify(std::string title, std::string body) override { desktop::notify(title, body); }
    void play_sound(std::string kind, std::string file) override
    {
        auto play = [kind = std::move(kind), file = std::move(file)] {
            play_system_sound(kind, file.empty() ? std::nullopt : std::optional{file}, desktop_sounds());
        };
        rt::spawn_blocking(std::move(play));
    }
    void open_in_browser(std::string url) override
    {
        desktop::post_to_main([url = std::move(url)] {
            if (auto opened = desktop::open_in_browser(url); !opened) {
                application_log()->warn("cannot open {}: {}", url, opened.error());
            }
        });
    }
    void update_tray() override
    {
        auto* app = &app_;
        desktop::post_to_main([app] { app->update_tray(); });
    }
    void sync_login_item() override { follow_launch_setting(app_.session()); }
    void quit() override { app_.quit(); }
    zorv_platform::KeepAwake* keep_awake() override { return keep_awake_.get(); }

private:
    Application& app_;
    std::function<std::optional<commands::IntegrationStatus>()> integration_;
    std::unique_ptr<zorv_platform::KeepAwake> keep_awake_;
};

}  // namespace

namespace {

// The synchronisation queue asks the server through the adding code's probe.
rt::Task<zorv::Expected<zorv_core::queues::SyncAnswer>> sync_probe(
    std::shared_ptr<zorv_core::manager::SettingsInForce const> settings_in_force,
    std::shared_ptr<zorv_core::manager::DownloadReads const> downloads, zorv_core::manager::SourceContext sources,
    zorv_core::queues::SyncRequest asked, zorv_core::adds::MediaProbes media)
{
    zorv_core::adds::ProbeRequest request;
    request.url = std::move(asked.url);
    request.referer = std::move(asked.referer);
    request.cookies = std::move(asked.cookies);
    request.user_agent = std::move(asked.user_agent);
    zorv_core::adds::ProbeEnv env;
    env.settings_in_force = std::move(settings_in_force);
    env.downloads = std::move(downloads);
    env.sources = sources;
    env.media = std::move(media);
    auto found = co_await zorv_core::adds::probe(std::move(env), std::move(request));
    if (!found) {
        co_return zorv::unexpected(found.error());
    }
    co_return zorv_core::queues::SyncAnswer{.size = found->size, .warning = found->warning};
}

}  // namespace

void connect_window_ends(Windows& windows, std::shared_ptr<zorv_core::adds::PendingTables> pending,
                         std::shared_ptr<zorv_core::manager::PlayerSession> session,
                         std::shared_ptr<zorv_core::play::PlayServer> player)
{
    windows.on_user_close = [pending](std::string const& label) {
        if (auto id = label_id(label, "fileinfo")) pending->take(*id);
        if (auto id = label_id(label, "links")) pending->take_links(*id);
    };
    // Only short lookups under the manager's locks; the work folders go on a thread of their own.
    windows.on_player_closed = [session, player](std::uint64_t id) {
        zorv_core::play::end_session(*player, *session, id);
    };
}

zorv::Expected<std::unique_ptr<Application>> Application::open(Shell& shell, ApplicationOptions options)
{
    auto runtime = std::make_unique<rt::Runtime>();
    zorv_core::manager::ManagerOptions manager_options;
    manager_options.data_dir = options.data_dir;
    manager_options.version = zorv::build::Version;
    manager_options.stats_endpoint = zorv::build::StatsEndpoint;
    manager_options.credentials = std::make_shared<support::Keychain>();
    // The process already holds the data folder's lock (taken before the shell came up).
    manager_options.single_instance = false;
    manager_options.power = zorv_platform::system_power_actions();
    manager_options.wake_timer = zorv_platform::system_wake_timer();
    // The queue's check belongs to the manager, so its probes hold the manager only while they run.
    // The queues hand the check their host: its settings, downloads and sources are all a probe reads.
    auto probe = [](zorv_core::manager::QueueHost& host, zorv_core::queues::SyncRequest asked) {
        return sync_probe(host.settings_in_force(), host.shared_downloads(), host.sources(), std::move(asked),
                          zorv_core::adds::media_probes(host.site_probe_host()));
    };
    manager_options.sync_check = zorv_core::queues::sync_checker(std::move(probe));
    // The player sits above the manager: made first, so that the manager's first run already asks
    // it whether a player window is open.
    auto player = std::make_shared<zorv_core::play::PlayServer>();
    // The player page falls back to the loopback server when its scheme fails; no other page may
    // read from it.
    player->set_page_origin(std::string{zorv_lib::page_server::Origin});
    manager_options.player = std::make_shared<zorv_core::play::SessionLink>(player);
    // The event pump keeps the computer awake, so that the `keepAwake` setting decides it.
    auto opening = zorv_core::opening::open(std::move(manager_options));
    auto opened = runtime->spawn(std::move(opening)).wait();
    if (!opened) return zorv::unexpected(opened.error());
    player->set_manager(opened->faces.player);
    application_log()->debug("startup: manager open at {} ms", startup_ms());
    auto media = zorv_core::adds::media_probes(opened->faces.site_probes);
    auto channel = zorv_core::opening::browser_channel_faces(opened->faces, opened->intake, media);
    zorv_core::ipc::start_browser_channel(channel);
    std::unique_ptr<Application> app{
        new Application(shell, std::move(options), std::move(runtime), std::move(*opened), std::move(player))};
    app->media_ = std::move(media);
    app->channel_ = std::move(channel);
    return app;
}

Application::Application(Shell& shell, ApplicationOptions options, std::unique_ptr<rt::Runtime> runtime,
                         zorv_core::opening::Opened opened, std::shared_ptr<zorv_core::play::PlayServer> player)
    : shell_{shell},
      options_{std::move(options)},
      runtime_{std::move(runtime)},
      events_{std::move(opened.events)},
      opened_{std::move(opened)},
      player_{std::move(player)},
      windows_{[](std::string const& route) { return page_url(route); }}
{
    windows_.translate = [](std::string_view english) { return i18n::tr(english); };
    connect_window_ends(windows_, opened_.pending, opened_.faces.player, player_);
    // A player that closed on its own (its media kept bringing its page down) says why where the
    // user looks next.
    windows_.on_player_failed = [this](std::uint64_t) {
        main_window().emit(std::string{page_event::Toast.name},
                           plain_toast("error", i18n::tr("Zorv's player can't play this format.")));
    };
}

Application::~Application()
{
    // The runtime goes first: its tasks (the pump among them) use the members below.
    runtime_.reset();
    windows_.destroy_all();
}

MainWindow& Application::main_window() { return shell_.main_window(); }

void Application::apply_language(std::string code) const
{
    rt::spawn_blocking([language = opened_.faces.language, code = std::move(code)] { language->apply_language(code); });
}

void Application::start()
{
    auto const settings = opened_.faces.session->settings();
    bool const show_main = !options_.args.background && !settings.start_minimized;
    // The player's media scheme is there before the first window, like the page scheme.
    auto const on_runtime =
        runtime_->spawn([]() -> rt::Task<rt::RuntimeHandle> { co_return rt::RuntimeHandle::current(); }).wait();
    desktop::register_media_scheme(std::string{player::Scheme},
                                   player::media_scheme_handler(opened_.faces.player, player_, on_runtime));
    shell_.start(show_main);

    world_ = std::make_shared<ShellWorld>(*this, options_.integration_status);
    auto pump = pump_events(std::move(*events_), world_);
    events_.reset();
    runtime_->spawn(std::move(pump));

    auto const language = i18n::load_table(i18n::detect_language(settings.language));
    application_log()->debug("startup: interface language {} (setting {})", language, settings.language);
    opened_.faces.language->apply_language(language);

    auto* self = this;
    tray_ = std::make_unique<TrayMenu>([self](std::string const& id) { self->tray_action(id); },
                                       [theme = options_.icon_theme] {
                                           return desktop::Tray::create(zorv::build::AppId,
                                                                        std::string{zorv::build::AppId} + "-symbolic",
                                                                        "Zorv", theme);
                                       },
                                       options_.can_update);
    tray_->create(TrayMenu::Status{});
    application_log()->debug("startup: menus and tray at {} ms", startup_ms());

    if (options_.desktop_integration) {
        follow_launch_setting(opened_.faces.session);
        auto integrate = [installed = options_.installed] {
            // An installed copy's link scheme comes with its package's desktop entry.
            if (installed) return;
            auto const program = zorv_platform::executable_path();
            // A failed registration only means that links of the scheme do not open the program.
            if (auto registered = desktop::register_url_scheme("zorv", "zorv", program); !registered) {
                application_log()->debug("the zorv link scheme is not registered: {}", registered.error());
            }
        };
        rt::spawn_blocking(std::move(integrate));
    }
    update_tray();
    start_integration();

    service::start_status_watch(opened_.service, zorv::build::RemoteStatusSetting);
    zorv_core::usage_reports::start_loops(
        opened_.faces.session, {.stats = opened_.faces.stats, .credentials = opened_.faces.credentials.get()});
    start_selftest();
    start_clipboard_watch();
    add_from_outside(options_.args, "cli");
    application_log()->debug("startup: setup finished at {} ms", startup_ms());
}

// The extension files' copy and the host registration touch the disk in up to nine browsers'
// folders: on a thread of their own, which nothing waits for.
void Application::start_integration()
{
    namespace integration = zorv_core::integration;
    auto install = [data = options_.data_dir, host = options_.host_program, source = options_.extension_source] {
        if (source) integration::sync_extension_files(*source, data / "extension");
        integration::install(integration::host_path(host),
                             integration::known_browsers(data, zorv_platform::Environment::process()),
                             zorv::build::FirefoxExtensionId);
    };
    auto thread = [install] {
        install();
        application_log()->debug("startup: integration done at {} ms", startup_ms());
    };
    if (auto started = zorv_platform::start_detached_thread("integration", 0, std::move(thread)); !started) {
        application_log()->warn("cannot start the integration thread ({}); installing now", started.error());
        install();
    }
}

void Application::start_selftest()
{
    auto const value = selftest::mode();
    if (!value) return;
    // The folder is the page's business too; one that cannot be made only fails its checks.
    if (auto made = selftest::make_folder(selftest::folder(*value)); !made) {
        application_log()->warn("self-test folder: {}", made.error());
    }
    if (auto opened = windows_.open_page("selftest", selftest::route(*value), "Zorv self-test", 760, 640); !opened) {
        zorv::log::target("zorv_lib::selftest")->warn("self-test window: {}", opened.error());
    }
}

zorv::Expected<void> Application::build_window(std::string_view kind, std::uint64_t id)
{
    if (kind == "main") {
        main_window().show();
        return {};
    }
    return windows_.open(kind, id);
}

void Application::second_start(std::vector<std::string> const& argv)
{
    auto plan = shell::second_start(argv);
    switch (plan.action) {
    case SecondStart::Action::deep_link: deep_links({argv.back()}); break;
    case SecondStart::Action::add: add_from_outside(plan.args, "cli"); break;
    case SecondStart::Action::show_main: main_window().show(); break;
    case SecondStart::Action::nothing: break;
    }
}

void Application::deep_links(std::vector<std::string> const& links)
{
    for (auto const& link : links) {
        auto parsed = parse_deep_link(link);
        if (!parsed) continue;
        LaunchArgs args;
        args.urls.push_back(std::move(parsed->url));
        args.referer = std::move(parsed->referer);
        add_from_outside(args, "deeplink");
    }
}

void Application::add_from_outside(LaunchArgs const& args, std::string_view source)
{
    if (args.urls.empty() && !args.start_queue) return;
    // Adding touches the database and the disk: off the main thread, in the order given.
    auto add = [events = opened_.faces.events, runs = opened_.faces.runs, intake = opened_.intake,
                queues = opened_.queues, is_site_url = media_.is_site_url, args, source = std::string{source}] {
        ManagerAdds adds{intake, queues, events, *runs, is_site_url};
        if (auto result = shell::add_from_outside(args, source, adds); !result) {
            application_log()->info("the main queue did not start: {}", result.error());
        }
    };
    rt::spawn_blocking(std::move(add));
}

void Application::start_clipboard_watch()
{
    auto session = opened_.faces.session;
    auto runs = opened_.faces.runs;
    ClipboardWatch::Hooks hooks;
    hooks.settings = [session] {
        auto settings = session->settings();
        return ClipboardSettings{.monitor = settings.monitor_clipboard,
                                 .capture_extensions = std::move(settings.capture_extensions)};
    };
    hooks.locked = [runs] { return runs->paused(); };
    hooks.is_site_url = media_.is_site_url;
    hooks.offer = [session, runs, intake = opened_.intake, queues = opened_.queues,
                   is_site_url = media_.is_site_url](ClipboardOffer offer) {
        auto add = [session, runs, intake, queues, is_site_url, offer = std::move(offer)] {
            zorv_core::adds::AddRequest request;
            request.url = offer.url;
            request.kind = offer.kind;
            ManagerAdds adds{intake, queues, session, *runs, is_site_url};
            if (auto added = adds.add(std::move(request), false, "clipboard"); !added) {
                application_log()->debug("clipboard url ignored: {}", added.error());
            }
        };
        rt::spawn_blocking(std::move(add));
    };
    clipboard_ = std::make_unique<ClipboardWatch>(std::move(hooks));
}

void Application::quit()
{
    if (quitting_.exchange(true)) return;
    auto* self = this;
    desktop::post_to_main([self] {
        self->shell_.quitting = true;
        self->main_window().save_state();
    });
    auto wait = [runs = opened_.faces.runs, limit = options_.quit_wait]() -> rt::Task<> {
        runs->stop_all();
        (void)co_await runs->all_ended(limit);
        desktop::quit(0);
    };
    runtime_->spawn(std::move(wait));
}

void Application::main_question(bool open)
{
    windows_.hold_reveals(open);
    auto& main = main_window();
    bool const existed = main.exists();
    if (open && !existed) main.show();  // built again after a release: it shows when its page is ready
    // The completion and other small windows are kept above others: the main window joins them
    // while it asks, or the window manager would leave it beneath them. It is raised after it
    // joined, as a window manager files a window that joins that layer beneath the ones in it.
    if (auto* window = main.window(); window != nullptr && window->exists()) window->set_keep_above(open);
    if (open && existed) main.show();
}

void Application::quit_or_hide(bool confirmed, bool tray, bool exit)
{
    if (quitting_.load()) return;
    auto const running = opened_.faces.downloads->running_count();
    switch (quit_choice(tray, running, confirmed, exit)) {
    case QuitChoice::HideToTray:
        main_window().hide();
        tell_tray_once();
        return;
    case QuitChoice::AskFirst:
        // The question is the main page's; its answer comes back through `quit_app`.
        main_window().show();
        main_window().emit(std::string{page_event::Menu.name},
                           page_event::Menu.text({.action = "confirm-quit:" + std::to_string(running)}));
        return;
    case QuitChoice::Quit:
        if (!tray) application_log()->info("quit: the desktop shows no tray, so Zorv ends instead of hiding");
        quit();
        return;
    }
}

// A window that only hid looks, to someone who asked to quit, like a program that ended; the
// first time, the desktop is told where it went. Once for this data folder, not once a start.
void Application::tell_tray_once()
{
    auto tell = [session = opened_.faces.session, texts = opened_.faces.texts] {
        if (texts->kv_get(TrayHintKey)) return;
        if (!session->settings().notifications) return;
        (void)texts->kv_set(TrayHintKey, "1");
        desktop::notify(i18n::tr("Zorv is still running"),
                        i18n::tr("Zorv goes on in the tray. To quit, choose Exit Zorv in its menu."));
    };
    rt::spawn_blocking(std::move(tell));
}

updater::Hooks Application::update_hooks()
{
    auto* self = this;
    updater::Hooks hooks;
    hooks.emit_all = [self](std::string const& event, std::string const& payload) {
        desktop::post_to_main([self, event, payload] {
            self->windows().emit_all(event, payload);
            self->main_window().emit(event, payload);
        });
    };
    hooks.emit_main = [self](std::string const& event, std::string const& payload) {
        desktop::post_to_main([self, event, payload] { self->main_window().emit(event, payload); });
    };
    hooks.show_main = [self] { desktop::post_to_main([self] { self->main_window().show(); }); };
    hooks.notify = [self](std::string const& title, std::string const& body) {
        if (!self->opened_.faces.session->settings().notifications) return;
        desktop::notify(title, body);
    };
    hooks.checks_enabled = [self] { return self->opened_.faces.session->settings().check_for_updates; };
    hooks.stop_for_install = [self]() -> rt::Task<> {
        // A quit request from now on changes nothing: the install ends the program itself.
        self->quitting_.store(true);
        auto runs = self->opened_.faces.runs;
        auto save = [texts = self->opened_.faces.texts, downloads = self->opened_.faces.downloads, runs] {
            zorv_core::restart::save_resume_list(*texts, *downloads, *runs);
        };
        co_await rt::blocking(std::move(save));
        (void)co_await runs->all_ended(self->options_.quit_wait);
    };
    hooks.resume_after_failed_install = [self] {
        self->quitting_.store(false);
        self->opened_.faces.runs->set_shutting_down(false);
        rt::spawn_blocking([texts = self->opened_.faces.texts, downloads = self->opened_.faces.downloads,
                            runs = self->opened_.faces.runs, lists = self->opened_.resume_lists] {
            zorv_core::restart::resume_after_start(*lists, *texts, *downloads, *runs);
        });
    };
    hooks.restart = [self](update_package::Installed const& installed) {
        request_restart(installed);
        desktop::post_to_main([self] {
            self->shell_.quitting = true;
            self->main_window().save_state();
            desktop::quit(0);
        });
    };
    return hooks;
}

void Application::update_tray()
{
    if (!tray_) return;
    auto const settings = opened_.faces.session->settings();
    auto const running = opened_.faces.downloads->running_count();
    tray_->update({.speed_limit_enabled = settings.speed_limit_enabled,
                   .monitor_clipboard = settings.monitor_clipboard,
                   .locked = opened_.faces.runs->paused(),
                   .running = running});
}

void Application::language_changed()
{
    if (!tray_) return;
    auto const settings = opened_.faces.session->settings();
    auto const running = opened_.faces.downloads->running_count();
    tray_->rebuild_if_language_changed({.speed_limit_enabled = settings.speed_limit_enabled,
                                        .monitor_clipboard = settings.monitor_clipboard,
                                        .locked = opened_.faces.runs->paused(),
                                        .running = running});
}

void Application::tray_action(std::string const& id)
{
    auto runs = opened_.faces.runs;
    // The manager's work reads and writes the database: it runs off the main thread.
    if (id == "show") {
        main_window().show();
    } else if (id == "quit") {
        quit_or_hide(false, true, true);
    } else if (id == "stop-all") {
        rt::spawn_blocking([runs] { runs->stop_everything(); });
    } else if (id == "resume-all") {
        rt::spawn_blocking([runs] { runs->resume_all(); });
    } else if (id == "start-main-queue") {
        rt::spawn_blocking([queues = opened_.queues] { queues->start("main"); });
    } else if (id == "speed-limiter-toggle" || id == "clipboard-toggle") {
        bool const speed = id == "speed-limiter-toggle";
        // The snapshot shares the manager's ownership while the job waits.
        rt::spawn_blocking([snapshot = opened_.faces.settings, speed] {
            if (!snapshot) return;
            auto settings = snapshot->copy();
            if (speed) {
                settings.speed_limit_enabled = !settings.speed_limit_enabled;
            } else {
                settings.monitor_clipboard = !settings.monitor_clipboard;
            }
            (void)zorv_core::settings::apply_settings(*snapshot, std::move(settings));
        });
    } else {
        // The page carries these out; it hears them once it is ready.
        main_window().show();
        main_window().emit(std::string{page_event::Menu.name}, page_event::Menu.text({.action = id}));
    }
}

}  // namespace zorv_lib::shell
