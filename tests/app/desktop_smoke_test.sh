#!/usr/bin/env bash
# Starts the real program on a private X server and session bus with a temporary data folder and
# checks, as a user would see it: the main window shows the embedded page (the built front end),
# the page's commands reach the dispatcher and the shell, a second start hands its arguments to
# the first (whose address then downloads from a loopback server), an address copied to the
# clipboard opens its file-information window, start at login follows launchOnStartup (off: an
# entry left before is removed), the program registers its link scheme for the user, it ends with
# code 0 on SIGTERM, and a start whose set-up fails ends with 1 and leaves the next start free to
# run, also while the run before it still holds the data folder for a moment.
#
#   desktop_smoke_test.sh <zorv executable> <leak suppressions> <zorv-test-server> <embedded page folder>
#
# A build without web/dist embeds the stand-in page of app/placeholder, which shows other colours
# and reports other things when it is ready.
set -euo pipefail

zorv=$(realpath "$1")
suppressions=$(realpath "$2")
server=$(realpath "$3")
case "${4:-}" in
*/app/placeholder) export EXPECTED_PIXELS="srgb(29,36,51) srgb(29,36,51)" STANDIN=1 ;;
*) export EXPECTED_PIXELS="srgb(255,255,255) srgb(230,233,239)" STANDIN=0 ;;
esac
source "$(dirname "$0")/../support/desktop_session.sh"
desktop_session "$suppressions"
export ZORV_LOG="info,zorv_lib::shell=debug"

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
# The log file is flushed on warnings only; standard error carries every line at once.
log=$WORK/zorv.out
fail() { echo "FAIL: $*"; exit 1; }

# What the clipboard holds when the program starts is never offered. xclip in the foreground
# owns the selection until another owner takes it.
clip() { printf '%s' "$1" | xclip -selection clipboard -quiet >/dev/null 2>&1 & }
clip "http://127.0.0.1:9/before-start.zip"

# An entry left by an earlier start: with launchOnStartup off (the default) the start removes it.
mkdir -p "$XDG_CONFIG_HOME/autostart"
printf '[Desktop Entry]\nType=Application\nExec=%s --background\n' "$ZORV" >"$XDG_CONFIG_HOME/autostart/zorv.desktop"

"$ZORV" >"$WORK/zorv.out" 2>&1 &
pid=$!
# The page asks for the program's identity as it starts; its answer shows that the embedded page
# loaded and reached the command dispatcher through the shell's bridge.
# The page's theme goes to its window through the shell's own window commands.
answered() {
    grep -q "command app_info from main: answered" "$log" 2>/dev/null &&
        { [ "$STANDIN" = 1 ] || grep -q "command plugin:window|set_theme from main: answered" "$log"; }
}
for _ in $(seq 1 300); do
    answered && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
done
answered || fail "the page's commands did not answer: $(grep 'command ' "$log" | head)"
# The permission table holds for the real page too: the main window may not retitle itself.
if grep -q "command plugin:window|set_title from main: answered" "$log"; then fail "set_title allowed to main"; fi
# The page reports ready once its settings and its list have loaded; while the back end cannot
# answer those yet, the window comes up after its fallback delay instead.
for _ in $(seq 1 100); do grep -q "startup: page ready" "$log" && break; sleep 0.1; done
ready=$(grep "startup: page ready" "$log")
if [ "$STANDIN" = 1 ]; then
    grep -q '"refused":"Command close_window not allowed by ACL"' <<<"$ready" || fail "no ACL refusal: $ready"
elif [ -n "$ready" ]; then
    grep -q '{"label":"main","ms":[0-9]*}' <<<"$ready" || fail "not the page's ready report: $ready"
else
    grep -Eq "command (get_settings|list_downloads) from main: failed" "$log" || fail "the page never reported ready"
    echo "note: the page's settings or list did not load, so it sent no ready report"
fi

# The window is shown once the page is ready (or after the fallback); wait until the page's list
# (white in the light theme) and its side panel are on screen.
shown=""
for _ in $(seq 1 100); do
    import -window root "$WORK/shot.png" 2>/dev/null
    shown=$(convert "$WORK/shot.png" -format '%[pixel:p{600,600}] %[pixel:p{200,560}]' info: 2>/dev/null || true)
    [ "$shown" = "$EXPECTED_PIXELS" ] && break
    sleep 0.1
done
[ "$shown" = "$EXPECTED_PIXELS" ] || fail "the page is not on screen (pixels $shown)"
[ -n "${ZORV_SCREENSHOT:-}" ] && cp "$WORK/shot.png" "$ZORV_SCREENSHOT"

# An address copied anywhere becomes an offer: its file-information window opens (the program
# polls the clipboard every 700 ms). Only this copy is offered, not the one from before the start.
# The page took far longer than one poll to show, so an offer of the old text would be here.
grep -q "startup: shell running" "$log" || fail "the program did not finish its start"
if grep -q "opened window fileinfo-" "$log"; then fail "what the clipboard held at the start was offered"; fi
clip "http://127.0.0.1:9/copied.zip"
for _ in $(seq 1 100); do grep -Eq "opened window fileinfo-[0-9]+ " "$log" && break; sleep 0.1; done
grep -Eq "opened window fileinfo-[0-9]+ " "$log" || fail "the copied address was not offered: $(grep -i 'clipboard\|window' "$log" | tail)"

