// The yt-dlp road of a site download: one yt-dlp run, its output read while it runs, and the
// finished file found and checked afterwards.
#include "core/media/site_task.hpp"

#include "core/base/local_names.hpp"
#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/site.hpp"
#include "core/media/site_output.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>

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
        bool const ours = output_stem(name) == base_name || name.starts_with(base_name + ".f");
        if (ours && !local_names::same_path(it->path(), target)) before.names.push_back(std::move(name));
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

std::optional<YtdlpOutputs> find_ytdlp_outputs(std::optional<fs::path> const& announced, fs::path const& base_path,
                                               std::vector<std::string> const& requested_ids,
                                               OutputFolderBefore const& before)
{
    if (auto file = accepted_announced_path(announced, base_path, before)) return YtdlpOutputs{.file = std::move(file)};
    if (!announced || requested_ids.size() < 2) return std::nullopt;
    auto const home = base_path.parent_path();
    auto const base_name = base_path.filename().string();
    auto const name = announced->filename().string();
    if (home.empty() || base_name.empty() || !local_names::same_path(announced->parent_path(), home))
        return std::nullopt;
    if (!name.starts_with(base_name + ".") || local_names::entry_exists(*announced)) return std::nullopt;
    YtdlpOutputs outputs{.merged = *announced};
    for (auto const& id : requested_ids) {
        auto const prefix = fmt::format("{}.f{}.", base_name, id);
        std::optional<fs::path> found;
        std::error_code error;
        for (fs::directory_iterator it{home, error}, end; !error && it != end && !found; it.increment(error)) {
            auto const entry_name = it->path().filename().string();
            // A part yt-dlp has not finished ends ".part" or ".ytdl"; it is not a format's file.
            if (!entry_name.starts_with(prefix) || entry_name.ends_with(".part") || entry_name.ends_with(".ytdl"))
                continue;
            if (plain_output_file(it->path()) && written_by_run(*it, before)) found = it->path();
        }
        if (!found) return std::nullopt;
        outputs.formats.push_back(std::move(*found));
    }
    return outputs;
}

