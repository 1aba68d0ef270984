// Rows whose subsystem is not part of the program yet. Each answers, after reading its
// arguments as the real row will, a sentence that says what is missing; the family that brings
// the subsystem registers its rows after these and replaces them.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"

#include <string_view>

namespace zorv_lib::commands {

namespace {

constexpr std::string_view GrabberMissing = "the site grabber is not part of this version of Zorv yet";

struct ProjectArgs {
    json::Box project;
};
constexpr auto json_record(json::Tag<ProjectArgs>)
{
    return json::record<ProjectArgs>("ProjectArgs", json::field<&ProjectArgs::project, json::AnyObject>("project"));
}

struct SaveProjectArgs {
    std::string path;
    json::Box project;
};
constexpr auto json_record(json::Tag<SaveProjectArgs>)
{
    using A = SaveProjectArgs;
    return json::record<A>("SaveProjectArgs", json::field<&A::path>("path"),
                           json::field<&A::project, json::AnyObject>("project"));
}

// A row that reads its arguments as the real row will and then says what is missing; it runs as
// the real row will: as a task or on the window thread.
template <class A>
void waiting(Table& table, RowKind kind, std::string name, std::string_view sentence)
{
    if (kind == RowKind::plain) {
        table.plain(std::move(name),
                    [sentence](Call const&, A const&) -> Answer { return fail(std::string{sentence}); });
    } else {
        table.async(std::move(name),
                    [sentence](Call, A) -> rt::Task<Answer> { co_return fail(std::string{sentence}); });
    }
}

}  // namespace

void register_waiting_commands(Table& table)
{
    constexpr auto plain = RowKind::plain;

    // The site grabber.
    waiting<ProjectArgs>(table, plain, "grabber_start", GrabberMissing);
    // Stopping a run that does not exist is no failure.
    table.plain("grabber_stop", [](Call const&, IdArgs const&) -> Answer { return null_answer(); });
    // No run exists without the grabber.
    table.plain("grabber_state", [](Call const&, IdArgs const&) -> Answer { return fail("no such grabber run"); });
    waiting<SaveProjectArgs>(table, plain, "grabber_save_project", GrabberMissing);
    waiting<PathArgs>(table, plain, "grabber_load_project", GrabberMissing);
}

}  // namespace zorv_lib::commands
