// zorv-bench: downloads through the real engine and manager, measured.
//
//   zorv-bench get URL --dir DIR [--connections N]
//   zorv-bench stream URL --dir DIR [--connections N]
//   zorv-bench many LIST --dir DIR [--at-once N]
//   zorv-bench open --downloads N
//   zorv-bench browser --host ZORV_HOST --url URL [--pings N] [--downloads M] [--pushes K]
//   zorv-bench site PAGE --dir DIR [--ytdlp PATH] [--args-out FILE]
//   zorv-bench probe PAGE [--ytdlp PATH]
//   zorv-bench grab URL [--concurrency N] [--max-pages N] [--files-out FILE]
//
// It opens a store in a temporary data folder, adds the download to a manager, runs the transfer
// with the manager as its sink (so the first answer names the file and progress is saved in
// the database), moves the finished partial file into place and prints one JSON line:
//   {"bytes":N,"seconds":S,"cpuSeconds":C,"maxRssKb":K,"sha256":"...","steadyMiBps":T,
//    "voluntarySwitches":V,"involuntarySwitches":I}
// where T is the throughput while all the connections asked for were running.
// Time and CPU are measured from the start of the process to the file being in place; the
// digest is computed afterwards and not counted.
//
// `stream` opens a manager on a fresh data folder and downloads the HLS playlist at URL through
// it as a user's download of kind hls runs: the resolution, the segment engine with N connections
// (6 unless given) and the join into DIR/stream.mp4. It prints
//   {"bytes":N,"seconds":S,"cpuSeconds":C,"maxRssKb":K,"joinSeconds":J,"file":"..."}
// with time from the start of the process to the completion, CPU of the process and of the
// programs it ran and reaped (the joining ffmpeg), the process's own peak resident memory, and J
// the time from the download log's "Joining segments" line to its "Saved" line.
//
// `many` opens a manager on a fresh data folder, adds one download per address of LIST (one a
// line), puts them into a queue that runs N at once (8 unless given), starts the queue and waits
// until every download completed. It prints
//   {"files":N,"completed":C,"seconds":S,"cpuSeconds":C,"maxRssKb":K}
// with time and CPU from the start of the process to the last completion.
//
// `open` writes a database of N downloads (not timed), then opens a manager on it and builds the
// answer to the first list request, then adds one address at a time to the list as the add
// command does (five times; A is the median processor time of one, in ms), and prints
//   {"downloads":N,"openSeconds":O,"listSeconds":L,"totalSeconds":T,"addCpuMs":A}
// followed by its goal lines: the list ready within 1.5 s, an add under 5 ms.
//
// `browser` opens a manager on a fresh data folder with its browser channel listening, starts the
// built zorv-host with pipes and XDG_DATA_HOME at that folder, as a browser starts it, and prints
//   {"pings":N,"pingFramesPerSecond":F,"downloads":M,"captureFirstByteMs":{"median":..,"p95":..},
//    "directFirstByteMs":{...},"idleRssKb":I,"linePeakGrowthKb":L,"hostPeakRssKb":H,
//    "pushes":K,"configLineBytes":B,"pushHeapKbPer1000":R,"pushPeakRssKb":Q}
// F: N pipelined `ping` frames, counted as `pong` frames read back (zorv-host, the channel and the
// dispatcher together). The first-byte times run from writing a `download` frame (`silent` true)
// into zorv-host to the first body byte the download counts, one download at a time from URL,
// once with `source` "capture" (with the check request first) and once with another source. The
// memory figures are this process's (the program's side): resident idle with one connection;
// the growth of the peak while one connection sends a line of exactly 16 MiB (the bench's own
// copy of the frame included); the heap's growth per
// 1,000 configuration pushes while a greeted peer reads nothing (R, one line each: what the
// socket does not take waits in the unbounded outbox) and the peak after them (Q). H is
// zorv-host's own peak.
//
// `site` opens a manager on a fresh data folder with yt-dlp at PATH (/usr/bin/yt-dlp unless
// given; its daily update off), adds PAGE as a download of kind site into DIR, runs it to its end
// through the site task and prints
//   {"bytes":N,"seconds":S,"cpuSeconds":C,"selfCpuSeconds":Z,"childCpuSeconds":Y,"maxRssKb":K,
//    "sha256":"...","file":"..."}
// with time from the start of the process, Z the CPU of this process, Y that of the programs it
// ran and reaped (yt-dlp and what yt-dlp ran), K this process's peak. yt-dlp is started through a
// small wrapper that notes its exact arguments; with --args-out they are written to FILE, each
// followed by a NUL byte, so that yt-dlp can be run alone with the same list.
//
// `probe` opens a manager the same way and times the probe of PAGE as a site page, as the add
// window asks for it: {"seconds":P,"found":true|false,"warning":...}, P from the call to the answer
// (a page whose offer cannot be read still counts as answered, with its warning).
//
// `grab` opens a manager on a fresh data folder and runs the site grabber from URL as the grabber
// window starts it: depth 20, the start page's site only, the file type zip with at least 1 KB
// (so that every file's size is probed), at most N pages (5,001 unless given) and N pages at once
// (1 unless given). Like the window, it reads the run's state as JSON on every change event and
// every 500 ms. It prints
//   {"pagesExplored":P,"files":F,"errors":E,"seconds":S,"cpuSeconds":C,"startRssKb":R,
//    "peakRssKb":K,"rssGrowthKb":G,"events":V,"polls":L,"stateMb":J}
// with S and C from the start of the run to its last state, R the resident memory just before the
// start, K the process's peak (from /proc/self/status), G = K - R, and J the megabytes of state
// JSON read (what the window would have received). With --files-out the found
// files' addresses are written to FILE, one a line.
#include "core/adds/add.hpp"
#include "core/adds/probe.hpp"
#include "core/base/json.hpp"
#include "core/base/rt.hpp"
#include "core/base/util.hpp"
#include "core/engine/run.hpp"
#include "core/grabber/records.hpp"
#include "core/http/clients.hpp"
#include "core/http/headers.hpp"
#include "core/http/source.hpp"
#include "core/ipc/listener.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/grabber_task.hpp"
#include "core/manager/manager.hpp"
#include "core/media/site.hpp"
#include "core/media/site_probe.hpp"
#include "core/opening/opening.hpp"
#include "core/queues/queue_control.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_service.hpp"
#include "core/store/store.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace engine = zorv_core::engine;
namespace fs = std::filesystem;

