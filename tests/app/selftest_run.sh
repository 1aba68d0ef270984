#!/usr/bin/env bash
# Runs the program's self-test mode for real: the program starts on a private X server and
# session bus with a temporary data folder and ZORV_SELFTEST pointing at a loopback test server.
#
#   selftest_run.sh <zorv executable> <leak suppressions> <zorv-selftest-server> [whendone]
#
# Without a scenario the self-test window runs every check through the program's own commands
# and writes its report to the data folder's selftest.json. The run fails when a check failed,
# when the report is missing or incomplete, or when the program does not end cleanly afterwards.
# Checks that need a part the build does not have are listed as skipped.
#
# With "whendone" the window adds one download whose completion action is to quit; the program
# must then end by itself with 0 once the when-done countdown has run out.
#
# With ZORV_SELFTEST_SHOT set, a screenshot of the finished self-test window is kept there.
#
# The media checks download HLS sets that ffmpeg makes here, seconds long, so that the download
# can be joined; ffmpeg (scripts/install-deps) is therefore needed, and its absence fails the run.
set -euo pipefail

zorv=$(realpath "$1")
suppressions=$(realpath "$2")
server=$(realpath "$3")
scenario=${4:-all}
source "$(dirname "$0")/../support/desktop_session.sh"
desktop_session "$suppressions"
export ZORV_LOG="info,zorv_lib::selftest=debug"

# hls/: a master over two muxed variants (low, high). hls2/: a master over a video-only variant
# with an English audio rendition of its own (audio only in MPEG-TS, which needs ffmpeg to
# become an .m4a file). Segments last about two seconds, four seconds in all. site/clip.mp4: the
# video of the server's page /site/clip.html, two seconds with sound, for the yt-dlp check.
make_media() {
    local dir=$1 ffmpeg
    ffmpeg=$(command -v ffmpeg) || {
        echo "FAIL: ffmpeg is needed to make the self-test's media (scripts/install-deps installs it)"
        return 1
    }
    mkdir -p "$dir/hls" "$dir/hls2" "$dir/site"
    # encode <playlist without .m3u8> <picture size> <ffmpeg output options...>
    encode() {
        local out=$1 size=$2
        shift 2
        "$ffmpeg" -nostdin -loglevel error \
            -f lavfi -i "testsrc2=size=$size:rate=25:duration=4" \
            -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=4" \
            "$@" -f hls -hls_time 2 -hls_list_size 0 -hls_playlist_type vod \
            -hls_segment_filename "$out%d.ts" "$out.m3u8"
    }
    local video=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -sc_threshold 0)
    local audio=(-c:a aac -b:a 64k)
    encode "$dir/hls/low" 320x180 -map 0:v -map 1:a "${video[@]}" -b:v 200k "${audio[@]}"
    encode "$dir/hls/high" 640x360 -map 0:v -map 1:a "${video[@]}" -b:v 600k "${audio[@]}"
    encode "$dir/hls2/video" 480x270 -map 0:v "${video[@]}" -b:v 400k
    encode "$dir/hls2/audio" 480x270 -map 1:a "${audio[@]}"
    "$ffmpeg" -nostdin -loglevel error \
        -f lavfi -i "testsrc2=size=320x180:rate=25:duration=2" \
        -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=2" \
        -map 0:v -map 1:a "${video[@]}" -b:v 200k "${audio[@]}" -movflags +faststart "$dir/site/clip.mp4"
    cat >"$dir/hls/master.m3u8" <<'M3U8'
#EXTM3U
#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2"
low.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=640x360,CODECS="avc1.42c01e,mp4a.40.2"
high.m3u8
M3U8
    cat >"$dir/hls2/master.m3u8" <<'M3U8'
#EXTM3U
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="audio.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=480x270,CODECS="avc1.42c015,mp4a.40.2",AUDIO="aud"
video.m3u8
M3U8
}
if [ "$scenario" = all ]; then
    make_media "$work/media" || exit 1
fi

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
fail() {
    echo "FAIL: $*"
    echo "--- program output (last lines)"
    tail -40 "$WORK/zorv.out" 2>/dev/null
    exit 1
}

