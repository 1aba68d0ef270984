// The player benchmark's driver: runs the application as `zorv` does (same set-up, same embedded
// page, the data folder of the environment) and drives it from a second thread through its pages,
// as bench/player asks, with mpv beside it on the same X server. One process measures one case;
// each starts on fresh program data, so that every player window measured is the first of its
// process and pays the same start-up (the web process's media support, some 400 ms here):
//
//   complete     a download completed first; then `play_download` and the time from the call to
//                the player page's first frame, and a seek to 75 % (frame at the target); mpv on
//                the file on disk: spawn to its first frame shown, and its seek to 75 %
//   downloading  a fresh download with 4 connections, once its first 4 MiB are on disk:
//                `play_download` to the first frame; mpv on the server's address (its one
//                connection): spawn to its first frame shown
//   paced        a fresh download with 8 connections from a server that paces each one, played
//                once 256 KiB are on disk: the first frame, the playback rate (media seconds per
//                wall second of the element's currentTime over 20 s, from 1 s after the first
//                frame), a seek into a part not yet downloaded and one into a part downloaded;
//                then mpv on the server's address for its rate over the same window, and mpv's
//                seek to the same target on the file on disk
//
// mpv runs with --no-config --vo=x11 --ao=null: --vo=gpu refuses the software renderer that is all
// Xvfb offers. Its first frame is the moment it logs "first video frame after restart shown"
// (the frame handed to its video output) on its terminal output, read through a pipe; the same
// line after a seek ends mpv's seek. A small script inside mpv (bench-mpv.lua, written into the
// save folder; its lines carry "[bench_mpv]") starts the seek and prints the position for the rate.
//
// The window's frames are seen by the element's frame callback or, where the view never calls it
// (WebKitGTK on Xvfb draws the video without it), by the element's own state polled every 2 ms.
// A seek into the missing part takes its target at the middle of a key-frame interval; "its
// bytes" run from that key frame to the end of the packets up to the target (from the packet
// table bench/player writes with ffprobe), and they have arrived once the player's status shows
// them on disk (polled every 10 ms). Playing again is currentTime 0.1 s past the target.
//
//   zorv-player-bench complete <address> <save folder> <file on disk>
//   zorv-player-bench downloading <address> <save folder>
//   zorv-player-bench paced <address> <save folder> <file on disk> <packet table>
//
// Each figure is printed as "result <name> <value>" (milliseconds, or media seconds per wall
// second for a rate, or bytes); "note: ..." lines say what a figure stands on; a failed step prints
// "FAIL: <step>: <reason>" and the program ends with 1. A seek that never plays again is no
// failure: its figures are printed as "timeout".
#include "app/lib.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/web_window.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace desktop = zorv_platform::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One page call's limit; the longest waits (the download completing, the first frame) sit inside.
constexpr auto BenchCallLimit = 180s;
// The playback rate's window, after the first second of playing.
constexpr int RateWindowMs = 20000;

desktop::WebWindow* bench_window(std::string const& label) { return desktop::WebWindow::find(label); }

// Runs the body (an async function body) in the window and waits for its answer.
zorv::Expected<std::string> bench_call(std::string const& label, std::string const& body)
{
    auto promise = std::make_shared<std::promise<zorv::Expected<std::string>>>();
    auto answer = promise->get_future();
    desktop::post_to_main([promise, body, label] {
        auto* window = bench_window(label);
        if (window == nullptr) {
            promise->set_value(zorv::unexpected("no window " + label));
            return;
        }
        window->call_function(body,
                              [promise](zorv::Expected<std::string> result) { promise->set_value(std::move(result)); });
    });
    if (answer.wait_for(BenchCallLimit) != std::future_status::ready) {
        return zorv::unexpected(std::string{"the page did not answer"});
    }
    return answer.get();
}