struct Arguments {
    std::string url;
    fs::path dir;
    std::uint32_t connections = 8;
};

std::optional<Arguments> parse(std::span<char* const> args)
{
    if (args.size() < 3 || std::string_view{args[1]} != "get") {
        return std::nullopt;
    }
    Arguments parsed{.url = args[2], .dir = fs::current_path()};
    for (std::size_t i = 3; i + 1 < args.size(); i += 2) {
        std::string_view const name = args[i];
        std::string_view const value = args[i + 1];
        if (name == "--dir") {
            parsed.dir = fs::path{value};
        } else if (name == "--connections") {
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed.connections);
            if (ec != std::errc{} || end != value.data() + value.size()) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return parsed;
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

constexpr char const* Usage =
    "usage: zorv-bench get URL --dir DIR [--connections N]\n"
    "       zorv-bench stream URL --dir DIR [--connections N]\n"
    "       zorv-bench many LIST --dir DIR [--at-once N]\n"
    "       zorv-bench open --downloads N\n"
    "       zorv-bench browser --host ZORV_HOST --url URL [--pings N] [--downloads M] [--pushes K]\n"
    "       zorv-bench site PAGE --dir DIR [--ytdlp PATH] [--args-out FILE]\n"
    "       zorv-bench probe PAGE [--ytdlp PATH]\n"
    "       zorv-bench grab URL [--concurrency N] [--max-pages N] [--files-out FILE]";

int fail(std::string const& message)
{
    std::fprintf(stderr, "zorv-bench: %s\n", message.c_str());
    return 1;
}

// A data folder of its own, removed at the end.
struct TempFolder {
    fs::path path = fs::temp_directory_path() / fmt::format("zorv-bench-{}", zorv_core::util::random_hex(8));
    TempFolder() { fs::create_directories(path); }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

double cpu_seconds(rusage const& usage) { return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime); }

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<std::uint32_t> number(std::string_view text)
{
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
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
    record.added_at = 1'700'000'000'000 + static_cast<std::int64_t>(id);
    return record;
}

// Opens a manager on `folder`, on `runtime`.
zorv::Expected<zorv_core::manager::Manager::Opened> open_manager(zorv_core::rt::Runtime& runtime,
                                                                 fs::path const& folder)
{
    zorv_core::manager::ManagerOptions options;
    options.data_dir = folder;
    options.version = "bench";
    auto task = zorv_core::opening::open(std::move(options));
    return runtime.spawn(std::move(task)).wait();
}

// Many small files through one queue, as a user's queue runs them.
// Waits for download `id` to complete or fail, reading the manager's events; gives the failure's
// text, or none when it completed.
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

int many_main(std::chrono::steady_clock::time_point started, std::span<char* const> argv)
{
    if (argv.size() < 3) {
        return fail(Usage);
    }
    fs::path const list = argv[2];
    fs::path dir = fs::current_path();
    std::uint32_t at_once = 8;
    for (std::size_t i = 3; i + 1 < argv.size(); i += 2) {
        std::string_view const name = argv[i];
        if (name == "--dir") {
            dir = argv[i + 1];
        } else if (auto const n = number(argv[i + 1]); name == "--at-once" && n) {
            at_once = *n;
        } else {
            return fail(Usage);
        }
    }
    std::vector<std::string> urls;
    {
        std::ifstream in{list};
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                urls.push_back(line);
            }
        }
    }
    if (urls.empty()) {
        return fail("the list names no address");
    }

    TempFolder const temp;
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, temp.path);
    if (!opened) {
        return fail(opened.error());
    }
    auto& manager = *opened->manager;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        auto record = record_for(i + 1, urls[i], dir);
        manager.store().save_download(record);
        manager.downloads().insert(std::move(record));
        ids.push_back(i + 1);
    }
    auto& queues = *manager.parts().queues();
    auto queue = queues.create("bench");
    queues.set_queue(ids, queue.id);
    queue.items = ids;
    queue.files_at_once = at_once;
    if (auto updated = queues.update(queue); !updated) {
        return fail(updated.error());
    }
    queues.start(queue.id);

    std::size_t completed = 0;
    std::size_t failed = 0;
    while (completed + failed < ids.size()) {
        auto event = opened->events.try_receive();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
            continue;
        }
        if (event->get<zorv_core::manager::ManagerEvent::DownloadCompleted>()) {
            ++completed;
        } else if (auto const* f = event->get<zorv_core::manager::ManagerEvent::DownloadFailed>()) {
            ++failed;
            std::fprintf(stderr, "zorv-bench: download %llu failed: %s\n", static_cast<unsigned long long>(f->id),
                         f->error.c_str());
        }
    }
    auto const wall = since(started);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    manager.stop_all();
    std::cout << fmt::format(R"({{"files":{},"completed":{},"seconds":{:.3f},"cpuSeconds":{:.3f},"maxRssKb":{}}})",
                             ids.size(), completed, wall, cpu_seconds(usage), usage.ru_maxrss)
              << std::endl;
    return failed == 0 ? 0 : 1;
}

// ---- stream: one HLS download through the manager ---------------------------------------------

