/*
 * Sets up the page scheme, the command channel, the tray and the main window, then answers what
 * the pages ask. A call enters through handle_command, passes the permission check and goes by its
 * name to the dispatcher or to one of four plugin components; the reply travels with it and takes
 * JSON text or an error sentence. Events from a page go back out to the windows through deliver.
 * The callbacks registered here refer to the shell or its options, so the shell must stay in place
 * for as long as they can be called.
 */
#include "app/shell/shell.hpp"

#include "app/shell/acl.hpp"
#include "app/shell/page_server.hpp"
#include "app/shell/plugins.hpp"
#include "app/shell/web_files.hpp"
#include "app/shell/windows.hpp"
#include "core/base/overloaded.hpp"
#include "platform/desktop/file_dialog.hpp"
#include "platform/log.hpp"
#include "zorv/build_config.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

namespace zorv_lib::shell {
namespace desktop = zorv_platform::desktop;

namespace {

auto const& shell_log() { return zorv::log::logger<"zorv_lib::shell">(); }

std::string const& scheme()
{
    static std::string const name{page_server::Scheme};
    return name;
}

}  // namespace

// The route sits behind the "#", so all windows load the same index.html and the page picks its
// view: "options" gives an address ending in "/index.html#/options", "" one ending in
// "/index.html#/".
std::string page_url(std::string const& route) { return std::string{page_server::Origin} + "/index.html#/" + route; }

Shell::Shell(Dispatcher dispatcher, ShellOptions options)
    : dispatcher_{std::move(dispatcher)},
      options_{options},
      main_{page_url(""), options.main_times, options.window_state}
{
    // The answer says whether the close was dealt with here: false lets the window close, true
    // keeps it open. `quitting` therefore has to be set before the main window is closed for good,
    // or the close is turned into on_main_close or hiding.
    main_.on_close_request = [this] {
        if (quitting) return false;
        if (on_main_close) {
            on_main_close();
        } else {
            main_.hide();
        }
        return true;
    };
}

Shell::~Shell() = default;

void Shell::start(bool show_main)
{
    // Pages and script hashes are chosen together. A lookup given in the options brings its own
    // hashes, even an empty list; the embedded hashes are used only with the embedded pages, whose
    // scripts they describe.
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
            // An address the page server does not answer stays without an answer here too; the
            // policy header is added only when the served file comes with one.
            auto answer = page_server::serve(uri, pages, hashes);
            if (!answer) return std::nullopt;
            desktop::SchemeAnswer out{std::move(answer->body), std::move(answer->content_type), {}};
            if (answer->policy) out.headers.emplace_back("Content-Security-Policy", std::move(*answer->policy));
            return out;
        });
    // The scheme and the command handler are in place before the main window is created, because
    // its page is loaded through the one and calls the other as soon as it runs.
    desktop::set_command_handler(
        [this](desktop::CommandCall call, desktop::Reply reply) { handle_command(std::move(call), std::move(reply)); });
    if (options_.tray) build_tray();
    // A background start leaves the main window uncreated at this point; the tray's "show" item
    // goes through main_.show().
    if (show_main) main_.create();
}

void Shell::build_tray()
{
    tray_ = desktop::Tray::create(zorv::build::AppId, std::string{zorv::build::AppId} + "-symbolic", "Zorv");
    // The ids are what on_activate receives below, so both places must change together. The entry
    // with an empty id and label is the separator.
    tray_->set_menu({{"show", "Show Zorv"}, {"", ""}, {"exit", "Exit"}});
    tray_->on_activate = [this](std::string const& id) {
        if (id == "show") {
            main_.show();
        } else if (id == "exit" && on_exit_request) {
            on_exit_request();
        }
    };
}

