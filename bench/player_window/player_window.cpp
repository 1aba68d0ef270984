// The player benchmark's driver: runs the application as `zorv` does (same set-up, same embedded
// page, the data folder of the environment) and drives it from a second thread through its pages,
// as bench/player asks. One process measures one media file once:
//
//   (a)    a fresh download of the address with 4 connections; once its first 4 MiB are on disk,
//          `play_download`, then the time to the player page's first frame and the latency of a
//          seek to 75 % of the length
//   (b)    mpv on the loopback address of a fresh download at the same point, spawn to exit, once
//          for the first frame and once (another fresh download) for a frame at 75 %
//   (c)    the same two figures of the player window on a completed download
//   (base) mpv's own start-up: the same two mpv runs on the completed file on disk
//
//   zorv-player-bench <address> <save folder>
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
  async add(url, dir, name) {
    return await window.__zorv.invoke("add_download", { req: { url, saveDir: dir, fileName: name, startNow: true,
      queueId: null, duplicateAction: "rename", maxConnections: 4 } });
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

// Adds a fresh download and waits until its first 4 MiB are on disk, or until it completed.
std::string bench_fresh_download(std::string const& address, std::string const& folder, std::string const& name,
                                 bool complete)
{
    std::string const wait = complete
                                 ? "await b.until('the download to complete', async () => (await b.head(id)).status "
                                   "=== 'completed', 170000, 50);\n"
                                 : "await b.until('4 MiB on disk', async () => { const h = await b.head(id); "
                                   "if (h.status === 'completed') throw new Error('the download completed first'); "
                                   "return h.bytes >= 4 * 1048576; });\n";
    return bench_must("add " + name, "main",
                      "const b = window.__bench;\nconst id = await b.add(" + js_text(address) + ", " + js_text(folder) +
                          ", " + js_text(name) + ");\n" + wait + "return id;");
}

void bench_delete(std::string const& id)
{
    (void)bench_call("main", "await window.__zorv.invoke('delete_downloads', { ids: [" + id +
                                 "], deleteFiles: true }); return true;");
}

// Waits for the player window of the download and, in it, for the first frame the video presents.
// The answer is that frame's presentation time on the wall clock (ms since the epoch), which the
// caller compares with the moment of its `play_download` call.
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
if (video.readyState >= 2 && video.currentTime > 0) throw new Error("the first frame was shown before it could be watched");
return await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("no frame within 60 s; error " + (video.error ? video.error.message : "none"))), 60000);
  video.requestVideoFrameCallback((now, meta) => { clearTimeout(timer); resolve(performance.timeOrigin + (meta.presentationTime ?? now)); });
});
)JS";

// Seeks to 75 % of the length and answers the milliseconds to the first frame at or past it,
// with whether the player's status showed that point as downloaded before the seek.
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
const status = await window.__zorv.invoke("play_status", { id: window.__benchId }).catch(() => ({}));
const there = (status.ranges || []).some(([from, to]) => from <= target && (to === null || target < to));
const started = performance.now();
video.currentTime = target;
const shown = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("no frame at the target within 60 s")), 60000);
  const watch = () => video.requestVideoFrameCallback((now, meta) => {
    // A frame lasts 1/30 s: the one that holds the target starts at most that much before it.
    if (meta.mediaTime >= target - 0.034) { clearTimeout(timer); resolve(meta.presentationTime ?? now); }
    else watch();
  });
  watch();
});
video.pause();
localStorage.clear();
return JSON.stringify({ ms: shown - started, downloaded: there, complete: status.status === "completed" });
)JS";

struct WindowFigures {
    double first_frame_ms = 0;
    double seek_ms = 0;
    bool seek_target_downloaded = false;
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
                                      id + ";\n" + FirstFrame);
        if (shown && *shown != "null") break;
        if (!shown && !shown.error().starts_with("no window")) break;
        std::this_thread::sleep_for(2ms);
    }
    if (!shown || *shown == "null") throw BenchFailure{"the first frame", shown ? "no video element" : shown.error()};
    WindowFigures figures;
    figures.first_frame_ms = std::stod(*shown) - std::stod(called);
    auto const seek = bench_must("the seek to 75 %", label, SeekStep);
    auto const ms_at = seek.find("\"ms\":");
    figures.seek_ms = std::stod(seek.substr(ms_at + 5));
    figures.seek_target_downloaded = seek.find("\"downloaded\":true") != std::string::npos;
    (void)bench_call("main",
                     "await window.__zorv.invoke('close_window', { label: " + js_text(label) + " }); return true;");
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

// (b): mpv on the loopback address of a fresh download at 4 MiB.
double bench_mpv_on_download(std::string const& address, std::string const& folder, std::string const& name, bool seek)
{
    auto const id = bench_fresh_download(address, folder, name, false);
    auto const external = bench_must("play_info", "main",
                                     "const info = await window.__zorv.invoke('play_info', { id: " + id +
                                         " });\nif (!info.external) throw new Error('no external address: ' + "
                                         "JSON.stringify(info));\nreturn info.external;");
    // The answer is a JSON text.
    auto const ms = bench_mpv(external.substr(1, external.size() - 2), seek);
    bench_delete(id);
    return ms;
}

void bench_result(char const* name, double ms) { std::printf("result %s %.1f\n", name, ms); }

bool bench_all(std::string const& address, std::string const& folder)
{
    try {
        if (!bench_wait_for_main()) throw BenchFailure{"the main window", "its page did not load"};
        bench_must("the settings", "main", "return await window.__bench.quiet();");
        auto const running_id = bench_fresh_download(address, folder, "bench-a.mp4", false);
        auto const running = bench_player_window(running_id);
        bench_result("a_first_frame", running.first_frame_ms);
        bench_result("a_seek", running.seek_ms);
        if (running.seek_target_downloaded) std::printf("note: the seek target of (a) was already downloaded\n");
        bench_delete(running_id);

        bench_result("b_first_frame_raw", bench_mpv_on_download(address, folder, "bench-b1.mp4", false));
        bench_result("b_seek_raw", bench_mpv_on_download(address, folder, "bench-b2.mp4", true));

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
        bench_delete(done_id);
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
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <address> <save folder>\n", argv[0]);
        return 2;
    }
    std::string const address = argv[1];
    std::string const folder = argv[2];
    bool passed = false;
    std::thread driver([&] {
        passed = bench_all(address, folder);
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