// Watches the download log as its lines reach the program log and notes when the join starts and
// when the saved file is announced, on the steady clock (the log's own stamps are whole seconds).
class JoinWatch final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Marks {
        std::optional<std::chrono::steady_clock::time_point> joining;
        std::optional<std::chrono::steady_clock::time_point> saved;
        std::vector<std::string> last_lines;  // the latest lines, for a failure's report
    };

    Marks marks()
    {
        std::lock_guard lock{mutex_};
        return marks_;
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        auto const now = std::chrono::steady_clock::now();
        std::string_view line{msg.payload.data(), msg.payload.size()};
        // A download log line is "HH:MM:SS text".
        auto const text = line.size() > 9 ? line.substr(9) : std::string_view{};
        if (text.starts_with("Joining segments") && !marks_.joining) {
            marks_.joining = now;
        } else if (text.starts_with("Saved ") && !marks_.saved) {
            marks_.saved = now;
        }
        marks_.last_lines.emplace_back(line);
        if (marks_.last_lines.size() > 40) {
            marks_.last_lines.erase(marks_.last_lines.begin());
        }
    }
    void flush_() override {}

private:
    Marks marks_;
};

int stream_main(std::chrono::steady_clock::time_point started, std::span<char* const> argv)
{
    if (argv.size() < 3) {
        return fail(Usage);
    }
    std::string const url = argv[2];
    fs::path dir = fs::current_path();
    std::uint32_t connections = 6;
    for (std::size_t i = 3; i + 1 < argv.size(); i += 2) {
        std::string_view const name = argv[i];
        if (name == "--dir") {
            dir = argv[i + 1];
        } else if (auto const n = number(argv[i + 1]); name == "--connections" && n && *n > 0) {
            connections = *n;
        } else {
            return fail(Usage);
        }
    }

    // The download log reaches the program log at debug level; only this watch takes those lines.
    auto const engine_log = zorv::log::target("zorv_core::engine");
    for (auto const& sink : engine_log->sinks()) {
        sink->set_level(std::max(sink->level(), spdlog::level::info));
    }
    auto const watch = std::make_shared<JoinWatch>();
    engine_log->sinks().push_back(watch);
    engine_log->set_level(spdlog::level::debug);

    TempFolder const temp;
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, temp.path / "zorv");
    if (!opened) {
        return fail(opened.error());
    }
    auto const manager = opened->manager;
    auto settings = manager->settings();
    settings.default_save_dir = dir.string();
    settings.proxy.mode = "none";
    zorv_core::settings::apply_settings(*manager->parts().settings_snapshot(), settings);

    auto record = record_for(1, url, dir);
    record.kind = zorv_core::store::DownloadKind::hls;
    record.file_name = "stream.mp4";
    record.max_connections = connections;
    manager->store().save_download(record);
    manager->downloads().insert(std::move(record));
    manager->start({1});

    auto const failure = wait_for_end(opened->events, 1);
    auto const wall = since(started);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    auto const marks = watch->marks();
    auto const saved = manager->downloads().get_download(1);
    manager->stop_all();
    if (failure) {
        for (auto const& line : marks.last_lines) {
            std::fprintf(stderr, "zorv-bench: log: %s\n", line.c_str());
        }
        return fail(fmt::format("the stream download failed: {}", *failure));
    }
    if (!saved) {
        return fail("the completed download is gone");
    }
    auto const file = zorv_core::manager::save_path(*saved);
    std::error_code ec;
    auto const bytes = fs::file_size(file, ec);
    if (ec) {
        return fail(fmt::format("cannot read the saved file {}: {}", file.string(), ec.message()));
    }
    if (!marks.joining || !marks.saved) {
        return fail("the download log shows no join (\"Joining segments\" to \"Saved\")");
    }
    auto const join = std::chrono::duration<double>(*marks.saved - *marks.joining).count();
    std::cout
        << fmt::format(
               R"({{"bytes":{},"seconds":{:.3f},"cpuSeconds":{:.3f},"maxRssKb":{},"joinSeconds":{:.3f},"file":{}}})",
               bytes, wall, cpu_seconds(self) + cpu_seconds(children), self.ru_maxrss, join,
               zorv_core::json::dump(zorv_core::json::Value(file.string())))
        << std::endl;
    return 0;
}

// The opening of a large list: the manager open and its first list answer ready.
int open_main(std::span<char* const> argv)
{
    std::optional<std::uint32_t> count;
    if (argv.size() == 4 && std::string_view{argv[2]} == "--downloads") {
        count = number(argv[3]);
    }
    if (!count) {
        return fail(Usage);
    }
    TempFolder const temp;
    {
        auto store = zorv_core::store::Store::open(temp.path / "zorv.db");
        if (!store) {
            return fail(store.error());
        }
        for (std::uint32_t id = 1; id <= *count; ++id) {
            auto record = record_for(id, fmt::format("http://127.0.0.1:9/files/{}.bin", id), temp.path / "dl");
            // A realistic mix: most are done, some stopped part-way, a few failed.
            if (id % 10 < 7) {
                record.status = zorv_core::store::DownloadStatus::completed;
                record.size = 65'536 + id;
                record.downloaded = *record.size;
                record.completed_at = record.added_at + 1000;
            } else if (id % 10 < 9) {
                record.status = zorv_core::store::DownloadStatus::stopped;
                record.size = 1'048'576;
                record.downloaded = 4096;
            } else {
                record.status = zorv_core::store::DownloadStatus::failed;
                record.error = "HTTP 404: not found";
            }
            store->save_download(record);
        }
    }
    zorv_core::rt::Runtime runtime;
    auto const started = std::chrono::steady_clock::now();
    auto opened = open_manager(runtime, temp.path);
    if (!opened) {
        return fail(opened.error());
    }
    auto const open_seconds = since(started);
    auto const listed = std::chrono::steady_clock::now();
    auto const rows = opened->manager->downloads().list_rows();
    auto const answer = zorv_core::json::to_text(rows);
    auto const list_seconds = since(listed);
    auto const total = since(started);
    if (rows.size() != *count || answer.empty()) {
        opened->manager->stop_all();
        return fail(fmt::format("the list holds {} downloads, not {}", rows.size(), *count));
    }

    // One address added as the add command adds it; each name clashes with a download of the
    // list, so that the free name is searched as well. The add runs on this thread alone.
    auto const thread_cpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    std::vector<double> adds_ms;
    for (std::uint32_t i = 1; i <= 5; ++i) {
        zorv_core::adds::AddRequest request;
        request.url = fmt::format("http://127.0.0.1:9/more/file{}.bin", i * 7);
        request.save_dir = (temp.path / "dl").string();
        auto const before = thread_cpu();
        auto const added = zorv_core::adds::add_download(*opened->manager, request);
        adds_ms.push_back((thread_cpu() - before) * 1000);
        if (!added) {
            opened->manager->stop_all();
            return fail(added.error());
        }
    }
    opened->manager->stop_all();
    std::sort(adds_ms.begin(), adds_ms.end());
    auto const add_ms = adds_ms[adds_ms.size() / 2];
    std::cout
        << fmt::format(
               R"({{"downloads":{},"openSeconds":{:.3f},"listSeconds":{:.3f},"totalSeconds":{:.3f},"addCpuMs":{:.3f}}})",
               *count, open_seconds, list_seconds, total, add_ms)
        << std::endl;
    auto const goal = [](std::string_view name, std::string const& figure, std::string_view target, bool met) {
        std::cout << fmt::format("goal {}: {} (target {}) {}", name, figure, target, met ? "met" : "missed")
                  << std::endl;
    };
    goal(fmt::format("open {} downloads", *count), fmt::format("{:.3f} s", total), "1.5 s", total <= 1.5);
    goal(fmt::format("add to {} downloads", *count), fmt::format("{:.3f} ms CPU", add_ms), "5 ms CPU", add_ms < 5);
    return 0;
}