std::string js_text(std::string const& text)
{
    std::string out{"\""};
    for (char const c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// The helpers of the main window's page: adding a fresh download and waiting on its progress.
constexpr char const* BenchMainHelpers = R"JS(
window.__bench = {
  async until(what, test, ms = 170000, every = 10) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await test();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((r) => setTimeout(r, every));
    }
  },
  // The address goes in as a user's would: a pending download whose file window takes it.
  async pending(url) {
    return await window.__zorv.invoke("new_pending_from_url", { url });
  },
  // The progress and completion windows would draw beside the player while it is measured.
  async quiet() {
    await window.__zorv.invoke("patch_settings", { patch: { showProgressDialog: false, showCompleteDialog: false } });
    return true;
  },
  // Bytes on disk: from the start of the file (the first segment's count) and in all.
  async head(id) {
    const detail = await window.__zorv.invoke("get_download", { id });
    if (detail.status === "failed") throw new Error("the download failed: " + detail.error);
    const segments = detail.segments || [];
    const first = segments.find((s) => s.start === 0);
    const total = segments.reduce((sum, s) => sum + (s.downloaded || 0), 0);
    return { bytes: first ? first.downloaded : 0, total, status: detail.status };
  },
};
return true;
)JS";

// Waits until the page of the main window answers and its helpers are defined.
bool bench_wait_for_main()
{
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        auto ready =
            bench_call("main", std::string{"if (!window.__zorv || !document.querySelector('.row, .list-body')) "
                                           "return false;\n"} +
                                   BenchMainHelpers);
        if (ready && *ready == "true") return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct BenchFailure {
    std::string step;
    std::string reason;
};

std::string bench_must(std::string const& step, std::string const& window, std::string const& body)
{
    auto result = bench_call(window, body);
    if (!result) throw BenchFailure{step, result.error()};
    return *result;
}

// The number after `"key":` in a page's JSON answer.
double bench_number(std::string const& answer, std::string const& key)
{
    auto const at = answer.find("\"" + key + "\":");
    if (at == std::string::npos) throw BenchFailure{"reading " + key, "not in " + answer};
    return std::stod(answer.substr(at + key.size() + 3));
}

bool bench_flag(std::string const& answer, std::string const& key)
{
    return answer.find("\"" + key + "\":true") != std::string::npos;
}

// How long a fresh download runs before the player is asked for it.
enum class DownloadPoint {
    head_4mib,   // the first 4 MiB of the file on disk
    total_256k,  // 256 KiB on disk in all
    completed,
};

// Adds a fresh download with the given connections, started at once, through the file window of
// a pending address, and waits for the point. Answers its id.
std::string bench_fresh_download(std::string const& address, std::string const& folder, std::string const& name,
                                 int connections, DownloadPoint point)
{
    auto const pending =
        bench_must("add " + name, "main", "return await window.__bench.pending(" + js_text(address) + ");");
    std::string const label = "fileinfo-" + pending;
    std::string const confirm =
        "if (!window.__zorv) return null;\nconst id = await window.__zorv.invoke('confirm_pending', { id: " + pending +
        ", req: { url: " + js_text(address) + ", saveDir: " + js_text(folder) + ", fileName: " + js_text(name) +
        ", startNow: true, queueId: null, duplicateAction: 'rename', maxConnections: " + std::to_string(connections) +
        " } });\n"
        "setTimeout(() => window.__zorv.invoke('close_window', { label: window.__zorv.label }).catch(() => {}), 0);\n"
        "return id;";
    zorv::Expected<std::string> id = zorv::unexpected(std::string{"no window " + label});
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        id = bench_call(label, confirm);
        if (id && *id != "null") break;
        if (!id && !id.error().starts_with("no window")) break;
        std::this_thread::sleep_for(20ms);
    }
    if (!id || *id == "null") throw BenchFailure{"add " + name, id ? "the file window did not load" : id.error()};
    std::string wait;
    switch (point) {
    case DownloadPoint::completed:
        wait =
            "await b.until('the download to complete', async () => (await b.head(id)).status === 'completed', "
            "170000, 50);\n";
        break;
    case DownloadPoint::head_4mib:
        wait =
            "await b.until('4 MiB on disk', async () => { const h = await b.head(id); "
            "if (h.status === 'completed') throw new Error('the download completed first'); "
            "return h.bytes >= 4 * 1048576; });\n";
        break;
    case DownloadPoint::total_256k:
        wait = "await b.until('256 KiB on disk', async () => (await b.head(id)).total >= 262144);\n";
        break;
    }
    bench_must("download " + name, "main",
               "const b = window.__bench;\nconst id = " + *id + ";\n" + wait + "return id;");
    return *id;
}

void bench_delete(std::string const& id)
{
    (void)bench_call("main", "await window.__zorv.invoke('delete_downloads', { ids: [" + id +
                                 "], deleteFiles: true }); return true;");
}

