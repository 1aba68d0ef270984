// The player's commands: a download played in the player window while it downloads or once it is
// complete, its status, what its media holds, the remux runs for formats the window cannot play
// itself with their subtitles, and the media player programs outside.
#include "app/shell/player.hpp"
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/runs.hpp"
#include "core/media/remux.hpp"
#include "core/play/prepare.hpp"
#include "core/play/state.hpp"
#include "core/play/status.hpp"
#include "core/play/watch.hpp"
#include "platform/opener.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_lib::commands {

namespace {

namespace play = zorv_core::play;
namespace remux = zorv_core::media::remux;
using zorv_core::manager::PlayerSession;

// The request is an object whose missing keys take their defaults; it is read from the object
// once that is known to be one, so that a list is refused rather than read by position.
struct PlayRemuxArgs {
    std::uint64_t id = 0;
    json::Box request;
};
constexpr auto json_record(json::Tag<PlayRemuxArgs>)
{
    using A = PlayRemuxArgs;
    return json::record<A>("PlayRemuxArgs", json::field<&A::id>("id"),
                           json::field<&A::request, json::AnyObject>("request"));
}

struct PlaySubtitlesArgs {
    std::uint64_t id = 0;
    std::uint64_t run = 0;
    std::uint32_t stream = 0;
    std::uint64_t from = 0;
};
constexpr auto json_record(json::Tag<PlaySubtitlesArgs>)
{
    using A = PlaySubtitlesArgs;
    return json::record<A>("PlaySubtitlesArgs", json::field<&A::id>("id"), json::field<&A::run>("run"),
                           json::field<&A::stream>("stream"), json::field<&A::from>("from"));
}

struct PlayWithProgramArgs {
    std::uint64_t id = 0;
    std::string program;
};
constexpr auto json_record(json::Tag<PlayWithProgramArgs>)
{
    using A = PlayWithProgramArgs;
    return json::record<A>("PlayWithProgramArgs", json::field<&A::id>("id"), json::field<&A::program>("appPath"));
}

struct MediaPlayerRow {
    std::string name;
    std::string path;
};
constexpr auto json_record(json::Tag<MediaPlayerRow>)
{
    using R = MediaPlayerRow;
    return json::record<R>("MediaPlayerRow", json::field<&R::name>("name"), json::field<&R::path>("path"));
}

using Server = std::shared_ptr<play::PlayServer>;
using Session = std::shared_ptr<PlayerSession>;

rt::Task<zorv::Expected<void>> play_download_row(Call, IdArgs a, std::shared_ptr<zorv_core::manager::Runs> runs,
                                                 Server server, Session session, std::shared_ptr<Desktop> desktop,
                                                 std::shared_ptr<MainThread const> main)
{
    auto const id = a.id;
    auto opened = co_await play::open_for_watching(std::move(session), std::move(runs), server, id);
    if (!opened) co_return fail(std::move(opened.error()));

    auto show = [desktop, id]() -> zorv::Expected<void> {
        (void)desktop->close_window("playready-" + std::to_string(id));
        return desktop->open_window("player", id);
    };
    auto shown = co_await on_main(*main, std::move(show));
    if (!shown) co_return fail(shown.error());
    co_return null_answer();
}

rt::Task<zorv::Expected<play::PlayInfo>> play_info_row(Call, IdArgs a, Session session, Server server)
{
    auto info = co_await play::prepare_playback(*session, *server, a.id);
    if (!info) co_return fail(std::move(info.error()));
    co_return std::move(*info);
}

zorv::Expected<play::PlayStatus> play_status_row(Call const&, IdArgs const& a, PlayerSession& session,
                                                 play::PlayServer& server)
{
    auto status = play::play_status(session, server, a.id);
    if (!status) return fail(std::string{zorv_core::manager::NoSuchDownload});
    return std::move(*status);
}

// The page's probe: the one started with its window when there is one, else a new one. Both
// come written already.
rt::Task<zorv::Expected<KeptText<remux::MediaProbe>>> play_probe_row(Call, IdArgs a, Session session, Server server)
{
    std::optional<zorv::Expected<std::string>> probed;
    if (auto early = server->take_opening_probe(a.id)) probed = co_await early->join();
    if (!probed) probed = co_await play::probe_media(session, server, a.id);
    if (!*probed) co_return fail(std::move(probed->error()));
    co_return KeptText<remux::MediaProbe>{std::make_shared<std::string const>(std::move(**probed))};
}

// The window's remux run for formats it cannot play itself (`play::start_remux`).
rt::Task<zorv::Expected<remux::RemuxStart>> play_remux_row(Call call, PlayRemuxArgs a, Session session, Server server,
                                                           std::shared_ptr<ProgramFacts const> program)
{
    auto const id = a.id;
    auto request = json::from_value<remux::RemuxRequest>(*a.request);
    if (!request) co_return fail(call.args.invalid("request", request.error()));
    auto start = co_await play::start_remux(session, server, id, std::move(*request), program->data_dir / "play");
    if (!start) co_return fail(std::move(start.error()));
    co_return std::move(*start);
}

zorv::Expected<remux::Subtitles> play_subtitles_row(Call const&, PlaySubtitlesArgs const& a, play::PlayServer& server)
{
    auto const run = server.find_session(a.id);
    return remux::subtitle_cues(run.get(), a.run, a.stream, a.from);
}

rt::Task<zorv::Expected<void>> play_with_row(Call, PlayWithProgramArgs a, Session session, Server server,
                                             std::shared_ptr<zorv_platform::Opener> opener)
{
    auto info = co_await play::prepare_playback(*session, *server, a.id);
    if (!info) co_return fail(std::move(info.error()));
    // Starting a program looks at its file first.
    auto launch = [opener, program = std::move(a.program), info = std::move(*info)] {
        return player::launch_external(*opener, program, info.external, info.external_audio);
    };
    auto launched = co_await rt::blocking(std::move(launch));
    if (!launched) co_return fail(std::move(launched).error());
    co_return null_answer();
}

zorv::Expected<std::vector<MediaPlayerRow>> media_players_row(Call const&, NoArgs)
{
    std::vector<MediaPlayerRow> rows;
    for (auto& found : player::media_players(player::system_player_search())) {
        rows.push_back({std::move(found.name), std::move(found.path)});
    }
    return answer(rows);
}

}  // namespace

void register_player_commands(Table& table)
{
    table.async("play_download", play_download_row);
    table.async("play_info", play_info_row);
    // The status and the subtitle cues read files, and the player list looks into folders.
    table.blocking("play_status", play_status_row);
    table.async("play_probe", play_probe_row);
    table.async("play_remux", play_remux_row);
    table.blocking("play_subtitles", play_subtitles_row);
    table.async("play_with", play_with_row);
    table.blocking("media_players", media_players_row);
}

}  // namespace zorv_lib::commands
