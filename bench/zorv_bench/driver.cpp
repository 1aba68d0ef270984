// zorv-bench: downloads through the real engine and manager, measured.
//
//   zorv-bench get URL --dir DIR [--connections N]
//   zorv-bench stream URL --dir DIR [--connections N]
//   zorv-bench many LIST --dir DIR [--at-once N]
//   zorv-bench open --downloads N
//   zorv-bench browser --host ZORV_HOST --url URL [--pings N] [--downloads M] [--pushes K]
//   zorv-bench site PAGE --dir DIR [--ytdlp PATH] [--state DIR]
//   zorv-bench probe PAGE [--ytdlp PATH]
//   zorv-bench grab URL [--concurrency N] [--max-pages N] [--files-out FILE]
//
// Each benchmark's file says what it measures and the JSON line it prints (get.cpp, stream.cpp,
// many.cpp, open.cpp, browser.cpp, site.cpp, probe.cpp, grab.cpp).
#include "bench/zorv_bench/driver.hpp"

#include "core/manager/manager.hpp"

#include "core/opening/opening.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace zorv_bench {

// Picks one benchmark by the first command-line word and gives the benchmarks their shared tools.
// `main` takes the start time, looks the word up in a table and returns the chosen function's
// result as the exit status. The helpers cover argument parsing, file digests, CPU and memory
// figures, and the opening of a manager whose end-of-download events can be waited for. They
// report failure through empty optionals, an `Expected` or a 0, and leave it to the caller to end
// the run with `fail`.
char const* const Usage =
    "usage: zorv-bench get URL --dir DIR [--connections N]\n"
    "       zorv-bench stream URL --dir DIR [--connections N]\n"
    "       zorv-bench many LIST --dir DIR [--at-once N]\n"
    "       zorv-bench open --downloads N\n"
    "       zorv-bench browser --host ZORV_HOST --url URL [--pings N] [--downloads M] [--pushes K]\n"
    "       zorv-bench site PAGE --dir DIR [--ytdlp PATH] [--state DIR]\n"
    "       zorv-bench probe PAGE [--ytdlp PATH] [--state DIR]\n"
    "       zorv-bench grab URL [--concurrency N] [--max-pages N] [--files-out FILE]";

int fail(std::string const& message)
{
    std::fprintf(stderr, "zorv-bench: %s\n", message.c_str());
    return 1;
}

std::optional<std::string> sha256_of(fs::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's fail state, so `gcount` and
        // not the buffer size says how much to hash. A 2.5 MiB file goes in as 1, 1 and 0.5 MiB;
        // an empty one adds 0 bytes and still gets a digest.
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

double seconds_of(timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system time are added, so a process with several busy threads can show more CPU seconds
// than elapsed seconds.
double cpu_seconds(rusage const& usage) { return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime); }

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<std::uint32_t> number(std::string_view text)
{
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` stops quietly at the first character it cannot use, so "12x" is caught only by
    // the check on `end`. Empty text, a sign and 4294967296 fail through `ec`. Zero passes, so
    // callers that need a positive count test for it themselves.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::uint64_t status_kb(std::string const& pid, std::string_view field)
{
    std::ifstream in{"/proc/" + pid + "/status"};
    for (std::string line; std::getline(in, line);) {
        // The colon must follow at once, so a field whose name merely begins with `field` is not
        // taken for it; the size test keeps that index in range.
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        auto rest = std::string_view{line}.substr(field.size() + 1);
        // On a blank rest the search gives `npos`, which `min` cuts to the length, as
        // `remove_prefix` may not go past the end. The number then ends at the unit: "VmRSS:\t
        // 5120 kB" gives 5120.
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        std::uint64_t value = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), value);
        return value;
    }
    return 0;
}

zorv_core::store::DownloadRecord record_for(std::uint64_t id, std::string url, fs::path const& dir)
{
    zorv_core::store::DownloadRecord record;
    record.id = id;
    record.url = std::move(url);
    record.file_name = fmt::format("file{}.bin", id);
    record.save_dir = dir.string();
    record.category = "general";
    record.max_connections = 8;
    // A fixed base plus the id gives each id its own, rising time without reading the clock.
    record.added_at = 1'700'000'000'000 + static_cast<std::int64_t>(id);
    return record;
}

zorv::Expected<OpenedCore> open_manager(zorv_core::rt::Runtime& runtime, fs::path const& folder)
{
    zorv_core::manager::ManagerOptions options;
    options.data_dir = folder;
    options.version = "bench";
    // The options are a parameter, so the coroutine's frame holds them across both awaits.
    auto task = [](zorv_core::manager::ManagerOptions o) -> zorv_core::rt::Task<zorv::Expected<OpenedCore>> {
        auto core = co_await zorv_core::manager::ManagerCore::load(o);
        if (!core) co_return zorv::unexpected(core.error());
        auto opened = co_await zorv_core::opening::compose(zorv_core::manager::Manager{*core}, o);
        // `core` is moved from only here, after `compose` was given its manager; moving it earlier
        // would hand over an emptied value.
        co_return OpenedCore{std::move(opened), std::move(*core)};
    };
    return runtime.spawn(task(std::move(options))).wait();
}

// Polls without a time limit, sleeping 2 ms whenever no event is there. Events of other downloads
// are taken off the receiver and dropped, so a second wait on the same receiver misses an end that
// the first one passed over.
std::optional<std::string> wait_for_end(zorv_core::manager::EventReceiver& events, std::uint64_t id)
{
    for (;;) {
        auto event = events.try_receive();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
            continue;
        }
        if (auto const* completed = event->get<zorv_core::manager::ManagerEvent::DownloadCompleted>()) {
            if (completed->id == id) return std::nullopt;
        } else if (auto const* failed = event->get<zorv_core::manager::ManagerEvent::DownloadFailed>()) {
            if (failed->id == id) return failed->error;
        }
    }
}

}  // namespace zorv_bench

namespace {

struct Benchmark {
    std::string_view name;
    int (*run)(zorv_bench::Started, zorv_bench::Args);
};

// The size must match the rows: a missing row would leave an entry with an empty name and a null
// function, which a call without arguments would match and run.
constexpr std::array<Benchmark, 8> Benchmarks{{
    {"get", zorv_bench::get_main},
    {"stream", zorv_bench::stream_main},
    {"many", zorv_bench::many_main},
    {"open", zorv_bench::open_main},
    {"browser", zorv_bench::browser_main},
    {"site", zorv_bench::site_main},
    {"probe", zorv_bench::probe_main},
    {"grab", zorv_bench::grab_main},
}};

}  // namespace

int main(int argc, char** argv)
{
    auto const started = std::chrono::steady_clock::now();
    std::span<char* const> const args(argv, static_cast<std::size_t>(argc));
    std::string_view const command = args.size() > 1 ? args[1] : "";
    for (auto const& benchmark : Benchmarks) {
        if (benchmark.name == command) {
            return benchmark.run(started, args);
        }
    }
    return zorv_bench::fail(zorv_bench::Usage);
}
