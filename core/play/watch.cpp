#include "core/play/watch.hpp"

#include "core/engine/download_run.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/runs.hpp"
#include "core/media/tools.hpp"
#include "core/play/prepare.hpp"
#include "core/play/ready.hpp"
#include "core/play/state.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorv_core::play {

namespace fs = std::filesystem;
namespace remux = zorv_core::media::remux;

rt::Task<std::optional<fs::path>> find_ffmpeg(std::shared_ptr<manager::PlayerSession> session)
{
    auto find = [session] { return zorv_core::media::tools::ffmpeg_path(session->settings()); };
    co_return co_await rt::blocking(std::move(find));
}

rt::Task<void> learn_encoders(std::shared_ptr<manager::PlayerSession> session)
{
    // A batch of downloads that start together asks one ffmpeg, not one each.
    static std::atomic<bool> asking{false};
    if (asking.exchange(true)) co_return;
    struct Done {
        ~Done() { asking = false; }
    } const done;
    auto ffmpeg = co_await find_ffmpeg(std::move(session));
    if (!ffmpeg) co_return;
    static_cast<void>(co_await remux::lists_libx264(std::move(*ffmpeg), rt::CancelToken{}, remux::ProbeLimit));
}

namespace {

// The probe ends with `session`, the token of the window's session as it was when the probe was
// asked for: taken later, a window closed meanwhile would leave the probe waiting to its limit.
rt::Task<zorv::Expected<std::string>> probe_in_session(std::shared_ptr<manager::PlayerSession> manager_session,
                                                       std::shared_ptr<PlayServer> server, std::uint64_t download_id,
                                                       rt::CancelToken session)
{
    auto info = co_await prepare_playback(*manager_session, *server, download_id);
    if (!info) co_return zorv::unexpected(std::move(info.error()));
    if (!info->external) co_return zorv::unexpected(std::string{NotPlayableYet});
    auto ffmpeg = co_await find_ffmpeg(manager_session);
    if (!ffmpeg) co_return zorv::unexpected(std::string{FfmpegNotFound});
    // The session's token when the window is open; a probe makes no session of its own.
    auto probed = co_await remux::probe(std::move(ffmpeg), std::move(*info->external), std::move(session));
    if (!probed) co_return zorv::unexpected(std::move(probed.error()));
    co_return remux::serialize_media_probe(*probed);
}

// The page of a file asks for the probe only once it has loaded and learnt what plays, and plays
// the file only after the answer: started with the window, the probe runs while the page loads.
// Nothing when the download is no file that plays now (a stream, or not playable yet): the page
// then probes later itself, if at all.
rt::Task<std::optional<zorv::Expected<std::string>>> opening_probe(
    std::shared_ptr<manager::PlayerSession> manager_session, std::shared_ptr<PlayServer> server,
    std::uint64_t download_id, rt::CancelToken session)
{
    auto info = co_await prepare_playback(*manager_session, *server, download_id);
    if (!info || info->mode != PlayMode::File || !info->external) co_return std::nullopt;
    co_return co_await probe_in_session(std::move(manager_session), std::move(server), download_id, std::move(session));
}

// A window already open has probed its file: only a new session gets the probe of its opening.
void start_opening_probe(std::shared_ptr<manager::PlayerSession> const& manager_session,
                         std::shared_ptr<PlayServer> const& server, std::uint64_t download_id)
{
    server->set_opening_probe(download_id,
                              rt::spawn([manager_session, server, download_id, session = server->session(download_id)] {
                                  return opening_probe(manager_session, server, download_id, session);
                              }));
}

}  // namespace

rt::Task<zorv::Expected<std::string>> probe_media(std::shared_ptr<manager::PlayerSession> manager_session,
                                                  std::shared_ptr<PlayServer> server, std::uint64_t download_id)
{
    auto session = server->session(download_id);
    co_return co_await probe_in_session(std::move(manager_session), std::move(server), download_id, std::move(session));
}

