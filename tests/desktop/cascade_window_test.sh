#!/usr/bin/env bash
# Windows that do not pile up, in the real program window on a private X server and session bus
# with openbox as the window manager (the stacking, the frames and the focus are its to carry
# out): ten addresses given at start open ten file-information windows on a 1280 x 800 screen,
# each a step right and down from the one before, starting again from the top-left or moving up
# where the next step would leave the work area, so that every one stays inside it, frame and all,
# once its page has grown it to its content; one of them starts its download, and the completion
# window that opens while the others still ask stays behind them without taking the focus.
# Without openbox the run is skipped: with no window manager nothing stacks or takes the focus.
#
#   cascade_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"
command -v openbox >/dev/null || { echo "no openbox here"; exit 77; }

mkdir -p "$work/www" "$work/saved"
files=()
for i in $(seq 1 10); do
    head -c $((256 * 1024)) /dev/urandom >"$work/www/file$i.bin"
    files+=(--file "$work/www/file$i.bin")
done
start_test_server "${files[@]}"
# A laptop's screen, where ten windows reach its bottom.
export ZORV_SCREEN=1280x800x24

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
openbox >/dev/null 2>&1 &
for _ in $(seq 1 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
"$DRIVER" cascade "$PATTERN" "$WORK/saved" "$SHOTS" >"$WORK/run.out" 2>&1
code=$?
grep -E '^(ok|FAIL|note):' "$WORK/run.out"
[ "$code" = 0 ] || { tail -30 "$WORK/run.out"; exit 1; }
INSIDE
chmod +x "$work/inside.sh"
export DRIVER=$driver WORK=$work SHOTS=$shots PATTERN="http://127.0.0.1:$port/file*.bin"
run_desktop "$work/inside.sh"
echo "the ten file windows cascaded inside the work area, and the completion window stayed behind those that ask"
