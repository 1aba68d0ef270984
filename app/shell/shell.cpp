#include "app/shell/shell.hpp"

#include "app/shell/acl.hpp"
#include "app/shell/page_server.hpp"
#include "app/shell/web_files.hpp"
#include "platform/log.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace zorv_lib::shell {
namespace desktop = zorv_platform::desktop;

namespace {

auto const& log()
{
    static auto const instance = zorv::log::target("zorv_lib::shell");
    return instance;
}

std::string const& scheme()
{
    static std::string const name{page_server::Scheme};
    return name;
}

}  // namespace

std::string page_url(std::string const& route) { return std::string{page_server::Origin} + "/index.html#/" + route; }

Shell::Shell(Dispatcher dispatcher, ShellOptions options)
    : dispatcher_{std::move(dispatcher)},
      options_{options},
      main_{page_url(""), options.main_times, options.window_state}
{
    main_.on_close_request = [this] {
        if (quitting) return false;
        main_.hide();
        return true;
    };
}

Shell::~Shell() = default;

void Shell::start(bool show_main)
{
    page_server::Lookup pages = options_.pages;
    std::vector<std::string_view> hashes;
    if (pages) {
        hashes.assign(options_.script_hashes.begin(), options_.script_hashes.end());
    } else {
        pages = [](std::string_view key) { return web_files::get(key); };
        auto const embedded = web_files::script_hashes();
        hashes.assign(embedded.begin(), embedded.end());
    }
    // The hashes point into options_ or the embedded table, both of which outlive the scheme.
    desktop::register_app_scheme(
        scheme(), [pages, hashes](std::string const& uri) -> std::optional<desktop::SchemeAnswer> {
            auto answer = page_server::serve(uri, pages, hashes);
            if (!answer) return std::nullopt;
            desktop::SchemeAnswer out{std::move(answer->body), std::move(answer->content_type), {}};
            if (answer->policy) out.headers.emplace_back("Content-Security-Policy", std::move(*answer->policy));
            return out;
        });
    desktop::set_command_handler(
        [this](desktop::CommandCall call, desktop::Reply reply) { handle_command(std::move(call), std::move(reply)); });
    if (options_.tray) build_tray();
    if (show_main) main_.create();
}

void Shell::build_tray()
{
    tray_ = desktop::Tray::create("zorv", "folder-download", "Zorv");
    tray_->set_menu({{"show", "Show Zorv"}, {"", ""}, {"exit", "Exit"}});
    tray_->on_activate = [this](std::string const& id) {
        if (id == "show") {
            main_.show();
        } else if (id == "exit" && on_exit_request) {
            on_exit_request();
        }
    };
}

void Shell::handle_command(desktop::CommandCall call, desktop::Reply reply)
{
    if (!acl::allowed(call.name, call.label, call.local)) {
        reply(zorv::unexpected(acl::refusal(call.name)));
        return;
    }
    if (!call.name.starts_with("plugin:")) {
        dispatcher_(std::move(call), std::move(reply));
        return;
    }
    auto const bar = call.name.find('|');
    auto const component = call.name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    if (component == "event") {
        run_event_component(call, std::move(reply));
        return;
    }
    reply(zorv::unexpected("plugin " + component + " not found"));
}

void Shell::run_event_component(desktop::CommandCall const& call, desktop::Reply reply)
{
    auto const args = nlohmann::json::parse(call.args_json, nullptr, false);
    if (call.name != "plugin:event|emit" || !args.is_object() || !args.contains("event") ||
        !args["event"].is_string()) {
        reply(zorv::unexpected("Command " + call.name + " not found"));
        return;
    }
    auto const event = args["event"].get<std::string>();
    auto const payload = args.contains("payload") ? args["payload"] : nlohmann::json{};
    if (event == "zorv-ready") {
        auto const text = payload.dump();
        log()->info("startup: page ready {}", text);
        if (call.label == "main") {
            main_.page_ready();
        } else if (on_page_ready) {
            on_page_ready(call.label);
        }
    } else if (event == "zorv-csp-violation") {
        log()->warn("content security policy blocked {}", payload.dump());
    } else if (main_.exists()) {
        main_.window()->emit(event, payload.dump());
    }
    reply(std::string{"null"});
}

}  // namespace zorv_lib::shell
