// The driver's calls into the running program's pages: a script body run in a window and its
// answer, the main window's helpers, and a fresh download added as a user adds one, through the
// file window of a pending address, then waited on until the point a case plays it from.
#pragma once

#include "platform/expected.hpp"

#include <string>

namespace zorv_bench::player {

// Runs the body (an async function body) in the window labelled so and waits for its answer,
// `BenchCallLimit` at most.
zorv::Expected<std::string> bench_call(std::string const& label, std::string const& body);
// The same, a failure of the call being the failure of `step`.
std::string bench_must(std::string const& step, std::string const& window, std::string const& body);
// A text as a script's string literal.
std::string js_text(std::string const& text);

// Waits until the page of the main window answers and its helpers are defined.
bool bench_wait_for_main();

// The number after `"key":` in a page's JSON answer.
double bench_number(std::string const& answer, std::string const& key);
bool bench_flag(std::string const& answer, std::string const& key);

// How long a fresh download runs before the player is asked for it.
enum class DownloadPoint {
    head_4mib,   // the first 4 MiB of the file on disk
    total_256k,  // 256 KiB on disk in all
    completed,
};

// Adds a fresh download with the given connections, started at once, and waits for the point.
// Answers its id.
std::string bench_fresh_download(std::string const& address, std::string const& folder, std::string const& name,
                                 int connections, DownloadPoint point);
void bench_delete(std::string const& id);

}  // namespace zorv_bench::player
