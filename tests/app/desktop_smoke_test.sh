#!/usr/bin/env bash
# Starts the real program on a private X server and session bus with a temporary data folder and
# checks, as a user would see it: the main window shows the embedded page, the page's command
# round-trips (one allowed, one refused by the permission table), a second start hands its
# arguments to the first, and the program ends with code 0 on SIGTERM.
#
#   desktop_smoke_test.sh <zorv executable> <leak suppressions>
set -euo pipefail

zorv=$(realpath "$1")
suppressions=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
export NO_AT_BRIDGE=1

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
# The log file is flushed on warnings only; standard error carries every line at once.
log=$WORK/zorv.out
fail() { echo "FAIL: $*"; exit 1; }

"$ZORV" >"$WORK/zorv.out" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
    grep -q "startup: page ready" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
done
ready=$(grep "startup: page ready" "$log") || fail "the page never reported ready"
# The page logs the answer with its keys sorted; the dispatcher's own key order is tested elsewhere.
grep -q '"info":{"dataDir":"[^"]*","dbPath":"[^"]*/zorv.db","ffmpegFound":\(true\|false\),"ffmpegPath":[^,]*,"name":"Zorv","os":"linux"' <<<"$ready" || fail "app_info did not answer: $ready"
grep -q '"refused":"Command close_window not allowed by ACL"' <<<"$ready" || fail "no ACL refusal: $ready"

# The window is shown once the page is ready; wait until the page's background is on screen.
shown=""
for _ in $(seq 1 100); do
    import -window root "$WORK/shot.png" 2>/dev/null
    shown=$(convert "$WORK/shot.png" -format '%[pixel:p{600,600}]' info: 2>/dev/null || true)
    [ "$shown" = "srgb(29,36,51)" ] && break
    sleep 0.1
done
[ "$shown" = "srgb(29,36,51)" ] || fail "the page is not on screen (pixel $shown)"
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
