// `many` opens a manager on a fresh data folder, adds one download per address of LIST (one a
// line), puts them into a queue that runs N at once (8 unless given), starts the queue and waits
// until every download completed. It prints
//   {"files":N,"completed":C,"seconds":S,"cpuSeconds":C,"maxRssKb":K,"blockingJobs":J}
// with time and CPU from the start of the process to the last completion, and the jobs handed to
// the runtime's blocking pool by then (the opening's among them).
#include "bench/zorv_bench/driver.hpp"

#include "core/queues/queue_control.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

namespace zorv_bench {

int many_main(Started started, Args argv)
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
    auto& queues = *opened->queues;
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
    auto const jobs = runtime.blocking_jobs();
    std::cout
        << fmt::format(
               R"({{"files":{},"completed":{},"seconds":{:.3f},"cpuSeconds":{:.3f},"maxRssKb":{},"blockingJobs":{}}})",
               ids.size(), completed, wall, cpu_seconds(usage), usage.ru_maxrss, jobs)
        << std::endl;
    return failed == 0 ? 0 : 1;
}

}  // namespace zorv_bench