// ---- browser: zorv-host and the channel, measured -------------------------------------------

namespace asio = boost::asio;
namespace process = zorv_platform::process;

// A field of /proc/<pid>/status in KiB ("VmRSS": resident now, "VmHWM": the peak); 0 when unread.
std::uint64_t status_kb(std::string const& pid, std::string_view field)
{
    std::ifstream in{"/proc/" + pid + "/status"};
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        auto rest = std::string_view{line}.substr(field.size() + 1);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        std::uint64_t value = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), value);
        return value;
    }
    return 0;
}

std::string browser_frame(zorv_core::json::Value const& message)
{
    auto const body = zorv_core::json::dump(message);
    auto const length = static_cast<std::uint32_t>(body.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes + body;
}

// The value below which a share `p` of the sorted values lie.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto const rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Runs `task` on `io` from this thread until it ends.
template <class T>
T await_on(asio::io_context& io, asio::awaitable<T> task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
        done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// zorv-host's output taken apart into its messages.
struct HostOutput {
    process::Child* host;
    std::string pending{};
    std::vector<char> buffer = std::vector<char>(65'536);

    asio::awaitable<std::optional<zorv_core::json::Value>> next()
    {
        for (;;) {
            if (pending.size() >= 4) {
                std::uint32_t length = 0;
                std::memcpy(&length, pending.data(), 4);
                if (pending.size() >= 4 + std::size_t{length}) {
                    auto value = zorv_core::json::parse(std::string_view{pending}.substr(4, length));
                    pending.erase(0, 4 + std::size_t{length});
                    if (!value) throw std::runtime_error("zorv-host passed on no JSON: " + value.error());
                    co_return std::move(*value);
                }
            }
            auto const n = co_await host->read_some(process::Stream::out, buffer);
            if (!n || *n == 0) co_return std::nullopt;
            pending.append(buffer.data(), *n);
        }
    }
};

asio::awaitable<bool> write_to(process::Child& host, std::string bytes)
{
    auto const written = co_await host.write_input(std::move(bytes));
    if (!written) throw std::runtime_error("cannot write to zorv-host: " + written.error());
    co_return true;
}

// The download whose address is `url`: whether it has counted a body byte, and whether it completed.
std::pair<bool, bool> download_state(zorv_core::manager::Manager& manager, std::string const& url)
{
    std::pair<bool, bool> out{false, false};
    bool seen = false;
    manager.downloads().for_each_entry([&](zorv_core::manager::DownloadEntry const& entry) {
        if (seen || entry.record.url != url) return;
        seen = true;
        auto const completed = entry.record.status == zorv_core::store::DownloadStatus::completed;
        auto const counted =
            entry.record.downloaded > 0 || completed || (entry.run && entry.run->progress_copy().downloaded > 0);
        out = std::pair{counted, completed};
    });
    return out;
}

template <class Predicate>
bool wait_until(Predicate done, std::chrono::seconds limit = std::chrono::seconds{30})
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds{50});
    }
    return true;
}

