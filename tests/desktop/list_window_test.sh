#!/usr/bin/env bash
# A long link list and a question in sight, in the real program window on a private X server and
# session bus with a temporary data folder. A batch pattern of 200 small files of the loopback test
# server goes through the link list's window with the progress and completion windows switched on:
# all 200 arrive as served, no window opens for any of them, one desktop notification tells the
# end, and the program still answers. Then a single address is added; while its completion window
# covers the middle of the screen, the delete question comes up in front of it with the keyboard
# focus. The notifications are read off the session bus. Screenshots are left in the given folder.
#
# The session has a window manager, openbox (scripts/install-deps installs it), as the question's
# fault lives there: a window manager keeps the program's dialog-like windows above its main
# window. Without openbox the run goes on without a window manager and says so.
#
#   list_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"

mkdir -p "$work/www" "$work/saved"
files=()
for i in $(seq -f '%03g' 1 200); do
    head -c 4096 /dev/urandom >"$work/www/file$i.bin"
    files+=(--file "$work/www/file$i.bin")
done
head -c $((256 * 1024)) /dev/urandom >"$work/www/single.bin"
files+=(--file "$work/www/single.bin")
start_test_server "${files[@]}"

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
if command -v openbox >/dev/null; then
    openbox --config-file /dev/null >/dev/null 2>&1 &
    # Up once it names itself on the root window; without xprop to look, a second is plenty.
    if command -v xprop >/dev/null; then
        for _ in $(seq 1 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
    else
        sleep 1
    fi
else
    echo "note: no openbox here; the question is asked without a window manager"
fi
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" >"$WORK/notes.txt" 2>/dev/null &
monitor=$!
sleep 0.3
"$DRIVER" list "$PATTERN" "$WORK/saved" "$SINGLE" "$SHOTS" >"$WORK/run.out" 2>&1
code=$?
sleep 0.5
kill "$monitor" 2>/dev/null
grep -E '^(ok|FAIL|note):' "$WORK/run.out"
[ "$code" = 0 ] || { tail -30 "$WORK/run.out"; exit 1; }
INSIDE
chmod +x "$work/inside.sh"
export DRIVER=$driver WORK=$work SHOTS=$shots PATTERN="http://127.0.0.1:$port/file*.bin" SINGLE="http://127.0.0.1:$port/single.bin"
run_desktop "$work/inside.sh"

for served in "$work"/www/file*.bin; do
    cmp "$served" "$work/saved/$(basename "$served")" || { echo "FAIL: $(basename "$served") differs from the served file"; exit 1; }
done
[ "$(ls "$work/saved" | grep -c '^file')" = 200 ] || { echo "FAIL: the folder holds $(ls "$work/saved" | wc -l) files"; exit 1; }

# Each Notify call: its title and body are the 3rd and 4th of its strings.
notes=$(awk '/member=Notify/ {n = 0; next} /^   string / {n++; if (n == 3) title = $0; if (n == 4) print title " | " $0}' "$work/notes.txt" |
    sed -E 's/   string "([^"]*)"/\1/g')
echo "notifications: ${notes:-none}"
[ "$(printf '%s\n' "$notes" | grep -c .)" = 1 ] || { echo "FAIL: not one notification"; exit 1; }
[ "$notes" = "Downloads finished | 200 downloads finished" ] || { echo "FAIL: the notification says $notes"; exit 1; }
echo "200 files arrived through the link list without a window each, one notification told the end, and the question came in front"
