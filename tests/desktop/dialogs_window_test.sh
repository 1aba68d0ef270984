#!/usr/bin/env bash
# The options, scheduler and archive-preview dialogs in the real program window, on a private X
# server and session bus with a temporary data folder: an archive built here is served by the
# loopback test server and added to the list; the dialogs are used in a first start and what they
# saved is checked in a second one. Screenshots of each dialog are left in the given folder.
#
#   dialogs_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
#
# A build that embeds the stand-in page of app/placeholder has no dialogs: the run ends with 77
# (skipped).
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"

# The archive: a folder with two files whose names sort by number, and a file at the top.
mkdir -p "$work/archive/docs"
printf 'two\n' >"$work/archive/docs/notes 2.txt"
printf 'ten\n' >"$work/archive/docs/notes 10.txt"
printf 'read me\n' >"$work/archive/readme.txt"
(cd "$work/archive" && python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for name in ("docs/", "docs/notes 2.txt", "docs/notes 10.txt", "readme.txt"):
        archive.write(name)
' "$work/bundle.zip")

start_test_server --file "$work/bundle.zip"

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
"$DRIVER" drive "$ADDRESS" "$SHOTS" >"$WORK/first.out" 2>&1
first=$?
grep -E '^(ok|FAIL|note):' "$WORK/first.out"
[ "$first" = 0 ] || { tail -30 "$WORK/first.out"; exit 1; }
"$DRIVER" after-restart "$SHOTS" >"$WORK/second.out" 2>&1
second=$?
grep -E '^(ok|FAIL|note):' "$WORK/second.out"
[ "$second" = 0 ] || { tail -30 "$WORK/second.out"; exit 1; }
echo "the dialogs in the program window passed"
INSIDE
chmod +x "$work/inside.sh"
export DRIVER=$driver ADDRESS="http://127.0.0.1:$port/bundle.zip" SHOTS=$shots WORK=$work
run_desktop "$work/inside.sh"