int browser_main(std::span<char* const> argv)
{
    std::string host_path;
    std::string url;
    std::uint32_t pings = 10'000;
    std::uint32_t downloads = 20;
    std::uint32_t pushes = 20'000;
    for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
        std::string_view const name = argv[i];
        auto const n = number(argv[i + 1]);
        if (name == "--host") {
            host_path = argv[i + 1];
        } else if (name == "--url") {
            url = argv[i + 1];
        } else if (name == "--pings" && n && *n > 0) {
            pings = *n;
        } else if (name == "--downloads" && n && *n > 0) {
            downloads = *n;
        } else if (name == "--pushes" && n && *n > 0) {
            pushes = *n;
        } else {
            return fail(Usage);
        }
    }
    if (host_path.empty() || url.empty()) return fail(Usage);

    namespace json = zorv_core::json;
    TempFolder const temp;
    auto const data = temp.path / "zorv";
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, data);
    if (!opened) return fail(opened.error());
    auto const manager = opened->manager;
    auto settings = manager->settings();
    settings.default_save_dir = (temp.path / "dl").string();
    settings.categories = zorv_core::settings::default_categories(settings.default_save_dir, false);
    settings.proxy.mode = "none";
    zorv_core::settings::apply_settings(*manager->parts().settings_snapshot(), settings);
    zorv_core::ipc::start_browser_channel(manager);
    if (!wait_until([&] { return fs::exists(data / "ipc.json"); })) return fail("the channel wrote no ipc.json");

    asio::io_context io;
    process::Options options{.argv = {host_path},
                             .environment = {{"XDG_DATA_HOME", temp.path.string()}},
                             .input = process::Input::pipe,
                             .errors = process::Output::null};
    auto host = process::Child::spawn(io.get_executor(), std::move(options));
    if (!host) return fail(host.error());
    HostOutput output{&*host};

    // One connection, greeted.
    json::Value const hello = {{"type", "hello"}, {"browser", "bench"}, {"version", "1"}, {"extVersion", "1"}};
    await_on(io, write_to(*host, browser_frame(hello)));
    auto const answer = await_on(io, output.next());
    if (!answer || answer->value("type", "") != "hello") return fail("zorv-host passed on no hello answer");
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    auto const idle_rss = status_kb("self", "VmRSS");

    // Pipelined pings: written in batches while the pongs are read back.
    auto const ping_started = std::chrono::steady_clock::now();
    auto write_pings = [&]() -> asio::awaitable<bool> {
        std::string batch;
        for (std::uint32_t i = 0; i < pings; ++i) {
            json::Value const ping = {{"type", "ping"}, {"id", i}};
            batch += browser_frame(ping);
            if (batch.size() > 64'000 || i + 1 == pings) {
                co_await write_to(*host, std::exchange(batch, std::string{}));
            }
        }
        co_return true;
    };
    auto read_pongs = [&]() -> asio::awaitable<bool> {
        for (std::uint32_t seen = 0; seen < pings;) {
            auto const message = co_await output.next();
            if (!message) throw std::runtime_error("zorv-host ended during the pings");
            if (message->value("type", "") == "pong") ++seen;
        }
        co_return true;
    };
    auto both = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        co_await (write_pings() && read_pongs());
        co_return true;
    };
    await_on(io, both());
    auto const pings_per_second = pings / since(ping_started);

    // One download at a time, from the frame to its first counted byte.
    std::map<std::string, std::vector<double>> first_byte;
    for (std::string const source : {"capture", "menu"}) {
        for (std::uint32_t i = 0; i < downloads; ++i) {
            auto const address = fmt::format("{}?{}-{}", url, source, i);
            json::Value const download = {{"type", "download"}, {"id", i},
                                          {"url", address},     {"silent", true},
                                          {"source", source},   {"fileName", fmt::format("{}-{}.bin", source, i)}};
            auto const sent = std::chrono::steady_clock::now();
            await_on(io, write_to(*host, browser_frame(download)));
            if (!wait_until([&] { return download_state(*manager, address).first; })) {
                return fail(fmt::format("the download of {} never counted a byte", address));
            }
            first_byte[source].push_back(since(sent) * 1000);
            auto const verdict = await_on(io, output.next());
            if (!verdict || verdict->value("type", "") != "verdict" || !verdict->value("accepted", false)) {
                return fail(
                    fmt::format("no accepting verdict for {}: {}", address, verdict ? json::dump(*verdict) : "none"));
            }
            if (!wait_until([&] { return download_state(*manager, address).second; })) {
                return fail(fmt::format("the download of {} did not complete", address));
            }
        }
    }

    // A line of exactly 16 MiB through zorv-host, then a ping behind it to know it was read. The
    // frame is made as one text and handed over whole, so the bench itself holds one copy of it
    // while it writes; the growth is measured from the resident size just before.
    auto const before_line = status_kb("self", "VmRSS");
    {
        std::string_view const head = R"({"pad":")";
        std::string_view const tail = R"(","type":"bench"})";
        std::uint32_t const length = 16'777'216;
        std::string frame(4, '\0');
        std::memcpy(frame.data(), &length, 4);
        frame.reserve(4 + length + 64);
        frame += head;
        frame.append(length - head.size() - tail.size(), 'x');
        frame += tail;
        json::Value const after = {{"type", "ping"}, {"id", "after"}};
        frame += browser_frame(after);
        await_on(io, write_to(*host, std::move(frame)));
    }
    while (true) {
        auto const message = await_on(io, output.next());
        if (!message) return fail("zorv-host ended after the 16 MiB line");
        if (message->value("type", "") == "pong" && message->value("id", "") == "after") break;
    }
    auto const line_growth = status_kb("self", "VmHWM") - std::min(before_line, status_kb("self", "VmHWM"));
    auto const host_peak = status_kb(std::to_string(host->id()), "VmHWM");

    host->close_input();
    while (await_on(io, output.next())) {
    }
    auto const ended = await_on(io, host->wait());
    if (!ended || ended->code != 0) return fail("zorv-host did not end with status 0");

    // A greeted peer that reads nothing while the configuration is pushed again and again.
    std::ifstream ipc_in{data / "ipc.json"};
    std::string const ipc_text{std::istreambuf_iterator<char>{ipc_in}, {}};
    auto const ipc = json::parse(ipc_text);
    if (!ipc) return fail("cannot read ipc.json");
    asio::ip::tcp::socket peer{io};
    peer.connect({asio::ip::address_v4::loopback(), (*ipc)["port"].get<std::uint16_t>()});
    json::Value const auth = {{"token", (*ipc)["token"]}, {"type", "auth"}};
    asio::write(peer, asio::buffer(json::dump(auth) + "\n" + json::dump(hello) + "\n"));
    asio::streambuf received;
    received.consume(asio::read_until(peer, received, "\n"));  // the success line
    std::string hello_answer;
    for (;;) {
        auto const n = asio::read_until(peer, received, "\n");
        hello_answer.assign(asio::buffers_begin(received.data()), asio::buffers_begin(received.data()) + n);
        received.consume(n);
        if (hello_answer.find("\"type\":\"hello\"") != std::string::npos) break;
    }
    auto const greeting = json::parse(hello_answer.substr(0, hello_answer.size() - 1));
    json::Value const push = {{"config", greeting ? (*greeting)["config"] : json::Value{}}, {"type", "config"}};
    auto const push_bytes = json::dump(push).size() + 1;
    // The heap in use rather than the resident size: the allocator keeps the memory of the 16 MiB
    // line and hands it out again, so the resident size would not move. The pushes are made on
    // this thread, whose arena mallinfo2 reports.
    auto const before_pushes = mallinfo2().uordblks;
    auto const current = manager->settings();
    for (std::uint32_t i = 0; i < pushes; ++i) zorv_core::manager::broadcast_config(*manager, current);
    // The writer hands what the socket takes to the kernel; the rest waits in the outbox.
    std::this_thread::sleep_for(std::chrono::milliseconds{500});
    auto const after_pushes = mallinfo2().uordblks;
    auto const push_peak = status_kb("self", "VmHWM");
    boost::system::error_code ignored;
    peer.close(ignored);
    manager->stop_all();

    auto const summary = [&](std::string const& source) {
        return fmt::format(R"({{"median":{:.2f},"p95":{:.2f}}})", percentile(first_byte[source], 0.5),
                           percentile(first_byte[source], 0.95));
    };
    std::cout << fmt::format(R"({{"pings":{},"pingFramesPerSecond":{:.0f},"downloads":{},"captureFirstByteMs":{},)"
                             R"("directFirstByteMs":{},"idleRssKb":{},"linePeakGrowthKb":{},"hostPeakRssKb":{},)"
                             R"("pushes":{},"configLineBytes":{},"pushHeapKbPer1000":{:.1f},"pushPeakRssKb":{}}})",
                             pings, pings_per_second, downloads, summary("capture"), summary("menu"), idle_rss,
                             line_growth, host_peak, pushes, push_bytes,
                             (static_cast<double>(after_pushes) - static_cast<double>(before_pushes)) / 1024.0 *
                                 1000.0 / pushes,
                             push_peak)
              << std::endl;
    return 0;
}