# A second start hands its arguments to the first and ends at once with 0; the first adds the
# address without a window and the file arrives from the loopback server.
head -c 3000000 /dev/urandom >"$WORK/payload.bin"
"$SERVER" --file "$WORK/payload.bin" >"$WORK/server.port" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null' EXIT
for _ in $(seq 1 100); do [ -s "$WORK/server.port" ] && break; sleep 0.1; done
port=$(head -1 "$WORK/server.port")
[ -n "$port" ] || fail "the test server did not start"
"$ZORV" --add "http://127.0.0.1:$port/payload.bin" --dir "$WORK/downloads" --silent >"$WORK/second.out" 2>&1 \
    || fail "the second start ended with $?"
grep -q "handed the arguments to the running Zorv" "$WORK/second.out" || fail "the second start did not hand over"
for _ in $(seq 1 100); do grep -q "second start with 5 arguments" "$log" && break; sleep 0.1; done
grep -q "second start with 5 arguments" "$log" || fail "the first start did not receive the arguments"
for _ in $(seq 1 300); do cmp -s "$WORK/payload.bin" "$WORK/downloads/payload.bin" && break; sleep 0.1; done
cmp "$WORK/payload.bin" "$WORK/downloads/payload.bin" || fail "the added address did not download: $(tail -20 "$log")"

# Start at login follows the setting, off by default; the link scheme is the user's own.
[ ! -e "$XDG_CONFIG_HOME/autostart/zorv.desktop" ] \
    || fail "start at login is on although launchOnStartup is off: $(cat "$XDG_CONFIG_HOME/autostart/zorv.desktop")"
grep -q '^MimeType=x-scheme-handler/zorv;$' "$XDG_DATA_HOME/applications/zorv.desktop" || fail "no link scheme handler"
grep -q '^x-scheme-handler/zorv=zorv.desktop' "$XDG_CONFIG_HOME/mimeapps.list" \
    || fail "the handler is not the default: $(cat "$XDG_CONFIG_HOME/mimeapps.list" 2>&1)"

kill -TERM "$pid"
wait "$pid"
code=$?
[ "$code" = 0 ] || fail "exit code $code: $(tail -20 "$log")"
grep -q "exiting with code 0" "$log" || fail "no orderly exit in the log"

# The log file: every line in one form (UTC time to the microsecond, the level five wide in
# capitals, the module path), and the start names the version and the data folder.
logfile=$XDG_DATA_HOME/zorv/logs/zorv.log
form='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: '
starting=$(grep -F " INFO zorv_lib: Zorv " "$logfile" | grep -F " starting, data in $XDG_DATA_HOME/zorv" | head -1)
grep -Eq "$form" <<<"$starting" || fail "no start line in the log file: $(head -3 "$logfile")"
odd=$(grep -E '^[0-9]{4}-' "$logfile" | grep -Ev "$form" | head -3)
[ -z "$odd" ] || fail "log lines out of form: $odd"

# A set-up that fails (the database cannot be opened) shows its error and ends with 1 once the
# error box goes, giving back the single-instance guard: the next start runs by itself.
database=$XDG_DATA_HOME/zorv/zorv.db
mv "$database" "$WORK/zorv.db.kept"
mkdir "$database"
"$ZORV" >"$WORK/broken.out" 2>&1 &
broken=$!
for _ in $(seq 1 300); do grep -q "Zorv cannot start" "$WORK/broken.out" && break; sleep 0.1; done
grep -q "Zorv cannot start" "$WORK/broken.out" || fail "the failed set-up was not reported: $(tail "$WORK/broken.out")"
for _ in $(seq 1 100); do xwininfo -root -tree | grep -q '^ *0x[0-9a-f]* "Zorv"' && break; sleep 0.1; done
xwininfo -root -tree | grep -q '^ *0x[0-9a-f]* "Zorv"' || fail "no error box on screen"
kill -0 "$broken" 2>/dev/null || fail "the program ended before its error box was dismissed"
kill -TERM "$broken"
wait "$broken"
code=$?
[ "$code" = 1 ] || fail "a failed set-up ended with $code"
rmdir "$database"
mv "$WORK/zorv.db.kept" "$database"
# A run that is still ending holds the data folder for a moment: the next start waits for it
# instead of giving up. flock(1) holds the lock for a second here.
lockfile=$XDG_DATA_HOME/zorv/zorv.lock
flock "$lockfile" sleep 1 &
holder=$!
for _ in $(seq 1 100); do flock -n "$lockfile" true || break; sleep 0.01; done
"$ZORV" >"$WORK/after.out" 2>&1 &
after=$!
wait "$holder"
for _ in $(seq 1 300); do grep -q "startup: shell running" "$WORK/after.out" && break; sleep 0.1; done
grep -q "startup: shell running" "$WORK/after.out" || fail "the start after a failed one did not run: $(tail "$WORK/after.out")"
kill -TERM "$after"
wait "$after" || fail "the start after a failed one ended with $?"
echo "desktop smoke test passed"
INSIDE
chmod +x "$work/inside.sh"
export ZORV=$zorv WORK=$work SERVER=$server
run_desktop "$work/inside.sh"
