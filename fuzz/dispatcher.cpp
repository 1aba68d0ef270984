// The command channel: any name and any argument text, as a page may send them. The input is a
// name, a NUL byte and the arguments (a first byte below the table's size picks a name of the
// table instead). The dispatcher answers every known name exactly once, with JSON text or a
// sentence, and refuses unknown ones; the argument readers agree with the strict JSON reader and
// what they accept reads back the same once written.
#include "fuzz/fuzz_target.hpp"

#include "platform/log.hpp"

#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/base/json_value.hpp"
#include "core/base/rt.hpp"
#include "core/manager/add_request.hpp"
#include "platform/folders.hpp"

#include <memory>
#include <optional>
#include <string>

namespace {

namespace commands = zorv_lib::commands;
namespace json = zorv_core::json;
using zorv::fuzz::require;

// A dispatcher with every family and nothing behind it: no manager, windows or runtime, so only
// the rows that run on the window thread run, and the others answer that the program is starting.
std::shared_ptr<commands::Registry> bare_faces()
{
    auto faces = std::make_shared<commands::Registry>();
    faces->put(std::make_shared<commands::ProgramFacts const>(
        commands::ProgramFacts{.data_dir = "/nonexistent/zorv-fuzz", .version = "1.0.0"}));
    faces->put(std::make_shared<zorv_platform::Environment const>(
        zorv_platform::Environment{.variable = [](std::string_view) { return std::optional<std::string>{}; },
                                   .account_home = zorv_platform::Environment::process().account_home}));
    return faces;
}

commands::Dispatcher const& bare_dispatcher()
{
    static commands::Dispatcher const dispatcher{bare_faces()};
    return dispatcher;
}

// The same with a runtime, so that the rows that run as tasks or on the blocking pool read their
// arguments too; without a manager nearly all of them then refuse. The few that would reach the
// disk, other programs or the browsers' folders without one are left to the bare dispatcher.
commands::Dispatcher const& running_dispatcher()
{
    static zorv_core::rt::Runtime runtime{{.workers = 1, .blocking_threads = 1}};
    static commands::Dispatcher const dispatcher = [] {
        auto faces = bare_faces();
        commands::use_runtime(*faces, runtime);
        return commands::Dispatcher{std::move(faces)};
    }();
    return dispatcher;
}

bool reaches_outside(std::string_view name)
{
    for (std::string_view const outside : {"app_info", "check_folder", "import_list", "install_integration",
                                           "integration_status", "selftest_plant_orphan", "selftest_report"}) {
        if (name == outside) return true;
    }
    return false;
}

void check_running(std::string const& name, std::string const& text)
{
    auto const& dispatcher = running_dispatcher();
    auto const* row = dispatcher.table().find(name);
    if (row == nullptr || row->kind == commands::RowKind::plain || reaches_outside(name)) return;
    auto const answer = commands::call_and_wait(dispatcher, name, text, commands::Caller{"main", true});
    if (answer) {
        require(json::parse(*answer).has_value(), "an answer is JSON text");
    } else {
        require(!answer.error().empty(), "a refusal is a sentence");
    }
}

void check_invoke(std::string name, std::string text)
{
    auto const& dispatcher = bare_dispatcher();
    bool const known = dispatcher.table().find(name) != nullptr;
    int replies = 0;
    std::optional<commands::Answer> answer;
    auto reply = [&](commands::Answer given) {
        ++replies;
        answer = std::move(given);
    };
    bool const taken =
        dispatcher.invoke(name, commands::Caller{"main", true}, commands::Payload{std::move(text)}, reply);
    require(taken == known, "a call is taken exactly when its name is known");
    require(replies == (known ? 1 : 0), "a known call is answered once, at once");
    if (!answer) return;
    if (*answer) {
        require(json::parse(**answer).has_value(), "an answer is JSON text");
    } else {
        require(!answer->error().empty(), "a refusal is a sentence");
    }
}

void check_readers(std::string const& text)
{
    auto const args = commands::Args::from_json("fuzz", text);
    auto const parsed = json::parse(text);
    constexpr std::string_view Absent = "\x7f absent";
    bool const absent = !parsed || !parsed->is_object() || !parsed->contains(std::string{Absent});
    auto const missing = args.optional<json::Box>(Absent);
    if (parsed && absent) require(missing.has_value() && !*missing, "JSON text without the key reads as none");

    if (parsed && parsed->is_object()) {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
            auto const read = args.required<json::Box>(it.key());
            // A key named twice is refused; its last value is what the whole-text reader keeps.
            if (read) require(**read == it.value(), "a member reads as the whole text's reader sees it");
        }
    }

    static_cast<void>(args.record<commands::PathsArgs>());
    if (auto const request = args.record<zorv_core::manager::AddRequest>()) {
        auto const again =
            commands::Args::from_json("fuzz", json::to_text(*request)).record<zorv_core::manager::AddRequest>();
        require(again && *again == *request, "a request survives a write and a read");
    }
    // Members are read from their own text: a payload the whole-text reader refuses for its depth
    // elsewhere may still give them, so the comparisons need the whole text read.
    if (!parsed) return;
    if (auto const ids = args.record<commands::IdsArgs>()) {
        require(parsed->is_object() && parsed->contains("ids") && (*parsed)["ids"].size() == ids->ids.size(),
                "every id is read");
    }
    if (auto const id = args.record<commands::IdArgs>()) {
        require((*parsed)["id"].is_number_unsigned() && (*parsed)["id"].get<std::uint64_t>() == id->id,
                "an id is the unsigned number given");
    }
}

}  // namespace

ZORV_FUZZ_TARGET(dispatcher)
{
    // The readers log what they refuse; millions of inputs would bury a finding in those lines.
    static bool const quiet = (zorv::log::set_filter(zorv::log::Filter::parse("off")), true);
    static_cast<void>(quiet);
    auto const text = zorv::fuzz::text_of(data);
    auto const names = bare_dispatcher().table().names();
    std::string name;
    std::string arguments;
    if (!data.empty() && data[0] < names.size()) {
        name = names[data[0]];
        arguments = std::string{text.substr(1)};
    } else {
        auto const end = text.find('\0');
        name = std::string{text.substr(0, end)};
        arguments = end == std::string_view::npos ? std::string{} : std::string{text.substr(end + 1)};
    }
    check_readers(arguments);
    check_running(name, arguments);
    check_invoke(std::move(name), std::move(arguments));
}
