// `stream` opens a manager on a fresh data folder and downloads the HLS playlist at URL through
// it as a user's download of kind hls runs: the resolution, the segment engine with N connections
// (6 unless given) and the join into DIR/stream.mp4. It prints
//   {"bytes":N,"seconds":S,"cpuSeconds":C,"maxRssKb":K,"joinSeconds":J,"file":"..."}
// with time from the start of the process to the completion, CPU of the process and of the
// programs it ran and reaped (the joining ffmpeg), the process's own peak resident memory, and J
// the time from the download log's "Joining segments" line to its "Saved" line.
#include "bench/zorv_bench/driver.hpp"

#include "core/base/json.hpp"
#include "core/manager/download_views.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <vector>

namespace zorv_bench {

namespace {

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

}  // namespace

int stream_main(Started started, Args argv)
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
    zorv_core::settings::apply_settings(*manager->settings_snapshot(), settings);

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

}  // namespace zorv_bench
