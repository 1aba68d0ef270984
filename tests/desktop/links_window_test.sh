#!/usr/bin/env bash
# A batch download end to end in the real program window, on a private X server and session bus
# with a temporary data folder: a pattern of 20 addresses of the loopback test server is typed in
# the batch dialog, the link list's window that opens lists and adds them into one folder, and all
# 20 finish; each saved file is the served one. Screenshots are left in the given folder.
#
#   links_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
#
# A build that embeds the stand-in page of app/placeholder has no windows to drive: the run ends
# with 77 (skipped).
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"

mkdir -p "$work/www" "$work/saved"
files=()
for i in $(seq -f '%03g' 1 20); do
    head -c $((256 * 1024 + 10#$i)) /dev/urandom >"$work/www/file$i.bin"
    files+=(--file "$work/www/file$i.bin")
done
start_test_server "${files[@]}"

run_driver batch "http://127.0.0.1:$port/file*.bin" "$work/saved" "$shots"

for served in "$work"/www/file*.bin; do
    cmp "$served" "$work/saved/$(basename "$served")" || { echo "FAIL: $(basename "$served") differs from the served file"; exit 1; }
done
[ "$(ls "$work/saved" | wc -l)" = 20 ] || { echo "FAIL: the folder holds $(ls "$work/saved")"; exit 1; }
echo "the batch went through the link list and all 20 files arrived"
