#!/usr/bin/env bash
# The main window end to end in the real program window, on a private X server and session bus with
# a temporary data folder: an address of the loopback test server is added from the main window,
# confirmed in the file window, stopped part way, resumed and finished; the file on disk is the
# served one, and opening its folder reaches the desktop's folder handler (a recorder set up here
# as the default program for folders). Screenshots of the main steps are left in the given folder.
#
#   main_window_test.sh <dialogs_window_test> <leak suppressions> <zorv-test-server> <screenshot folder> <embedded page folder>
#
# A build that embeds the stand-in page of app/placeholder has no main window to drive: the run
# ends with 77 (skipped).
set -euo pipefail
source "$(dirname "$0")/../support/desktop_session.sh"
window_run_session "$@"

# 12 MiB over one connection at 1 MiB/s: long enough to stop part way.
head -c $((12 * 1024 * 1024)) /dev/urandom >"$work/sample.bin"
mkdir -p "$work/saved"

# The default program for folders only writes down what it was asked to open.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$work/record-open" <<RECORDER
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
RECORDER
chmod +x "$work/record-open"
cat >"$XDG_DATA_HOME/applications/folder-recorder.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Folder recorder
Exec=$work/record-open %u
MimeType=inode/directory;
NoDisplay=true
DESKTOP
printf '[Default Applications]\ninode/directory=folder-recorder.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
# A file manager installed on the machine could be started on the session bus to show the file;
# this entry, read before the system's, makes that start fail, so the folder goes to the recorder.
mkdir -p "$XDG_DATA_HOME/dbus-1/services"
printf '[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/bin/false\n' \
    >"$XDG_DATA_HOME/dbus-1/services/org.freedesktop.FileManager1.service"

start_test_server --file "$work/sample.bin" --rate-mib 1

run_driver download "http://127.0.0.1:$port/sample.bin" "$work/saved" "$shots"

cmp "$work/sample.bin" "$work/saved/sample.bin" || { echo "FAIL: the saved file differs from the served one"; exit 1; }
# The recorder runs detached from the program: wait for its line.
for _ in $(seq 1 100); do [ -s "$work/opened" ] && break; sleep 0.1; done
grep -qxE "(file://)?$work/saved/?" "$work/opened" 2>/dev/null ||
    { echo "FAIL: the folder handler was asked for: $(cat "$work/opened" 2>/dev/null || echo nothing)"; exit 1; }
echo "the main window downloaded, stopped, resumed and opened the folder"