// A frame of the page's video that passes a test, as seen first by either of two watchers: the
// element's frame callback (the frame's presentation time), or the element's own state polled
// every 2 ms: a decoded frame at the current position and no seek under way. The answer is
// { at: performance.now() of the frame, how: "callback" or "state" }.
constexpr char const* FrameWatch = R"JS(
window.__benchFrame = (video, test, what, ms = 60000) => new Promise((resolve, reject) => {
  let done = false;
  const finish = (at, how) => { if (done) return; done = true; clearInterval(poll); clearTimeout(timer); resolve({ at, how }); };
  const timer = setTimeout(() => { if (done) return; done = true; clearInterval(poll);
    reject(new Error("no " + what + " within " + ms / 1000 + " s; error " + (video.error ? video.error.message : "none") +
      ", source " + video.currentSrc + ", ready " + video.readyState + ", at " + video.currentTime +
      ", paused " + video.paused + ", page: " + (document.querySelector(".player-window")?.textContent ?? ""))); }, ms);
  const watch = () => video.requestVideoFrameCallback((now, meta) => {
    if (test(meta.mediaTime)) finish(meta.presentationTime ?? now, "callback"); else if (!done) watch();
  });
  if (video.requestVideoFrameCallback) watch();
  const poll = setInterval(() => {
    if (video.readyState >= 2 && !video.seeking && test(video.currentTime)) finish(performance.now(), "state");
  }, 2);
});
window.__benchSleep = (ms) => new Promise((r) => setTimeout(r, ms));
)JS";

// Waits for the player window of the download and, in it, for the first frame the video shows.
// The answer is that frame's time on the wall clock (ms since the epoch), which the caller
// compares with the moment of its `play_download` call, and how it was seen.
constexpr char const* FirstFrame = R"JS(
const until = async (what, test, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + "; " + (document.querySelector(".player-window")?.textContent ?? ""));
    await new Promise((r) => setTimeout(r, 2));
  }
};
const video = await until("the video element", () => document.querySelector("video"));
if (video.readyState >= 2) throw new Error("the first frame was shown before it could be watched");
// Where the first frame waited: the page's start, its source set, its metadata in.
const steps = {};
for (const e of ["loadstart", "loadedmetadata"]) video.addEventListener(e, () => { steps[e] ??= performance.timeOrigin + performance.now(); }, { once: true });
const frame = await window.__benchFrame(video, () => true, "first frame");
return { at: performance.timeOrigin + frame.at, how: frame.how, page: performance.timeOrigin, source: steps.loadstart ?? 0, metadata: steps.loadedmetadata ?? 0 };
)JS";

// Seeks to the target (seconds) and answers the milliseconds to the first frame at or past it.
constexpr char const* SeekStep = R"JS(
const video = document.querySelector("video");
const started = performance.now();
video.currentTime = target;
// A frame lasts 1/30 s: the one that holds the target starts at most that much before it.
const frame = await window.__benchFrame(video, (t) => t >= target - 0.034, "frame at the target");
return { ms: frame.at - started, how: frame.how };
)JS";

// The playback rate: currentTime against the wall clock over the window, from 1 s after the
// first frame; with the count of samples that found the element waiting or paused.
constexpr char const* RateStep = R"JS(
const video = document.querySelector("video");
await window.__benchSleep(1000);
const first = { t: performance.now(), at: video.currentTime };
let stalled = 0, samples = 0;
while (performance.now() - first.t < windowMs) {
  await window.__benchSleep(250);
  samples++;
  if (video.paused || video.readyState < 3) stalled++;
}
const last = { t: performance.now(), at: video.currentTime };
return { rate: (last.at - first.at) / ((last.t - first.t) / 1000), stalled, samples, played: last.at };
)JS";

// Whether [lo, hi) of the file is on disk, from the player's status (ranges as fractions of the size).
constexpr char const* StatusHelpers = R"JS(
const covered = (status, lo, hi) => status.status === "completed" || (status.size > 0 && (status.ranges || []).some(([from, to]) =>
  from * status.size <= lo + 1 && (to === null || to * status.size >= hi - 1)));
const touched = (status, lo) => status.status === "completed" || (status.size > 0 && (status.ranges || []).some(([from, to]) =>
  from * status.size <= lo + 1 && (to === null || to * status.size > lo)));
const status = () => window.__zorv.invoke("play_status", { id: window.__benchId });
)JS";

