// The yt-dlp road of a site download: one yt-dlp run, its output read while it runs, and the
// finished file found and checked afterwards.
#include "core/media/site_task.hpp"

#include "core/base/local_names.hpp"
#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/media/site.hpp"
#include "core/media/site_output.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

namespace zorv_core::media::site {

namespace local_names = zorv_core::local_names;
namespace text = zorv_core::text;

namespace {

// Some file systems keep modification times in steps of one or two seconds, and the kernel stamps
// files from a clock that may lag the one read before the run: a file the run wrote may seem
// older than the run by that much.
constexpr auto OutputTimeSlack = std::chrono::seconds{2};

// A name cut at its last dot; a hidden name (".clip", a dot only in front) and ".." stay whole.
std::string_view output_stem(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
    return name.substr(0, dot);
}

// A regular file itself, not a link to one.
bool plain_output_file(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

bool written_by_run(fs::directory_entry const& entry, OutputFolderBefore const& before)
{
    auto const name = entry.path().filename().string();
    if (std::ranges::find(before.names, name) == before.names.end()) return true;
    std::error_code error;
    auto const modified = entry.last_write_time(error);
    return !error && modified >= before.started;
}

}  // namespace

bool is_media_extension(std::string_view extension)
{
    static constexpr std::array<std::string_view, 17> kept{"mp4", "m4a", "m4v", "webm", "mkv",  "mka",
                                                           "mov", "mp3", "ogg", "opus", "flac", "wav",
                                                           "aac", "ts",  "3gp", "flv",  "avi"};
    auto const lower = text::ascii_lower(extension);
    return std::ranges::find(kept, lower) != kept.end();
}

std::optional<std::string> refused_output_text(fs::path const& path)
{
    auto const name = text::utf8_lossy(path.filename().native());
    auto const extension = local_names::file_extension(name);
    if (!extension.empty() && is_media_extension(extension)) return std::nullopt;
    if (extension.empty()) {
        return fmt::format(
            "the site offered \"{}\", a file without a type, not a video or audio file; Zorv did not "
            "keep it",
            name);
    }
    return fmt::format("the site offered a \".{}\" file, not a video or audio file; Zorv did not keep it", extension);
}

OutputFolderBefore note_output_folder(fs::path const& base_path, fs::path const& target)
{
    OutputFolderBefore before{.names = {}, .started = fs::file_time_type::clock::now() - OutputTimeSlack};
    auto const base_name = base_path.filename().string();
    std::error_code error;
    for (fs::directory_iterator it{base_path.parent_path(), error}, end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (output_stem(name) == base_name && !local_names::same_path(it->path(), target))
            before.names.push_back(std::move(name));
    }
    return before;
}

std::optional<fs::path> accepted_announced_path(std::optional<fs::path> const& announced, fs::path const& base_path,
                                                OutputFolderBefore const& before)
{
    if (!announced) return std::nullopt;
    auto const home = base_path.parent_path();
    auto const base_name = base_path.filename().string();
    if (home.empty() || base_name.empty()) return std::nullopt;
    auto const name = announced->filename().string();
    // The announcement comes from the page's answer: only a file of this download's own name,
    // directly in its folder, may become the download's file.
    if (!local_names::same_path(announced->parent_path(), home)) return std::nullopt;
    if (!name.starts_with(base_name) || name.size() <= base_name.size() || name[base_name.size()] != '.') {
        return std::nullopt;
    }
    if (!plain_output_file(*announced)) return std::nullopt;
    // yt-dlp announces a file it found already there as well: a file of the user's of that name.
    std::error_code error;
    fs::directory_entry const entry{*announced, error};
    if (error || !written_by_run(entry, before)) return std::nullopt;
    return *announced;
}

void tidy_format_files(zorv_core::engine::LiveFeed& feed, fs::path const& finished, fs::path const& work_dir,
                       std::string_view base_name)
{
    auto const files = feed.site_files();
    auto const folder = finished.parent_path();
    if (folder.empty() || files.size() < 2) return;
    std::vector<std::string> prefixes;
    for (auto const& file : files) prefixes.push_back(fmt::format("{}.f{}.", base_name, file.format_id));
    bool const keep = feed.played();
    std::error_code error;
    for (fs::directory_iterator it{folder, error}, end; !error && it != end; it.increment(error)) {
        auto const path = it->path();
        auto const name = text::utf8_lossy(path.filename().native());
        if (std::ranges::none_of(prefixes, [&name](auto const& prefix) { return name.starts_with(prefix); })) continue;
        if (local_names::same_path(path, finished)) continue;
        std::error_code ignored;
        if (keep) {
            // The player may still read this format's file: it goes with the work folder.
            fs::rename(path, work_dir / path.filename(), ignored);
        } else {
            fs::remove(path, ignored);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

namespace asio = boost::asio;

std::string ytdlp_args_line(std::vector<std::string> const& args)
{
    std::string line;
    for (auto const& arg : args) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    return line;
}

}  // namespace

zorv_core::rt::Task<records::MediaResult<DownloadedFile>> download_with_ytdlp(
    YtdlpRun run, std::shared_ptr<zorv_core::engine::MediaHost> sink, zorv_core::rt::CancelToken cancel,
    std::shared_ptr<zorv_core::engine::LiveFeed> feed, std::optional<fs::path> info_file)
{
    using records::MediaError;
    using asio::experimental::awaitable_operators::operator||;
    using asio::experimental::awaitable_operators::operator&&;
    using zorv_platform::process::Stream;
    auto const& options = run.options;

    // ---- Folders, the program, what the folder held: on the blocking pool -------------------
    struct YtdlpStart {
        fs::path program;
        OutputFolderBefore before;
    };
    auto prepare = [options, target = run.target]() -> records::MediaResult<YtdlpStart> {
        std::error_code error;
        if (options.base_path.has_parent_path()) fs::create_directories(options.base_path.parent_path(), error);
        if (!error && options.work_dir.has_parent_path()) fs::create_directories(options.work_dir.parent_path(), error);
        if (error) return zorv::unexpected(MediaError::io(error.message()));
        // yt-dlp creates, writes and renames its files in the work folder, which sits in a
        // download folder others may write to: only a folder of this user's own, closed to the
        // others, may take them, never a link planted at its name.
        if (auto own = zorv_platform::create_own_folder(options.work_dir); !own)
            return zorv::unexpected(MediaError::io("cannot use the work folder: " + own.error()));
        // A bare name would be looked up in PATH after the child changed into the download
        // folder, where a downloaded file of that name may lie.
        if (options.ytdlp_path.empty()) return zorv::unexpected(MediaError::io("no yt-dlp path"));
        auto program = fs::absolute(options.ytdlp_path, error);
        if (error) return zorv::unexpected(MediaError::io(error.message()));
        return YtdlpStart{.program = std::move(program), .before = note_output_folder(options.base_path, target)};
    };
    auto start = co_await zorv_core::rt::blocking(std::move(prepare));
    if (!start) co_return zorv::unexpected(std::move(start).error());

    auto const args = ytdlp_download_args(options, feed != nullptr);
    sink->log(fmt::format("Running yt-dlp {} {}", ytdlp_args_line(args), options.address));

    auto tool_options = run.tool_options;
    if (!info_file) tool_options.address = options.address;
    // yt-dlp gets the ffmpeg the run chose, or none at all: not one of its own finding.
    tool_options.ffmpeg = options.ffmpeg_path;
    tool_options.withhold_ffmpeg = !options.ffmpeg_path;
    auto prepared = co_await prepare_ytdlp(start->program, std::move(tool_options), run.run_parent);
    if (!prepared) co_return zorv::unexpected(std::move(prepared).error());
    auto& command = *prepared;
    auto& argv = command.options.argv;
    argv.insert(argv.end(), args.begin(), args.end());
    if (info_file) argv.insert(argv.end(), {"--load-info-json", info_file->string()});
    // The working folder is the run's own private one (`prepare_ytdlp`), never the download
    // folder: yt-dlp would read a configuration file a page put there.

    if (cancel.cancelled()) co_return zorv::unexpected(MediaError::cancelled());
    // Declared before the child, so that a dropped run ends the child's group before they go.
    auto cookie_file = std::move(command.cookie_file);
    auto run_folder = std::move(command.folder);
    auto const executor = co_await asio::this_coro::executor;
    auto child = zorv_platform::process::Child::spawn(executor, std::move(command.options));
    if (!child) co_return zorv::unexpected(MediaError::other(fmt::format("could not start yt-dlp: {}", child.error())));

    SiteOutputReader reader{{.host = sink.get(),
                             .feed = feed,
                             .expected_size = options.expected_size,
                             .base_path = options.base_path,
                             .work_dir = options.work_dir,
                             .audio_only = options.audio_only}};
    ChunkReader read_out = [&child](std::span<char> buffer) { return child->read_some(Stream::out, buffer); };
    ChunkReader read_err = [&child](std::span<char> buffer) { return child->read_some(Stream::err, buffer); };
    auto ended = co_await ((read_ytdlp_output(reader, read_out, cancel) && read_ytdlp_errors(*sink, read_err) &&
                            child->wait_and_end_group()) ||
                           zorv_core::rt::until_cancelled(cancel));
    // The cookie file goes once the child has been reaped: yt-dlp writes it back as it ends.
    auto drop = [&cookie_file, &run_folder] {
        return zorv_core::rt::blocking([file = std::move(cookie_file), folder = std::move(run_folder)]() mutable {
            file.remove();
            folder.remove();
        });
    };
    if (ended.index() == 1 || cancel.cancelled()) {
        co_await kill_process_tree(*child);
        co_await drop();
        co_return zorv::unexpected(MediaError::cancelled());
    }
    auto [errors, status] = std::move(std::get<0>(ended));
    co_await drop();
    if (!status) co_return zorv::unexpected(MediaError::io(status.error()));

    if (reader.live()) co_return zorv::unexpected(MediaError::live());
    if (!status->success()) co_return zorv::unexpected(ytdlp_error(errors));

    // ---- The finished file ------------------------------------------------------------------
    auto settle = [options, before = std::move(start->before), announced = reader.final_file(),
                   feed]() -> records::MediaResult<DownloadedFile> {
        // Only the file yt-dlp announced, and the run wrote, is the download: a file found by its
        // name alone may be another program's, saved there meanwhile, which the download would
        // then claim (and delete with its files).
        auto path = accepted_announced_path(announced, options.base_path, before);
        if (!path) return zorv::unexpected(MediaError::other("yt-dlp finished but the file is missing"));
        // The page chose the extension: a file that is no audio or video container (a text file
        // named "yt-dlp.conf", say) is not the download, and it does not stay in the folder.
        if (auto const refused = refused_output_text(*path)) {
            std::error_code ignored;
            fs::remove(*path, ignored);
            return zorv::unexpected(MediaError::other(*refused));
        }
        std::error_code error;
        auto const size = fs::file_size(*path, error);
        if (error) return zorv::unexpected(MediaError::io(error.message()));
        if (feed) tidy_format_files(*feed, *path, options.work_dir, options.base_path.filename().string());
        if (feed && feed->played()) {
            // The player keeps reading the per-format files; the folder goes when it closes.
            feed->finish_site_files(*path);
            feed->set_work_folder(options.work_dir);
        } else {
            std::error_code ignored;
            fs::remove_all(options.work_dir, ignored);
        }
        return DownloadedFile{.path = std::move(*path), .size = size};
    };
    co_return co_await zorv_core::rt::blocking(std::move(settle));
}

}  // namespace zorv_core::media::site
