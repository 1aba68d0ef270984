#!/usr/bin/env bash
# How the program looks at first, in the real program window on a private X server of the size of
# a common laptop screen (1280 × 800), where the main window opens at its default size: every
# column of the list is in sight without a scroll bar across it, and in the dark theme the
# scheduler's boxes are drawn in the theme and ticking its start leaves the dialog still.
#
#   looks_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"
export ZORV_SCREEN=1280x800x24
run_driver looks "$shots"
echo "the columns fit the default window and the dark scheduler stays still"
