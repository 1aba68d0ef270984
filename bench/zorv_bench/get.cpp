// `get` opens a store in a temporary data folder, adds the download to a manager, runs the transfer
// with the manager as its sink (so the first answer names the file and progress is saved in
// the database), moves the finished partial file into place and prints one JSON line:
//   {"bytes":N,"seconds":S,"cpuSeconds":C,"maxRssKb":K,"sha256":"...","steadyMiBps":T,
//    "peakConnections":P,"voluntarySwitches":V,"involuntarySwitches":I}
// where T is the throughput while all the connections asked for were running, and P the most
// connections seen receiving at once. Both come from samples of the run's progress 100 ms apart;
// T is null when no two samples saw all of them running (a fast file can end before the ramp has
// opened them all), and P tells then how far the ramp came.
// Time and CPU are measured from the start of the process to the file being in place; the
// digest is computed afterwards and not counted.
#include "bench/zorv_bench/driver.hpp"

#include "core/engine/run.hpp"
#include "core/http/clients.hpp"
#include "core/http/headers.hpp"
#include "core/http/source.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/download_views.hpp"
#include "core/settings/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <string>
#include <thread>

namespace zorv_bench {

namespace {

namespace engine = zorv_core::engine;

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

}  // namespace

int get_main(Started started, Args argv)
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
    zorv_core::manager::ManagerCore manager{std::move(*store), [settings] { return settings; }};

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
    auto task = engine::run_http(source, manager.progress_sink(), 1, params, run, std::nullopt, false);
    auto handle = runtime.spawn(std::move(task));

    // Throughput while every connection runs: sampled from the run's published progress.
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t bytes;
    };
    std::optional<Sample> first_full;
    std::optional<Sample> last_full;
    std::uint32_t peak_connections = 0;
    while (!handle.finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        auto const progress = run->progress_copy();
        peak_connections = std::max(peak_connections, progress.connections);
        if (progress.connections >= args->connections) {
            Sample const now{std::chrono::steady_clock::now(), progress.downloaded};
            if (!first_full) {
                first_full = now;
            }
            last_full = now;
        }
    }
    auto const result = handle.wait();
    // A figure of 0 would read as a transfer that stood still: without a stretch to measure there
    // is no figure.
    std::string steady_mib = "null";
    if (first_full && last_full && last_full->at > first_full->at) {
        steady_mib = fmt::format("{:.1f}", static_cast<double>(last_full->bytes - first_full->bytes) / 1048576.0 /
                                               std::chrono::duration<double>(last_full->at - first_full->at).count());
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
               R"({{"bytes":{},"seconds":{:.3f},"cpuSeconds":{:.3f},"maxRssKb":{},"sha256":"{}","steadyMiBps":{},)"
               R"("peakConnections":{},"voluntarySwitches":{},"involuntarySwitches":{}}})",
               result.total, wall, cpu_seconds(usage), usage.ru_maxrss, *digest, steady_mib, peak_connections,
               usage.ru_nvcsw, usage.ru_nivcsw)
        << std::endl;
    return 0;
}

}  // namespace zorv_bench
