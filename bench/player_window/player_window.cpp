// The player benchmark's driver: runs the application as `zorv` does (same set-up, same embedded
// page, the data folder of the environment) and drives it from a second thread through its pages,
// as bench/player asks. One process measures one media file once, either while it downloads:
//
//   (a)    a fresh download of the address with 4 connections; once its first 4 MiB are on disk,
//          `play_download`, then the time to the player page's first frame and the latency of a
//          seek to 75 % of the length
//   (b)    mpv on the loopback address of a fresh download at the same point, spawn to exit, once
//          for the first frame and once (another fresh download) for a frame at 75 %
//
// or once it has completed:
//
//   (c)    the same two figures of the player window on a completed download
//   (base) mpv's own start-up: the same two mpv runs on the completed file on disk
//
// The two halves run in processes of their own: the first player window of a process pays for
// loading the web process's media support (some 400 ms here), and a window measured after
// another one would not, which would favour whichever half came second.
//
//   zorv-player-bench <address> <save folder> running|completed
//
// Each figure is printed as "result <name> <milliseconds>"; a failed step prints
// "FAIL: <step>: <reason>" and the program ends with 1.
#include "app/lib.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/web_window.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace desktop = zorv_platform::desktop;
using namespace std::chrono_literals;

// One page call's limit; the longest waits (the download completing, the first frame) sit inside.
constexpr auto BenchCallLimit = 180s;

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
  // Bytes on disk from the start of the file: the first segment's count.
  async head(id) {
    const detail = await window.__zorv.invoke("get_download", { id });
    if (detail.status === "failed") throw new Error("the download failed: " + detail.error);
    const first = (detail.segments || []).find((s) => s.start === 0);
    return { bytes: first ? first.downloaded : 0, status: detail.status };
  },
};
return true;
)JS";

// Waits until the page of the main window answers and its helpers are defined.
bool bench_wait_for_main()
{
    auto const end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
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

// Adds a fresh download with 4 connections, started at once, through the file window of a
// pending address, and waits until its first 4 MiB are on disk, or until it completed. Answers its id.
std::string bench_fresh_download(std::string const& address, std::string const& folder, std::string const& name,
                                 bool complete)
{
    auto const pending =
        bench_must("add " + name, "main", "return await window.__bench.pending(" + js_text(address) + ");");
    std::string const label = "fileinfo-" + pending;
    std::string const confirm =
        "if (!window.__zorv) return null;\nconst id = await window.__zorv.invoke('confirm_pending', { id: " + pending +
        ", req: { url: " + js_text(address) + ", saveDir: " + js_text(folder) + ", fileName: " + js_text(name) +
        ", startNow: true, queueId: null, duplicateAction: 'rename', maxConnections: 4 } });\n"
        "setTimeout(() => window.__zorv.invoke('close_window', { label: window.__zorv.label }).catch(() => {}), 0);\n"
        "return id;";
    zorv::Expected<std::string> id = zorv::unexpected(std::string{"no window " + label});
    auto const end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        id = bench_call(label, confirm);
        if (id && *id != "null") break;
        if (!id && !id.error().starts_with("no window")) break;
        std::this_thread::sleep_for(20ms);
    }
    if (!id || *id == "null") throw BenchFailure{"add " + name, id ? "the file window did not load" : id.error()};
    std::string const wait =
        complete ? "await b.until('the download to complete', async () => (await b.head(id)).status === 'completed', "
                   "170000, 50);\n"
                 : "await b.until('4 MiB on disk', async () => { const h = await b.head(id); "
                   "if (h.status === 'completed') throw new Error('the download completed first'); "
                   "return h.bytes >= 4 * 1048576; });\n";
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
// element's frame callback (the frame's presentation time), or, where the view never calls it
// (WebKitGTK on Xvfb draws the video without it), the element's own state polled every 2 ms: a
// decoded frame at the current position and no seek under way. The answer is
// { at: performance.now() of the frame, how: "callback" or "state" }.
constexpr char const* FrameWatch = R"JS(
window.__benchFrame = (video, test, what) => new Promise((resolve, reject) => {
  let done = false;
  const finish = (at, how) => { if (done) return; done = true; clearInterval(poll); clearTimeout(timer); resolve({ at, how }); };
  const timer = setTimeout(() => { if (done) return; done = true; clearInterval(poll);
    reject(new Error("no " + what + " within 60 s; error " + (video.error ? video.error.message : "none") +
      ", source " + video.currentSrc + ", ready " + video.readyState + ", at " + video.currentTime +
      ", paused " + video.paused + ", page: " + (document.querySelector(".player-window")?.textContent ?? ""))); }, 60000);
  const watch = () => video.requestVideoFrameCallback((now, meta) => {
    if (test(meta.mediaTime)) finish(meta.presentationTime ?? now, "callback"); else if (!done) watch();
  });
  if (video.requestVideoFrameCallback) watch();
  const poll = setInterval(() => {
    if (video.readyState >= 2 && !video.seeking && test(video.currentTime)) finish(performance.now(), "state");
  }, 2);
});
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
const frame = await window.__benchFrame(video, () => true, "first frame");
return { at: performance.timeOrigin + frame.at, how: frame.how };
)JS";

