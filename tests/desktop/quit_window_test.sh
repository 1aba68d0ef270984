#!/usr/bin/env bash
# Leaving the program on a desktop without a tray, in the real program window on a private X
# server (which has neither a compositing manager nor a system tray) and session bus: a progress
# window opened over the main window and closed again leaves the main window's pixels as they
# were; closing the main window while a download runs asks first and Cancel keeps it running;
# Ctrl+Q in the progress window asks in the main window, and its Quit ends the program with 0.
#
#   quit_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"

# 128 MiB at 1 MiB/s per connection: still running when the questions are asked.
head -c $((128 * 1024 * 1024)) /dev/urandom >"$work/sample.bin"
start_test_server --file "$work/sample.bin" --rate-mib 1

run_driver quit "http://127.0.0.1:$port/sample.bin" "$shots"

# The screen after the progress window closed against the one before it opened: the main window
# must have drawn every area the other window uncovered. A few levels of a colour are not an
# area left undrawn: an edge drawn again may be smoothed a shade differently (the main window
# shares its web process with the progress window, and an anti-aliased corner drawn again came
# out up to 4 levels of 255 apart); an area left as the other window had it differs far more.
# The difference image is kept.
changed=$(compare -fuzz 3% -metric AE "$shots/quit-before.png" "$shots/quit-after.png" "$shots/quit-difference.png" 2>&1 >/dev/null || true)
[ "$changed" = 0 ] || { echo "FAIL: $changed pixels differ after the progress window closed (see $shots/quit-difference.png)"; exit 1; }
echo "the progress window left no trace; closing and Ctrl+Q quit after the question"
