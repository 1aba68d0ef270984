// The player benchmark's driver: runs the application as `zorv` does (same set-up, same embedded
// page, the data folder of the environment) and drives it from a second thread through its pages,
// as bench/player asks, with mpv and a bare GStreamer pipeline beside it on the same X server. One
// process measures one case;
// each starts on fresh program data, so that every player window measured is the first of its
// process and pays the same start-up (the web process's media support, some 400 ms here):
//
//   complete     a download completed first; then `play_download` and the time from the call to
//                the player page's first frame, and, half a second into playing, a seek to 90 s
//                of the 120 (frame at the target); the GStreamer pipeline on the download's
//                loopback address (gst.cpp) and mpv on the file on disk: each one's first frame
//                and its seek to 90 s half a second into playing
//   downloading  a fresh download with 4 connections, once its first 4 MiB are on disk:
//                `play_download` to the first frame; mpv on the server's address (its one
//                connection): spawn to its first frame shown
//   paced        a fresh download with 8 connections from a server that paces each one, played
//                once 256 KiB are on disk: the first frame, the playback rate (media seconds per
//                wall second of the element's currentTime over 20 s, from 1 s after the first
//                frame), a seek into a part not yet downloaded and one into a part downloaded;
//                then, with the window paused, mpv's seek to the same target on the file on disk
//                and the GStreamer pipeline's on the download's loopback address, and mpv on the
//                server's address for its rate over the same window
//   memory-setup, memory   the memory of the main window and one small window, from a fresh
//                start, after the player and after a long session (memory.cpp, for
//                bench/window_memory)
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
//   zorv-player-bench memory-setup <video address> <save folder>
//   zorv-player-bench memory <file address> <download id> <link address pattern> <site address> <save folder>
//
// Each figure is printed as "result <name> <value>" (milliseconds, or media seconds per wall
// second for a rate, or bytes); "note: ..." lines say what a figure stands on; a failed step prints
// "FAIL: <step>: <reason>" and the program ends with 1. A seek that never plays again is no
// failure: its figures are printed as "timeout".
//
// This file holds the page's steps and the three cases; the calls into the pages are in
// page_calls, mpv's side in mpv, the GStreamer pipeline's in gst, the memory cases in memory.
#include "app/lib.hpp"
#include "bench/player_window/driver.hpp"
#include "bench/player_window/gst.hpp"
#include "bench/player_window/memory.hpp"
#include "bench/player_window/mpv.hpp"
#include "bench/player_window/page_calls.hpp"
#include "bench/player_window/player_steps.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace zorv_bench::player {
namespace {

using namespace std::chrono_literals;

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
// The page may have started its element before it put it in the page: its metadata may be in by then.
const foundAt = performance.now();
if (video.readyState >= 2) throw new Error("the first frame was shown before it could be watched");
// Where the first frame waited: the page's start, its element in the page, its metadata in.
const steps = {};
if (video.readyState < 1) video.addEventListener("loadedmetadata", () => { steps.loadedmetadata ??= performance.timeOrigin + performance.now(); }, { once: true });
const frame = await window.__benchFrame(video, () => true, "first frame");
return { at: performance.timeOrigin + frame.at, how: frame.how, page: performance.timeOrigin, found: performance.timeOrigin + foundAt, metadata: steps.loadedmetadata ?? performance.timeOrigin + foundAt };
)JS";

// Seeks to the target (seconds) and answers the milliseconds to the first frame at or past it.
constexpr char const* SeekStep = R"JS(
const video = document.querySelector("video");
// Where the seek waited: the first of each of the element's events after it, in order.
const events = [];
const names = ["seeking", "waiting", "timeupdate", "seeked"];
const started = performance.now();
const mark = (e) => { if (!events.some(([name]) => name === e.type)) events.push([e.type, Math.round(performance.now() - started)]); };
for (const name of names) video.addEventListener(name, mark);
video.currentTime = target;
// A frame lasts 1/30 s: the one that holds the target starts at most that much before it.
const frame = await window.__benchFrame(video, (t) => t >= target - 0.034, "frame at the target");
for (const name of names) video.removeEventListener(name, mark);
return { ms: frame.at - started, how: frame.how, events: events.map(([name, ms]) => name + " " + ms).join(", ") };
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

}  // namespace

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
    std::printf("note: after the call, the page started at %.0f ms, put its element in at %.0f, had metadata at %.0f\n",
                since("page"), since("found"), since("metadata"));
    return {bench_number(*shown, "at") - std::stod(called), shown->find("\"how\":\"callback\"") != std::string::npos};
}