// Seeks to 75 % of the length and answers the milliseconds to the first frame at or past it,
// whether the player's status showed that point as downloaded before the seek, and the
// download's loopback address.
constexpr char const* SeekStep = R"JS(
const video = document.querySelector("video");
const until = async (what, test, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 5));
  }
};
await until("the length", () => Number.isFinite(video.duration) && video.duration > 0);
const target = video.duration * 0.75;
const status = await window.__zorv.invoke("play_status", { id: window.__benchId });
if (!Array.isArray(status.ranges)) throw new Error("play_status gave no ranges: " + JSON.stringify(status));
const there = status.ranges.some(([from, to]) => from <= target && (to === null || target < to));
const started = performance.now();
video.currentTime = target;
// A frame lasts 1/30 s: the one that holds the target starts at most that much before it.
const frame = await window.__benchFrame(video, (t) => t >= target - 0.034, "frame at the target");
video.pause();
const info = await window.__zorv.invoke("play_info", { id: window.__benchId });
return { ms: frame.at - started, how: frame.how, downloaded: there, external: info.external ?? "" };
)JS";

struct WindowFigures {
    double first_frame_ms = 0;
    double seek_ms = 0;
    bool seek_target_downloaded = false;
    std::string external;      // the download's loopback address, for outside players
    bool by_callback = false;  // both frames were seen by the frame callback, not the polled state
};

// (a) or (c): `play_download` on the download, then the first frame and the seek in its window.
WindowFigures bench_player_window(std::string const& id)
{
    auto const called = bench_must(
        "play_download", "main",
        "const t = Date.now();\nawait window.__zorv.invoke('play_download', { id: " + id + " });\nreturn t;");
    std::string const label = "player-" + id;
    // The window appears while the command answers; its page is then polled for the video element.
    zorv::Expected<std::string> shown = zorv::unexpected(std::string{"not yet"});
    auto const end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        shown = bench_call(label, std::string{"if (!document.querySelector('video')) return null;\n"
                                              "window.__benchId = "} +
                                      id + ";\n" + FrameWatch + FirstFrame);
        if (shown && *shown != "null") break;
        if (!shown && !shown.error().starts_with("no window")) break;
        std::this_thread::sleep_for(2ms);
    }
    if (!shown || *shown == "null") throw BenchFailure{"the first frame", shown ? "no video element" : shown.error()};
    WindowFigures figures;
    auto const at = shown->find("\"at\":");
    if (at == std::string::npos) throw BenchFailure{"the first frame", "no time in " + *shown};
    figures.first_frame_ms = std::stod(shown->substr(at + 5)) - std::stod(called);
    figures.by_callback = shown->find("\"how\":\"callback\"") != std::string::npos;
    auto const seek = bench_must("the seek to 75 %", label, SeekStep);
    auto const ms_at = seek.find("\"ms\":");
    if (ms_at == std::string::npos) throw BenchFailure{"the seek to 75 %", "no figure in " + seek};
    figures.seek_ms = std::stod(seek.substr(ms_at + 5));
    figures.seek_target_downloaded = seek.find("\"downloaded\":true") != std::string::npos;
    figures.by_callback = figures.by_callback && seek.find("\"how\":\"callback\"") != std::string::npos;
    // The address holds no quote: its file name is percent-encoded.
    auto const external_at = seek.find("\"external\":\"");
    if (external_at != std::string::npos) {
        auto const from = external_at + 12;
        figures.external = seek.substr(from, seek.find('"', from) - from);
    }
    // The window closes itself, as its close button would; main may not close other windows.
    (void)bench_call(label,
                     "setTimeout(() => window.__zorv.invoke('close_window', { label: window.__zorv.label })"
                     ".catch(() => {}), 0);\nreturn true;");
    return figures;
}

