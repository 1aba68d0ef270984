/*
 * Translates the plugin commands a page sends, a name and a JSON text of arguments, into typed
 * values for the shell. split takes the full name apart, window_command_named maps a window
 * command to its variant, and the remaining functions check the arguments of one command or a
 * small group of them. They carry nothing out and keep no state between calls; a bad argument
 * comes back as an error text naming the key and the command. dialog_answer goes the other way,
 * from chosen paths to the JSON the page receives.
 */
#include "app/shell/plugins.hpp"

#include "app/shell/acl.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorv_lib::shell::plugins {
namespace desktop = zorv_platform::desktop;
using nlohmann::json;

namespace {

// Parsing runs with exceptions off: malformed text gives a discarded value, which is neither null
// nor an object and so ends in the error. A JSON null counts as an object without members, for
// commands called without arguments.
zorv::Expected<json> object_of(std::string_view args_json, std::string_view command)
{
    auto args = json::parse(args_json, nullptr, false);
    if (args.is_null()) args = json::object();
    if (!args.is_object()) return zorv::unexpected("invalid args for command " + std::string{command});
    return args;
}

// One wording for all the readers; `command` is the full name, such as "plugin:window|set_size".
std::string invalid(std::string_view key, std::string_view command)
{
    return "invalid args `" + std::string{key} + "` for command `" + std::string{command} + "`";
}

// An optional text member: absent and null read as empty.
zorv::Expected<std::string> text_of(json const& args, char const* key, std::string_view command)
{
    auto const found = args.find(key);
    if (found == args.end() || found->is_null()) return std::string{};
    if (!found->is_string()) return zorv::unexpected(invalid(key, command));
    return found->get<std::string>();
}

// Absent and null read as false, but 0, 1 or "true" is an error: nothing is converted to a
// boolean.
zorv::Expected<bool> flag_of(json const& args, char const* key, std::string_view command)
{
    auto const found = args.find(key);
    if (found == args.end() || found->is_null()) return false;
    if (!found->is_boolean()) return zorv::unexpected(invalid(key, command));
    return found->get<bool>();
}

// One malformed entry rejects the whole list instead of being dropped, so the dialog never shows
// fewer filters than were asked for.
zorv::Expected<std::vector<desktop::FileFilter>> filters_of(json const& args, std::string_view command)
{
    std::vector<desktop::FileFilter> filters;
    auto const found = args.find("filters");
    if (found == args.end() || found->is_null()) return filters;
    if (!found->is_array()) return zorv::unexpected(invalid("filters", command));
    for (auto const& item : *found) {
        // Each contains must precede its lookup: on a const json, operator[] with a missing key is
        // undefined behaviour.
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("extensions") ||
            !item["extensions"].is_array()) {
            return zorv::unexpected(invalid("filters", command));
        }
        desktop::FileFilter filter{item["name"].get<std::string>(), {}};
        for (auto const& extension : item["extensions"]) {
            if (!extension.is_string()) return zorv::unexpected(invalid("filters", command));
            auto text = extension.get<std::string>();
            // Pages may write ".png" or "png"; both become "png". A lone "." is left empty and
            // dropped, while its filter stays even with no extensions.
            if (text.starts_with('.')) text.erase(0, 1);
            if (!text.empty()) filter.extensions.push_back(std::move(text));
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

}  // namespace

// "plugin:window|close" gives "window" and "close". The cut is at the first bar, so any later bar
// stays in the command part. Names without the prefix give nullopt, which tells the caller that
// this is no plugin command.
std::optional<Target> split(std::string_view name)
{
    constexpr std::string_view Prefix = "plugin:";
    if (!name.starts_with(Prefix)) return std::nullopt;
    name.remove_prefix(Prefix.size());
    auto const bar = name.find('|');
    // Both sides must be non-empty: "plugin:|close" and "plugin:window|" are refused.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return Target{std::string{name.substr(0, bar)}, std::string{name.substr(bar + 1)}};
}

// Names match exactly, case included, and nullopt means the command is unknown. The result says
// which operation is meant; values such as a new size or theme are not read here but by read_size,
// read_theme and read_switch.
std::optional<WindowCommand> window_command_named(std::string_view command)
{
    namespace w = window_command;
    struct Named {
        std::string_view name;
        WindowCommand command;
    };
    // Static, so the table is built on the first call and then only read. Related names share a
    // type and differ in its value: "inner_size" and "outer_size" are both Size, with true and
    // false.
    static Named const table[] = {
        {"minimize", w::Minimize{}},
        {"toggle_maximize", w::ToggleMaximize{}},
        {"internal_toggle_maximize", w::ToggleMaximize{}},
        {"close", w::Close{}},
        {"start_dragging", w::StartDragging{}},
        {"is_maximized", w::IsState{w::State::maximized}},
        {"is_minimized", w::IsState{w::State::minimized}},
        {"is_fullscreen", w::IsState{w::State::fullscreen}},
        {"is_focused", w::IsState{w::State::focused}},
        {"is_visible", w::IsState{w::State::visible}},
        {"inner_size", w::Size{true}},
        {"outer_size", w::Size{false}},
        {"scale_factor", w::ScaleFactor{}},
        {"title", w::Title{}},
        {"theme", w::Theme{}},
        {"set_theme", w::SetTheme{}},
        {"set_title", w::SetTitle{}},
        {"set_size", w::SetSize{}},
        {"set_fullscreen", w::SetSwitch{w::Switch::fullscreen}},
        {"set_always_on_top", w::SetSwitch{w::Switch::always_on_top}},
        {"center", w::Center{}},
    };
    for (auto const& named : table) {
        if (named.name == command) return named.command;
    }
    return std::nullopt;
}

// Returns the address exactly as the page sent it, once it matches a permitted pattern.
zorv::Expected<std::string> opener_address(std::string_view args_json)
{
    constexpr std::string_view Command = "plugin:opener|open_url";
    auto args = object_of(args_json, Command);
    if (!args) return zorv::unexpected(args.error());
    auto const url = args->find("url");
    if (url == args->end() || !url->is_string()) return zorv::unexpected(invalid("url", Command));
    auto const with = args->find("with");
    // A null "with" counts as absent; any other value asks for a particular program and is refused
    // before the address is looked at.
    if (with != args->end() && !with->is_null()) {
        return zorv::unexpected(std::string{"Not allowed to open url with a program"});
    }
    auto address = url->get<std::string>();
    auto const patterns = acl::opener_patterns();
    // any_of over an empty list is false, so without patterns every address is refused.
    bool const permitted = std::any_of(patterns.begin(), patterns.end(),
                                       [&](std::string_view pattern) { return acl::label_matches(pattern, address); });
    if (!permitted) return zorv::unexpected("Not allowed to open url " + address);
    return address;
}

// The command is checked first, then all five members are read before any result is tested. With
// several bad members the error reported is the first in the order title, defaultPath, filters,
// directory, multiple.
zorv::Expected<desktop::FileDialog> read_dialog(std::string_view command, std::string_view args_json)
{
    std::string const name = "plugin:dialog|" + std::string{command};
    if (command != "open" && command != "save") return zorv::unexpected("Command " + name + " not found");
    auto args = object_of(args_json, name);
    if (!args) return zorv::unexpected(args.error());
    desktop::FileDialog dialog;
    auto title = text_of(*args, "title", name);
    auto start = text_of(*args, "defaultPath", name);
    auto filters = filters_of(*args, name);
    auto directory = flag_of(*args, "directory", name);
    auto multiple = flag_of(*args, "multiple", name);
    // The results are tested in two loops because the pointers in one braced list must share a
    // type: these two hold strings, the later pair booleans.
    for (auto const* failed : {&title, &start}) {
        if (!*failed) return zorv::unexpected(failed->error());
    }
    if (!filters) return zorv::unexpected(filters.error());
    for (auto const* failed : {&directory, &multiple}) {
        if (!*failed) return zorv::unexpected(failed->error());
    }
    dialog.title = std::move(*title);
    dialog.default_path = std::move(*start);
    dialog.filters = std::move(*filters);
    using Kind = desktop::FileDialog::Kind;
    // Saving always names a single file, so "directory" and "multiple" have no effect here, though
    // a wrong type in them has already been refused. For opening, directory and multiple both true
    // give open_folders.
    if (command == "save") {
        dialog.kind = Kind::save_file;
    } else if (*directory) {
        dialog.kind = *multiple ? Kind::open_folders : Kind::open_folder;
    } else {
        dialog.kind = *multiple ? Kind::open_files : Kind::open_file;
    }
    return dialog;
}

// The kind decides the shape, not the number of paths: open_files with one path still answers with
// an array of one, open_file with a plain string. No paths gives null for each kind.
std::string dialog_answer(desktop::FileDialog::Kind kind, std::vector<std::string> const& paths)
{
    using Kind = desktop::FileDialog::Kind;
    if (paths.empty()) return "null";
    if (kind == Kind::open_files || kind == Kind::open_folders) return json(paths).dump();
    return json(paths.front()).dump();
}

zorv::Expected<desktop::WindowTheme> read_theme(std::string_view args_json)
{
    constexpr std::string_view Command = "plugin:window|set_theme";
    auto args = object_of(args_json, Command);
    if (!args) return zorv::unexpected(args.error());
    auto const theme = args->find("theme");
    // No theme, or null, means going back to the system's choice; it is not an error.
    if (theme == args->end() || theme->is_null()) return desktop::WindowTheme::follow_system;
    // Comparing a json value of another type with a string is simply false, so a number or object
    // falls through to the error below.
    if (*theme == "light") return desktop::WindowTheme::light;
    if (*theme == "dark") return desktop::WindowTheme::dark;
    return zorv::unexpected(invalid("theme", Command));
}

// A side that is absent or null keeps its value from `current`, so {"width": 800} with a current
// size of 640 by 480 gives 800 by 480.
zorv::Expected<std::pair<int, int>> read_size(std::string_view args_json, std::pair<int, int> current)
{
    constexpr std::string_view Command = "plugin:window|set_size";
    auto args = object_of(args_json, Command);
    if (!args) return zorv::unexpected(args.error());
    auto side = [&](char const* key, int keep) -> zorv::Expected<int> {
        auto const found = args->find(key);
        if (found == args->end() || found->is_null()) return keep;
        if (!found->is_number()) return zorv::unexpected(invalid(key, Command));
        auto const value = found->get<double>();
        // Checked before rounding, so the result fits an int and 0.6 is refused, not rounded up to
        // 1. 800.5 passes and becomes 801, as lround rounds halves away from zero.
        if (!(value >= 1 && value <= std::numeric_limits<int>::max())) return zorv::unexpected(invalid(key, Command));
        return static_cast<int>(std::lround(value));
    };
    auto width = side("width", current.first);
    if (!width) return zorv::unexpected(width.error());
    auto height = side("height", current.second);
    if (!height) return zorv::unexpected(height.error());
    return std::pair{*width, *height};
}

// Unlike flag_of, an absent or null member is an error: a switch command must say which way. `key`
// is the member that holds the value, chosen by the caller.
zorv::Expected<bool> read_switch(std::string_view command, char const* key, std::string_view args_json)
{
    std::string const name = "plugin:window|" + std::string{command};
    auto args = object_of(args_json, name);
    if (!args) return zorv::unexpected(args.error());
    auto const found = args->find(key);
    if (found == args->end() || !found->is_boolean()) return zorv::unexpected(invalid(key, name));
    return found->get<bool>();
}

// The payload stays JSON text, so a string keeps its quotes and an absent payload becomes null.
// The target is read for "emit_to" alone and stays empty for other commands, even when the
// arguments contain one.
zorv::Expected<Emit> read_emit(std::string_view command, std::string_view args_json)
{
    std::string const name = "plugin:event|" + std::string{command};
    auto args = object_of(args_json, name);
    if (!args) return zorv::unexpected(args.error());
    auto const event = args->find("event");
    if (event == args->end() || !event->is_string() || event->get_ref<std::string const&>().empty()) {
        return zorv::unexpected(invalid("event", name));
    }
    Emit out{event->get<std::string>(), args->contains("payload") ? (*args)["payload"].dump() : "null", {}};
    if (command == "emit_to") {
        auto const target = args->find("target");
        // The target may be a plain label or an object holding one: "main" and {"label": "main"}
        // both give "main". Any other form leaves it empty and meets the same refusal as an empty
        // label.
        if (target != args->end() && target->is_string()) {
            out.target = target->get<std::string>();
        } else if (target != args->end() && target->is_object() && target->contains("label") &&
                   (*target)["label"].is_string()) {
            out.target = (*target)["label"].get<std::string>();
        }
        if (out.target.empty()) return zorv::unexpected(invalid("target", name));
    }
    return out;
}

}  // namespace zorv_lib::shell::plugins
