// The player's commands: a download played in the player window while it downloads or once it is
// complete, its status, what its media holds, the remux runs for formats the window cannot play
// itself with their subtitles, and the media player programs outside.
#include "app/shell/player.hpp"
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/manager/manager.hpp"
#include "core/play/prepare.hpp"
#include "core/play/ready.hpp"
#include "core/play/state.hpp"
#include "core/play/status.hpp"
#include "media/remux.hpp"
#include "media/tools.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_lib::commands {

namespace {

namespace play = zorv_core::play;
namespace remux = zorv_media::remux;
using zorv_core::manager::Manager;

// The sentence of a player command while the player's state is not there (before the manager
// has opened, and in tests without it).
constexpr std::string_view PlayerStateMissing = "the media player is not running";
constexpr std::string_view PlayerClosed = "the player closed";
constexpr std::string_view NotPlayableYet = "this download cannot be played yet";
constexpr std::string_view FfmpegNotFound = "ffmpeg was not found";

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

zorv::Expected<std::shared_ptr<play::PlayServer>> play_server_of(Context const& context)
{
    if (!context.player) return zorv::unexpected(std::string{PlayerStateMissing});
    return context.player;
}

zorv::Expected<std::shared_ptr<Desktop>> player_desktop_of(Context const& context)
{
    if (!context.desktop) return zorv::unexpected(std::string{"no windows in this process"});
    return context.desktop;
}

zorv_platform::Opener& player_opener_of(Context const& context)
{
    return context.opener ? *context.opener : zorv_platform::system_opener();
}

// The ffmpeg of the settings in force; looking for it reads folders, so not on the caller's thread.
rt::Task<std::optional<std::filesystem::path>> player_ffmpeg(std::shared_ptr<Manager> manager)
{
    auto find = [manager] { return zorv_media::tools::ffmpeg_path(manager->settings()); };
    co_return co_await rt::blocking(std::move(find));
}

// What the media holds, asked of ffprobe through the address an outside program reads: the
// page's answer, or the failure's text. The unplayable download is told before a missing ffmpeg;
// the probe ends with the player window.
rt::Task<zorv::Expected<std::string>> probe_download(std::shared_ptr<Manager> manager,
                                                     std::shared_ptr<play::PlayServer> server, std::uint64_t id)
{
    auto info = co_await play::prepare_playback(*manager, *server, id);
    if (!info) co_return zorv::unexpected(std::move(info.error()));
    if (!info->external) co_return zorv::unexpected(std::string{NotPlayableYet});
    auto ffmpeg = co_await player_ffmpeg(manager);
    if (!ffmpeg) co_return zorv::unexpected(std::string{FfmpegNotFound});
    // The session's token when the window is open; a probe makes no session of its own.
    auto probed = co_await remux::probe(std::move(ffmpeg), std::move(*info->external), server->session(id));
    if (!probed) co_return zorv::unexpected(std::move(probed.error()));
    co_return remux::serialize_media_probe(*probed);
}

// The page of a file asks for the probe only once it has loaded and learnt what plays, and plays
// the file only after the answer: started with the window, the probe runs while the page loads.
// Nothing when the download is no file that plays now (a stream, or not playable yet): the page
// then probes later itself, if at all.
rt::Task<std::optional<zorv::Expected<std::string>>> opening_probe(std::shared_ptr<Manager> manager,
                                                                   std::shared_ptr<play::PlayServer> server,
                                                                   std::uint64_t id)
{
    auto info = co_await play::prepare_playback(*manager, *server, id);
    if (!info || info->mode != play::PlayMode::File || !info->external) co_return std::nullopt;
    co_return co_await probe_download(std::move(manager), std::move(server), id);
}

// What `play_download` found of the download and did to its record, in the manager's state.
struct PlayRequestLook {
    bool found = false;
    bool completed = false;
    bool was_playing_while_downloading = false;
    zorv_core::store::DownloadKind kind = zorv_core::store::DownloadKind::http;
    std::shared_ptr<zorv_core::engine::DownloadRun> run;
    std::optional<zorv_core::store::DownloadRecord> to_save;  // the record after the flag was raised
};

rt::Task<Answer> play_download_row(Call call, IdArgs a, std::shared_ptr<Manager> manager)
{
    auto server = play_server_of(call.ctx());
    if (!server) co_return fail(server.error());
    auto const id = a.id;

    // One hold of the state lock: the record, the running task, and the flag raised with the
    // row marked for the next progress tick. A completed download that does not run is only
    // opened in the player: nothing of it changes.
    auto look = manager->with_state([id](Manager::State& state) {
        PlayRequestLook out;
        auto const entry = state.downloads.find(id);
        if (entry == state.downloads.end()) return out;
        auto& record = entry->second.record;
        out.found = true;
        out.completed = record.status == zorv_core::store::DownloadStatus::completed;
        out.kind = record.kind;
        out.run = entry->second.run;
        out.was_playing_while_downloading = record.play_while_downloading;
        if (!out.completed || out.run) {
            record.play_while_downloading = true;
            state.changed.insert(id);
            out.to_save = record;
        }
        return out;
    });
    if (!look.found) co_return fail(std::string{zorv_core::manager::NoSuchDownload});

    // The session first: a run started below keeps its media for the player from its start.
    bool const opened = (*server)->open_session(id);
    // Opening the player is the announcement: the ready check opens no window for it later.
    (*server)->with_ready(id, [](play::ReadyState& ready) { ready.announced = true; });

    if (look.to_save) {
        // Saving and starting write the store.
        auto save_and_start = [manager, record = std::move(*look.to_save), start = !look.run] {
            manager->store().save_download(record);
            if (start) manager->start({record.id});
        };
        co_await rt::blocking(std::move(save_and_start));
        if (look.run) {
            look.run->play_while_downloading = true;
            look.run->live_feed.set_played(true);
            look.run->play_focus.notify();
            // A site download fetched for watching later is fetched again in a form that plays
            // while it arrives; once, and not while it is already being finished.
            bool const processing = look.run->progress_copy().status == zorv_core::store::DownloadStatus::processing;
            if (look.kind == zorv_core::store::DownloadKind::site && !look.was_playing_while_downloading &&
                !processing) {
                rt::spawn(play::restart_download(manager, id));
            }
        }
    }

    // A window already open has probed its file.
    if (opened) {
        (*server)->set_opening_probe(
            id, rt::spawn([manager, server = *server, id] { return opening_probe(manager, server, id); }));
    }

    auto desktop = player_desktop_of(call.ctx());
    if (!desktop) co_return fail(desktop.error());
    auto show = [desktop = *desktop, id]() -> zorv::Expected<void> {
        (void)desktop->close_window("playready-" + std::to_string(id));
        return desktop->open_window("player", id);
    };
    auto shown = co_await on_main(call.ctx(), std::move(show));
    if (!shown) co_return fail(shown.error());
    co_return null_answer();
}

rt::Task<Answer> play_info_row(Call call, IdArgs a, std::shared_ptr<Manager> manager)
{
    auto server = play_server_of(call.ctx());
    if (!server) co_return fail(server.error());
    auto info = co_await play::prepare_playback(*manager, **server, a.id);
    if (!info) co_return fail(std::move(info.error()));
    co_return play::serialize_play_info(*info);
}

Answer play_status_row(Call const& call, IdArgs const& a, Manager& manager)
{
    auto server = play_server_of(call.ctx());
    if (!server) return fail(server.error());
    auto status = play::play_status(manager, **server, a.id);
    if (!status) return fail(std::string{zorv_core::manager::NoSuchDownload});
    return play::serialize_play_status(*status);
}

// The page's probe: the one started with its window when there is one, else a new one.
rt::Task<Answer> play_probe_row(Call call, IdArgs a, std::shared_ptr<Manager> manager)
{
    auto server = play_server_of(call.ctx());
    if (!server) co_return fail(server.error());
    std::optional<zorv::Expected<std::string>> probed;
    if (auto early = (*server)->take_opening_probe(a.id)) probed = co_await early->join();
    if (!probed) probed = co_await probe_download(manager, *server, a.id);
    co_return std::move(*probed);
}

// Starts an ffmpeg run that turns the download into fragmented MP4 for the window's media
// source, with the chosen streams and a WebVTT file per chosen subtitle stream.
rt::Task<Answer> play_remux_row(Call call, PlayRemuxArgs a, std::shared_ptr<Manager> manager)
{
    auto server = play_server_of(call.ctx());
    if (!server) co_return fail(server.error());
    auto const id = a.id;
    auto request = json::from_value<remux::RemuxRequest>(*a.request);
    if (!request) co_return fail(call.args.invalid("request", request.error()));
    if (!(*server)->has_session(id)) co_return fail(std::string{PlayerClosed});
    auto info = co_await play::prepare_playback(*manager, **server, id);
    if (!info) co_return fail(std::move(info.error()));
    if (!info->external) co_return fail(std::string{NotPlayableYet});
    auto ffmpeg = co_await player_ffmpeg(manager);
    if (!ffmpeg) co_return fail(std::string{FfmpegNotFound});

    auto const number = (*server)->next_remux_run();
    // The subtitle files lie in a folder only this user may read: the loopback address on
    // ffmpeg's command line is no secret from other users, what it plays should be.
    auto const folder = call.ctx().data_dir / "play";
    std::vector<remux::SubtitleOutput> outputs;
    std::map<std::uint32_t, std::filesystem::path> subtitles;
    for (auto const stream : request->subtitle_streams) {
        auto path =
            folder / (std::to_string(id) + "-" + std::to_string(number) + "-" + std::to_string(stream) + ".vtt");
        outputs.push_back({stream, path});
        subtitles.emplace(stream, std::move(path));
    }
    auto make_folder = [folder] { (void)zorv_platform::create_private_folder(folder); };
    co_await rt::blocking(std::move(make_folder));

    auto options = remux::tool_command(*ffmpeg);
    auto args = remux::ffmpeg_args(*info->external, *request, outputs);
    options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto executor = co_await boost::asio::this_coro::executor;
    auto spawned = zorv_platform::process::Child::spawn(executor, std::move(options));
    if (!spawned) co_return fail("cannot start ffmpeg: " + spawned.error());
    auto child = std::make_shared<zorv_platform::process::Child>(std::move(*spawned));

    // Registered before its tasks start: a window closed meanwhile cancels the run at once, and
    // the run task then ends ffmpeg.
    auto run = std::make_shared<remux::RemuxRun>(executor, number, std::move(subtitles));
    (*server)->set_current_run(id, run);
    auto errors = rt::spawn(remux::stderr_task(child));
    rt::spawn(remux::run_ffmpeg(run, child, std::move(errors), id));

    auto address = co_await (*server)->ensure_started();
    std::optional<std::string> loopback;
    if (address) loopback = play::loopback_base(*address, (*server)->token);
    remux::RemuxStart start{.run = number, .urls = play::player_urls(id, loopback, "remux/" + std::to_string(number))};
    co_return remux::serialize_remux_start(start);
}

Answer play_subtitles_row(Call const& call, PlaySubtitlesArgs const& a)
{
    auto server = play_server_of(call.ctx());
    if (!server) return fail(server.error());
    auto const run = (*server)->find_session(a.id);
    return remux::serialize_subtitles(remux::subtitle_cues(run.get(), a.run, a.stream, a.from));
}

rt::Task<Answer> play_with_row(Call call, PlayWithProgramArgs a, std::shared_ptr<Manager> manager)
{
    auto server = play_server_of(call.ctx());
    if (!server) co_return fail(server.error());
    auto info = co_await play::prepare_playback(*manager, **server, a.id);
    if (!info) co_return fail(std::move(info.error()));
    // Starting a program looks at its file first.
    auto launch = [&opener = player_opener_of(call.ctx()), program = std::move(a.program), info = std::move(*info)] {
        return player::launch_external(opener, program, info.external, info.external_audio);
    };
    auto launched = co_await rt::blocking(std::move(launch));
    if (!launched) co_return fail(std::move(launched).error());
    co_return null_answer();
}

Answer media_players_row(Call const&, NoArgs)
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
