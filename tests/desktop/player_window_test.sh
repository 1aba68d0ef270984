#!/usr/bin/env bash
# The player in the real program window, on a private X server and session bus with a temporary
# data folder and a null audio sink: an MP4 with its index at the end, served paced by the loopback
# test server, is added and played from its progress window while it downloads; it plays past 1 s
# from the loopback address and plays on after a seek to 75 %. A Matroska file with a default
# subtitle stream then plays through the remux with its subtitle on screen. Screenshots of both
# are left in the given folder.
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
mkdir -p "$work/saved"

# Each connection at 1 MiB/s; the program adds with one, and opens a second one for the place
# the player reads: the movie takes more than 10 s, so it starts to play while it downloads.
start_test_server --file "$work/movie.mp4" --file "$work/subtitled.mkv" --rate-mib 1

run_driver player "http://127.0.0.1:$port/movie.mp4" "http://127.0.0.1:$port/subtitled.mkv" "$work/saved" "$shots"
echo "the player played the MP4 while it downloaded and the MKV with its subtitle"