int get_main(std::chrono::steady_clock::time_point started, std::span<char* const> argv)
{
    auto const args = parse(argv);
    if (!args) {
        return fail(Usage);
    }

    TempFolder const temp;
    auto const& data_folder = temp.path;

    auto settings = zorv_core::settings::Settings::defaults();
    settings.default_save_dir = args->dir.string();
    auto store = zorv_core::store::Store::open(data_folder / "zorv.db");
    if (!store) {
        return fail(store.error());
    }
    zorv_core::manager::Manager manager{std::move(*store), [settings] { return settings; }};

    zorv_core::store::DownloadRecord record;
    record.id = 1;
    record.url = args->url;
    record.file_name = "download";
    record.save_dir = args->dir.string();
    record.max_connections = args->connections;
    record.category = "general";
    manager.downloads().insert(record);
    auto run = *manager.downloads().with_entry(1, [](auto& entry) { return zorv_core::manager::begin_run(entry); });

    auto client = zorv_core::http::make_client(settings, {});
    if (!client) {
        return fail(client.error());
    }
    zorv_core::http_source::RequestData request;
    request.url = args->url;
    request.headers = zorv_core::http::request_headers(settings.effective_user_agent(), std::nullopt, {});
    request.client = client->client;
    auto source = std::make_shared<zorv_core::http_source::HttpSource>(std::move(request));

    engine::RunParams const params{.retry_delay = std::chrono::seconds{settings.retry_delay_secs},
                                   .request_timeout = std::chrono::seconds{settings.timeout_secs},
                                   .max_retries = settings.max_retries};
    zorv_core::rt::Runtime runtime;
    auto task = engine::run_http(source, manager, 1, params, run, std::nullopt, false);
    auto handle = runtime.spawn(std::move(task));

    // Throughput while every connection runs: sampled from the run's published progress.
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t bytes;
    };
    std::optional<Sample> first_full;
    std::optional<Sample> last_full;
    while (!handle.finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        auto const progress = run->progress_copy();
        if (progress.connections >= args->connections) {
            Sample const now{std::chrono::steady_clock::now(), progress.downloaded};
            if (!first_full) {
                first_full = now;
            }
            last_full = now;
        }
    }
    auto const result = handle.wait();
    double steady_mib = 0;
    if (first_full && last_full && last_full->at > first_full->at) {
        steady_mib = static_cast<double>(last_full->bytes - first_full->bytes) / 1048576.0 /
                     std::chrono::duration<double>(last_full->at - first_full->at).count();
    }
    if (result.kind != engine::RunResult::Kind::finished) {
        return fail(fmt::format("the download did not finish: {}", result.text));
    }
    auto const target = zorv_core::manager::save_path(*manager.downloads().get_download(1));
    std::error_code ec;
    fs::rename(result.path, target, ec);
    if (ec) {
        return fail(fmt::format("cannot move the finished file into place: {}", ec.message()));
    }

    auto const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto const digest = sha256_of(target);
    if (!digest) {
        return fail("cannot read the downloaded file");
    }
    std::cout
        << fmt::format(
               R"({{"bytes":{},"seconds":{:.3f},"cpuSeconds":{:.3f},"maxRssKb":{},"sha256":"{}","steadyMiBps":{:.1f},)"
               R"("voluntarySwitches":{},"involuntarySwitches":{}}})",
               result.total, wall, cpu_seconds(usage), usage.ru_maxrss, *digest, steady_mib, usage.ru_nvcsw,
               usage.ru_nivcsw)
        << std::endl;
    return 0;
}

// ---- site and probe: a video page through yt-dlp ---------------------------------------------

struct SiteBenchArgs {
    std::string page;
    fs::path dir = fs::current_path();
    fs::path ytdlp = "/usr/bin/yt-dlp";
    std::optional<fs::path> args_out{};
};

std::optional<SiteBenchArgs> site_bench_args(std::span<char* const> argv)
{
    if (argv.size() < 3) {
        return std::nullopt;
    }
    SiteBenchArgs args{.page = argv[2]};
    for (std::size_t i = 3; i + 1 < argv.size(); i += 2) {
        std::string_view const name = argv[i];
        if (name == "--dir") {
            args.dir = argv[i + 1];
        } else if (name == "--ytdlp") {
            args.ytdlp = argv[i + 1];
        } else if (name == "--args-out") {
            args.args_out = argv[i + 1];
        } else {
            return std::nullopt;
        }
    }
    return args;
}

