#include "bench/player_window/memory.hpp"

#include "bench/player_window/driver.hpp"
#include "bench/player_window/page_calls.hpp"
#include "bench/player_window/player_steps.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/web_window.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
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
namespace desktop = zorv_platform::desktop;

namespace {

// The long session's lists: the links of one list, and the files a grabber run finds on the
// served site (three archives on each of its 61 pages).
constexpr int LinkCount = 100;
constexpr int GrabbedFiles = 183;

// One process of the program: this one and every process started under it (WebKit's web and
// network processes), in kB as the kernel reports them.
struct ProcessMemory {
    int pid = 0;
    std::string name;
    long rss = 0;
    long pss = 0;
    long own = 0;    // pages no other process maps (private clean and dirty)
    long dirty = 0;  // of those, the ones written: the process's own data, whoever else maps its libraries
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
            if (key == "Private_Dirty:") p.dirty = value;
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
    long dirty = 0;
    int web = 0;
    for (auto const& p : now) {
        std::printf("process %s (%s): %ld MB resident, %ld MB proportional, %ld MB private, %ld MB dirty\n",
                    p.name.c_str(), point.c_str(), p.rss / 1024, p.pss / 1024, p.own / 1024, p.dirty / 1024);
        rss += p.rss;
        own += p.own;
        dirty += p.dirty;
        if (p.name.starts_with("WebKitWebProces")) ++web;
    }
    auto const once = pages_counted_once(now);
    std::printf("memory %s pss_mb %ld\n", point.c_str(), sum_pss(now) / 1024);
    std::printf("memory %s rss_mb %ld\n", point.c_str(), rss / 1024);
    std::printf("memory %s private_mb %ld\n", point.c_str(), own / 1024);
    std::printf("memory %s dirty_mb %ld\n", point.c_str(), dirty / 1024);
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

// The helpers of the long session's steps in a page: waits, and input as a user's reaches the page.
constexpr char const* DriveHelpers = R"JS(
window.__drive ??= {
  async until(what, test, ms = 60000) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await test();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((r) => setTimeout(r, 50));
    }
  },
  dialog(name) {
    return [...document.querySelectorAll('[role="dialog"]')].find((d) => d.getAttribute("aria-label") === name);
  },
  byText(root, selector, text) {
    return [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
  },
  byLabel(root, selector, label) {
    return [...root.querySelectorAll(selector)].find((e) => e.getAttribute("aria-label") === label);
  },
  type(input, value) {
    const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  },
  mouse(target, type) {
    const box = target.getBoundingClientRect();
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, buttons: 1,
      clientX: box.left + 4, clientY: box.top + 4 }));
  },
  // Waits until the downloads whose file names pass the test are `count` and all completed.
  async completed(what, count, test, ms = 120000) {
    let listed = [];
    await window.__drive.until(what, async () => {
      listed = (await window.__zorv.invoke("list_downloads", {})).filter((r) => test(r.fileName));
      const failed = listed.find((r) => r.status === "failed");
      if (failed) throw new Error(failed.fileName + " failed: " + failed.error);
      return listed.length === count && listed.every((r) => r.status === "completed");
    }, ms).catch((e) => { throw new Error(e.message + "; " + listed.length + " listed, " +
      listed.filter((r) => r.status === "completed").length + " completed"); });
    return true;
  },
};
)JS";

// In a link list's window: every link listed and ticked, then downloaded into the folder. The
// window closes itself once the core took the links, so the click is made after this answer.
constexpr char const* LinksDownload = R"JS(
const d = window.__drive;
const count = () => document.querySelector(".links-count")?.textContent ?? "";
await d.until("all links ticked", () => count() === window.__links + " of " + window.__links + " selected")
  .catch(() => { throw new Error("the window says " + count()); });
const folder = d.byLabel(document, "input", "Folder");
d.type(folder, window.__folder);
await d.until("the typed folder", () => folder.value === window.__folder);
const start = await d.until("Download enabled", () => { const b = d.byText(document, "button", "Download"); return b && !b.disabled && b; });
setTimeout(() => start.click(), 0);
return true;
)JS";

// The site grabber in the main window, as a user runs it: the start page, links followed two
// deep, the archives collected, and the files found handed to a link list.
constexpr char const* GrabberRun = R"JS(
const d = window.__drive;
// The feedback prompt comes up on its own a few seconds after the start; it would sit over the grabber.
const prompt = d.dialog("Feedback");
if (prompt) {
  d.byText(prompt, "button", "Not now").click();
  await d.until("the feedback prompt to close", () => !d.dialog("Feedback"));
}
d.mouse(d.byText(document, "button", "Tasks"), "mousedown");
const item = await d.until("the grabber's menu item", () => [...document.querySelectorAll(".menu-item")].find((m) => m.textContent.includes("Site Grabber")));
item.click();
const dialog = await d.until("the grabber", () => d.dialog("Site Grabber"));
d.type(dialog.querySelector("#gr-start"), window.__site);
const next = () => d.until("Next enabled", () => { const b = d.byText(dialog, "button", "Next"); return b && !b.disabled && b; });
(await next()).click();
d.type(await d.until("the depth", () => d.byLabel(dialog, "input", "Link depth:")), "2");
(await next()).click();
const archives = await d.until("the archives", () => [...dialog.querySelectorAll(".gr-preset label")].find((l) => l.textContent.includes("Archives")));
archives.querySelector("input").click();
d.byText(dialog, "button", "Start grabbing").click();
const footer = () => dialog.querySelector(".gr-footer-note")?.textContent ?? "";
await d.until("the run's files", () => footer() === window.__files + " of " + window.__files + " files selected" && d.byText(dialog, "button", "Run again"), 120000)
  .catch(() => { throw new Error("the grabber says " + footer()); });
