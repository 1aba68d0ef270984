#include "core/media/ffmpeg.hpp"

#include "core/base/text.hpp"
#include "core/media/input_guard.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <tuple>

namespace zorv_core::media::ffmpeg {

namespace asio = boost::asio;
namespace process = zorv_platform::process;
namespace text = zorv_core::text;
using records::ContainerKind;
using records::MediaError;

namespace {

constexpr std::string_view AacFilter = "aac_adtstoasc";
// Only the last lines of standard error reach the user; a chatty or hostile child cannot make us
// hold more than this.
constexpr std::size_t KeptErrorBytes = 64 * 1024;
constexpr std::size_t ShownErrorLines = 4;

// The extension of the output's file name in ASCII lower case, or empty when it has none: no
// dot, only a leading dot, "..", or bytes that are not UTF-8.
std::string merge_extension(fs::path const& output)
{
    std::string const name = output.filename().string();
    if (name == "..") return {};
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string_view const extension = std::string_view{name}.substr(dot + 1);
    if (!text::is_valid_utf8(extension)) return {};
    return text::ascii_lower(extension);
}

// The last non-blank lines of what ffmpeg wrote, or the exit status when it wrote none.
std::string failure_text(std::string_view errors, process::ExitStatus const& status)
{
    auto const text = text::utf8_lossy(errors);
    if (auto refused = input_guard::refusal(text)) return std::move(*refused);
    std::vector<std::string_view> lines;
    std::string_view rest{text};
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (text::has_non_white_space(line)) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (lines.empty()) {
        if (status.code) return fmt::format("exit status exit code: {}", *status.code);
        return fmt::format("exit status signal: {}", status.signal.value_or(0));
    }
    auto const first = lines.size() > ShownErrorLines ? lines.size() - ShownErrorLines : 0;
    std::string joined;
    for (auto i = first; i < lines.size(); ++i) {
        if (!joined.empty()) joined += " | ";
        joined += lines[i];
    }
    return joined;
}

struct FfmpegEnding {
    zorv::Expected<process::ExitStatus> status;
    std::string errors;
};

// Reads standard error to its end (keeping its tail), then reaps the child.
rt::Task<FfmpegEnding> drain_and_reap(process::Child& child)
{
    std::string errors;
    std::array<char, 16 * 1024> buffer{};
    while (true) {
        auto read = co_await child.read_some(process::Stream::err, buffer);
        if (!read || *read == 0) break;
        errors.append(buffer.data(), *read);
        if (errors.size() > KeptErrorBytes) errors.erase(0, errors.size() - KeptErrorBytes);
    }
    auto status = co_await child.wait();
    co_return FfmpegEnding{std::move(status), std::move(errors)};
}

std::string joined_for_log(std::vector<std::string> const& args)
{
    std::string line;
    for (auto const& arg : args) {
        if (!line.empty()) line += ' ';
        line += text::utf8_lossy(arg);
    }
    return line;
}

}  // namespace

std::vector<std::string> merge_args(std::span<MergeInput const> inputs, fs::path const& output, bool allow_filter,
                                    bool audio_only)
{
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    for (auto const& input : inputs) {
        auto name = input.listed ? input_guard::listed_input(input.path.string()) : input.path.string();
        auto guard = input_guard::input_options(name, input.format);
        args.insert(args.end(), std::make_move_iterator(guard.begin()), std::make_move_iterator(guard.end()));
        args.emplace_back("-i");
        args.push_back(std::move(name));
    }
    if (audio_only) {
        auto const last = inputs.empty() ? 0 : inputs.size() - 1;
        args.insert(args.end(), {"-map", fmt::format("{}:a", last), "-vn"});
    } else if (inputs.size() >= 2) {
        // Video, if any, from the first input; the audio from the second.
        args.insert(args.end(), {"-map", "0:v?", "-map", "1:a"});
    } else {
        args.insert(args.end(), {"-map", "0:v?", "-map", "0:a?"});
    }
    args.insert(args.end(), {"-c", "copy"});
    auto const extension = merge_extension(output);
    // MPEG-TS and ADTS carry AAC with its ADTS headers, which MP4-like outputs need rewritten;
    // an MPEG-TS output keeps them.
    bool const adts_input = std::any_of(inputs.begin(), inputs.end(), [](MergeInput const& input) {
        return input.format == ContainerKind::Ts || input.format == ContainerKind::Adts;
    });
    if (allow_filter && extension != "ts" && adts_input) args.insert(args.end(), {"-bsf:a", std::string{AacFilter}});
    constexpr std::array<std::string_view, 5> Mp4Family{"mp4", "m4a", "m4v", "mov", "3gp"};
    if (std::find(Mp4Family.begin(), Mp4Family.end(), extension) != Mp4Family.end())
        args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(output.string());
    return args;
}

rt::Task<void> until_fired(rt::CancelToken token)
{
    try {
        co_await rt::sleep(std::chrono::hours{24 * 365 * 10}, token);
    } catch (boost::system::system_error const&) {
        // The race that awaits this cancelled it: the token did not fire, so this side lost.
        if (!token.cancelled()) throw;
    }
}

namespace {

// Feeds the child's input to its end; a failed feed ends the child, so that the reader of its
// errors sees their end too.
rt::Task<records::MediaResult<void>> feed_input(process::Child& child, InputFeeder const& feed)
{
    auto fed = co_await feed(child);
    if (!fed) child.kill();
    co_return fed;
}

rt::Task<records::MediaResult<void>> run_fed(fs::path program, std::vector<std::string> args, rt::CancelToken cancel,
                                             InputFeeder feed)
{
    using namespace asio::experimental::awaitable_operators;
    if (cancel.cancelled()) co_return zorv::unexpected(MediaError::cancelled());
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(executor, {.argv = std::move(argv),
                                                  .input = feed ? process::Input::pipe : process::Input::null,
                                                  .output = process::Output::null,
                                                  .errors = process::Output::pipe});
    if (!child) {
        // The platform's text names the program already; only its reason is kept.
        std::string reason = child.error();
        auto const prefix = fmt::format("cannot start {}: ", program.string());
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        co_return zorv::unexpected(MediaError::ffmpeg(fmt::format("could not start {}: {}", program.string(), reason)));
    }
    std::optional<records::MediaResult<void>> fed;
    FfmpegEnding ended;
    if (feed) {
        auto raced = co_await ((feed_input(*child, feed) && drain_and_reap(*child)) || until_fired(cancel));
        if (raced.index() == 1) {
            child->kill();
            co_return zorv::unexpected(MediaError::cancelled());
        }
        std::tie(fed, ended) = std::move(std::get<0>(raced));
    } else {
        auto raced = co_await (drain_and_reap(*child) || until_fired(cancel));
        if (raced.index() == 1) {
            child->kill();
            co_return zorv::unexpected(MediaError::cancelled());
        }
        ended = std::move(std::get<0>(raced));
    }
    if (fed && !*fed) co_return std::move(*fed);
    if (!ended.status) co_return zorv::unexpected(MediaError::ffmpeg(ended.status.error()));
    if (ended.status->success()) co_return records::MediaResult<void>{};
    co_return zorv::unexpected(MediaError::ffmpeg(failure_text(ended.errors, *ended.status)));
}

}  // namespace

rt::Task<records::MediaResult<void>> run(fs::path program, std::vector<std::string> args, rt::CancelToken cancel)
{
    co_return co_await run_fed(std::move(program), std::move(args), std::move(cancel), {});
}

rt::Task<records::MediaResult<void>> merge_piped(fs::path program, ContainerKind format, fs::path temporary,
                                                 bool audio_only, InputFeeder feed,
                                                 std::function<void(std::string)> log, rt::CancelToken cancel)
{
    std::error_code absolute_error;
    if (auto absolute = fs::absolute(temporary, absolute_error); !absolute_error) temporary = std::move(absolute);
    auto make_temporary = [temporary]() -> records::MediaResult<void> {
        auto made = zorv_platform::File::create_anew(temporary);
        if (!made) return zorv::unexpected(MediaError::io(fmt::format("{}: {}", temporary.string(), made.error())));
        return {};
    };
    if (auto made = co_await rt::blocking(make_temporary); !made) co_return made;
    std::vector<MergeInput> const inputs{{.path = fs::path{std::string{input_guard::StandardInput}}, .format = format}};
    auto args = merge_args(inputs, temporary, true, audio_only);
    if (log) log("Running ffmpeg " + joined_for_log(args));
    co_return co_await run_fed(std::move(program), std::move(args), std::move(cancel), std::move(feed));
}

fs::path temporary_output(fs::path const& output, fs::path const& folder)
{
    std::string stem = output.stem().string();
    if (stem.empty() || !text::is_valid_utf8(stem)) stem = "output";
    std::string extension = output.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty() || !text::is_valid_utf8(extension)) extension = "mp4";
    return folder / fmt::format("{}.zorv-tmp.{}", stem, extension);
}