// Settings of a bench manager that runs yt-dlp at `ytdlp`, saving into `dir`.
void use_ytdlp(zorv_core::manager::Manager& manager, fs::path const& ytdlp, fs::path const& dir)
{
    auto settings = manager.settings();
    settings.default_save_dir = dir.string();
    settings.proxy.mode = "none";
    settings.ytdlp_path = ytdlp.string();
    settings.ytdlp_auto_update = false;
    zorv_core::settings::apply_settings(*manager.parts().settings_snapshot(), settings);
}

// A program that notes its arguments in `args_file` (NUL after each) and then becomes `ytdlp`.
zorv::Expected<fs::path> argument_noting_wrapper(fs::path const& folder, fs::path const& ytdlp,
                                                 fs::path const& args_file)
{
    auto const quoted = [](fs::path const& path) {
        std::string text = "'";
        for (char c : path.string()) {
            text += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
        }
        return text + "'";
    };
    auto const wrapper = folder / "yt-dlp";
    std::ofstream out{wrapper};
    out << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << quoted(args_file) << "\nexec " << quoted(ytdlp) << " \"$@\"\n";
    out.close();
    if (!out) {
        return zorv::unexpected(std::string{"cannot write the yt-dlp wrapper"});
    }
    std::error_code ec;
    fs::permissions(wrapper, fs::perms::owner_all, ec);
    if (ec) {
        return zorv::unexpected("cannot make the yt-dlp wrapper runnable: " + ec.message());
    }
    return wrapper;
}

int site_main(std::chrono::steady_clock::time_point started, std::span<char* const> argv)
{
    auto const args = site_bench_args(argv);
    if (!args) {
        return fail(Usage);
    }
    TempFolder const temp;
    auto const args_file = args->args_out.value_or(temp.path / "ytdlp-args");
    auto const wrapper = argument_noting_wrapper(temp.path, fs::absolute(args->ytdlp), fs::absolute(args_file));
    if (!wrapper) {
        return fail(wrapper.error());
    }
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, temp.path / "zorv");
    if (!opened) {
        return fail(opened.error());
    }
    auto const manager = opened->manager;
    use_ytdlp(*manager, *wrapper, args->dir);

    auto record = record_for(1, args->page, args->dir);
    record.kind = zorv_core::store::DownloadKind::site;
    record.file_name = "video.mp4";
    manager->store().save_download(record);
    manager->downloads().insert(std::move(record));
    manager->start({1});

    auto const failure = wait_for_end(opened->events, 1);
    auto const wall = since(started);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    auto const saved = manager->downloads().get_download(1);
    manager->stop_all();
    if (failure) {
        return fail(fmt::format("the site download failed: {}", *failure));
    }
    if (!saved) {
        return fail("the completed download is gone");
    }
    auto const file = zorv_core::manager::save_path(*saved);
    std::error_code ec;
    auto const bytes = fs::file_size(file, ec);
    if (ec) {
        return fail(fmt::format("cannot read the saved file {}: {}", file.string(), ec.message()));
    }
    auto const digest = sha256_of(file);
    if (!digest) {
        return fail("cannot read the saved file");
    }
    std::cout << fmt::format(R"({{"bytes":{},"seconds":{:.3f},"cpuSeconds":{:.3f},"selfCpuSeconds":{:.3f},)"
                             R"("childCpuSeconds":{:.3f},"maxRssKb":{},"sha256":"{}","file":{}}})",
                             bytes, wall, cpu_seconds(self) + cpu_seconds(children), cpu_seconds(self),
                             cpu_seconds(children), self.ru_maxrss, *digest,
                             zorv_core::json::dump(zorv_core::json::Value(file.string())))
              << std::endl;
    return 0;
}

// The site probe as the program wires it for the add window, for one manager.
zorv_core::rt::Task<zorv_core::adds::SiteOutcome> bench_site_probe(std::shared_ptr<zorv_core::manager::Manager> manager,
                                                                   std::string address,
                                                                   zorv_core::adds::ProbeRequest request)
{
    namespace site = zorv_core::media::site;
    site::ProbeInput input{.address = std::move(address),
                           .referer = std::move(request.referer),
                           .cookies = std::move(request.cookies),
                           .user_agent = std::move(request.user_agent)};
    auto env = site::probe_env(manager->parts().data_dir(), manager->parts().credentials());
    auto found = co_await site::probe_with_ytdlp(std::move(env), std::move(input), manager->settings());
    if (found.tool_missing) co_return zorv_core::adds::SiteOutcome{.tool_missing = true};
    if (!found.info) co_return zorv_core::adds::SiteOutcome{.error = std::move(found.error)};
    co_return zorv_core::adds::SiteOutcome{
        .media = zorv_core::adds::MediaFound{.kind = zorv_core::store::DownloadKind::site,
                                             .json = zorv_core::media::records::to_json(*found.info)}};
}

int probe_main(std::span<char* const> argv)
{
    auto const args = site_bench_args(argv);
    if (!args) {
        return fail(Usage);
    }
    TempFolder const temp;
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, temp.path / "zorv");
    if (!opened) {
        return fail(opened.error());
    }
    auto const manager = opened->manager;
    use_ytdlp(*manager, fs::absolute(args->ytdlp), temp.path / "out");

    zorv_core::adds::ProbeEnv env{.manager = manager};
    env.media.is_site_url = [](std::string_view address) { return zorv_core::media::site::is_site_url(address); };
    env.media.site = [manager](std::string address, zorv_core::adds::ProbeRequest request) {
        return bench_site_probe(manager, std::move(address), std::move(request));
    };
    zorv_core::adds::ProbeRequest request;
    request.url = args->page;
    request.kind = zorv_core::store::DownloadKind::site;

    auto const started = std::chrono::steady_clock::now();
    auto answer = runtime.spawn(zorv_core::adds::probe(std::move(env), std::move(request))).wait();
    auto const seconds = since(started);
    manager->stop_all();
    if (!answer) {
        return fail(fmt::format("the probe failed: {}", answer.error()));
    }
    bool const found = answer->media_json.has_value();
    std::cout << fmt::format(R"({{"seconds":{:.3f},"found":{},"warning":{}}})", seconds, found,
                             answer->warning ? zorv_core::json::dump(zorv_core::json::Value(*answer->warning))
                                             : std::string{"null"})
              << std::endl;
    return 0;
}

