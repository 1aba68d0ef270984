#!/usr/bin/env bash
# The memory the program holds with its main window and one small window open, on a private X
# server and session bus with a temporary home: the program and its WebKit helpers (the web and
# network processes), read once the file-information window of one added address is on screen and
# the figures have settled, at three points: from a fresh start; after a short video of its list
# (downloaded by an earlier run on the same data folder) was played in the player window and the
# window closed; and after a long session: ten file-information windows opened and closed one
# after another, a list of 100 links and the 183 files of a site's grabber run (a second test
# server, --site) downloaded, the ten interface languages in turn, the video played again. The last
# point is read at once and again 12 s later, past the web process's next look at its memory.
# ZORV_MEMORY_STEPS=1 reads the memory after each step of the session too (the main window alone).
#
#   bench/window_memory/window_memory.sh <zorv-player-bench> <zorv-test-server>
#
# The driver (zorv-player-bench memory, bench/player_window/memory.cpp) runs the program as `zorv`
# does and reads the figures from inside it. It prints each process's resident (RSS), proportional
# (PSS), private and dirty memory, then the sums per point. The resident sum counts the shared
# libraries (WebKit, and Mesa's LLVM on a screen without a GPU) once in every process, as a system
# monitor adds them up; the proportional sum divides each shared page among the processes that map
# it, so it does not count WebKit twice for two web processes (pages that other programs of the
# machine map too, its own WebKit processes among them, count in part: the same run gives some
# 250 MB fresh on a machine where no other WebKit program runs and 150 to 180 MB beside others).
# Beside them: the private sum (the pages no other process maps, the libraries' unshared pages
# among them), the dirty sum (the pages the processes wrote: their own data, the same whatever
# else runs) and the pages counted once however many of the program's processes map a page (from
# /proc/PID/pagemap, which names the pages only to root; absent else). A machine short of memory
# drops clean library pages from every process, which lowers the resident figures too: read them
# with the machine's free memory.
#
# Goal lines, on the proportional sums: the fresh start and the long session (settled) within
# 250 MB, and the sum after the player within 10 % of the fresh one.
set -euo pipefail
driver=$(realpath "$1")
server=$(realpath "$2")
here=$(dirname "$0")
source "$here/../../tests/support/desktop_session.sh"
desktop_session /dev/null
export ZORV_NO_STATS=1 ZORV_SCREEN=1600x1000x24 GST_PLUGIN_FEATURE_RANK=fakeaudiosink:MAX
unset LSAN_OPTIONS
mkdir -p "$work/www" "$work/saved"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/www/file.bin"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -movflags +faststart "$work/www/clip.mp4"
for i in $(seq -f '%03g' 1 100); do head -c 16384 /dev/urandom >"$work/www/link$i.bin"; done
"$server" --dir "$work/www" >"$work/server.port" &
server_pid=$!
# The grabber's site: 61 pages (the start page and 60 below it, two links deep) of three archives each.
"$server" --site 60 >"$work/site.port" &
site_pid=$!
trap 'kill $server_pid $site_pid 2>/dev/null; desktop_session_end' EXIT
for _ in $(seq 1 100); do [ -s "$work/server.port" ] && [ -s "$work/site.port" ] && break; sleep 0.1; done
port=$(head -1 "$work/server.port")
site_port=$(head -1 "$work/site.port")

# The first run downloads the video; the second, a fresh start on the same data folder, is read.
code=0
run_desktop "$driver" memory-setup "http://127.0.0.1:$port/clip.mp4" "$work/saved" >"$work/setup.out" 2>&1 || code=$?
id=$(awk '$1 == "download" { print $2 }' "$work/setup.out")
if [ "$code" != 0 ] || [ -z "$id" ]; then
  tail -20 "$work/setup.out" >&2
  exit 1
fi
run_desktop "$driver" memory "http://127.0.0.1:$port/file.bin" "$id" "http://127.0.0.1:$port/link*.bin" \
  "http://127.0.0.1:$site_port/" "$work/saved" >"$work/run.out" 2>&1 || code=$?
grep -E '^(process|FAIL|note)' "$work/run.out" || true
if [ "$code" != 0 ]; then
  tail -20 "$work/run.out" >&2
  exit 1
fi
echo "machine: $(awk '/^MemAvailable/ {print int($2 / 1024)}' /proc/meminfo) MB available"
awk '
  $1 == "memory" { v[$2, $3] = $4; seen[$2] = 1 }
  function show(point, label,   once) {
    once = (point, "once_mb") in v ? v[point, "once_mb"] " MB counted once" : "pages counted once unknown"
    printf "figure %s: %d MB resident summed, %d MB proportional summed, %d MB private, %d MB dirty, %s; %d web processes\n",
      label, v[point, "rss_mb"], v[point, "pss_mb"], v[point, "private_mb"], v[point, "dirty_mb"], once,
      v[point, "web_processes"]
  }
  function goal(name, shown, target, ok) {
    printf "goal %s: %s (target %s) %s\n", name, shown, target, ok ? "met" : "missed"
    if (!ok) missed++
  }
  END {
    if (!("fresh" in seen) || !("after-player" in seen) || !("long-session-settled" in seen)) {
      print "FAIL: the driver gave no figures"; exit 1
    }
    split("after-windows after-links after-grabber after-languages after-player-again", steps, " ")
    show("fresh", "main window and one small window, fresh")
    show("after-player", "main window and one small window, after the player")
    for (i = 1; i <= 5; i++) if (steps[i] in seen) show(steps[i], "main window, " steps[i])
    show("long-session", "main window and one small window, after a long session, at once")
    show("long-session-settled", "main window and one small window, after a long session, settled")
    fresh = v["fresh", "pss_mb"]; after = v["after-player", "pss_mb"]; long = v["long-session-settled", "pss_mb"]
    goal("main window and one small window, proportional", fresh " MB", "250 MB", fresh <= 250)
    goal("memory after the player", sprintf("%d MB proportional, %.2fx the fresh %d MB", after, after / fresh, fresh),
      "≤1.10x", after <= 1.1 * fresh)
    goal("main window and one small window after a long session, proportional", long " MB", "250 MB", long <= 250)
    exit missed ? 1 : 0
  }' "$work/run.out"
