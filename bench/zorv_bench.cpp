// zorv-bench: downloads through the real engine and manager, measured.
//
//   zorv-bench get URL --dir DIR [--connections N]
//   zorv-bench many LIST --dir DIR [--at-once N]
//   zorv-bench open --downloads N
//
// It opens a store in a temporary data folder, adds the download to a manager, runs the transfer
// with the manager as its sink (so the first answer names the file and progress is saved in
// the database), moves the finished partial file into place and prints one JSON line:
//   {"bytes":N,"seconds":S,"cpuSeconds":C,"maxRssKb":K,"sha256":"...","steadyMiBps":T}
// where T is the throughput while all the connections asked for were running.
// Time and CPU are measured from the start of the process to the file being in place; the
// digest is computed afterwards and not counted.
//
// `many` opens a manager on a fresh data folder, adds one download per address of LIST (one a
// line), puts them into a queue that runs N at once (8 unless given), starts the queue and waits
// until every download completed. It prints
//   {"files":N,"completed":C,"seconds":S,"cpuSeconds":C,"maxRssKb":K}
// with time and CPU from the start of the process to the last completion.
//
// `open` writes a database of N downloads (not timed), then opens a manager on it and builds the
// answer to the first list request, and prints
//   {"downloads":N,"openSeconds":O,"listSeconds":L,"totalSeconds":T}
#include "core/base/json.hpp"
#include "core/base/rt.hpp"
#include "core/base/util.hpp"
#include "core/engine/run.hpp"
#include "core/http/clients.hpp"
#include "core/http/headers.hpp"
#include "core/http/source.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/manager.hpp"
#include "core/opening/opening.hpp"
#include "core/queues/queue_control.hpp"
#include "core/settings/settings.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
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
    "       zorv-bench many LIST --dir DIR [--at-once N]\n"
    "       zorv-bench open --downloads N";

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
        manager.insert(std::move(record));
        ids.push_back(i + 1);
    }
    auto& queues = *manager.queues();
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
    auto const rows = opened->manager->list_rows();
    auto const answer = zorv_core::json::to_text(rows);
    auto const list_seconds = since(listed);
    auto const total = since(started);
    opened->manager->stop_all();
    if (rows.size() != *count || answer.empty()) {
        return fail(fmt::format("the list holds {} downloads, not {}", rows.size(), *count));
    }
    std::cout << fmt::format(R"({{"downloads":{},"openSeconds":{:.3f},"listSeconds":{:.3f},"totalSeconds":{:.3f}}})",
                             *count, open_seconds, list_seconds, total)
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
    manager.insert(record);
    auto run = manager.with_state([](auto& state) { return zorv_core::manager::begin_run(state.downloads.at(1)); });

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
    auto const target = zorv_core::manager::save_path(*manager.get_download(1));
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
               R"({{"bytes":{},"seconds":{:.3f},"cpuSeconds":{:.3f},"maxRssKb":{},"sha256":"{}","steadyMiBps":{:.1f}}})",
               result.total, wall, cpu_seconds(usage), usage.ru_maxrss, *digest, steady_mib)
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
    if (command == "many") {
        return many_main(started, args);
    }
    if (command == "open") {
        return open_main(args);
    }
    return fail(Usage);
}
