# Sourced by the tests that run the real program on a private X server and session bus.
#
#   source "$(dirname "$0")/../support/desktop_session.sh"
#   desktop_session <leak suppressions>     # $work: a temporary home, removed at exit
#   run_desktop "$work/inside.sh"           # the script runs with its own display and bus
#
# Everything the program and WebKit write (settings, data folder, caches, autostart entries) goes
# under $work, so a run leaves nothing behind and never sees the user's own files.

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
    rm -rf "$work" 2>/dev/null || true
}

# xvfb-run -a picks a free display number racily, so ctest runs these tests one at a time.
run_desktop() {
    dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" "$@"
}
