/*
 * Times mpv from outside: spawn to first frame, an exact seek, and the playback rate. Each
 * measuring function starts an mpv of its own, waits for marker lines in its output and computes
 * from the times those lines were read; the Mpv object kills and reaps the process when the
 * function ends. A Lua script inside mpv makes the seek and reports the positions, so
 * bench_write_mpv_script must run before those two measurements; the first frame needs no script.
 */
#include "bench/player_window/mpv.hpp"

#include "bench/player_window/driver.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorv_bench::player {

using namespace std::chrono_literals;

namespace {

// mpv as a process on the X server, its terminal output read line by line through a pipe, each
// line with the milliseconds since the spawn.
class Mpv {
public:
    Mpv(std::string const& input, std::vector<std::string> extra)
    {
        // The message level makes mpv print cplayer's verbose lines, and the marker for a shown
        // frame is one of them.
        std::vector<std::string> words{"mpv", "--no-config", "--vo=x11", "--ao=null", "--msg-level=cplayer=v"};
        for (auto& word : extra) words.push_back(std::move(word));
        words.push_back(input);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) throw BenchFailure{"mpv", "no pipe"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        // Read before the spawn, so that a line's time includes the process start.
        started_ = Clock::now();
        int const spawned = posix_spawnp(&pid_, "mpv", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        fd_ = ends[0];
        // A constructor that throws runs no destructor, so the pipe is closed by hand. For the
        // same reason the destructor's kill does not meet a pid_ of -1, which would signal every
        // process it may.
        if (spawned != 0) {
            ::close(fd_);
            throw BenchFailure{"mpv", "cannot start mpv"};
        }
    }
    Mpv(Mpv const&) = delete;
    Mpv& operator=(Mpv const&) = delete;
    ~Mpv()
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(fd_);
    }

    struct Line {
        std::string text;
        double ms = 0;
    };

    // The next line that holds `what`, within the limit; the lines before it are dropped.
    Line wait_for(std::string const& what, std::chrono::milliseconds limit)
    {
        auto const end = Clock::now() + limit;
        for (;;) {
            // Lines already read are searched first; those past the match stay queued for the next
            // call.
            while (auto line = take_line()) {
                if (line->text.find(what) != std::string::npos) return *line;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) throw BenchFailure{"mpv", "no \"" + what + "\" in time; last: " + last_};
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(left)) < 0 && errno != EINTR) throw BenchFailure{"mpv", "poll"};
            char buffer[4096];
            auto const got = ::read(fd_, buffer, sizeof buffer);
            if (got == 0) throw BenchFailure{"mpv", "ended before \"" + what + "\"; last: " + last_};
            if (got > 0) {
                // One time serves the whole chunk: when it was read here, not when mpv wrote it. A
                // line split over two reads gets the time of the read that brings its newline.
                auto const ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
                for (auto i = 0; i < got; i++) {
                    if (buffer[i] == '\n') {
                        lines_.push_back({std::move(partial_), ms});
                        partial_.clear();
                    } else {
                        partial_ += buffer[i];
                    }
                }
            }
        }
    }

private:
    std::optional<Line> take_line()
    {
        if (lines_.empty()) return std::nullopt;
        Line line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        last_ = line.text;
        return line;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    Clock::time_point started_;
    std::vector<Line> lines_;
    std::string partial_;
    std::string last_;
};

// mpv logs this for the first frame and again for the frame after a seek. The script below looks
// for the same text, so the two must change together.
constexpr char const* MpvShown = "first video frame after restart shown";

// The script inside mpv: `bench-seek=T` seeks to T (exactly) half a second after the first frame,
// `bench-pos=yes` prints the playback position every 250 ms.
constexpr char const* MpvScript = R"LUA(
local opts = { seek = "", pos = "" }
require("mp.options").read_options(opts, "bench")
mp.enable_messages("v")
local shown = 0
mp.register_event("log-message", function(e)
  if e.prefix ~= "cplayer" or not e.text:find("first video frame after restart shown", 1, true) then return end
  shown = shown + 1
  if shown == 1 and opts.seek ~= "" then
    mp.add_timeout(0.5, function() print("seeking") mp.commandv("seek", opts.seek, "absolute+exact") end)
  end
end)
if opts.pos ~= "" then
  mp.add_periodic_timer(0.25, function()
    local at = mp.get_property_number("playback-time")
    if at then print("position " .. at) end
  end)
end
)LUA";

std::string mpv_script_path;

}  // namespace

void bench_write_mpv_script(std::string const& folder)
{
    // mpv names a script after its file, so bench-mpv.lua prints under "[bench_mpv]", the prefix
    // the waits below look for.
    mpv_script_path = folder + "/bench-mpv.lua";
    std::ofstream out{mpv_script_path};
    out << MpvScript;
    if (!out) throw BenchFailure{"mpv", "cannot write " + mpv_script_path};
}

// mpv from spawn to its first frame shown.
double bench_mpv_first_frame(std::string const& input)
{
    Mpv mpv{input, {}};
    return mpv.wait_for(MpvShown, 60s).ms;
}

// mpv's seek to the target: from the script's seek to the next frame shown.
double bench_mpv_seek(std::string const& input, double target)
{
    Mpv mpv{input, {"--script=" + mpv_script_path, "--script-opts=bench-seek=" + std::to_string(target)}};
    (void)mpv.wait_for(MpvShown, 60s);
    // This wait drops everything up to the script's own line, so the next marker is the seek's
    // frame: "seeking" read at 1320 ms and the frame at 1475 ms give 155.
    auto const seeking = mpv.wait_for("[bench_mpv] seeking", 10s);
    return mpv.wait_for(MpvShown, 60s).ms - seeking.ms;
}

// mpv's playback rate over the window, from 1 s after its first frame.
double bench_mpv_rate(std::string const& input)
{
    Mpv mpv{input, {"--script=" + mpv_script_path, "--script-opts=bench-pos=yes"}};
    auto const shown = mpv.wait_for(MpvShown, 120s);
    auto position = [&] {
        constexpr std::string_view Marker = "[bench_mpv] position ";
        // From "[bench_mpv] position 1.25" the text after the marker gives 1.25 s, paired with the
        // time the line was read.
        auto const line = mpv.wait_for(std::string{Marker}, 30s);
        return std::pair{line.ms, std::stod(line.text.substr(line.text.find(Marker) + Marker.size()))};
    };
    auto first = position();
    while (first.first < shown.ms + 1000) first = position();
    auto last = first;
    while (last.first < first.first + RateWindowMs) last = position();
    // The time that really passed divides, as the last position may come a little after the
    // window's end. With 1.0 s at 1600 ms and 20.0 s at 21600 ms, 19 s played in 20 s give 0.95;
    // full speed is 1.
    return (last.second - first.second) / ((last.first - first.first) / 1000);
}

}  // namespace zorv_bench::player
