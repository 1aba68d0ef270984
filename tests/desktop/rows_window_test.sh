#!/usr/bin/env bash
# Rows that say what is known, in the real program window on a private X server and session bus:
# an address added with Download Later in its file-information window is filed without starting,
# and its row shows the size the window knew from the server.
#
#   rows_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"
head -c $((1024 * 1024)) /dev/urandom >"$work/later.bin"
mkdir -p "$work/saved"
start_test_server --file "$work/later.bin"
run_driver later "http://127.0.0.1:$port/later.bin" "$work/saved" "$shots"
echo "Download Later filed the address with its size"
