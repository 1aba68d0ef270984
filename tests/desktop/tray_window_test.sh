#!/usr/bin/env bash
# Leaving the program on a desktop with a tray, in the real program window on a private X server
# and session bus where the driver stands in for the tray's host and the notification server:
# Ctrl+Q only hides the main window, and the first time a notification says that Zorv goes on in
# the tray; the tray's "Exit Zorv" with a download running asks the same question as the quit
# without a tray, Cancel keeps the download running, and Quit ends the program with 0.
#
#   tray_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"

# 128 MiB at 1 MiB/s per connection: still running when the questions are asked.
head -c $((128 * 1024 * 1024)) /dev/urandom >"$work/sample.bin"
start_test_server --file "$work/sample.bin" --rate-mib 1

run_driver tray "http://127.0.0.1:$port/sample.bin" "$shots"
echo "with a tray, Ctrl+Q hides and says so once; the tray's exit asks first and quits"
