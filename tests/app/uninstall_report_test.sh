#!/usr/bin/env bash
# `zorv --report-uninstall` as an uninstaller would run it, against a temporary home: whatever
# the data folder holds (nothing, an opted-out run, statistics switched off, a database closed
# cleanly, a database a running program holds), the run ends with 0 and leaves every file as it
# was: the same names, sizes and modification times, and no new file beside the database.
#
#   uninstall_report_test.sh <zorv executable> <leak suppressions>
set -euo pipefail

zorv=$(realpath "$1")
export LSAN_OPTIONS="suppressions=$(realpath "$2"):print_suppressions=0"
work=$(mktemp -d)
holder=
cleanup() {
    local status=$?
    if [ -n "$holder" ]; then
        kill "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share
data=$XDG_DATA_HOME/zorv
mkdir -p "$HOME"
unset ZORV_NO_STATS ZORV_SELFTEST

tree() { (cd "$HOME" && find . -printf '%p %s %T@\n' | sort); }

# Runs the report and checks the exit code and that the home folder is as it was.
run() {
    local name=$1
    shift
    local before after
    before=$(tree)
    env "$@" "$zorv" --report-uninstall >"$work/out" 2>&1 || fail "$name: exit code $? ($(cat "$work/out"))"
    after=$(tree)
    [ "$before" = "$after" ] || fail "$name: the folder changed: $(diff <(echo "$before") <(echo "$after"))"
    echo "ok: $name"
}

# A log-mode database with the settings row, closed the way the store closes it (no side files).
database() {
    python3 - "$data/zorv.db" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA journal_mode=WAL")
db.execute("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
db.execute("INSERT OR REPLACE INTO kv VALUES ('settings', ?)", (sys.argv[2],))
db.commit()
db.close()
PY
}

run "no data folder"
mkdir -p "$data"
run "no state file"
printf '{\n  "id": "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b",\n  "lang": "fr"\n}' >"$data/usage-stats.json"
run "opted out" ZORV_NO_STATS=1
database '{"usageStats":false}'
[ ! -e "$data/zorv.db-wal" ] && [ ! -e "$data/zorv.db-shm" ] || fail "the database kept side files"
run "statistics switched off"
database '{"language":"de"}'
run "a database closed cleanly"

# A program holding the database: its log and shared-memory file stay its own. It says through a
# pipe when it has written.
mkfifo "$work/ready"
python3 - "$data/zorv.db" "$work/ready" <<'PY' &
import signal, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT OR REPLACE INTO kv VALUES ('settings', '{\"language\":\"ja\"}')")
db.commit()
with open(sys.argv[2], "w") as ready:
    ready.write("written\n")
signal.pause()
PY
holder=$!
read -r -t 30 said <"$work/ready" || fail "the holding program did not start"
[ "$said" = written ] || fail "the holding program said '$said'"
[ -e "$data/zorv.db-shm" ] || fail "the holding program has no shared-memory file"
run "a database a program holds"
echo "PASS"