// ---- grab --------------------------------------------------------------------------------------

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
std::uint64_t own_status_kb(std::string_view field)
{
    std::ifstream in{"/proc/self/status"};
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            std::uint64_t value = 0;
            auto const digits = line.find_first_of("0123456789");
            if (digits != std::string::npos) {
                std::from_chars(line.data() + digits, line.data() + line.size(), value);
            }
            return value;
        }
    }
    return 0;
}

struct GrabWatch {
    std::uint64_t events = 0;
    std::uint64_t polls = 0;
    std::uint64_t json_bytes = 0;  // every state the window would have received, events and polls
};

// What the window does while a run works: the state as JSON every 500 ms, until `stop`.
zorv_core::rt::Task<> poll_grab(std::shared_ptr<zorv_core::manager::Manager> manager, std::uint64_t id,
                                std::shared_ptr<std::atomic<std::uint64_t>> polls,
                                std::shared_ptr<std::atomic<std::uint64_t>> bytes)
{
    for (;;) {
        co_await zorv_core::rt::sleep(std::chrono::milliseconds{500});
        if (auto state = manager->parts().window_state().grabber_state_json(id)) {
            *bytes += state->size();
            ++*polls;
        }
    }
}

// What the event pump does: on every change event of the run, its state as JSON; ends with the
// event that shows the run done.
zorv_core::rt::Task<GrabWatch> watch_grab(std::shared_ptr<zorv_core::manager::Manager> manager,
                                          zorv_core::manager::EventReceiver* events, std::uint64_t id)
{
    namespace rt = zorv_core::rt;
    GrabWatch watch;
    auto polls = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    rt::CancelToken poll_token;
    auto poller = rt::spawn(poll_token, poll_grab(manager, id, polls, bytes));
    while (auto event = co_await events->receive()) {
        auto const* changed = event->get<zorv_core::manager::ManagerEvent::GrabberChanged>();
        if (changed == nullptr || changed->id != id) {
            continue;
        }
        auto state = manager->parts().window_state().grabber_state_json(id);
        if (!state) {
            continue;
        }
        watch.json_bytes += state->size();
        ++watch.events;
        // "done" is the state's last key.
        if (state->ends_with(R"("done":true})")) {
            break;
        }
    }
    poll_token.cancel();
    watch.polls = polls->load();
    watch.json_bytes += bytes->load();
    co_return watch;
}

int grab_main(std::span<char* const> argv)
{
    if (argv.size() < 3) {
        return fail(Usage);
    }
    zorv_core::grabber_task::GrabberProject project;
    project.start_url = argv[2];
    project.depth = 20;
    project.same_site_only = true;
    project.file_types = {"zip"};
    project.min_size_kb = 1;
    project.max_pages = 5001;
    project.concurrency = 1;
    std::optional<fs::path> files_out;
    for (std::size_t i = 3; i + 1 < argv.size(); i += 2) {
        std::string_view const name = argv[i];
        auto const n = number(argv[i + 1]);
        if (name == "--concurrency" && n && *n > 0) {
            project.concurrency = *n;
        } else if (name == "--max-pages" && n && *n > 0) {
            project.max_pages = *n;
        } else if (name == "--files-out") {
            files_out = fs::path{argv[i + 1]};
        } else {
            return fail(Usage);
        }
    }

    TempFolder const temp;
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, temp.path);
    if (!opened) {
        return fail(opened.error());
    }
    auto const manager = opened->manager;

    auto const start_rss = own_status_kb("VmRSS");
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto const started = std::chrono::steady_clock::now();
    auto id = runtime.spawn(zorv_core::grabber_task::start_run(manager, project)).wait();
    if (!id) {
        return fail(id.error());
    }
    auto const watch = runtime.spawn(watch_grab(manager, &opened->events, *id)).wait();
    auto const wall = since(started);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto const peak_rss = own_status_kb("VmHWM");
    // The records are read back only now: the window never does, so their cost is left out.
    auto const last = manager->parts().window_state().grabber_state(*id).value_or(zorv_core::manager::GrabberState{});

    if (files_out) {
        std::ofstream out{*files_out, std::ios::trunc};
        for (auto const& file : last.files) {
            out << file.url << '\n';
        }
        if (!out) {
            return fail(fmt::format("cannot write {}", files_out->string()));
        }
    }
    manager->stop_all();
    std::cout << fmt::format(
                     R"({{"pagesExplored":{},"files":{},"errors":{},"seconds":{:.3f},"cpuSeconds":{:.3f},)"
                     R"("startRssKb":{},"peakRssKb":{},"rssGrowthKb":{},"events":{},"polls":{},"stateMb":{:.1f}}})",
                     last.pages_explored, last.files.size(), last.errors, wall,
                     cpu_seconds(after) - cpu_seconds(before), start_rss, peak_rss,
                     peak_rss > start_rss ? peak_rss - start_rss : 0, watch.events, watch.polls,
                     static_cast<double>(watch.json_bytes) / 1e6)
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    auto const started = std::chrono::steady_clock::now();
    std::span<char* const> const args(argv, static_cast<std::size_t>(argc));
    std::string_view const command = args.size() > 1 ? args[1] : "";
    if (command == "get") {
        return get_main(started, args);
    }
    if (command == "stream") {
        return stream_main(started, args);
    }
    if (command == "many") {
        return many_main(started, args);
    }
    if (command == "open") {
        return open_main(args);
    }
    if (command == "browser") {
        return browser_main(args);
    }
    if (command == "site") {
        return site_main(started, args);
    }
    if (command == "probe") {
        return probe_main(args);
    }
    if (command == "grab") {
        return grab_main(args);
    }
    return fail(Usage);
}
