/*
 * Checks how the shell reads the JSON arguments of plugin commands into typed requests, and how it
 * words its answers and refusals. Each test passes strings to functions of the plugins namespace
 * and compares what comes back, so the tests share no state and can run in any order. The tests
 * are mostly tables: a row holds the input and either the expected value or the sign of a refusal,
 * often with its exact text. Loops trace the row's input so that a failure names it, and ASSERT
 * guards the reads that depend on a result having gone the expected way.
 */
#include "app/shell/plugins.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

namespace plugins = zorv_lib::shell::plugins;
namespace desktop = zorv_platform::desktop;
using Kind = desktop::FileDialog::Kind;

// Only the permitted schemes open, spelled as the table spells them, and never with a program.
TEST(PluginsTest, openerOpensOnlyPermittedAddressesWithTheDefaultHandler)
{
    struct Case {
        char const* args;
        char const* answer;  // the address, or the refusal
        bool opens;
    };
    // The last two rows differ on purpose: a null document counts as having no arguments, so the
    // message names the missing `url`, while an array is refused as a whole. A null `with` counts
    // as absent, but a string or an object there is refused even though the address itself would
    // pass.
    Case const cases[] = {
        {R"({"url":"https://example.com/a?b=1"})", "https://example.com/a?b=1", true},
        {R"({"url":"http://127.0.0.1:8080/"})", "http://127.0.0.1:8080/", true},
        {R"({"url":"mailto:someone@example.com"})", "mailto:someone@example.com", true},
        {R"({"url":"tel:+15551234"})", "tel:+15551234", true},
        {R"({"url":"https://example.com/","with":null})", "https://example.com/", true},
        {R"({"url":"ftp://example.com/file"})", "Not allowed to open url ftp://example.com/file", false},
        {R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd", false},
        {R"j({"url":"javascript:alert(1)"})j", "Not allowed to open url javascript:alert(1)", false},
        {R"({"url":"HTTPS://example.com/"})", "Not allowed to open url HTTPS://example.com/", false},
        {R"({"url":"https://example.com/","with":"firefox"})", "Not allowed to open url with a program", false},
        {R"({"url":"https://example.com/","with":{"program":"x"}})", "Not allowed to open url with a program", false},
        {R"({"url":7})", "invalid args `url` for command `plugin:opener|open_url`", false},
        {R"(null)", "invalid args `url` for command `plugin:opener|open_url`", false},
        {R"([1])", "invalid args for command plugin:opener|open_url", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const address = plugins::opener_address(c.args);
        // This has to be an ASSERT: the next line reads either the value or the error according to
        // c.opens, which is valid only once the result is known to agree with it. A mismatch
        // therefore ends the test, and later rows are not run.
        ASSERT_EQ(static_cast<bool>(address), c.opens);
        EXPECT_EQ(c.opens ? *address : address.error(), c.answer);
    }
}

TEST(PluginsTest, choosersFromTheirArguments)
{
    struct Case {
        char const* command;
        char const* args;
        Kind kind;
    };
    // For `open` the two flags are independent and together pick one of four kinds, so directory
    // plus multiple gives open_folders. For `save` both are ignored, and the same arguments give
    // save_file.
    Case const cases[] = {
        {"open", R"({})", Kind::open_file},
        {"open", R"(null)", Kind::open_file},
        {"open", R"({"multiple":true})", Kind::open_files},
        {"open", R"({"directory":true})", Kind::open_folder},
        {"open", R"({"directory":true,"multiple":true})", Kind::open_folders},
        {"save", R"({"directory":true,"multiple":true})", Kind::save_file},
    };
    for (auto const& c : cases) {
        // The command is part of the trace because the same arguments appear under both `open` and
        // `save`.
        SCOPED_TRACE(std::string{c.command} + " " + c.args);
        auto const dialog = plugins::read_dialog(c.command, c.args);
        ASSERT_TRUE(dialog) << dialog.error();
        EXPECT_EQ(dialog->kind, c.kind);
    }

    auto const full = plugins::read_dialog(
        "save",
        R"({"title":"Export","defaultPath":"/tmp/list.txt","filters":[{"name":"Lists","extensions":[".txt","ef2",""]}]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->title, "Export");
    EXPECT_EQ(full->default_path, "/tmp/list.txt");
    // The size is asserted first because the lines below index filters[0].
    ASSERT_EQ(full->filters.size(), 1u);
    EXPECT_EQ(full->filters[0].name, "Lists");
    // A leading dot is dropped and an empty extension ignored, so the patterns read "*.txt".
    EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"txt", "ef2"}));

    struct Refusal {
        char const* command;
        char const* args;
        char const* error;
    };
    // A refusal names the top-level argument, however deep the bad value lies: a filter without
    // extensions and one whose extension is a number are both reported as `filters`. An unknown
    // command is reported as not found, with no word about its arguments.
    Refusal const refusals[] = {
        {"message", R"({})", "Command plugin:dialog|message not found"},
        {"open", R"({"title":3})", "invalid args `title` for command `plugin:dialog|open`"},
        {"open", R"({"multiple":"yes"})", "invalid args `multiple` for command `plugin:dialog|open`"},
        {"open", R"({"filters":[{"name":"x"}]})", "invalid args `filters` for command `plugin:dialog|open`"},
        {"save", R"({"filters":[{"name":"x","extensions":[1]}]})",
         "invalid args `filters` for command `plugin:dialog|save`"},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(std::string{r.command} + " " + r.args);
        auto const dialog = plugins::read_dialog(r.command, r.args);
        ASSERT_FALSE(dialog);
        EXPECT_EQ(dialog.error(), r.error);
    }
}

TEST(PluginsTest, chooserAnswersAsThePageReadsThem)
{
    struct Case {
        Kind kind;
        std::vector<std::string> paths;
        char const* answer;
    };
    // The kind, not the number of paths, decides the shape of the answer: one path under
    // open_folders is still an array, while open_file and save_file give a bare string. No paths
    // give null even for open_files, never an empty array. Quotes inside a path are escaped, so
    // the answer stays valid JSON.
    Case const cases[] = {
        {Kind::open_file, {}, "null"},
        {Kind::open_files, {}, "null"},
        {Kind::open_file, {"/a/b \"c\".txt"}, R"("/a/b \"c\".txt")"},
        {Kind::save_file, {"/a/list.txt"}, R"("/a/list.txt")"},
        {Kind::open_files, {"/a", "/b"}, R"(["/a","/b"])"},
        {Kind::open_folders, {"/only"}, R"(["/only"])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(plugins::dialog_answer(c.kind, c.paths), c.answer);
    }
}

TEST(PluginsTest, windowSizeAndThemeArguments)
{
    struct Case {
        char const* args;
        int width;  // 0: refused
        int height;
    };
    // A side that is missing or null keeps its value from the size passed in, here 640 by 480.
    // Fractions go to the nearest whole number, so 300.4 gives 300 and 99.5 gives 100. Zero,
    // negative numbers, text and a number too large for an int are refused, not clamped.
    Case const cases[] = {
        {R"({"height":300.4})", 640, 300},
        {R"({"width":500,"height":200})", 500, 200},
        {R"({})", 640, 480},
        {R"(null)", 640, 480},
        {R"({"width":null,"height":99.5})", 640, 100},
        {R"({"height":0})", 0, 0},
        {R"({"height":-5})", 0, 0},
        {R"({"width":"wide"})", 0, 0},
        {R"({"height":1e300})", 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const size = plugins::read_size(c.args, {640, 480});
        // Zero can mark a refusal because no accepted row has a width of 0.
        if (c.width == 0) {
            EXPECT_FALSE(size);
        } else {
            ASSERT_TRUE(size) << size.error();
            EXPECT_EQ(*size, (std::pair{c.width, c.height}));
        }
    }

    EXPECT_EQ(plugins::read_theme(R"({"theme":"dark"})").value(), desktop::WindowTheme::dark);
    EXPECT_EQ(plugins::read_theme(R"({"theme":"light"})").value(), desktop::WindowTheme::light);
    // Null and a missing key both mean following the system, but an unknown name is refused
    // instead of falling back to that.
    EXPECT_EQ(plugins::read_theme(R"({"theme":null})").value(), desktop::WindowTheme::follow_system);
    EXPECT_EQ(plugins::read_theme(R"({})").value(), desktop::WindowTheme::follow_system);
    EXPECT_FALSE(plugins::read_theme(R"({"theme":"midnight"})"));
}

// A window switch names its state; anything but a boolean is refused rather than read as off.
TEST(PluginsTest, windowSwitchesNeedTheirBoolean)
{
    struct SwitchCase {
        char const* command;
        char const* key;
        char const* args;
        std::optional<bool> on;  // none: refused
    };
    // The value must sit under the switch's own key, so `fullscreen` does not serve for
    // `alwaysOnTop`. Unlike the size and theme arguments, null has no default here: it is refused,
    // as is the number 1.
    SwitchCase const cases[] = {
        {"set_fullscreen", "fullscreen", R"({"fullscreen":true})", true},
        {"set_fullscreen", "fullscreen", R"({"fullscreen":false})", false},
        {"set_always_on_top", "alwaysOnTop", R"({"alwaysOnTop":true})", true},
        {"set_always_on_top", "alwaysOnTop", R"({"fullscreen":true})", std::nullopt},
        {"set_fullscreen", "fullscreen", R"({"fullscreen":1})", std::nullopt},
        {"set_fullscreen", "fullscreen", R"({"fullscreen":null})", std::nullopt},
        {"set_fullscreen", "fullscreen", R"(null)", std::nullopt},
        {"set_fullscreen", "fullscreen", R"([true])", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const on = plugins::read_switch(c.command, c.key, c.args);
        // This asks whether the row expects a value at all, not whether the switch is on: a row
        // expecting false also takes this branch, and the dereferenced values are compared below.
        if (c.on) {
            ASSERT_TRUE(on) << on.error();
            EXPECT_EQ(*on, *c.on);
        } else {
            EXPECT_FALSE(on);
        }
    }
    // The caller passes the bare command name, and the message carries the full one with its
    // plugin:window prefix.
    EXPECT_EQ(plugins::read_switch("set_always_on_top", "alwaysOnTop", "{}").error(),
              "invalid args `alwaysOnTop` for command `plugin:window|set_always_on_top`");
}

TEST(PluginsTest, eventsAndNames)
{
    auto const everyone = plugins::read_emit("emit", R"({"event":"zorv-ready","payload":{"label":"main","ms":5}})");
    ASSERT_TRUE(everyone);
    EXPECT_EQ(everyone->event, "zorv-ready");
    // The payload is handed on as JSON text, not as a parsed value, which is why a missing payload
    // further down reads as the four letters null and not as an empty string.
    EXPECT_EQ(everyone->payload_json, R"({"label":"main","ms":5})");
    EXPECT_TRUE(everyone->target.empty());
    // emit ignores a target; emit_to needs one, as a label or an object naming one.
    EXPECT_TRUE(plugins::read_emit("emit", R"({"event":"x","target":"main"})")->target.empty());
    EXPECT_EQ(plugins::read_emit("emit_to", R"({"event":"x","target":"progress-3"})")->target, "progress-3");
    EXPECT_EQ(plugins::read_emit("emit_to", R"({"event":"x","target":{"label":"main"}})")->target, "main");
    EXPECT_EQ(plugins::read_emit("emit_to", R"({"event":"x"})").error(),
              "invalid args `target` for command `plugin:event|emit_to`");
    // An empty event name is refused with the invalid-argument message.
    EXPECT_EQ(plugins::read_emit("emit", R"({"event":""})").error(),
              "invalid args `event` for command `plugin:event|emit`");
    EXPECT_EQ(plugins::read_emit("emit", R"({"event":"x"})")->payload_json, "null");

    struct Split {
        char const* name;
        char const* component;  // empty: not a shell command
        char const* command;
    };
    // A name splits only when the prefix, the bar and text on both sides of the bar are all there;
    // an empty half is refused, not returned as an empty string.
    Split const names[] = {
        {"plugin:window|close", "window", "close"},
        {"plugin:dialog|open", "dialog", "open"},
        {"plugin:window", "", ""},
        {"plugin:|close", "", ""},
        {"plugin:window|", "", ""},
        {"app_info", "", ""},
    };
    for (auto const& n : names) {
        SCOPED_TRACE(n.name);
        auto const target = plugins::split(n.name);
        // Looks at the first character because the field is a plain pointer, and comparing it with
        // "" would compare addresses.
        if (*n.component == '\0') {
            EXPECT_FALSE(target);
        } else {
            ASSERT_TRUE(target);
            EXPECT_EQ(target->component, n.component);
            EXPECT_EQ(target->command, n.command);
        }
    }
}

// A window command is found by its exact name: the two names of the maximise toggle are one
// command, each query and switch keeps the state it names, and a name the window does not act on
// (the monitors, a near miss, another component's command) is none, which the shell answers as
// not found.
TEST(PluginsTest, windowCommandsAreFoundByTheirExactName)
{
    namespace w = plugins::window_command;
    // Turns a lookup result into text so that one EXPECT_EQ can compare it and print it readably.
    // The index tells the alternatives apart and the suffix tells apart the values within one, so
    // Size{true} becomes its index followed by " inner", and no command becomes "none".
    auto const describe = [](std::optional<plugins::WindowCommand> const& command) -> std::string {
        if (!command) return "none";
        auto const index = std::to_string(command->index());
        return std::visit(
            [&index](auto const& c) -> std::string {
                using C = std::decay_t<decltype(c)>;
                // The branches must be `if constexpr`, since c.state, c.inner and c.which each
                // exist only in their own type and a plain `if` would not compile. decay_t strips
                // the const reference that would make every is_same_v false.
                if constexpr (std::is_same_v<C, w::IsState>) {
                    return index + " state " + std::to_string(static_cast<int>(c.state));
                } else if constexpr (std::is_same_v<C, w::Size>) {
                    return index + (c.inner ? " inner" : " outer");
                } else if constexpr (std::is_same_v<C, w::SetSwitch>) {
                    return index + " switch " + std::to_string(static_cast<int>(c.which));
                } else {
                    // Alternatives that reach this branch are compared by index alone, so one that
                    // gains a field needs a branch of its own above, or a wrong value in it would
                    // go unnoticed.
                    return index;
                }
            },
            *command);
    };
    struct Case {
        char const* name;
        std::optional<plugins::WindowCommand> command;
    };
    Case const cases[] = {
        {"minimize", w::Minimize{}},
        {"toggle_maximize", w::ToggleMaximize{}},
        {"internal_toggle_maximize", w::ToggleMaximize{}},
        {"close", w::Close{}},
        {"is_maximized", w::IsState{w::State::maximized}},
        {"is_minimized", w::IsState{w::State::minimized}},
        {"is_visible", w::IsState{w::State::visible}},
        {"inner_size", w::Size{true}},
        {"outer_size", w::Size{false}},
        {"set_theme", w::SetTheme{}},
        {"set_fullscreen", w::SetSwitch{w::Switch::fullscreen}},
        {"set_always_on_top", w::SetSwitch{w::Switch::always_on_top}},
        {"center", w::Center{}},
        {"available_monitors", std::nullopt},
        {"is_always_on_top", std::nullopt},
        {"Minimize", std::nullopt},
        {"minimize ", std::nullopt},
        {"emit", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(plugins::window_command_named(c.name)), describe(c.command));
    }
}

}  // namespace
