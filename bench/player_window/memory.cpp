#include "bench/player_window/memory.hpp"

#include "bench/player_window/driver.hpp"
#include "bench/player_window/page_calls.hpp"
#include "bench/player_window/player_steps.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorv_bench::player {

using namespace std::chrono_literals;

namespace {

// One process of the program: this one and every process started under it (WebKit's web and
// network processes), in kB as the kernel reports them.
struct ProcessMemory {
    int pid = 0;
    std::string name;
    long rss = 0;
    long pss = 0;
    long own = 0;  // pages no other process maps (private clean and dirty)
};

std::optional<int> parent_of(int pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The name in parentheses may hold spaces: the fields after it are read from its end.
    auto const close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest{line.substr(close + 1)};
    std::string state;
    int parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

// The program's process `root` and every process under it, but for this one (the reader).
std::vector<int> family(int root)
{
    std::vector<int> members{root};
    std::vector<std::pair<int, int>> all;  // pid, parent
    for (auto const& entry : std::filesystem::directory_iterator{"/proc"}) {
        auto const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto const pid = std::stoi(name);
        if (auto const parent = parent_of(pid)) all.emplace_back(pid, *parent);
    }
    // Descendants, generation by generation.
    for (std::size_t at = 0; at < members.size(); ++at) {
        for (auto const& [pid, parent] : all) {
            if (parent == members[at] && pid != ::getpid()) members.push_back(pid);
        }
    }
    return members;
}

ProcessMemory read_process(int pid)
{
    ProcessMemory p;
    p.pid = pid;
    std::ifstream comm{"/proc/" + std::to_string(pid) + "/comm"};
    std::getline(comm, p.name);
    std::ifstream rollup{"/proc/" + std::to_string(pid) + "/smaps_rollup"};
    std::string key;
    long value = 0;
    std::string unit;
    while (rollup >> key) {
        if (key == "Rss:" || key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
            rollup >> value >> unit;
            if (key == "Rss:") p.rss = value;
            if (key == "Pss:") p.pss = value;
            if (key.starts_with("Private")) p.own += value;
        } else {
            std::string ignored;
            std::getline(rollup, ignored);
        }
    }
    return p;
}

std::vector<ProcessMemory> read_family(int root)
{
    std::vector<ProcessMemory> out;
    for (auto const pid : family(root)) {
        auto p = read_process(pid);
        if (p.rss > 0) out.push_back(std::move(p));
    }
    return out;
}

long sum_pss(std::vector<ProcessMemory> const& processes)
{
    long s = 0;
    for (auto const& p : processes) s += p.pss;
    return s;
}

// Every present page of the processes' mappings counted once, by its page frame, in kB; none when
// the kernel hides the frames (it names them to root only).
std::optional<long> pages_counted_once(std::vector<ProcessMemory> const& processes)
{
    std::set<std::uint64_t> frames;
    for (auto const& p : processes) {
        std::ifstream maps{"/proc/" + std::to_string(p.pid) + "/maps"};
        std::ifstream pagemap{"/proc/" + std::to_string(p.pid) + "/pagemap", std::ios::binary};
        if (!maps || !pagemap) continue;
        std::string line;
        while (std::getline(maps, line)) {
            std::uint64_t start = 0;
            std::uint64_t end = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
            auto const pages = (end - start) / 4096;
            std::vector<std::uint64_t> entries(pages);
            pagemap.clear();
            pagemap.seekg(static_cast<std::streamoff>(start / 4096 * 8));
            if (!pagemap.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(pages * 8))) {
                continue;
            }
            for (auto const entry : entries) {
                if ((entry >> 63) == 0) continue;  // not present
                auto const frame = entry & ((1ULL << 55) - 1);
                if (frame == 0) return std::nullopt;
                frames.insert(frame);
            }
        }
    }
    if (frames.empty()) return std::nullopt;
    return static_cast<long>(frames.size() * 4);
}

// Reads the program once two readings a second apart agree within 1 %, 30 s at most, in a process
// of its own (this program in its "memory-read" mode): the page map alone takes a few megabytes
// to read, which the program's allocator would keep and show as the program's own at the next
// point.
void bench_memory_point(std::string const& point)
{
    std::array<char, 4096> self{};
    auto const length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) throw BenchFailure{"the memory reader", "cannot find this program"};
    std::vector<std::string> words{std::string(self.data(), static_cast<std::size_t>(length)), "memory-read", point,
                                   std::to_string(::getpid())};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw BenchFailure{"the memory reader", "cannot start it"};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw BenchFailure{"the memory reader", "it failed"};
}

}  // namespace

int bench_memory_read_main(std::string const& point, int root)
{
    long last = 0;
    std::vector<ProcessMemory> now;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(1s);
        now = read_family(root);
        auto const total = sum_pss(now);
        if (last > 0 && std::labs(total - last) * 100 <= last) break;
        last = total;
    }
    long rss = 0;
    long own = 0;
    int web = 0;
    for (auto const& p : now) {
        std::printf("process %s (%s): %ld MB resident, %ld MB proportional, %ld MB private\n", p.name.c_str(),
                    point.c_str(), p.rss / 1024, p.pss / 1024, p.own / 1024);
        rss += p.rss;
        own += p.own;
        if (p.name.starts_with("WebKitWebProces")) ++web;
    }
    auto const once = pages_counted_once(now);
    std::printf("memory %s pss_mb %ld\n", point.c_str(), sum_pss(now) / 1024);
    std::printf("memory %s rss_mb %ld\n", point.c_str(), rss / 1024);
    std::printf("memory %s private_mb %ld\n", point.c_str(), own / 1024);
    if (once) std::printf("memory %s once_mb %ld\n", point.c_str(), *once / 1024);
    std::printf("memory %s web_processes %d\n", point.c_str(), web);
    std::fflush(stdout);
    return 0;
}

namespace {

// The file window of a pending address, open and loaded; answers its label.
std::string bench_open_file_window(std::string const& address)
{
    auto const pending =
        bench_must("add an address", "main", "return await window.__bench.pending(" + js_text(address) + ");");
    std::string const label = "fileinfo-" + pending;
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        auto loaded = bench_call(label, "return !!window.__zorv && document.readyState === 'complete';");
        if (loaded && *loaded == "true") return label;
        std::this_thread::sleep_for(20ms);
    }
    throw BenchFailure{"the file window", "its page did not load"};
}

void bench_close_file_window(std::string const& label)
{
    auto const pending = label.substr(label.find('-') + 1);
    (void)bench_call(label, "await window.__zorv.invoke('cancel_pending', { id: " + pending +
                                " }).catch(() => {});\n"
                                "setTimeout(() => window.__zorv.invoke('close_window', { label: window.__zorv.label })"
                                ".catch(() => {}), 0);\nreturn true;");
}

}  // namespace

void bench_memory_setup(std::string const& video_address, std::string const& folder)
{
    auto const id = bench_fresh_download(video_address, folder, "clip.mp4", 1, DownloadPoint::completed);
    std::printf("download %s\n", id.c_str());
}

void bench_window_memory(std::string const& file_address, std::string const& id)
{
    auto const first = bench_open_file_window(file_address);
    bench_memory_point("fresh");
    bench_close_file_window(first);

    // The video played as a user plays one: opened in the player, watched a little, closed.
    (void)bench_open_player(id);
    std::this_thread::sleep_for(2s);
    bench_close_player(id);
    // Past the closed window's destroy and its web process's end.
    std::this_thread::sleep_for(5s);

    auto const second = bench_open_file_window(file_address);
    bench_memory_point("after-player");
    bench_close_file_window(second);
}

}  // namespace zorv_bench::player
