// `site` opens a manager on a fresh data folder with yt-dlp at PATH (/usr/bin/yt-dlp unless
// given; its daily update off), adds PAGE as a download of kind site into DIR, runs it to its end
// through the site task and prints
//   {"bytes":N,"seconds":S,"cpuSeconds":C,"selfCpuSeconds":Z,"childCpuSeconds":Y,"maxRssKb":K,
//    "sha256":"...","file":"..."}
// with time from the start of the process, Z the CPU of this process, Y that of the programs it
// ran and reaped (yt-dlp and what yt-dlp ran), K this process's peak. With --state DIR the
// programs' answers are kept in DIR, as a user's data folder keeps them from one session to the
// next.
#include "bench/zorv_bench/driver.hpp"

#include "core/base/json.hpp"
#include "core/manager/download_views.hpp"
#include "core/media/program_answers.hpp"
#include "core/settings/settings_service.hpp"

#include <fmt/format.h>

#include <iostream>
#include <string>

namespace zorv_bench {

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
        } else if (name == "--state") {
            args.state = argv[i + 1];
        } else {
            return std::nullopt;
        }
    }
    return args;
}

void use_ytdlp(zorv_core::manager::ManagerCore& manager, fs::path const& ytdlp, fs::path const& dir)
{
    auto settings = manager.settings();
    settings.default_save_dir = dir.string();
    settings.proxy.mode = "none";
    settings.ytdlp_path = ytdlp.string();
    settings.ytdlp_auto_update = false;
    zorv_core::settings::apply_settings(*manager.settings_snapshot(), settings);
}

void keep_answers(std::optional<fs::path> const& state)
{
    if (!state) return;
    std::error_code ec;
    fs::create_directories(*state, ec);
    namespace answers = zorv_core::media::program_answers;
    answers::shared().keep_in(*state / answers::FileName);
}

int site_main(Started started, Args argv)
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
    keep_answers(args->state);
    use_ytdlp(*manager, fs::absolute(args->ytdlp), args->dir);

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

}  // namespace zorv_bench
