#!/usr/bin/env bash
# The memory the program holds with its main window and one small window open, on a private X
# server and session bus with a temporary home: the program and its WebKit helpers (the web and
# network processes), read once the file-information window of one added address is on screen
# and the figures have settled.
#
#   bench/window_memory/window_memory.sh <zorv> <zorv-test-server>
#
# Prints each process's resident (RSS), proportional (PSS) and private memory, then the figures
# and the goal line. The goal is on the resident sum, which counts the shared libraries (WebKit,
# and Mesa's LLVM on a screen without a GPU) once in every process, as a system monitor adds them
# up. Two figures beside it: the private sum (the pages no other process maps, the part that is
# the program's own) and the pages of the program and its helpers counted once however many of
# them map a page (from /proc/PID/pagemap, which names the pages only to root; "unknown" else),
# what the program really occupies. PSS is printed but not summed: it divides shared pages among
# every process of the machine that maps them, other programs' WebKit processes included, so it
# moves with whatever else runs. A machine short of memory drops clean library pages from every
# process, which lowers the resident figures too: read them with the machine's free memory.
set -euo pipefail
zorv=$(realpath "$1")
server=$(realpath "$2")
here=$(dirname "$0")
source "$here/../../tests/support/desktop_session.sh"
desktop_session /dev/null
export ZORV_NO_STATS=1 ZORV_SCREEN=1600x1000x24
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/file.bin"
"$server" --file "$work/file.bin" >"$work/server.port" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; desktop_session_end' EXIT
for _ in $(seq 1 100); do [ -s "$work/server.port" ] && break; sleep 0.1; done
port=$(head -1 "$work/server.port")

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
"$ZORV" >"$WORK/zorv.log" 2>&1 &
main=$!
shown() { xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*' | while read -r id; do xprop -id "$id" WM_NAME; done | grep -c "$1"; }
# The main window, then the address's file-information window (a later start hands it over).
for _ in $(seq 1 300); do [ "$(shown '"Zorv"')" -ge 1 ] && break; sleep 0.1; done
"$ZORV" "$ADDRESS"
for _ in $(seq 1 300); do [ "$(shown 'Download File Info')" -ge 1 ] && break; sleep 0.1; done
family() { echo "$main"; pgrep -P "$main"; }
total() { for p in $(family); do awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null; done | awk '{s += $1} END {print s + 0}'; }
# Settled: two readings a second apart within 1 %, at most 30 s.
last=0
for _ in $(seq 1 30); do
    sleep 1
    now=$(total)
    [ "$last" -gt 0 ] && [ $(( (now > last ? now - last : last - now) * 100 )) -le "$last" ] && break
    last=$now
done
rss=0; own=0
for p in $(family); do
    r=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    o=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    q=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    echo "process $(cat "/proc/$p/comm" 2>/dev/null): $((r / 1024)) MB resident, $((q / 1024)) MB proportional, $((o / 1024)) MB private"
    rss=$((rss + r)); own=$((own + o))
done
# Every present page of the family's mappings, by its page frame, counted once.
once=$(python3 - $(family) <<'PAGES' 2>/dev/null || echo unknown
import re, struct, sys
frames, hidden = set(), False
for pid in sys.argv[1:]:
    try:
        maps = open(f"/proc/{pid}/smaps").read().splitlines()
        pagemap = open(f"/proc/{pid}/pagemap", "rb")
    except OSError:
        continue
    start = end = 0
    for line in maps:
        head = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
        if head:
            start, end = int(head.group(1), 16), int(head.group(2), 16)
        elif line.startswith("Rss:") and int(line.split()[1]) > 0:
            pagemap.seek(start // 4096 * 8)
            for (entry,) in struct.iter_unpack("<Q", pagemap.read((end - start) // 4096 * 8)):
                if entry >> 63:
                    frame = entry & ((1 << 55) - 1)
                    hidden = hidden or frame == 0
                    frames.add(frame)
print("unknown" if hidden or not frames else len(frames) * 4096 // (1024 * 1024))
PAGES
)
echo "web processes: $(for p in $(family); do cat "/proc/$p/comm" 2>/dev/null; done | grep -c WebKitWebProces)"
echo "machine: $(awk '/^MemAvailable/ {print int($2 / 1024)}' /proc/meminfo) MB available"
echo "figure main window and one small window: $((rss / 1024)) MB resident summed, $((own / 1024)) MB private, $once MB counted once"
goal=350
if [ $((rss / 1024)) -le $goal ]; then verdict=met; else verdict=missed; fi
echo "goal main window and one small window: $((rss / 1024)) MB resident (target $goal MB) $verdict"
kill "$main"
wait "$main" 2>/dev/null
INSIDE
chmod +x "$work/inside.sh"
export ZORV=$zorv WORK=$work ADDRESS="http://127.0.0.1:$port/file.bin"
run_desktop "$work/inside.sh"