media=()
[ -d "$WORK/media" ] && media=(--media "$WORK/media")
"$SERVER" --log "$WORK/dbg.log" "${media[@]}" >"$WORK/server.port" 2>"$WORK/server.err" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null' EXIT
for _ in $(seq 1 100); do [ -s "$WORK/server.port" ] && break; sleep 0.1; done
port=$(head -1 "$WORK/server.port")
[ -n "$port" ] || fail "the test server did not start: $(cat "$WORK/server.err")"

export ZORV_SELFTEST="dir=$WORK/st&base=http://127.0.0.1:$port"
report=$XDG_DATA_HOME/zorv/selftest.json

if [ "$SCENARIO" = whendone ]; then
    export ZORV_SELFTEST="$ZORV_SELFTEST&only=whendone"
    # The countdown announces 35 seconds before it quits.
    timeout 120 "$ZORV" >"$WORK/zorv.out" 2>&1
    code=$?
    [ "$code" = 0 ] || fail "the program ended with $code (124: it did not end by itself)"
    grep -q "exiting with code 0" "$WORK/zorv.out" || fail "no orderly exit in the log"
    size=$(stat -c %s "$WORK/st/st-exit.bin" 2>/dev/null)
    [ "$size" = 65536 ] || fail "the download that ends the program has ${size:-no} bytes"
    [ ! -e "$report" ] || fail "this scenario wrote a report"
    echo "self-test when-done exit passed"
    exit 0
fi

"$ZORV" >"$WORK/zorv.out" 2>&1 &
pid=$!
# The checks wait on real downloads (one throttled on purpose), so the whole list takes a while.
for _ in $(seq 1 2400); do
    [ -s "$report" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before it wrote its report"
    sleep 0.1
done
[ -s "$report" ] || fail "no report after four minutes"
# The folder was made by the back end before the window opened.
[ -d "$WORK/st" ] || fail "the self-test folder was not made"

if [ -n "${SHOT:-}" ]; then
    # Windows the checks opened (link lists, completions) cover the self-test window and there is
    # no window manager to raise it, so it is raised through Xlib, and the picture is taken once
    # its page has repainted the part that was covered (its left margin is the page's white).
    wid=$(xwininfo -root -tree | awk '/"Zorv self-test"/ { print $1; exit }')
    python3 -c '
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
x.XRaiseWindow(d, ctypes.c_ulong(int(sys.argv[1], 16)))
x.XSync(d, 0)
' "$wid" || echo "note: the self-test window could not be raised"
    for _ in $(seq 1 50); do
        import -window root "$SHOT" 2>/dev/null || break
        [ "$(convert "$SHOT" -format '%[pixel:p{5,300}]' info: 2>/dev/null)" = "srgb(255,255,255)" ] && break
        sleep 0.1
    done
fi

kill -TERM "$pid"
wait "$pid"
code=$?
[ "$code" = 0 ] || fail "the program ended with $code after the self-test"

jq -r '.results[] | (if .skipped then "skip" elif .ok then "ok  " else "FAIL" end) + "  " + .name + "  (" + (.ms|tostring) + " ms)  " + .detail' "$report"
jq -r '"passed \(.passed), failed \(.failed), skipped \(.skipped)"' "$report"
count=$(jq '.results | length' "$report")
[ "$count" = 36 ] || fail "the report holds $count results, not 36"
# The report reads in its record's order, the page's skipped count after it.
order=$(jq -r 'keys_unsorted | join(",")' "$report")
[ "$order" = "when,passed,failed,results,skipped" ] || fail "the report's keys come as $order"
order=$(jq -r '.results[0] | keys_unsorted | join(",")' "$report")
[ "${order#name,ok,detail,ms}" != "$order" ] || fail "a result's keys come as $order"
jq -e '.failed == 0 and ([.results[] | select(.ok | not)] | length) == 0' "$report" >/dev/null \
    || fail "$(jq -r '[.results[] | select(.ok | not) | .name] | join(", ")' "$report") failed"
echo "self-test passed"
INSIDE
chmod +x "$work/inside.sh"
export ZORV=$zorv WORK=$work SERVER=$server SCENARIO=$scenario SHOT=${ZORV_SELFTEST_SHOT:-}
run_desktop "$work/inside.sh"
