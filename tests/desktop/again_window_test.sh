#!/usr/bin/env bash
# A finished download whose file was deleted, added again from its address in the real program
# window on a private X server and session bus: the file window says the address is listed and
# offers the duplicate choices; confirmed with the numbered name it picks, the new download takes
# the free name and both rows stay.
#
#   again_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"
head -c $((256 * 1024)) /dev/urandom >"$work/again.bin"
mkdir -p "$work/saved"
start_test_server --file "$work/again.bin"
run_driver again "http://127.0.0.1:$port/again.bin" "$work/saved" "$shots"
echo "the address was added again and both rows stayed"
