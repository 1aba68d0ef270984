// `open` writes a database of N downloads (not timed), then opens a manager on it and builds the
// answer to the first list request, then adds one address at a time to the list as the add
// command does (five times; A is the median processor time of one, in ms), and prints
//   {"downloads":N,"openSeconds":O,"listSeconds":L,"totalSeconds":T,"cpuSeconds":C,"addCpuMs":A}
// (C the processor time of all the process's threads from the opening to the list's answer, the
// day's backup included when it started within that time)
// followed by its goal lines: the list ready within 1.0 s, an add under 5 ms.
// With ZORV_BENCH_LIST_ANSWER=FILE the list's answer is written to FILE (not timed).
#include "bench/zorv_bench/driver.hpp"

#include "core/adds/add.hpp"
#include "core/adds/intake.hpp"
#include "core/manager/download_views.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <vector>

namespace zorv_bench {

int open_main(Started /*process_start*/, Args argv)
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
    auto const process_cpu = [] {
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        return cpu_seconds(self);
    };
    auto const cpu_before = process_cpu();
    auto const started = std::chrono::steady_clock::now();
    auto opened = open_manager(runtime, temp.path);
    if (!opened) {
        return fail(opened.error());
    }
    auto const open_seconds = since(started);
    auto const listed = std::chrono::steady_clock::now();
    auto const answer = opened->manager->downloads().list_answer();
    auto const list_seconds = since(listed);
    auto const total = since(started);
    auto const open_cpu = process_cpu() - cpu_before;
    if (auto const listed = opened->manager->downloads().list_rows().size(); listed != *count || answer.empty()) {
        opened->manager->stop_all();
        return fail(fmt::format("the list holds {} downloads, not {}", listed, *count));
    }
    // The answer's text kept for a comparison of two builds, which must write the same bytes.
    if (char const* keep = std::getenv("ZORV_BENCH_LIST_ANSWER"); keep != nullptr && *keep != '\0') {
        std::ofstream{keep, std::ios::binary} << answer;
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
        auto const added = opened->intake->add_download(request);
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
               R"({{"downloads":{},"openSeconds":{:.3f},"listSeconds":{:.3f},"totalSeconds":{:.3f},"cpuSeconds":{:.3f},)"
               R"("addCpuMs":{:.3f}}})",
               *count, open_seconds, list_seconds, total, open_cpu, add_ms)
        << std::endl;
    auto const goal = [](std::string_view name, std::string const& figure, std::string_view target, bool met) {
        std::cout << fmt::format("goal {}: {} (target {}) {}", name, figure, target, met ? "met" : "missed")
                  << std::endl;
    };
    goal(fmt::format("open {} downloads", *count), fmt::format("{:.3f} s", total), "1.0 s", total <= 1.0);
    goal(fmt::format("add to {} downloads", *count), fmt::format("{:.3f} ms CPU", add_ms), "5 ms CPU", add_ms < 5);
    return 0;
}

}  // namespace zorv_bench
