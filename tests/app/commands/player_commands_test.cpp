// The player's commands over an opened manager and a real player state, called as the player
// page calls them, with stand-in ffmpeg, ffprobe and player programs that record their argv.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"

#include "core/media/input_guard.hpp"
#include "core/play/session_link.hpp"
#include "core/play/state.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace play = zorv_core::play;

// A shell script made executable.
void write_player_script(fs::path const& path, std::string const& body)
{
    fs::create_directories(path.parent_path());
    zorv::test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// What ffmpeg and ffprobe are given right before the player's loopback address.
std::vector<std::string> player_input_guard()
{
    return {"-protocol_whitelist", "http,tcp", "-format_whitelist",
            std::string{zorv_core::media::input_guard::MediaDemuxers}};
}

std::vector<std::string> player_test_lines(fs::path const& path)
{
    std::ifstream in{path};
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool player_test_process_gone(int pid) { return ::kill(pid, 0) != 0; }

// PATH for the length of a test.
class ScopedPlayerPath {
public:
    explicit ScopedPlayerPath(std::string const& value)
    {
        if (auto const* old = ::getenv("PATH")) before_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPlayerPath()
    {
        if (before_) {
            ::setenv("PATH", before_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedPlayerPath(ScopedPlayerPath const&) = delete;
    ScopedPlayerPath& operator=(ScopedPlayerPath const&) = delete;

private:
    std::optional<std::string> before_;
};

class PlayerCommands : public zorv::test::OpenedManagerTest {
protected:
    PlayerCommands()
    {
        open();
        server.route("/file", [body = zorv::test::Resource::generated(1 << 20)](auto const& request) {
            return zorv::test::serve_resource(request, body);
        });
        play_server->set_manager(faces.player);
        auto context = std::make_shared<Registry>();
        put_opened(*context, faces, parts);
        context->put(std::make_shared<ProgramFacts const>(ProgramFacts{.data_dir = data_dir()}));
        context->put(std::shared_ptr<Desktop>{desktop});
        context->put(play_server);
        commands.emplace(context);
        add(completed(1, "clip.mp4", "0123456789abcdef"));
        // The stand-in ffmpeg: records its argv, then its pid (the test waits for the pid, so the
        // argv is there by then), and stays until it is ended.
        write_player_script(tools / "ffmpeg",
                            "if [ \"$1\" = -hide_banner ] && [ \"$2\" = -encoders ]; then\n"
                            "  echo ' V..... libx264 H.264'; exit 0\nfi\n"
                            "printf '%s\\n' \"$@\" > '" +
                                (temp / "ffmpeg.args").string() + ".'$$\necho $$ >> '" +
                                (temp / "ffmpeg.pids").string() + "'\nexec sleep 60\n");
        auto const patched =
            call("patch_settings", R"({"patch":{"ffmpegPath":")" + (tools / "ffmpeg").string() + R"("}})");
        EXPECT_NE(patched.find((tools / "ffmpeg").string()), std::string::npos) << patched;
    }

    ~PlayerCommands() override
    {
        for (std::uint64_t id : {1, 2, 3}) play::end_session(*play_server, *faces.player, id);
    }

    std::string call(std::string name, std::string args) { return commands->text(std::move(name), std::move(args)); }

    std::vector<int> ffmpeg_pids() const
    {
        std::vector<int> out;
        for (auto const& line : player_test_lines(temp / "ffmpeg.pids")) out.push_back(std::stoi(line));
        return out;
    }

    fs::path const tools = temp / "tools";
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::optional<CommandFixture> commands;
    // Let go before the commands' runtime, which its loopback server runs on, goes.
    std::shared_ptr<play::PlayServer> play_server = std::make_shared<play::PlayServer>();
};

TEST_F(PlayerCommands, everyRowReadsItsArgumentsAndKnowsOnlyDownloadsThatExist)
{
    struct PlayerArgCase {
        char const* name;
        char const* args;
        char const* answer;
    };
    PlayerArgCase const cases[] = {
        {"play_download", R"({"id":9})", "no such download"},
        {"play_info", R"({"id":9})", "no such download"},
        {"play_status", R"({"id":9})", "no such download"},
        {"play_probe", R"({"id":9})", "no such download"},
        {"play_with", R"({"id":9,"appPath":"/usr/bin/true"})", "no such download"},
        // Without an open player window there is no run to start.
        {"play_remux", R"({"id":1,"request":{}})", "the player closed"},
        {"play_remux", R"({"id":1,"request":[]})",
         "invalid args `request` for command `play_remux`: invalid type: sequence, expected a map"},
        {"play_remux", R"({"id":1,"request":{"start":"0"}})",
         "invalid args `request` for command `play_remux`: invalid type: string \"0\", expected f64"},
        {"play_subtitles", R"({"id":1,"run":2,"stream":4294967296,"from":0})",
         "invalid args `stream` for command `play_subtitles`: invalid value: integer `4294967296`, expected u32"},
        // No run, no cues; the offset stays.
        {"play_subtitles", R"({"id":1,"run":2,"stream":4294967295,"from":7})", R"({"cues":[],"next":7})"},
        {"play_with", R"({"id":1})", "command play_with missing required key appPath"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.name} + " " + c.args);
        EXPECT_EQ(call(c.name, c.args), c.answer);
    }
    // Nothing was opened, started or made a session of.
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_FALSE(play_server->has_session(1));
    EXPECT_FALSE(play_server->has_session(9));
}

TEST_F(PlayerCommands, playDownloadOpensThePlayerAndStartsOnlyWhatIsNotThereYet)
{
    // A completed download is only opened: nothing of it changes.
    EXPECT_EQ(call("play_download", R"({"id":1})"), "null");
    EXPECT_EQ(desktop->calls, (std::vector<std::string>{"close_window playready-1", "open_window player 1"}));
    EXPECT_TRUE(play_server->has_session(1));
    EXPECT_TRUE(play_server->with_ready(1, [](play::ReadyState& r) { return r.announced; }));
    EXPECT_FALSE(mgr->downloads().get_download(1)->play_while_downloading);
    EXPECT_FALSE(running(1));

    // A stopped one is set to play while it downloads, saved so and started; the ready check
    // stays quiet about it, as its player is open already.
    add(stopped(2, "film.mp4"));
    desktop->calls.clear();
    EXPECT_EQ(call("play_download", R"({"id":2})"), "null");
    EXPECT_EQ(desktop->calls, (std::vector<std::string>{"close_window playready-2", "open_window player 2"}));
    EXPECT_TRUE(mgr->downloads().get_download(2)->play_while_downloading);
    bool saved = false;
    for (auto const& r : mgr->store().load_downloads()) saved = saved || (r.id == 2 && r.play_while_downloading);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(
        zorv::test::eventually([&] { return running(2) || status(2) == zorv_core::store::DownloadStatus::completed; }));
    EXPECT_TRUE(play_server->with_ready(2, [](play::ReadyState& r) { return r.announced; }));

    // A window that cannot open is the answer; the download keeps what was done to it.
    desktop->open_error = "no display";
    add(stopped(3, "song.mp3"));
    EXPECT_EQ(call("play_download", R"({"id":3})"), "no display");
    EXPECT_TRUE(mgr->downloads().get_download(3)->play_while_downloading);
}

TEST_F(PlayerCommands, playInfoAndStatusDescribeTheDownload)
{
    auto const info = call("play_info", R"({"id":1})");
    EXPECT_NE(info.find(R"("mode":"file")"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("video":["zazidode://localhost/1/file/)"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("external":"http://127.0.0.1:)"), std::string::npos) << info;
    auto const status = call("play_status", R"({"id":1})");
    EXPECT_EQ(status.rfind(R"({"status":"completed","downloaded":)", 0), 0U) << status;
}

TEST_F(PlayerCommands, playRemuxRunsReplaceEachOtherAndEndWithThePlayer)
{
    ASSERT_EQ(call("play_download", R"({"id":1})"), "null");
    auto const first = call("play_remux", R"({"id":1,"request":{"subtitleStreams":[2]}})");
    // The second run replaces the first at once and ends its ffmpeg, maybe before that one has
    // written its pid: the first is seen running before it is replaced.
    ASSERT_TRUE(zorv::test::eventually([&] { return ffmpeg_pids().size() == 1; }));
    auto const second = call("play_remux", R"({"id":1,"request":{"subtitleStreams":[2]}})");
    EXPECT_EQ(first.rfind(R"({"run":1,"urls":["zazidode://localhost/1/remux/1","http://127.0.0.1:)", 0), 0U) << first;
    EXPECT_EQ(second.rfind(R"({"run":2,"urls":["zazidode://localhost/1/remux/2","http://127.0.0.1:)", 0), 0U) << second;

    ASSERT_TRUE(zorv::test::eventually([&] { return ffmpeg_pids().size() == 2; }));
    auto const pids = ffmpeg_pids();
    // The run it replaced is ended with its ffmpeg; the current one runs on.
    EXPECT_TRUE(zorv::test::eventually([&] { return player_test_process_gone(pids[0]); }));
    EXPECT_FALSE(player_test_process_gone(pids[1]));

    // ffmpeg reads the loopback address and writes the subtitle into the private play folder.
    auto const args = player_test_lines(temp / ("ffmpeg.args." + std::to_string(pids[1])));
    auto const subtitle = data_dir() / "play" / "1-2-2.vtt";
    EXPECT_NE(std::find(args.begin(), args.end(), subtitle.string()), args.end());
    auto const input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    ASSERT_NE(input + 1, args.end());
    EXPECT_EQ((input + 1)->rfind("http://127.0.0.1:", 0), 0U) << *(input + 1);
    // Read over http from the loopback address only, as a media container only.
    ASSERT_GE(input - args.begin(), 4);
    EXPECT_EQ(std::vector<std::string>(input - 4, input), player_input_guard());
    struct stat folder {};
    ASSERT_EQ(::stat((data_dir() / "play").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700U);

    // The page reads the cues of its current run only.
    zorv::test::write_file(subtitle, "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello\n\n");
    EXPECT_EQ(call("play_subtitles", R"({"id":1,"run":2,"stream":2,"from":0})"),
              R"({"cues":[{"start":1.0,"end":2.5,"text":"Hello"}],"next":45})");
    EXPECT_EQ(call("play_subtitles", R"({"id":1,"run":1,"stream":2,"from":0})"), R"({"cues":[],"next":0})");

    // The window closes: its run and ffmpeg end, and no new run starts.
    play::end_session(*play_server, *faces.player, 1);
    EXPECT_TRUE(zorv::test::eventually([&] { return player_test_process_gone(pids[1]); }));
    EXPECT_EQ(call("play_remux", R"({"id":1,"request":{}})"), "the player closed");
    EXPECT_EQ(ffmpeg_pids().size(), 2U);
}

TEST_F(PlayerCommands, playProbeAsksFfprobeThroughTheLoopbackAddressAndEndsWithThePlayer)
{
    auto const probe_args = temp / "ffprobe.args";
    write_player_script(tools / "ffprobe", "printf '%s\\n' \"$@\" > '" + probe_args.string() +
                                               "'\n"
                                               "echo '{\"format\":{\"duration\":\"12.5\"},\"streams\":[]}'\n");
    auto const probed = call("play_probe", R"({"id":1})");
    EXPECT_EQ(probed, R"({"duration":12.5,"video":null,"audio":[],"subtitles":[],"canEncodeVideo":true})");
    auto const args = player_test_lines(probe_args);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back().rfind("http://127.0.0.1:", 0), 0U) << args.back();
    ASSERT_GE(args.size(), 5U);
    EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end() - 1), player_input_guard());
    // A probe opens no session of its own.
    EXPECT_FALSE(play_server->has_session(1));

    // An ffprobe that waits for bytes ends when the player window closes. Its first run (the probe
    // started with the window) answers at once; the later ones write their pid and wait.
    auto const answered = temp / "ffprobe.answered";
    auto const pids = temp / "ffprobe.pids";
    write_player_script(tools / "ffprobe", "if [ -e '" + answered.string() + "' ]; then echo $$ >> '" + pids.string() +
                                               "'; exec sleep 60; fi\ntouch '" + answered.string() +
                                               "'\necho '{\"format\":{},\"streams\":[]}'\n");
    ASSERT_EQ(call("play_download", R"({"id":1})"), "null");
    EXPECT_EQ(call("play_probe", R"({"id":1})").rfind(R"({"duration":null,)", 0), 0U);
    // The page's own probe: once its ffprobe runs, the call holds the session it was asked in.
    std::string answer;
    std::thread caller{[&] { answer = call("play_probe", R"({"id":1})"); }};
    bool const started = zorv::test::eventually([&] { return player_test_lines(pids).size() == 1; });
    play::end_session(*play_server, *faces.player, 1);
    caller.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(answer, "the player closed");
    EXPECT_TRUE(
        zorv::test::eventually([&] { return player_test_process_gone(std::stoi(player_test_lines(pids)[0])); }));

    // The probe started with a window ends with it when the page never took it.
    ASSERT_EQ(call("play_download", R"({"id":1})"), "null");
    ASSERT_TRUE(zorv::test::eventually([&] { return player_test_lines(pids).size() == 2; }));
    play::end_session(*play_server, *faces.player, 1);
    EXPECT_TRUE(
        zorv::test::eventually([&] { return player_test_process_gone(std::stoi(player_test_lines(pids)[1])); }));
}

// The window's page asks for its probe only once it has loaded; the probe runs from the opening
// on, and the page's first request takes its answer instead of waiting for a run of its own.
TEST_F(PlayerCommands, playDownloadStartsTheProbeThatThePageThenTakes)
{
    auto const runs = temp / "ffprobe.runs";
    write_player_script(tools / "ffprobe", "echo run >> '" + runs.string() +
                                               "'\n"
                                               "echo '{\"format\":{\"duration\":\"12.5\"},\"streams\":[]}'\n");
    std::string const answer = R"({"duration":12.5,"video":null,"audio":[],"subtitles":[],"canEncodeVideo":true})";
    ASSERT_EQ(call("play_download", R"({"id":1})"), "null");
    EXPECT_TRUE(zorv::test::eventually([&] { return player_test_lines(runs).size() == 1; }));
    EXPECT_EQ(call("play_probe", R"({"id":1})"), answer);
    EXPECT_EQ(player_test_lines(runs).size(), 1U);
    // A later request (the page loaded again) probes anew, and a second play of an open window
    // starts no probe: its page has one.
    EXPECT_EQ(call("play_probe", R"({"id":1})"), answer);
    ASSERT_EQ(call("play_download", R"({"id":1})"), "null");
    EXPECT_EQ(call("play_probe", R"({"id":1})"), answer);
    EXPECT_EQ(player_test_lines(runs).size(), 3U);
}

TEST_F(PlayerCommands, playWithStartsTheProgramOnTheLoopbackAddress)
{
    auto const argv_file = temp / "player.argv";
    auto const player = tools / "vlc";
    write_player_script(player, "printf '%s\\n' \"$@\" > '" + argv_file.string() + ".part' && mv '" +
                                    argv_file.string() + ".part' '" + argv_file.string() + "'\n");
    EXPECT_EQ(call("play_with", R"({"id":1,"appPath":")" + player.string() + R"("})"), "null");
    ASSERT_TRUE(zorv::test::eventually([&] { return fs::exists(argv_file); }));
    auto const argv = player_test_lines(argv_file);
    ASSERT_EQ(argv.size(), 1U);
    EXPECT_EQ(argv[0].rfind("http://127.0.0.1:", 0), 0U) << argv[0];
    EXPECT_NE(argv[0].find("/1/file/clip%2Emp4"), std::string::npos) << argv[0];

    // What cannot start says so, with the path as given.
    for (auto const& path : {(temp / "missing" / "vlc").string(), tools.string()}) {
        SCOPED_TRACE(path);
        auto const got = call("play_with", R"({"id":1,"appPath":")" + path + R"("})");
        EXPECT_EQ(got.rfind("cannot start " + path + ": ", 0), 0U) << got;
    }
}

TEST_F(PlayerCommands, mediaPlayersListsThePlayersOnThePathFirst)
{
    write_player_script(tools / "vlc", "exit 0\n");
    write_player_script(tools / "mpv", "exit 0\n");
    ScopedPlayerPath path{tools.string() + "::" + tools.string()};
    auto const listed = call("media_players", "null");
    auto const ours = R"([{"name":"VLC","path":")" + (tools / "vlc").string() + R"("},{"name":"mpv","path":")" +
                      (tools / "mpv").string() + R"("})";
    EXPECT_EQ(listed.rfind(ours, 0), 0U) << listed;
    // The folder named twice is searched once.
    EXPECT_EQ(listed.find((tools / "vlc").string(), listed.find("mpv")), std::string::npos) << listed;
}

}  // namespace
}  // namespace zorv_lib::commands
