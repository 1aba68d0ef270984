// A dispatcher over a runtime of its own, called as the pages call it: name and JSON text in, the
// answer's JSON text (or its sentence) out.
#pragma once

#include "app/commands/dispatcher.hpp"
#include "core/adds/intake.hpp"
#include "core/base/rt.hpp"
#include "core/manager/faces.hpp"
#include "platform/blocking.hpp"
#include "platform/folders.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorv_lib::commands {

// The JSON text of a success, the sentence of a failure.
inline std::string text_of(Answer const& a) { return a ? *a : a.error(); }

// A desktop that records what the commands asked of it.
class FakeDesktop final : public Desktop {
public:
    void quit_app(bool confirmed, bool tray) override
    {
        calls.push_back(std::string{confirmed ? "quit_app confirmed" : "quit_app"} + (tray ? "" : " without tray"));
    }
    bool tray_present() override
    {
        zorv_platform::assert_may_block("call the session bus");
        return tray;
    }
    void release_main_window() override { calls.push_back("release_main_window"); }
    void main_question(bool open) override { calls.push_back(open ? "main_question open" : "main_question closed"); }
    zorv::Expected<void> open_window(std::string const& kind, std::optional<std::uint64_t> id) override
    {
        calls.push_back("open_window " + kind + (id ? " " + std::to_string(*id) : ""));
        if (open_error) return zorv::unexpected(*open_error);
        return {};
    }
    zorv::Expected<void> close_window(std::string const& label) override
    {
        calls.push_back("close_window " + label);
        return {};
    }
    bool eval_in_window(std::string const& label, std::string const& script) override
    {
        calls.push_back("eval " + label + " " + script);
        return windows.contains(label);
    }
    void set_ui_language(std::string const& code) override { calls.push_back("language " + code); }
    std::optional<std::string> clipboard_text() override
    {
        calls.push_back("clipboard");
        return clipboard;
    }
    void play_sound(std::string const& kind, std::optional<std::string> const& file) override
    {
        zorv_platform::assert_may_block("preroll a sound");
        calls.push_back("sound " + kind + (file ? " " + *file : ""));
    }

    std::vector<std::string> calls;
    bool tray = true;  // what tray_present answers
    std::set<std::string> windows{"main"};
    std::optional<std::string> clipboard;
    std::optional<std::string> open_error;
};

// The faces of an opened manager and of what the opening made beside it, filed as the program
// files them.
template <class Beside>
void put_opened(Registry& faces, zorv_core::manager::Faces const& manager, Beside const& beside)
{
    faces.put_each(manager);
    faces.put(beside.queues);
    faces.put(service_status(beside.service));
    faces.put(beside.intake);
    faces.put(beside.refresh);
    faces.put(beside.pending);
    faces.put(zorv_core::adds::import_link_lists(beside.intake));
}

// The process's environment with the variables of `values` in place of its own, as a test names
// them (and may change them later); the account's home folder stays the process's. `values` must
// outlive the calls.
inline std::shared_ptr<zorv_platform::Environment const> environment_of(
    std::map<std::string, std::string> const& values)
{
    return std::make_shared<zorv_platform::Environment const>(
        zorv_platform::Environment{.variable = [&values](std::string_view name) -> std::optional<std::string> {
                                       auto it = values.find(std::string{name});
                                       if (it == values.end()) return std::nullopt;
                                       return it->second;
                                   },
                                   .account_home = zorv_platform::Environment::process().account_home});
}

struct CommandFixture {
    // Over the rows of `table` only.
    explicit CommandFixture(Table table, std::shared_ptr<Registry> given = std::make_shared<Registry>())
        : faces{prepare(std::move(given))}, dispatcher{faces, std::move(table)}
    {
    }
    // Over every family.
    explicit CommandFixture(std::shared_ptr<Registry> given = std::make_shared<Registry>())
        : faces{prepare(std::move(given))}, dispatcher{faces}
    {
    }

    std::string text(std::string name, std::string args, Caller caller = {})
    {
        return text_of(call_and_wait(dispatcher, std::move(name), std::move(args), std::move(caller)));
    }

    std::shared_ptr<Registry> prepare(std::shared_ptr<Registry> given)
    {
        if (!given->find<rt::RuntimeHandle const>()) use_runtime(*given, runtime);
        return given;
    }

    // Declared first: destroyed after the dispatcher is gone. Its workers carry the window
    // thread's guard, so that a wait an asynchronous row makes there is seen as well.
    rt::Runtime runtime{{.workers_may_not_block = true}};
    std::shared_ptr<Registry> faces;
    Dispatcher dispatcher;
};

}  // namespace zorv_lib::commands
