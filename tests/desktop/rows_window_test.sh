#!/usr/bin/env bash
# Rows that say what is known, in the real program window on a private X server and session bus:
# an address added with Download Later in its file-information window is filed without starting,
# and its row shows the size the window knew from the server; so does a page's plain video, read
# by the installed yt-dlp, whose answer gives no size.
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

ytdlp=$(command -v yt-dlp || true)
if [ -z "$ytdlp" ]; then
    echo "note: yt-dlp is not installed; the page's video was not tried"
    exit 0
fi
kill "$server_pid" 2>/dev/null || true
mkdir -p "$work/page" "$work/videos"
printf '%s' '<!doctype html><html><head><title>A page with a video</title></head><body><video src="/clip.mp4"></video></body></html>' >"$work/page/watch.html"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/page/clip.mp4"
start_test_server --dir "$work/page"
run_driver site "http://127.0.0.1:$port/watch.html" "$ytdlp" "$work/videos" "$shots"
echo "a page's video was filed with the size of its file"
