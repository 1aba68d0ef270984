#!/usr/bin/env bash
# The player in the real program window, on a private X server and session bus with a temporary
# data folder and a null audio sink: an MP4 with its index at the end, served paced by the loopback
# test server, is added and played from its progress window while it downloads; its window comes
# to the front with the focus, it plays past 1 s from the loopback address, goes on playing while
# the download runs (how close to real time is bench/player's), and plays on after a seek into the
# part not yet downloaded. A clip
# served slower than it plays then waits at the edge of its download and must play on by itself
# once the download completes. A Matroska file with a default subtitle stream then plays through
# the remux with its subtitle on screen. Screenshots are left in the given folder.
#
#   player_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
#
# A build that embeds the stand-in page of app/placeholder has no player to drive: the run ends
# with 77 (skipped), as it does without ffmpeg.
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"
command -v ffmpeg >/dev/null || { echo "no ffmpeg; nothing to play"; exit 77; }
export GST_PLUGIN_FEATURE_RANK=fakeaudiosink:MAX

# 35 s of 640×360 at about 5.4 Mbit/s (about 23 MB) with a key frame every second; ffmpeg writes
# the index last. The size makes the download long enough to play during it; the small picture
# keeps decoding cheap, so that a busy machine slows the playback this run watches no more than
# the download.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 35 -c:v libx264 -preset ultrafast -b:v 6M -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k "$work/movie.mp4"
printf '1\n00:00:00,000 --> 00:00:30,000\nZorv subtitle line\n' >"$work/line.srt"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=330:sample_rate=48000 \
    -i "$work/line.srt" -t 20 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -c:a aac \
    -c:s srt -disposition:s:0 default "$work/subtitled.mkv"
# 4 s of finely detailed picture (about 1.6 MB) and then 6 s of a still grey one (a few KB), with
# the index first: served at 192 KiB/s, the first 4 s take about 8 s to arrive.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 -f lavfi -i color=c=gray:size=640x360:rate=30:duration=6 \
    -filter_complex "[0:v][1:v]concat=n=2:v=1:a=0[v]" -map "[v]" -c:v libx264 -preset ultrafast -qp 12 -g 30 \
    -pix_fmt yuv420p -movflags +faststart "$work/stall.mp4"
mkdir -p "$work/saved"

# Each connection at 1 MiB/s; the program adds with one, and opens a second one for the place
# the player reads: the movie takes more than 10 s, so it starts to play while it downloads.
start_test_server --file "$work/movie.mp4" --file "$work/subtitled.mkv" --file "$work/stall.mp4" --file-rate-kib 192 \
    --rate-mib 1

run_driver player "http://127.0.0.1:$port/movie.mp4" "http://127.0.0.1:$port/subtitled.mkv" \
    "http://127.0.0.1:$port/stall.mp4" "$work/saved" "$shots"
echo "the player played the MP4 while it downloaded, the slow clip on after its completion, and the MKV with its subtitle"