rt::Task<records::MediaResult<void>> merge(fs::path program, std::vector<MergeInput> inputs, fs::path output,
                                           fs::path work_dir, bool audio_only, std::function<void(std::string)> log,
                                           rt::CancelToken cancel)
{
    // A relative name with a colon would read to ffmpeg as a protocol ("name:..."), so every
    // path it gets is absolute.
    std::error_code absolute_error;
    for (auto& input : inputs) {
        auto absolute = fs::absolute(input.path, absolute_error);
        if (!absolute_error) input.path = std::move(absolute);
    }
    if (auto absolute = fs::absolute(output, absolute_error); !absolute_error) output = std::move(absolute);
    if (auto absolute = fs::absolute(work_dir, absolute_error); !absolute_error) work_dir = std::move(absolute);
    auto const temporary = temporary_output(output, work_dir);
    // ffmpeg opens its output following links and replaces what is there ("-y"): it only ever
    // gets a file made here, empty, in the download's own folder.
    auto make_temporary = [temporary]() -> records::MediaResult<void> {
        auto made = zorv_platform::File::create_anew(temporary);
        if (!made) return zorv::unexpected(MediaError::io(fmt::format("{}: {}", temporary.string(), made.error())));
        return {};
    };
    auto remove_temporary = [temporary] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    auto args = merge_args(inputs, temporary, true, audio_only);
    bool const filtered = std::find(args.begin(), args.end(), AacFilter) != args.end();
    auto result = co_await rt::blocking(make_temporary);
    if (result) {
        if (log) log("Running ffmpeg " + joined_for_log(args));
        result = co_await run(program, std::move(args), cancel);
    }
    if (!result && result.error().kind() == MediaError::Kind::Ffmpeg && filtered) {
        if (log)
            log(fmt::format("ffmpeg failed ({}); retrying without the AAC bitstream filter", result.error().text()));
        auto again = merge_args(inputs, temporary, false, audio_only);
        result = co_await rt::blocking(make_temporary);
        if (result) result = co_await run(program, std::move(again), cancel);
    }
    if (!result) {
        co_await rt::blocking(remove_temporary);
        co_return result;
    }
    // rename(2) replaces the target in one step, a link there included (never what it leads
    // to); the work folder sits beside the target, so the two share a file system.
    auto rename = [temporary, output]() -> records::MediaResult<void> {
        std::error_code renamed;
        fs::rename(temporary, output, renamed);
        if (renamed) return zorv::unexpected(MediaError::io(renamed.message()));
        return {};
    };
    co_return co_await rt::blocking(rename);
}

}  // namespace zorv_core::media::ffmpeg
