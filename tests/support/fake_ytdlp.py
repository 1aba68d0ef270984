#!/usr/bin/python3
# A stand-in for yt-dlp in tests: it does what its scenario file says and records how it was run.
#
# The helper (fake_ytdlp.hpp) copies this file as "yt-dlp" into a folder of its own, beside
# "scenario.json". Each run appends one JSON line to "calls.jsonl" in that folder: argv, the
# environment, the working folder (with the names it held and its mode bits), its own
# /proc/self/cmdline, its process id, the texts (and mode bits) of the files named by
# "--cookies", "--config-locations" and "--batch-file" as they were when the run started, and the
# names in the folder of "--ffmpeg-location".
#
# The scenario holds one object per mode; the mode is "check" (argument --dump-user-agent, the
# question whether an option is known), "version" (--version), "update" (-U), "info" (-J) or
# "download" (anything else). A mode's members, all optional:
#   "stdout", "stderr"   text written at once (stderr first)
#   "stderr_bytes"       that many "e" bytes written to standard error before anything else
#   "lines"              a list of texts (or {"text": ..., "delay": seconds}) written to standard
#                        output one by one, flushed each
#   "files"              {"path": "content"}: files written before the lines (relative paths are
#                        taken in the home folder, as yt-dlp's outputs; parent folders are made)
#   "grandchild"         true: start a child of our own that sleeps for an hour, its process id
#                        written to "grandchild.pid" in the fake's folder
#   "sleep"              seconds to sleep before exiting
#   "exit"               the exit code (0 by default)
# Texts and paths may name "{arg:NAME}" (the argument after the last NAME), "{cwd}", "{home}" (the
# folder of "-P home:FOLDER", else the working folder) and "{pid}".
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def arg_after(name):
    args = sys.argv[1:]
    found = None
    for i, a in enumerate(args[:-1]):
        if a == name:
            found = args[i + 1]
    return found if found is not None else ""


def home_folder():
    args = sys.argv[1:]
    found = os.getcwd()
    for i, a in enumerate(args[:-1]):
        if a == "-P" and args[i + 1].startswith("home:"):
            found = args[i + 1][len("home:"):]
    return found


def expand(text):
    text = re.sub(r"\{arg:([^}]+)\}", lambda m: arg_after(m.group(1)), text)
    text = text.replace("{cwd}", os.getcwd()).replace("{home}", home_folder())
    return text.replace("{pid}", str(os.getpid()))


def mode_of(args):
    if "--dump-user-agent" in args:
        return "check"
    if "--version" in args:
        return "version"
    if "-U" in args:
        return "update"
    if "-J" in args:
        return "info"
    return "download"


def file_after(name):
    path = arg_after(name)
    if not path:
        return None
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError as e:
        return "unreadable: " + str(e)


def file_mode_after(name):
    path = arg_after(name)
    try:
        return os.stat(path).st_mode & 0o777 if path else None
    except OSError:
        return None


def folder_entries(path):
    try:
        return sorted(os.listdir(path)) if path else None
    except OSError:
        return None


def record(mode):
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [p.decode("utf-8", "replace") for p in f.read().split(b"\0") if p]
    entry = {
        "mode": mode,
        "argv": sys.argv,
        "env": dict(os.environ),
        "cwd": os.getcwd(),
        "cwd_entries": sorted(os.listdir(".")),
        "cwd_mode": os.stat(".").st_mode & 0o777,
        "cmdline": cmdline,
        "pid": os.getpid(),
        "cookies": file_after("--cookies"),
        "options": file_after("--config-locations"),
        "options_mode": file_mode_after("--config-locations"),
        "batch": file_after("--batch-file"),
        "batch_mode": file_mode_after("--batch-file"),
        "ffmpeg_location_entries": folder_entries(arg_after("--ffmpeg-location")),
    }
    with open(os.path.join(HERE, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def main():
    mode = mode_of(sys.argv[1:])
    record(mode)
    try:
        with open(os.path.join(HERE, "scenario.json"), encoding="utf-8") as f:
            scenario = json.load(f).get(mode, {})
    except FileNotFoundError:
        scenario = {}

    if scenario.get("stderr_bytes"):
        sys.stderr.write("e" * int(scenario["stderr_bytes"]))
        sys.stderr.flush()
    if "stderr" in scenario:
        sys.stderr.write(expand(scenario["stderr"]))
        sys.stderr.flush()
    if scenario.get("grandchild"):
        # By its full path: the run's PATH names no folder of the system's programs.
        sleeper = subprocess.Popen(["/bin/sleep", "3600"], stdout=sys.stdout, stderr=sys.stderr)
        with open(os.path.join(HERE, "grandchild.pid"), "w", encoding="utf-8") as f:
            f.write(str(sleeper.pid))
    for path, content in scenario.get("files", {}).items():
        path = os.path.join(home_folder(), expand(path))
        parent = os.path.dirname(path)
        if parent:
            os.makedirs(parent, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(expand(content))
    if "stdout" in scenario:
        sys.stdout.write(expand(scenario["stdout"]))
        sys.stdout.flush()
    for line in scenario.get("lines", []):
        if isinstance(line, dict):
            time.sleep(float(line.get("delay", 0)))
            line = line.get("text", "")
        sys.stdout.write(expand(line) + "\n")
        sys.stdout.flush()
    if scenario.get("sleep"):
        time.sleep(float(scenario["sleep"]))
    sys.exit(int(scenario.get("exit", 0)))


main()
