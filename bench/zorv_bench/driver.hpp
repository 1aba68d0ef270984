// The shared part of zorv-bench (driver.cpp): argument helpers, the measurements, the temporary
// data folder and the manager opened on it, and the benchmarks' entry points, one file each.
#pragma once

#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/manager/manager_core.hpp"
#include "core/opening/opening.hpp"
#include "core/store/store.hpp"
#include "platform/expected.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_bench {

namespace fs = std::filesystem;

// Every benchmark's arguments, for a wrong command line.
extern char const* const Usage;

// Prints "zorv-bench: message" to standard error; gives the exit status 1.
int fail(std::string const& message);

// A data folder of its own, removed at the end.
struct TempFolder {
    fs::path path = fs::temp_directory_path() / fmt::format("zorv-bench-{}", zorv_core::text::random_hex(8));
    TempFolder() { fs::create_directories(path); }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

double seconds_of(timeval const& t);
double cpu_seconds(rusage const& usage);
// Seconds on the steady clock since `start`.
double since(std::chrono::steady_clock::time_point start);
// A whole decimal number, nothing else; none otherwise.
std::optional<std::uint32_t> number(std::string_view text);
// The SHA-256 of a file's bytes in hex; none when it cannot be read.
std::optional<std::string> sha256_of(fs::path const& path);
// A field of /proc/<pid>/status in KiB ("VmRSS": resident now, "VmHWM": the peak); 0 when unread.
std::uint64_t status_kb(std::string const& pid, std::string_view field);

// A download record of general category saving to DIR/file<id>.bin.
zorv_core::store::DownloadRecord record_for(std::uint64_t id, std::string url, fs::path const& dir);
// What an opening made, with the core it opened, which the benchmarks drive whole.
struct OpenedCore : zorv_core::opening::Opened {
    std::shared_ptr<zorv_core::manager::ManagerCore> manager;
};
// Opens a manager on `folder`, on `runtime`, as `opening::open` does.
zorv::Expected<OpenedCore> open_manager(zorv_core::rt::Runtime& runtime, fs::path const& folder);
// Waits for download `id` to complete or fail, reading the manager's events; gives the failure's
// text, or none when it completed.
std::optional<std::string> wait_for_end(zorv_core::manager::EventReceiver& events, std::uint64_t id);

// The benchmarks: `started` is the start of the process, `args` the whole command line.
using Started = std::chrono::steady_clock::time_point;
using Args = std::span<char* const>;
int get_main(Started started, Args args);
int stream_main(Started started, Args args);
int many_main(Started started, Args args);
int open_main(Started started, Args args);
int browser_main(Started started, Args args);
int site_main(Started started, Args args);
int probe_main(Started started, Args args);
int grab_main(Started started, Args args);

// The arguments of `site` and `probe`, and the settings both give their manager (site.cpp).
struct SiteBenchArgs {
    std::string page;
    fs::path dir = fs::current_path();
    fs::path ytdlp = "/usr/bin/yt-dlp";
    // Kept from one run to the next: the programs' answers, as a user's data folder keeps them.
    std::optional<fs::path> state{};
};

std::optional<SiteBenchArgs> site_bench_args(std::span<char* const> argv);
// Settings of a bench manager that runs yt-dlp at `ytdlp`, saving into `dir`.
void use_ytdlp(zorv_core::manager::ManagerCore& manager, fs::path const& ytdlp, fs::path const& dir);
// With `state`, the programs' answers are kept in STATE/program-answers.json from now on.
void keep_answers(std::optional<fs::path> const& state);

}  // namespace zorv_bench
