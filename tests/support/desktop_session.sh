# Sourced by the tests that run the real program on a private X server and session bus.
#
#   source "$(dirname "$0")/../support/desktop_session.sh"
#   desktop_session <leak suppressions>     # $work: a temporary home, removed at exit
#   run_desktop "$work/inside.sh"           # the script runs with its own display and bus
#
# Everything the program and WebKit write (settings, data folder, caches, autostart entries) goes
# under $work, so a run leaves nothing behind and never sees the user's own files.
# With ZORV_KEEP_WORK set, $work is left in place (and named) at the end, program log included,
# for a look at a run that failed.

desktop_session() {
    work=$(mktemp -d)
    trap desktop_session_end EXIT
    export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
    export XDG_RUNTIME_DIR=$work/run
    mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
    export LSAN_OPTIONS="suppressions=$1:print_suppressions=0"
    export NO_AT_BRIDGE=1
    # WebKit's helper processes would otherwise write a shader cache that can still be in use
    # while the folder is removed.
    export MESA_SHADER_CACHE_DISABLE=true
}

# A WebKit helper process can still be writing for a moment after the program ends; that must
# not fail the run.
desktop_session_end() {
    end_leftovers
    if [ -n "${ZORV_KEEP_WORK:-}" ]; then echo "kept: $work"; return; fi
    rm -rf "$work" 2>/dev/null || true
}

# Ends every process the last run left behind. What the session started can outlive it: services
# its bus started on demand, a browser's crash handler in a session of its own. While one of them
# still holds the run's output open, whoever reads that output (ctest) waits for ever. They all
# carry the run's mark in their environment, whatever process group they moved to. Chromium's own
# processes show none (it writes its process titles over their environment), but their output goes
# to the program that drove them, not to the run's, and they end with their browser. Also called
# at exit, so a run stopped at its time limit leaves nothing either.
desktop_run_mark=
end_leftovers() {
    [ -n "$desktop_run_mark" ] || return 0
    local signal pids
    for signal in TERM KILL; do
        # grep also fails on the processes it may not read or that ended meanwhile: what it
        # found still counts, and the callers' errexit must not end the clean-up half way.
        pids=$(grep -lsxz "ZORV_DESKTOP_RUN=$desktop_run_mark" /proc/[0-9]*/environ | cut -d/ -f3) || true
        [ -n "$pids" ] || break
        # shellcheck disable=SC2086
        kill "-$signal" $pids 2>/dev/null || true
        sleep 0.2
    done
    desktop_run_mark=
}

# Runs the command on an X server and session bus of its own. Xvfb picks the display number
# itself (-displayfd) and claims it with its lock file, so runs started at the same moment each
# get their own display and ctest may run these tests in parallel. Screen: $ZORV_SCREEN.
run_desktop() {
    local shown
    shown=$(mktemp)
    Xvfb -displayfd 3 -screen 0 "${ZORV_SCREEN:-1400x900x24}" -nolisten tcp 3>"$shown" 2>"$shown.log" &
    local xvfb_pid=$!
    # The number is written once the server takes connections; 10 s is far beyond its start-up.
    for _ in $(seq 1 100); do
        [ -s "$shown" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    local display
    display=$(head -1 "$shown")
    if [ -z "$display" ]; then
        echo "FAIL: Xvfb did not start: $(cat "$shown.log")"
        kill "$xvfb_pid" 2>/dev/null || true
        rm -f "$shown" "$shown.log"
        return 1
    fi
    local code=0
    desktop_run_mark="$$.$BASHPID.$(date +%s%N)"
    DISPLAY=":$display" ZORV_DESKTOP_RUN="$desktop_run_mark" dbus-run-session -- "$@" || code=$?
    end_leftovers
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -f "$shown" "$shown.log"
    return "$code"
}

# Run as a program rather than sourced: runs its arguments on a display and bus of their own.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    trap end_leftovers EXIT
    ZORV_SCREEN=${ZORV_SCREEN:-1280x1024x24}
    run_desktop "$@"
    exit $?
fi

# The real-window runs take <driver> <leak suppressions> <zorv-test-server> <screenshot folder>
# <embedded page folder>. This sets $driver, $server and $shots, opens the session and stops the
# test server at exit. A build that embeds the stand-in page of app/placeholder has nothing to
# drive: the run ends with 77 (skipped).
window_run_session() {
    case "${5:-}" in
    */app/placeholder) echo "the build embeds the stand-in page; nothing to drive"; exit 77 ;;
    esac
    driver=$(realpath "$1")
    server=$(realpath "$3")
    mkdir -p "$4"
    shots=$(realpath "$4")
    desktop_session "$(realpath "$2")"
    server_pid=""
    trap window_run_end EXIT
    export ZORV_NO_STATS=1
}

window_run_end() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    desktop_session_end
}

# Runs the window driver with the given phase and arguments on the session's own display and bus:
# its step lines are printed, and a failed run prints the end of its output and fails the test.
run_driver() {
    cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
"$@" >"$WORK/run.out" 2>&1
code=$?
grep -E '^(ok|FAIL|note):' "$WORK/run.out"
[ "$code" = 0 ] || { tail -30 "$WORK/run.out"; exit 1; }
INSIDE
    chmod +x "$work/inside.sh"
    export WORK=$work
    run_desktop "$work/inside.sh" "$driver" "$@"
}

# Starts the loopback test server with the given arguments and waits for its port: sets
# $server_pid and $port.
start_test_server() {
    # A port file left by an earlier server of the run would be read before the new one writes.
    rm -f "$work/server.port"
    "$server" "$@" >"$work/server.port" &
    server_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/server.port" ] && break; sleep 0.1; done
    port=$(head -1 "$work/server.port")
    [ -n "$port" ] || { echo "FAIL: the test server did not start"; exit 1; }
}
