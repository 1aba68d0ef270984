#!/usr/bin/env bash
# Starts the real program on a private X server and session bus with a temporary data folder and
# checks, as a user would see it: the main window shows the embedded page (the built front end),
# the page's commands reach the dispatcher and the shell, a second start hands its arguments to
# the first, and the program ends with code 0 on SIGTERM.
#
#   desktop_smoke_test.sh <zorv executable> <leak suppressions> <the embedded page's folder>
#
# A build without web/dist embeds the stand-in page of app/placeholder, which shows other colours
# and has no window commands to check.
set -euo pipefail

zorv=$(realpath "$1")
suppressions=$(realpath "$2")
case "${3:-}" in
*/app/placeholder) export EXPECTED_PIXELS="srgb(29,36,51) srgb(29,36,51)" STANDIN=1 ;;
*) export EXPECTED_PIXELS="srgb(255,255,255) srgb(230,233,239)" STANDIN=0 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
export NO_AT_BRIDGE=1
export ZORV_LOG="info,zorv_lib::shell=debug"

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
# The log file is flushed on warnings only; standard error carries every line at once.
log=$WORK/zorv.out
fail() { echo "FAIL: $*"; exit 1; }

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

# The window is shown once the page is ready (or after the fallback); wait until the page's list
# (white in the light theme) and its side panel are on screen.
shown=""
for _ in $(seq 1 100); do
    import -window root "$WORK/shot.png" 2>/dev/null
    shown=$(convert "$WORK/shot.png" -format '%[pixel:p{600,600}] %[pixel:p{100,400}]' info: 2>/dev/null || true)
    [ "$shown" = "$EXPECTED_PIXELS" ] && break
    sleep 0.1
done
[ "$shown" = "$EXPECTED_PIXELS" ] || fail "the page is not on screen (pixels $shown)"
[ -n "${ZORV_SCREENSHOT:-}" ] && cp "$WORK/shot.png" "$ZORV_SCREENSHOT"

# A second start hands its arguments to the first and ends at once with 0.
"$ZORV" --add https://example.invalid/file.bin --silent >"$WORK/second.out" 2>&1 || fail "the second start ended with $?"
grep -q "handed the arguments to the running Zorv" "$WORK/second.out" || fail "the second start did not hand over"
for _ in $(seq 1 100); do grep -q "second start with 3 arguments" "$log" && break; sleep 0.1; done
grep -q "second start with 3 arguments" "$log" || fail "the first start did not receive the arguments"

kill -TERM "$pid"
wait "$pid"
code=$?
[ "$code" = 0 ] || fail "exit code $code: $(tail -20 "$log")"
grep -q "exiting with code 0" "$log" || fail "no orderly exit in the log"
echo "desktop smoke test passed"
INSIDE
chmod +x "$work/inside.sh"
export ZORV=$zorv WORK=$work
dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" "$work/inside.sh"
