// The signals that end the process because of a defect (a bad memory access, an illegal
// instruction, an arithmetic fault, an abort: a failed assertion, a library's fatal error,
// std::terminate, and the breakpoint trap with which GLib's g_error ends): before the signal ends the process as it would have, a crash record is
// written for the usage reports.
//
// The faulting thread may hold any lock (the allocator's, a logger's), so the record is written
// with system calls alone: everything that allocates or formats through a library is prepared
// when the handler is installed.
#pragma once

#include <string>

namespace zorv_platform {

// What the handler needs, worked out at installation.
struct CrashFile {
    std::string folder;        // where records go; made when missing
    std::string stats_file;    // while it is missing the user has switched statistics off: no record
    std::string version_json;  // the program's version, already escaped for a JSON string (no quotes)
    bool opted_out = false;    // the run is opted out of usage statistics: no record
};

// At most this many records may wait in the folder; at that count no record is added.
inline constexpr int MaxPendingRecords = 20;

// Installs the handler; a later call replaces what it writes. The handler runs once, on the
// faulting thread (on a stack of its own for the main thread, so that a stack overflow reaches
// it), writes "<at>-<8 hex digits>.json" into `folder` through a ".json.tmp" file, prints one
// fixed line on standard error, then lets the signal's default action take place.
void on_fatal_signal(CrashFile file);

// Says that the program has already written the record of the end to come (its own fatal path,
// which knows more than a signal number, then aborts): the handler then writes no second one.
// Async-signal-safe.
void fatal_record_written() noexcept;

}  // namespace zorv_platform
