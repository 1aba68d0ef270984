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
#include "bench/zorv_bench/driver.hpp"

#include "core/grabber/records.hpp"
#include "core/manager/grabber_task.hpp"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>

namespace zorv_bench {

namespace {

struct GrabWatch {
    std::uint64_t events = 0;
    std::uint64_t polls = 0;
    std::uint64_t json_bytes = 0;  // every state the window would have received, events and polls
};

// What the window does while a run works: the state as JSON every 500 ms, until `stop`.
zorv_core::rt::Task<> poll_grab(std::shared_ptr<zorv_core::manager::ManagerCore> manager, std::uint64_t id,
                                std::shared_ptr<std::atomic<std::uint64_t>> polls,
                                std::shared_ptr<std::atomic<std::uint64_t>> bytes)
{
    for (;;) {
        co_await zorv_core::rt::sleep(std::chrono::milliseconds{500});
        if (auto state = manager->grabber_runs().state_json(id)) {
            *bytes += state->size();
            ++*polls;
        }
    }
}

// What the event pump does: on every change event of the run, its state as JSON; ends with the
// event that shows the run done.
zorv_core::rt::Task<GrabWatch> watch_grab(std::shared_ptr<zorv_core::manager::ManagerCore> manager,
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
        auto state = manager->grabber_runs().state_json(id);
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

}  // namespace

int grab_main(Started /*process_start*/, Args argv)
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

    auto const start_rss = status_kb("self", "VmRSS");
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
    auto const peak_rss = status_kb("self", "VmHWM");
    // The records are read back only now: the window never does, so their cost is left out.
    auto const last = manager->grabber_runs().find_state(*id).value_or(zorv_core::grabber::records::GrabberState{});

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

}  // namespace zorv_bench