// A seek into the part not downloaded: the first candidate whose bytes have not begun to arrive;
// then the times (ms from the seek) when its bytes were all on disk and when currentTime passed
// 0.1 s beyond the target; null for one that did not come within 45 s.
constexpr char const* SeekMissingStep = R"JS(
const video = document.querySelector("video");
const now = await status();
const pick = candidates.find((c) => !touched(now, c.lo));
if (!pick) return { none: true, downloaded: now.downloaded };
const started = performance.now();
video.currentTime = pick.t;
let arrived = null, playing = null;
const poll = setInterval(() => {
  if (playing === null && !video.seeking && video.currentTime >= pick.t + 0.1) playing = performance.now() - started;
}, 2);
const end = started + 45000;
while ((arrived === null || playing === null) && performance.now() < end) {
  if (arrived === null && covered(await status(), pick.lo, pick.hi)) arrived = performance.now() - started;
  await window.__benchSleep(10);
}
clearInterval(poll);
return { target: pick.t, bytes: pick.hi - pick.lo, arrived: arrived ?? "timeout", playing: playing ?? "timeout", stall_end: playing === null };
)JS";

// A target for a seek into a part on disk: preferably one not played yet (far from what was played), else
// any candidate on disk.
constexpr char const* PickDownloadedStep = R"JS(
const now = await status();
const onDisk = candidates.filter((c) => covered(now, c.lo, c.hi + 600000));
const far = onDisk.filter((c) => played.every(([a, b]) => c.t < a - 4 || c.t > b + 8));
const pick = far.length ? far[Math.floor(far.length / 2)] : onDisk[0];
if (!pick) return { none: true };
return { target: pick.t, unplayed: far.length > 0 };
)JS";

struct FirstFrameFigures {
    double ms = 0;
    bool by_callback = false;
};

// `play_download` on the download, then the first frame in its window.
FirstFrameFigures bench_open_player(std::string const& id)
{
    auto const called = bench_must(
        "play_download", "main",
        "const t = Date.now();\nawait window.__zorv.invoke('play_download', { id: " + id + " });\nreturn t;");
    std::string const label = "player-" + id;
    // The window appears while the command answers; its page is then polled for the video element.
    zorv::Expected<std::string> shown = zorv::unexpected(std::string{"not yet"});
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        shown = bench_call(label, std::string{"if (!document.querySelector('video')) return null;\n"
                                              "window.__benchId = "} +
                                      id + ";\n" + FrameWatch + FirstFrame);
        if (shown && *shown != "null") break;
        if (!shown && !shown.error().starts_with("no window")) break;
        std::this_thread::sleep_for(2ms);
    }
    if (!shown || *shown == "null") throw BenchFailure{"the first frame", shown ? "no video element" : shown.error()};
    auto const since = [&](char const* key) { return bench_number(*shown, key) - std::stod(called); };
    std::printf("note: after the call, the page started at %.0f ms, set its source at %.0f, had metadata at %.0f\n",
                since("page"), since("source"), since("metadata"));
    return {bench_number(*shown, "at") - std::stod(called), shown->find("\"how\":\"callback\"") != std::string::npos};
}

double bench_window_seek(std::string const& id, double target)
{
    auto const seek = bench_must("a seek to " + std::to_string(target), "player-" + id,
                                 "const target = " + std::to_string(target) + ";\n" + SeekStep);
    return bench_number(seek, "ms");
}

void bench_close_player(std::string const& id)
{
    // The window closes itself, as its close button would; main may not close other windows.
    (void)bench_call("player-" + id,
                     "setTimeout(() => window.__zorv.invoke('close_window', { label: window.__zorv.label })"
                     ".catch(() => {}), 0);\nreturn true;");
}