std::optional<records::ContainerKind> sniffed_container(std::string_view head)
{
    using records::ContainerKind;
    head = head.substr(0, SniffedBytes);
    auto const byte = [&head](std::size_t at) { return at < head.size() ? static_cast<unsigned char>(head[at]) : 0U; };
    constexpr std::size_t TsPacket = 188;
    if (byte(0) == 0x47 && (head.size() <= TsPacket || byte(TsPacket) == 0x47)) return ContainerKind::Ts;
    if (head.size() >= 8) {
        static constexpr std::array<std::string_view, 9> boxes{"ftyp", "styp", "moov", "moof", "mdat",
                                                               "free", "skip", "sidx", "wide"};
        if (std::ranges::find(boxes, head.substr(4, 4)) != boxes.end()) return ContainerKind::Fmp4;
    }
    if (head.starts_with("\x1A\x45\xDF\xA3")) return ContainerKind::Webm;
    // ADTS: a 12-bit sync and layer 0; MP3: an ID3 tag or an 11-bit sync with a layer.
    if (byte(0) == 0xFF && (byte(1) & 0xF6U) == 0xF0U) return ContainerKind::Adts;
    if (head.starts_with("ID3") || (byte(0) == 0xFF && (byte(1) & 0xE0U) == 0xE0U && (byte(1) & 0x06U) != 0))
        return ContainerKind::Mp3;
    return std::nullopt;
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

// What yt-dlp left, with the container each file's first bytes show.
struct LeftByYtdlp {
    YtdlpOutputs outputs;
    std::vector<std::optional<records::ContainerKind>> kinds;  // one per format's file, else one for the file
};

std::optional<records::ContainerKind> container_of_file(fs::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    std::string head(SniffedBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return sniffed_container(head);
}

bool mp4_family_name(fs::path const& path)
{
    static constexpr std::array<std::string_view, 4> family{"mp4", "m4a", "m4v", "mov"};
    auto const extension = text::ascii_lower(local_names::file_extension(text::utf8_lossy(path.filename().native())));
    return std::ranges::find(family, extension) != family.end();
}

// Where ffmpeg writes a result in the work folder before it moves into place, with the extension
// of `final` (which decides the output's container).
fs::path staged_output(fs::path const& work_dir, fs::path const& final)
{
    return work_dir / ("zorv-merged" + final.extension().string());
}

// Makes the download's file of what yt-dlp left: the announced file as it is, or remuxed when it
// holds MPEG-TS under an MP4 name, or the formats it fetched apart merged into the announced name.
zorv_core::rt::Task<records::MediaResult<fs::path>> finish_ytdlp_files(
    YtdlpDownloadOptions options, OutputFolderBefore before, std::optional<fs::path> announced,
    std::vector<std::string> ids, bool player_watching, std::shared_ptr<zorv_core::engine::MediaHost> sink,
    zorv_core::rt::CancelToken cancel)
{
    using records::ContainerKind;
    using records::MediaError;
    auto look = [options, before = std::move(before), announced = std::move(announced),
                 ids = std::move(ids)]() -> records::MediaResult<LeftByYtdlp> {
        // Only what yt-dlp announced, and the run wrote, is the download: a file found by its
        // name alone may be another program's, saved there meanwhile, which the download would
        // then claim (and delete with its files).
        auto outputs = find_ytdlp_outputs(announced, options.base_path, ids, before);
        if (!outputs) return zorv::unexpected(MediaError::other("yt-dlp finished but the file is missing"));
        // The page chose the extensions: a file that is no audio or video container (a text file
        // named "yt-dlp.conf", say) is not the download, and it does not stay in the folder.
        std::vector<fs::path> written = outputs->formats;
        if (outputs->file) written.push_back(*outputs->file);
        for (auto const& path : written) {
            if (auto const refused = refused_output_text(path)) {
                for (auto const& each : written) {
                    std::error_code ignored;
                    fs::remove(each, ignored);
                }
                return zorv::unexpected(MediaError::other(*refused));
            }
        }
        if (auto const refused = outputs->file ? std::nullopt : refused_output_text(outputs->merged))
            return zorv::unexpected(MediaError::other(*refused));
        LeftByYtdlp left{.outputs = std::move(*outputs), .kinds = {}};
        for (auto const& path : written) left.kinds.push_back(container_of_file(path));
        return left;
    };
    auto left = co_await zorv_core::rt::blocking(std::move(look));
    if (!left) co_return zorv::unexpected(std::move(left).error());
    auto& outputs = left->outputs;
    auto log = [sink](std::string line) { sink->log(std::move(line)); };

    if (outputs.file) {
        // yt-dlp's own HLS reader writes the stream's MPEG-TS as it comes, under the MP4 name it
        // chose; its ffmpeg would have made that an MP4 file, ours does it here.
        auto const file = *outputs.file;
        if (!options.ffmpeg_path || left->kinds.front() != ContainerKind::Ts || !mp4_family_name(file)) co_return file;
        auto const staged = staged_output(options.work_dir, file);
        // Not a braced list in the call: GCC 12 cannot keep one across the suspension.
        std::vector<ffmpeg::MergeInput> input;
        input.push_back({.path = file, .format = ContainerKind::Ts});
        auto remuxed = co_await ffmpeg::merge(*options.ffmpeg_path, std::move(input), staged, options.work_dir,
                                              options.audio_only, log, cancel);
        if (!remuxed) co_return zorv::unexpected(std::move(remuxed).error());
        auto place = [staged, file]() -> records::MediaResult<fs::path> {
            // The run wrote the file that is replaced here.
            std::error_code error;
            fs::rename(staged, file, error);
            if (error) return zorv::unexpected(MediaError::io(error.message()));
            return file;
        };
        co_return co_await zorv_core::rt::blocking(std::move(place));
    }

    // The formats yt-dlp fetched apart: the video first, then its sound (the player has its sound
    // asked for first, `ytdlp_format_args`).
    if (!options.ffmpeg_path) co_return zorv::unexpected(MediaError::need_ffmpeg());
    std::vector<ffmpeg::MergeInput> inputs;
    for (std::size_t i = 0; i < outputs.formats.size(); ++i) {
        if (!left->kinds[i]) {
            co_return zorv::unexpected(MediaError::other(
                fmt::format("yt-dlp fetched the video and its sound apart, and \"{}\" is in a form Zorv cannot join",
                            text::utf8_lossy(outputs.formats[i].filename().native()))));
        }
        inputs.push_back({.path = outputs.formats[i], .format = *left->kinds[i]});
    }
    if (player_watching && inputs.size() == 2) std::swap(inputs[0], inputs[1]);
    sink->log("Merging the video and its sound");
    auto const staged = staged_output(options.work_dir, outputs.merged);
    auto merged = co_await ffmpeg::merge(*options.ffmpeg_path, std::move(inputs), staged, options.work_dir,
                                         options.audio_only, log, cancel);
    if (!merged) co_return zorv::unexpected(std::move(merged).error());
    auto place = [staged, outputs, player_watching]() -> records::MediaResult<fs::path> {
        // Into the free name yt-dlp announced, never over a file that came there meanwhile.
        if (auto const error = zorv_platform::rename_no_replace(staged, outputs.merged)) {
            std::error_code ignored;
            fs::remove(staged, ignored);
            return zorv::unexpected(MediaError::io(
                fmt::format("cannot move the merged file to {}: {}", outputs.merged.string(), error.message())));
        }
        // The player may still read the formats' files; the feed's tidy moves them with the
        // work folder then.
        if (!player_watching) {
            for (auto const& format : outputs.formats) {
                std::error_code ignored;
                fs::remove(format, ignored);
            }
        }
        return outputs.merged;
    };
    co_return co_await zorv_core::rt::blocking(std::move(place));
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
    if (!status->success()) {
        if (auto withheld = withheld_program_text(errors)) co_return zorv::unexpected(MediaError::other(*withheld));
        co_return zorv::unexpected(ytdlp_error(errors));
    }

    // ---- The finished file ------------------------------------------------------------------
    auto left = co_await finish_ytdlp_files(options, start->before, reader.final_file(), reader.state().requested_ids,
                                            feed != nullptr, sink, cancel);
    if (!left) co_return zorv::unexpected(std::move(left).error());
    auto settle = [options, path = std::move(*left), feed]() -> records::MediaResult<DownloadedFile> {
        std::error_code error;
        auto const size = fs::file_size(path, error);
        if (error) return zorv::unexpected(MediaError::io(error.message()));
        if (feed) tidy_format_files(*feed, path, options.work_dir, options.base_path.filename().string());
        if (feed && feed->played()) {
            // The player keeps reading the per-format files; the folder goes when it closes.
            feed->finish_site_files(path);
            feed->set_work_folder(options.work_dir);
        } else {
            std::error_code ignored;
            fs::remove_all(options.work_dir, ignored);
        }
        return DownloadedFile{.path = path, .size = size};
    };
    co_return co_await zorv_core::rt::blocking(std::move(settle));
}

}  // namespace zorv_core::media::site
