#!/usr/bin/env bash
# The real browsers against the real program: Zorv runs on a private X server and session bus in a
# temporary home, registers zorv-host for the browsers installed there, and browser_capture.mjs
# drives Chromium and Firefox with the built extension against a loopback server.
#
#   browser_capture_test.sh <zorv executable> <leak suppressions> <extension build folder> <playwright-core folder>
#
# Ends with 77 (skipped) when neither browser can start, saying why.
set -euo pipefail

zorv=$(realpath "$1")
suppressions=$(realpath "$2")
extension=$(realpath "$3")
playwright=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/desktop_session.sh"
desktop_session "$suppressions"
export ZORV="$zorv" EXTENSION="$extension" PLAYWRIGHT="$playwright" HERE="$here" WORK="$work"

cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -uo pipefail
fail() { echo "FAIL: $*"; [ -f "$WORK/zorv.out" ] && tail -20 "$WORK/zorv.out"; exit 1; }
data=$XDG_DATA_HOME/zorv

# A first start makes the database; its settings then start captured downloads at once, without
# the windows that would wait for a user.
"$ZORV" --background >"$WORK/zorv.out" 2>&1 &
pid=$!
for _ in $(seq 1 300); do [ -f "$data/ipc.json" ] && break; kill -0 "$pid" 2>/dev/null || fail "Zorv ended early"; sleep 0.1; done
[ -f "$data/ipc.json" ] || fail "Zorv did not open its browser channel"
kill -TERM "$pid"; wait "$pid"
[ -f "$data/ipc.json" ] && fail "a clean exit left ipc.json behind"
python3 - "$data/zorv.db" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
row = db.execute("SELECT value FROM kv WHERE key = 'settings'").fetchone()
settings = json.loads(row[0]) if row else {}
settings.update(showFileInfoDialog=False, showProgressDialog=False, showCompleteDialog=False)
db.execute("INSERT INTO kv (key, value) VALUES ('settings', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
           (json.dumps(settings),))
db.commit()
PY

# browser_capture.mjs starts and stops Zorv itself: one of its runs begins with Zorv not running.
node "$HERE/browser_capture.mjs" "$PLAYWRIGHT" "$HOME" "$HOME/Downloads" "$data/extension" "$ZORV" "$WORK/zorv.out"
code=$?
[ "$code" = 0 ] || [ "$code" = 77 ] || tail -30 "$WORK/zorv.out"
exit "$code"
INSIDE
chmod +x "$work/inside.sh"
run_desktop "$work/inside.sh"