// The one entrance for page calls. Each path below hands the reply to exactly one taker or answers
// it on the spot, so a new branch must do the same or the page is left waiting.
void Shell::handle_command(desktop::CommandCall call, desktop::Reply reply)
{
    // The name and label are copied into the wrapper because `call` may be moved to the
    // dispatcher, and the answer may come long after this method has returned.
    if (shell_log()->should_log(spdlog::level::debug)) {
        // Each answer in the log at debug level: which page asked what, and how it went.
        reply = [name = call.name, label = call.label, reply = std::move(reply)](desktop::CommandAnswer answer) {
            if (answer) {
                shell_log()->debug("command {} from {}: answered", name, label);
            } else {
                shell_log()->debug("command {} from {}: failed: {}", name, label, answer.error());
            }
            reply(std::move(answer));
        };
    }
    // Checked on the full name before it is taken apart, so the shell's own components and the
    // program's commands pass the same gate.
    if (!acl::allowed(call.name, call.label, call.local)) {
        reply(zorv::unexpected(acl::refusal(call.name)));
        return;
    }
    auto const target = plugins::split(call.name);
    if (!target) {
        // A name such as "plugin:window", with the prefix but no bar, cannot be split. It is
        // refused here so that the dispatcher never sees a name from the plugin range.
        if (call.name.starts_with("plugin:")) {
            reply(zorv::unexpected("Command " + call.name + " not found"));
        } else {
            dispatcher_(std::move(call), std::move(reply));
        }
        return;
    }
    if (target->component == "event") {
        run_event_component(call, target->command, std::move(reply));
    } else if (target->component == "window") {
        run_window_component(call, target->command, std::move(reply));
    } else if (target->component == "dialog") {
        run_dialog_component(call, target->command, std::move(reply));
    } else if (target->component == "opener") {
        run_opener_component(call, target->command, std::move(reply));
    } else {
        reply(zorv::unexpected("plugin " + target->component + " not found"));
    }
}

void Shell::run_event_component(desktop::CommandCall const& call, std::string const& command, desktop::Reply reply)
{
    if (command != "emit" && command != "emit_to") {
        // Listening is the page's own business: its bridge keeps the listeners (`__zorv.listen`).
        reply(zorv::unexpected("Command " + call.name + " not found"));
        return;
    }
    auto emitted = plugins::read_emit(command, call.args_json);
    if (!emitted) {
        reply(zorv::unexpected(emitted.error()));
        return;
    }
    // The two names below get extra handling, but they are still delivered to the windows
    // afterwards like any other event.
    auto const& event = emitted->event;
    if (event == "zorv-ready") {
        shell_log()->info("startup: page ready {}", emitted->payload_json);
        // The sender's own label decides, not the label its report names.
        if (call.label == "main") main_.page_ready();
        if (on_page_ready) on_page_ready(call.label);
    } else if (event == "zorv-csp-violation") {
        shell_log()->warn("content security policy blocked {}", emitted->payload_json);
    }
    deliver(*emitted, call.label);
    reply(std::string{"null"});
}

// An empty target reaches every window, the sender included. With target "main" only the window of
// that label gets the event; a label that no window has delivers nothing, and the sender is still
// answered with null.
void Shell::deliver(plugins::Emit const& emitted, std::string const& sender)
{
    for (auto* window : desktop::WebWindow::all()) {
        if (!emitted.target.empty() && window->label() != emitted.target) continue;
        // The sending page is up and listening; the main page of another sender may not be yet.
        if (window == main_.window() && window->label() != sender) {
            main_.emit(emitted.event, emitted.payload_json);  // held back while the page is not ready
        } else {
            window->emit(emitted.event, emitted.payload_json);
        }
    }
}