namespace {

double bench_window_seek(std::string const& id, double target)
{
    auto const seek = bench_must("a seek to " + std::to_string(target), "player-" + id,
                                 "const target = " + std::to_string(target) + ";\n" + SeekStep);
    auto const events = seek.find("\"events\":\"");
    if (events != std::string::npos) {
        auto const from = events + 10;
        std::printf("note: the seek to %.1f s: the element's events after it (ms): %s\n", target,
                    seek.substr(from, seek.find('"', from) - from).c_str());
    }
    return bench_number(seek, "ms");
}

// The address an outside program reads the download at: the loopback server's, which the window's
// element reads too.
std::string bench_loopback_address(std::string const& id)
{
    auto const answer = bench_must("the loopback address", "player-" + id,
                                   "return (await window.__zorv.invoke('play_info', { id: " + id + " })).external;");
    if (answer.size() < 2 || answer.front() != '"') throw BenchFailure{"the loopback address", "none: " + answer};
    return answer.substr(1, answer.size() - 2);
}

}  // namespace

void bench_close_player(std::string const& id)
{
    // The window closes itself, as its close button would; main may not close other windows.
    (void)bench_call("player-" + id,
                     "setTimeout(() => window.__zorv.invoke('close_window', { label: window.__zorv.label })"
                     ".catch(() => {}), 0);\nreturn true;");
}

namespace {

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
    // The same seek as the peers' below: half a second into playing, to 90 s of the 120.
    (void)bench_call("player-" + id, "await window.__benchSleep(500);\nreturn true;");
    bench_result("complete_seek", bench_window_seek(id, 90));
    auto const loopback = bench_loopback_address(id);
    bench_close_player(id);
    auto const gst = bench_gst_seek(loopback, 90);
    bench_result("gst_complete_first_frame", gst.first_frame_ms);
    bench_result("gst_complete_seek", gst.seek_ms);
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
            // The peers play alone: the window's playback would take their processor time.
            bench_must("a pause", label, "document.querySelector('video').pause();\nreturn true;");
            bench_result("mpv_seek_downloaded", bench_mpv_seek(file, on_disk));
            // The same stack without WebKit, on the same download through the same loopback server.
            bench_result("gst_seek_downloaded", bench_gst_seek(bench_loopback_address(id), on_disk).seek_ms);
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
        if (mode == "memory-setup") {
            bench_memory_setup(args[0], args[1]);
            std::fflush(stdout);
            return true;
        }
        if (mode == "memory") {
            bench_window_memory(args[0], args[1], args[2], args[3], args[4]);
            std::fflush(stdout);
            return true;
        }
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
}  // namespace zorv_bench::player

int main(int argc, char** argv)
{
    std::string const mode = argc > 1 ? argv[1] : "";
    // The GStreamer peer's own process (bench_gst_seek starts it).
    if (mode == "gst" && argc == 4) return zorv_bench::player::gst_peer_main(argv[2], std::strtod(argv[3], nullptr));
    // The memory reader's own process (bench_window_memory starts it).
    if (mode == "memory-read" && argc == 4)
        return zorv_bench::player::bench_memory_read_main(argv[2], std::atoi(argv[3]));
    std::size_t const wanted = mode == "complete"       ? 3
                               : mode == "downloading"  ? 2
                               : mode == "paced"        ? 4
                               : mode == "memory-setup" ? 2
                               : mode == "memory"       ? 5
                                                        : 0;
    if (wanted == 0 || static_cast<std::size_t>(argc) != wanted + 2) {
        std::fprintf(stderr,
                     "usage: %s complete <address> <save folder> <file>\n"
                     "       %s downloading <address> <save folder>\n"
                     "       %s paced <address> <save folder> <file> <packet table>\n"
                     "       %s memory-setup <video address> <save folder>\n"
                     "       %s memory <file address> <download id> <link address pattern> <site address> "
                     "<save folder>\n",
                     argv[0], argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    std::vector<std::string> const args(argv + 2, argv + argc);
    bool passed = false;
    std::thread driver([&] {
        passed = zorv_bench::player::bench_all(mode, args);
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