// mpv as a process on the X server, its terminal output read line by line through a pipe, each
// line with the milliseconds since the spawn.
class Mpv {
public:
    Mpv(std::string const& input, std::vector<std::string> extra)
    {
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
        started_ = Clock::now();
        int const spawned = posix_spawnp(&pid_, "mpv", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        fd_ = ends[0];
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

void bench_write_mpv_script(std::string const& folder)
{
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
        auto const line = mpv.wait_for(std::string{Marker}, 30s);
        return std::pair{line.ms, std::stod(line.text.substr(line.text.find(Marker) + Marker.size()))};
    };
    auto first = position();
    while (first.first < shown.ms + 1000) first = position();
    auto last = first;
    while (last.first < first.first + RateWindowMs) last = position();
    return (last.second - first.second) / ((last.first - first.first) / 1000);
}

void bench_result(char const* name, double value) { std::printf("result %s %.4f\n", name, value); }

void bench_result(char const* name, std::string const& answer, std::string const& key)
{
    if (answer.find("\"" + key + "\":\"timeout\"") != std::string::npos) {
        std::printf("result %s timeout\n", name);
    } else {
        bench_result(name, bench_number(answer, key));
    }
}

void bench_complete(std::string const& address, std::string const& folder, std::string const& file)
{
    auto const id = bench_fresh_download(address, folder, "bench-c.mp4", 4, DownloadPoint::completed);
    auto const shown = bench_open_player(id);
    bench_result("complete_first_frame", shown.ms);
    if (!shown.by_callback) std::printf("note: the first frame seen by the element's state, not the frame callback\n");
    // The same seek as mpv's below: to 90 s of the 120.
    bench_result("complete_seek", bench_window_seek(id, 90));
    bench_close_player(id);
    bench_delete(id);
    bench_result("mpv_complete_first_frame", bench_mpv_first_frame(file));
    bench_result("mpv_complete_seek", bench_mpv_seek(file, 90));
}

void bench_downloading(std::string const& address, std::string const& folder)
{
    auto const id = bench_fresh_download(address, folder, "bench-d.mp4", 4, DownloadPoint::head_4mib);
    auto const shown = bench_open_player(id);
    bench_result("downloading_first_frame", shown.ms);
    bench_close_player(id);
    bench_delete(id);
    bench_result("mpv_downloading_first_frame", bench_mpv_first_frame(address));
}

// The seek candidates as a page's array: one per key-frame interval, at its middle, with its bytes.
std::string bench_candidates(std::string const& table)
{
    struct Packet {
        double t = 0;
        double pos = 0;
        double size = 0;
        bool video = false;
        bool key = false;
    };
    std::vector<Packet> packets;
    std::ifstream in{table};
    std::string line;
    // ffprobe's order: codec_type,pts_time,size,pos,flags
    while (std::getline(in, line)) {
        std::stringstream fields{line};
        std::string kind, t, pos, size, flags;
        if (!std::getline(fields, kind, ',') || !std::getline(fields, t, ',') || !std::getline(fields, size, ',') ||
            !std::getline(fields, pos, ',') || !std::getline(fields, flags, ',')) {
            continue;
        }
        if (t == "N/A" || pos == "N/A") continue;
        packets.push_back(
            {std::stod(t), std::stod(pos), std::stod(size), kind == "video", flags.find('K') != std::string::npos});
    }
    if (packets.empty()) throw BenchFailure{"the packet table", "no packets in " + table};
    std::string out = "[";
    for (auto const& key : packets) {
        if (!key.video || !key.key) continue;
        // The next key frame, if any, bounds the interval.
        double next = key.t;
        for (auto const& p : packets) {
            if (p.video && p.key && p.t > key.t) next = next == key.t ? p.t : std::min(next, p.t);
        }
        if (next == key.t) continue;
        double const target = (key.t + next) / 2;
        double hi = key.pos;
        for (auto const& p : packets) {
            if (p.pos >= key.pos && p.t <= target + 0.1) hi = std::max(hi, p.pos + p.size);
        }
        if (out.size() > 1) out += ',';
        out += "{t:" + std::to_string(target) + ",lo:" + std::to_string(key.pos) + ",hi:" + std::to_string(hi) + "}";
    }
    return out + "]";
}

void bench_paced(std::string const& address, std::string const& folder, std::string const& file,
                 std::string const& table)
{
    auto const all = bench_candidates(table);
    auto const id = bench_fresh_download(address, folder, "bench-p.mp4", 8, DownloadPoint::total_256k);
    auto const shown = bench_open_player(id);
    bench_result("paced_first_frame", shown.ms);
    std::string const label = "player-" + id;
    auto const rate =
        bench_must("the playback rate", label, "const windowMs = " + std::to_string(RateWindowMs) + ";\n" + RateStep);
    bench_result("paced_rate", bench_number(rate, "rate"));
    std::printf("note: the rate's window found the element waiting or paused in %.0f of %.0f samples\n",
                bench_number(rate, "stalled"), bench_number(rate, "samples"));
    double const played_to = bench_number(rate, "played");

    // Into the missing part, from 75 % of the length on, then the rest of the file after the played part.
    std::string const candidates = "const all = " + all +
                                   ";\nconst d = all[all.length - 1].t;\n"
                                   "const candidates = [...all.filter((c) => c.t >= 0.75 * d), ...all.filter((c) => "
                                   "c.t < 0.75 * d && c.t > " +
                                   std::to_string(played_to + 10) + ")];\n";
    auto const missing =
        bench_must("the seek into the missing part", label, std::string{StatusHelpers} + candidates + SeekMissingStep);
    if (missing.find("\"none\":true") != std::string::npos) {
        std::printf("note: no part was missing at the seek\n");
        std::printf("result seek_missing_arrived timeout\nresult seek_missing_playing timeout\n");
    } else {
        double const target = bench_number(missing, "target");
        bench_result("seek_missing_target", target);
        bench_result("seek_missing_bytes", bench_number(missing, "bytes"));
        bench_result("seek_missing_arrived", missing, "arrived");
        bench_result("seek_missing_playing", missing, "playing");
        // What was played, for the seek into a part on disk: the start, and a stretch after the target.
        std::string const played = "const played = [[0, " + std::to_string(played_to) + "], [" +
                                   std::to_string(target) + ", " + std::to_string(target + 10) + "]];\n";
        auto const pick =
            bench_must("a target on disk", label,
                       std::string{StatusHelpers} + "const candidates = " + all + ";\n" + played + PickDownloadedStep);
        if (pick.find("\"none\":true") != std::string::npos) {
            std::printf("note: no part of the file was on disk for the second seek\n");
        } else {
            double const on_disk = bench_number(pick, "target");
            if (!bench_flag(pick, "unplayed"))
                std::printf("note: the seek into a part on disk went to a played part\n");
            // A window stuck after the first seek may not show this one either: that is a figure, not a failure.
            try {
                bench_result("seek_downloaded", bench_window_seek(id, on_disk));
            } catch (BenchFailure const& failure) {
                std::printf("note: the seek into a part on disk: %s\nresult seek_downloaded timeout\n",
                            failure.reason.c_str());
            }
            bench_result("seek_downloaded_target", on_disk);
            bench_result("mpv_seek_downloaded", bench_mpv_seek(file, on_disk));
        }
    }
    bench_close_player(id);
    bench_delete(id);
    bench_result("mpv_paced_rate", bench_mpv_rate(address));
}

bool bench_all(std::string const& mode, std::vector<std::string> const& args)
{
    try {
        if (!bench_wait_for_main()) throw BenchFailure{"the main window", "its page did not load"};
        bench_must("the settings", "main", "return await window.__bench.quiet();");
        bench_write_mpv_script(args[1]);
        if (mode == "complete")
            bench_complete(args[0], args[1], args[2]);
        else if (mode == "downloading")
            bench_downloading(args[0], args[1]);
        else
            bench_paced(args[0], args[1], args[2], args[3]);
        std::fflush(stdout);
        return true;
    } catch (BenchFailure const& failure) {
        std::printf("FAIL: %s: %s\n", failure.step.c_str(), failure.reason.c_str());
    } catch (std::exception const& error) {
        std::printf("FAIL: reading a figure: %s\n", error.what());
    }
    std::fflush(stdout);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string const mode = argc > 1 ? argv[1] : "";
    std::size_t const wanted = mode == "complete" ? 3 : mode == "downloading" ? 2 : mode == "paced" ? 4 : 0;
    if (wanted == 0 || static_cast<std::size_t>(argc) != wanted + 2) {
        std::fprintf(stderr,
                     "usage: %s complete <address> <save folder> <file>\n"
                     "       %s downloading <address> <save folder>\n"
                     "       %s paced <address> <save folder> <file> <packet table>\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    std::vector<std::string> const args(argv + 2, argv + argc);
    bool passed = false;
    std::thread driver([&] {
        passed = bench_all(mode, args);
        // The program ends as it does on a stop signal, through its orderly exit.
        ::kill(::getpid(), SIGTERM);
    });
    std::vector<std::string> words{argv[0]};
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    int const code = zorv_lib::run(std::span<char* const>(pointers.data(), pointers.size()));
    driver.join();
    if (code != 0) std::printf("FAIL: the program ended with %d\n", code);
    return passed && code == 0 ? 0 : 1;
}