void Shell::run_window_component(desktop::CommandCall const& call, std::string const& command, desktop::Reply reply)
{
    // The window comes from the caller's label, not from the arguments, so a page can act only on
    // its own. The lambdas below use the pointer unchecked and rely on this test.
    auto* window = desktop::WebWindow::find(call.label);
    if (window == nullptr) {
        reply(zorv::unexpected("window not found"));
        return;
    }
    auto const named = plugins::window_command_named(command);
    if (!named) {
        reply(zorv::unexpected("Command " + call.name + " not found"));
        return;
    }
    namespace w = plugins::window_command;
    using Answer = desktop::CommandAnswer;
    // Answers are JSON text, so "null", "true" and "false" reach the page as values, not as words.
    // A window of 800 by 600 is answered as {"height":600,"width":800}.
    auto const null = [] { return Answer{std::string{"null"}}; };
    auto const flag = [](bool value) { return Answer{std::string{value ? "true" : "false"}}; };
    auto const size = [](std::pair<int, int> value) {
        return Answer{nlohmann::json{{"width", value.first}, {"height", value.second}}.dump()};
    };
    // One lambda for each alternative of WindowCommand, all returning Answer as std::visit
    // requires. An alternative added there without a lambda here does not compile.
    auto run = zorv_core::Overloaded{
        [&](w::Minimize) {
            window->minimize();
            return null();
        },
        [&](w::ToggleMaximize) {
            if (window->is_maximized()) {
                window->unmaximize();
            } else {
                window->maximize();
            }
            return null();
        },
        [&](w::Close) {
            // This only asks: for the main window the handler set in the constructor may still
            // hide it instead. The null answer does not mean that the window has closed.
            window->request_close();
            return null();
        },
        [&](w::StartDragging) {
            window->start_dragging();
            return null();
        },
        [&](w::IsState asked) {
            switch (asked.state) {
            case w::State::maximized: return flag(window->is_maximized());
            case w::State::minimized: return flag(window->is_minimized());
            case w::State::fullscreen: return flag(window->is_fullscreen());
            case w::State::focused: return flag(window->is_focused());
            case w::State::visible: return flag(window->is_visible());
            }
            // The switch covers every State; this line only gives the lambda a result after it.
            return flag(false);
        },
        [&](w::Size asked) { return size(asked.inner ? window->inner_size() : window->size()); },
        [&](w::ScaleFactor) { return Answer{nlohmann::json(window->scale_factor()).dump()}; },
        [&](w::Title) { return Answer{nlohmann::json(window->title()).dump()}; },
        [&](w::Theme) { return Answer{nlohmann::json(window->theme()).dump()}; },
        [&](w::SetTheme) {
            auto const theme = plugins::read_theme(call.args_json);
            if (!theme) return Answer{zorv::unexpected(theme.error())};
            window->set_theme(*theme);
            return null();
        },
        [&](w::SetTitle) {
            // With exceptions turned off, broken JSON parses to a discarded value that is not an
            // object, so it meets the same refusal as a missing title. The `contains` test must
            // come before the lookup, since [] on a constant object needs the key to exist.
            auto const args = nlohmann::json::parse(call.args_json, nullptr, false);
            if (!args.is_object() || !args.contains("title") || !args["title"].is_string()) {
                return Answer{zorv::unexpected("invalid args `title` for command `" + call.name + "`")};
            }
            window->set_title(args["title"].get<std::string>());
            return null();
        },
        [&](w::SetSize) {
            // The size before the change fills in a missing side and gives the growth for
            // keep_inside: from a height of 600 to 720 it is told 120, and a smaller height gives
            // a negative number.
            auto const before = window->inner_size();
            auto const wanted = plugins::read_size(call.args_json, before);
            if (!wanted) return Answer{zorv::unexpected(wanted.error())};
            window->set_inner_size(wanted->first, wanted->second);
            // A window that grows to fit its page stays inside the work area: it moves up as far
            // as it must, as the desktop's own programs do.
            keep_inside(*window, wanted->second - before.second);
            return null();
        },
        [&](w::SetSwitch asked) {
            // The two switches share their reading and differ in the argument's key and in the
            // window call, so the same flag picks both.
            bool const fullscreen = asked.which == w::Switch::fullscreen;
            auto const on = plugins::read_switch(command, fullscreen ? "fullscreen" : "alwaysOnTop", call.args_json);
            if (!on) return Answer{zorv::unexpected(on.error())};
            if (fullscreen) {
                window->set_fullscreen(*on);
            } else {
                window->set_keep_above(*on);
            }
            return null();
        },
        [&](w::Center) {
            window->center();
            return null();
        },
    };
    // Runs at once, while `call`, `command` and `window`, which the lambdas hold by reference, are
    // still there.
    reply(std::visit(run, *named));
}

void Shell::run_dialog_component(desktop::CommandCall const& call, std::string const& command, desktop::Reply reply)
{
    auto dialog = plugins::read_dialog(command, call.args_json);
    if (!dialog) {
        reply(zorv::unexpected(dialog.error()));
        return;
    }
    // Copied out because the callback may run after `dialog` is gone, and the kind decides the
    // shape of the answer: one path or a list.
    auto const kind = dialog->kind;
    // The reply waits inside the callback until the chooser is finished. No paths means that it
    // was cancelled, which the page gets as null rather than as an error.
    desktop::choose_files(desktop::WebWindow::find(call.label), *dialog,
                          [kind, reply = std::move(reply)](std::vector<std::string> paths) {
                              reply(plugins::dialog_answer(kind, paths));
                          });
}

void Shell::run_opener_component(desktop::CommandCall const& call, std::string const& command, desktop::Reply reply)
{
    if (command != "open_url") {
        reply(zorv::unexpected("Command " + call.name + " not found"));
        return;
    }
    // Only the address that passed the check is opened, never the raw argument; a refusal goes
    // back to the page as its sentence.
    auto const address = plugins::opener_address(call.args_json);
    if (!address) {
        reply(zorv::unexpected(address.error()));
        return;
    }
    auto const opened = desktop::open_address(desktop::WebWindow::find(call.label), *address);
    if (!opened) {
        reply(zorv::unexpected(opened.error()));
        return;
    }
    reply(std::string{"null"});
}

}  // namespace zorv_lib::shell
