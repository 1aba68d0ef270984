// Rows whose subsystem is not part of the program yet. Each answers, after reading its
// arguments as the real row will, a sentence that says what is missing; the family that brings
// the subsystem registers its rows after these and replaces them.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"

#include <string_view>

namespace zorv_lib::commands {

namespace {

constexpr std::string_view PlayerMissing = "the media player is not part of this version of Zorv yet";
constexpr std::string_view GrabberMissing = "the site grabber is not part of this version of Zorv yet";

struct RemuxArgs {
    std::uint64_t id = 0;
    json::Box request;
};
constexpr auto json_record(json::Tag<RemuxArgs>)
{
    using A = RemuxArgs;
    return json::record<A>("RemuxArgs", json::field<&A::id>("id"),
                           json::field<&A::request, json::AnyObject>("request"));
}

struct SubtitlesArgs {
    std::uint64_t id = 0;
    std::uint64_t run = 0;
    std::uint32_t stream = 0;
    std::uint64_t from = 0;
};
constexpr auto json_record(json::Tag<SubtitlesArgs>)
{
    using A = SubtitlesArgs;
    return json::record<A>("SubtitlesArgs", json::field<&A::id>("id"), json::field<&A::run>("run"),
                           json::field<&A::stream>("stream"), json::field<&A::from>("from"));
}

struct PlayWithArgs {
    std::uint64_t id = 0;
    std::string program;
};
constexpr auto json_record(json::Tag<PlayWithArgs>)
{
    using A = PlayWithArgs;
    return json::record<A>("PlayWithArgs", json::field<&A::id>("id"), json::field<&A::program>("appPath"));
}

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
    constexpr auto task = RowKind::async;

    // The media player.
    waiting<IdArgs>(table, task, "play_download", PlayerMissing);
    waiting<IdArgs>(table, task, "play_info", PlayerMissing);
    waiting<IdArgs>(table, plain, "play_status", PlayerMissing);
    waiting<IdArgs>(table, task, "play_probe", PlayerMissing);
    waiting<RemuxArgs>(table, task, "play_remux", PlayerMissing);
    waiting<SubtitlesArgs>(table, plain, "play_subtitles", PlayerMissing);
    waiting<PlayWithArgs>(table, task, "play_with", PlayerMissing);
    waiting<NoArgs>(table, plain, "media_players", PlayerMissing);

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