// mpv from spawn to exit, in milliseconds; its output goes nowhere.
double bench_mpv(std::string const& input, bool seek)
{
    std::vector<std::string> words{"mpv", "--no-config", "--vo=null", "--ao=null", "--frames=1"};
    if (seek) words.emplace_back("--start=90");
    words.push_back(input);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto const started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "mpv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw BenchFailure{"mpv", "cannot start mpv"};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw BenchFailure{"mpv on " + input, "mpv failed"};
    return ms;
}

// (b): mpv on the loopback address of a fresh download at 4 MiB. The address is the one the player
// gave for another download of this process, with this download's id: the loopback server keeps
// one token for its life and serves any download by id, with or without a player window.
double bench_mpv_on_download(std::string const& address, std::string const& folder, std::string const& name, bool seek,
                             std::string const& played_external, std::string const& played_id)
{
    auto const id = bench_fresh_download(address, folder, name, false);
    auto const marker = "/" + played_id + "/file/";
    auto const at = played_external.find(marker);
    if (at == std::string::npos) throw BenchFailure{"the loopback address", "unexpected form: " + played_external};
    auto const external = played_external.substr(0, at) + "/" + id + "/file/" + name;
    auto const ms = bench_mpv(external, seek);
    bench_delete(id);
    return ms;
}

void bench_result(char const* name, double ms) { std::printf("result %s %.1f\n", name, ms); }

void bench_running(std::string const& address, std::string const& folder)
{
    auto const running_id = bench_fresh_download(address, folder, "bench-a.mp4", false);
    auto const running = bench_player_window(running_id);
    bench_result("a_first_frame", running.first_frame_ms);
    bench_result("a_seek", running.seek_ms);
    if (running.seek_target_downloaded) std::printf("note: the seek target of (a) was already downloaded\n");
    if (!running.by_callback) std::printf("note: frames of (a) seen by the element's state, not the frame callback\n");
    bench_delete(running_id);

    bench_result("b_first_frame_raw",
                 bench_mpv_on_download(address, folder, "bench-b1.mp4", false, running.external, running_id));
    bench_result("b_seek_raw",
                 bench_mpv_on_download(address, folder, "bench-b2.mp4", true, running.external, running_id));
}

void bench_completed(std::string const& address, std::string const& folder)
{
    auto const done_id = bench_fresh_download(address, folder, "bench-c.mp4", true);
    auto const path = bench_must("the completed file", "main",
                                 "const d = await window.__zorv.invoke('get_download', { id: " + done_id +
                                     " });\nreturn d.saveDir + '/' + d.fileName;");
    auto const file = path.substr(1, path.size() - 2);
    bench_result("base_first_frame", bench_mpv(file, false));
    bench_result("base_seek", bench_mpv(file, true));
    auto const complete = bench_player_window(done_id);
    bench_result("c_first_frame", complete.first_frame_ms);
    bench_result("c_seek", complete.seek_ms);
    if (!complete.by_callback) std::printf("note: frames of (c) seen by the element's state, not the frame callback\n");
    bench_delete(done_id);
}

bool bench_all(std::string const& address, std::string const& folder, bool running)
{
    try {
        if (!bench_wait_for_main()) throw BenchFailure{"the main window", "its page did not load"};
        bench_must("the settings", "main", "return await window.__bench.quiet();");
        if (running)
            bench_running(address, folder);
        else
            bench_completed(address, folder);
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
    std::string const half = argc == 4 ? argv[3] : "";
    if (half != "running" && half != "completed") {
        std::fprintf(stderr, "usage: %s <address> <save folder> running|completed\n", argv[0]);
        return 2;
    }
    std::string const address = argv[1];
    std::string const folder = argv[2];
    bool passed = false;
    std::thread driver([&] {
        passed = bench_all(address, folder, half == "running");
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