rt::Task<zorv::Expected<bool>> open_for_watching(std::shared_ptr<manager::PlayerSession> session,
                                                 std::shared_ptr<manager::Runs> runs,
                                                 std::shared_ptr<PlayServer> server, std::uint64_t download_id)
{
    // Marking saves the record and starting writes the store. The session comes before the start:
    // the run asks for it when it begins.
    bool opened = false;
    auto mark = [session, runs, server, download_id, &opened] {
        auto found = session->mark_for_watching(download_id);
        if (!found) return found;
        opened = server->open_session(download_id);
        server->with_ready(download_id, [](ReadyState& ready) { ready.announced = true; });
        if (found->raised && !found->run) runs->start({download_id});
        return found;
    };
    auto found = co_await rt::blocking(std::move(mark));
    if (!found) co_return zorv::unexpected(std::string{manager::NoSuchDownload});
    if (opened) start_opening_probe(session, server, download_id);
    if (!found->raised || !found->run) co_return opened;

    auto const& run = found->run;
    run->play_while_downloading = true;
    run->live_feed.set_played(true);
    run->play_focus.notify();
    bool const processing = run->progress_copy().status == store::DownloadStatus::processing;
    if (found->kind == store::DownloadKind::site && !found->was_watched && !processing) {
        rt::spawn(restart_download(runs, download_id));
    }
    co_return opened;
}

rt::Task<zorv::Expected<remux::RemuxStart>> start_remux(std::shared_ptr<manager::PlayerSession> session,
                                                        std::shared_ptr<PlayServer> server, std::uint64_t download_id,
                                                        remux::RemuxRequest request, fs::path subtitle_folder)
{
    if (!server->has_session(download_id)) co_return zorv::unexpected(std::string{PlayerClosed});
    auto info = co_await prepare_playback(*session, *server, download_id);
    if (!info) co_return zorv::unexpected(std::move(info.error()));
    if (!info->external) co_return zorv::unexpected(std::string{NotPlayableYet});
    auto ffmpeg = co_await find_ffmpeg(session);
    if (!ffmpeg) co_return zorv::unexpected(std::string{FfmpegNotFound});

    auto const number = server->next_remux_run();
    // The subtitle files lie in a folder only this user may read: the loopback address on
    // ffmpeg's command line is no secret from other users, what it plays should be.
    std::vector<remux::SubtitleOutput> outputs;
    std::map<std::uint32_t, fs::path> subtitles;
    for (auto const stream : request.subtitle_streams) {
        auto path = subtitle_folder / (std::to_string(download_id) + "-" + std::to_string(number) + "-" +
                                       std::to_string(stream) + ".vtt");
        outputs.push_back({stream, path});
        subtitles.emplace(stream, std::move(path));
    }
    auto make_folder = [subtitle_folder] { (void)zorv_platform::create_private_folder(subtitle_folder); };
    co_await rt::blocking(std::move(make_folder));

    auto options = remux::tool_command(*ffmpeg);
    auto args = remux::ffmpeg_args(*info->external, request, outputs);
    options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto executor = co_await boost::asio::this_coro::executor;
    auto spawned = zorv_platform::process::Child::spawn(executor, std::move(options));
    if (!spawned) co_return zorv::unexpected("cannot start ffmpeg: " + spawned.error());
    auto child = std::make_shared<zorv_platform::process::Child>(std::move(*spawned));

    // Registered before its tasks start: a window closed meanwhile cancels the run at once, and
    // the run task then ends ffmpeg.
    auto run = std::make_shared<remux::RemuxRun>(executor, number, std::move(subtitles));
    server->set_current_run(download_id, run);
    auto errors = rt::spawn(remux::stderr_task(child));
    rt::spawn(remux::run_ffmpeg(run, child, std::move(errors), download_id));

    auto address = co_await server->ensure_started();
    std::optional<std::string> loopback;
    if (address) loopback = loopback_base(*address, server->token);
    co_return remux::RemuxStart{.run = number,
                                .urls = player_urls(download_id, loopback, "remux/" + std::to_string(number))};
}

}  // namespace zorv_core::play
