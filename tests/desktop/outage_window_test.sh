#!/usr/bin/env bash
# An outage told one way, in the real program window on a private X server of a laptop's size
# (1280 × 800) with openbox as the window manager, which places the windows and draws their title
# bars: a download runs on several connections of the loopback test server, the server goes away,
# and the list's row, the progress window's line and its connections under Details say so alike,
# counting down to the same next try, with "0 of 8 connections" and the row's amber dot, the window
# inside the screen's work area even where it stands low, its eight connections scrolling in it;
# then the same in French. Without openbox the run is skipped.
#
#   outage_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"
command -v openbox >/dev/null || { echo "no openbox here"; exit 77; }
export ZORV_SCREEN=1280x800x24
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
mkdir -p "$work/saved"
# Slow enough that the download still runs when its server goes away.
start_test_server --file "$work/big.bin" --rate-mib 1

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
openbox >/dev/null 2>&1 &
for _ in $(seq 1 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
"$DRIVER" outage "$ADDRESS" "$SERVER" "$WORK/saved" "$SHOTS" >"$WORK/run.out" 2>&1
code=$?
grep -E '^(ok|FAIL|note):' "$WORK/run.out"
[ "$code" = 0 ] || { tail -30 "$WORK/run.out"; exit 1; }
INSIDE
chmod +x "$work/inside.sh"
export DRIVER=$driver WORK=$work SHOTS=$shots ADDRESS="http://127.0.0.1:$port/big.bin" SERVER=$server_pid
run_desktop "$work/inside.sh"
# The run killed the server itself.
server_pid=""
echo "the row, the progress window's line and its connections told the outage alike, in English and in French"