const take = await d.until("the download button", () => [...dialog.querySelectorAll("button")].find((b) => b.textContent.startsWith("Download " + window.__files)));
take.click();
await d.until("the grabber to close", () => !d.dialog("Site Grabber"));
return true;
)JS";

// One interface language, once the main window is drawn in it.
constexpr char const* OneLanguage = R"JS(
await window.__zorv.invoke("patch_settings", { patch: { language: window.__language } });
await window.__drive.until("the language " + window.__language, () => document.documentElement.lang === window.__language);
await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100)));
return true;
)JS";

// The ten interface languages, English last.
constexpr std::array<char const*, 10> Languages{"de", "es", "fr", "hi", "ja", "ne", "pt", "ru", "zh", "en"};

// With ZORV_MEMORY_STEPS set, the memory is read after every step of the long session too, to
// find the step that holds on to memory.
void bench_memory_step(std::string const& point)
{
    if (std::getenv("ZORV_MEMORY_STEPS") != nullptr) bench_memory_point(point);
}

// The label of a window of the kind that is not in `known`, once it is there.
std::string bench_new_window(std::string const& kind, std::vector<std::string> const& known)
{
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
        auto labels = promise->get_future();
        desktop::post_to_main([promise] {
            std::vector<std::string> all;
            for (auto* window : desktop::WebWindow::all()) all.push_back(window->label());
            promise->set_value(std::move(all));
        });
        for (auto const& label : labels.get()) {
            if (label.starts_with(kind + "-") && std::ranges::find(known, label) == known.end()) return label;
        }
        std::this_thread::sleep_for(50ms);
    }
    throw BenchFailure{"the " + kind + " window", "it did not open"};
}

// A link list's window, once its page shows the list: all `count` links downloaded into the folder.
void bench_download_link_list(std::string const& label, int count, std::string const& folder)
{
    auto const end = Clock::now() + 60s;
    while (Clock::now() < end) {
        auto shown = bench_call(label, "return !!window.__zorv && !!document.querySelector('.links-row');");
        if (shown && *shown == "true") break;
        std::this_thread::sleep_for(50ms);
    }
    bench_must("the link list", label,
               std::string{DriveHelpers} + "window.__links = " + std::to_string(count) +
                   ";\nwindow.__folder = " + js_text(folder) + ";\n" + LinksDownload);
}

// The addresses of a pattern with one "*", numbered from 001.
std::string bench_numbered_addresses(std::string const& pattern, int count)
{
    std::string urls = "[";
    for (int i = 1; i <= count; ++i) {
        auto number = std::to_string(i);
        number.insert(0, 3 - std::min<std::size_t>(3, number.size()), '0');
        auto address = pattern;
        address.replace(address.find('*'), 1, number);
        urls += (i > 1 ? "," : "") + js_text(address);
    }
    return urls + "]";
}

// The long session: ten file windows opened and closed one after another, a list of 100 links
// and the 183 files of a site's grabber run downloaded, every language once, the video played
// again.
void bench_long_session(std::string const& file_address, std::string const& id, std::string const& links_pattern,
                        std::string const& site_address, std::string const& folder)
{
    bench_must("the helpers", "main", std::string{DriveHelpers} + "return true;");
    for (int i = 0; i < 10; ++i) {
        auto const label = bench_open_file_window(file_address);
        std::this_thread::sleep_for(300ms);
        bench_close_file_window(label);
    }
    bench_memory_step("after-windows");

    auto const list = bench_must("the link list", "main",
                                 "return await window.__zorv.invoke('new_pending_links', { urls: " +
                                     bench_numbered_addresses(links_pattern, LinkCount) + ", source: 'batch' });");
    bench_download_link_list("links-" + list, LinkCount, folder + "/links");
    bench_must("the links' downloads", "main",
               "return await window.__drive.completed('the links', " + std::to_string(LinkCount) +
                   ", (name) => /^link\\d{3}\\.bin$/.test(name));");
    bench_memory_step("after-links");

    bench_must("the grabber", "main",
               "window.__site = " + js_text(site_address) + ";\nwindow.__files = " + std::to_string(GrabbedFiles) +
                   ";\n" + GrabberRun);
    bench_download_link_list(bench_new_window("links", {"links-" + list}), GrabbedFiles, folder + "/grabbed");
    bench_must("the grabbed files' downloads", "main",
               "return await window.__drive.completed('the grabbed files', " + std::to_string(GrabbedFiles) +
                   ", (name) => name.endsWith('.zip'));");
    bench_memory_step("after-grabber");

    for (auto const* code : Languages) {
        bench_must(std::string{"the language "} + code, "main",
                   std::string{"window.__language = \""} + code + "\";\n" + OneLanguage);
    }
    bench_memory_step("after-languages");

    (void)bench_open_player(id);
    std::this_thread::sleep_for(2s);
    bench_close_player(id);
    std::this_thread::sleep_for(5s);
    bench_memory_step("after-player-again");
}

}  // namespace

void bench_memory_setup(std::string const& video_address, std::string const& folder)
{
    auto const id = bench_fresh_download(video_address, folder, "clip.mp4", 1, DownloadPoint::completed);
    std::printf("download %s\n", id.c_str());
}

void bench_window_memory(std::string const& file_address, std::string const& id, std::string const& links_pattern,
                         std::string const& site_address, std::string const& folder)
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

    bench_long_session(file_address, id, links_pattern, site_address, folder);
    auto const third = bench_open_file_window(file_address);
    bench_memory_point("long-session");
    // Once more after the web process has looked at its memory (every 10 s) and given back what
    // the session left it.
    std::this_thread::sleep_for(12s);
    bench_memory_point("long-session-settled");
    bench_close_file_window(third);
}

}  // namespace zorv_bench::player
