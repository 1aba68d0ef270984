#include "core/media/site_probe.hpp"

#include "core/base/json_value.hpp"
#include "core/base/rt.hpp"
#include "core/media/tools.hpp"
#include "core/store/download_record.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <system_error>
#include <utility>

namespace zorv_core::media::site {

namespace rt = zorv_core::rt;
namespace json = zorv_core::json;
using zorv_core::settings::Settings;

ProbeEnv probe_env(fs::path data_dir, credentials::CredentialStore* credentials)
{
    ProbeEnv env{.data_dir = data_dir, .credentials = credentials};
    env.find_ytdlp = [data_dir](Settings const& settings) { return site_task::ensure_ytdlp(data_dir, settings); };
    env.find_ffmpeg = [](Settings const& settings) { return tools::ffmpeg_path(settings); };
    return env;
}

records::MediaError run_failure(RunOutcome const& outcome)
{
    if (std::holds_alternative<TimedOut>(outcome)) {
        return records::MediaError::other(std::string{NoAnswerText});
    }
    if (auto const* failed = std::get_if<records::MediaError>(&outcome)) {
        return *failed;
    }
    return ytdlp_error(std::get<ProcessOutput>(outcome).err);
}

namespace {

// The document of a run that exited with 0, or the error that ended it.
records::MediaResult<json::Value> probe_document(RunOutcome const& outcome)
{
    auto const* done = std::get_if<ProcessOutput>(&outcome);
    if (done == nullptr || done->status != 0) {
        return zorv::unexpected(run_failure(outcome));
    }
    return read_info_document(done->out);
}

// What the probe settles on the blocking pool before it starts anything: the search, the daily
// update's check, the options (the credential store may be asked for a proxy password).
struct ProbeSetup {
    std::optional<fs::path> ytdlp{};
    bool ffmpeg_available = false;
    YtdlpOptions options{};
};

}  // namespace

boost::asio::awaitable<ProbeOutcome> probe_with_ytdlp(ProbeEnv env, ProbeInput input, Settings settings)
{
    // Copies: a cancelled probe stops awaiting, but the job runs to its end.
    auto settle = [env, input, settings] {
        ProbeSetup setup;
        setup.ytdlp = env.find_ytdlp ? env.find_ytdlp(settings) : std::nullopt;
        if (!setup.ytdlp) {
            return setup;
        }
        if (env.maybe_update) {
            env.maybe_update(settings);
        }
        setup.ffmpeg_available = env.find_ffmpeg && env.find_ffmpeg(settings).has_value();
        // A record of the address alone, so that the probe sends what a download of it would.
        zorv_core::store::DownloadRecord record;
        record.url = input.address;
        record.referer = input.referer;
        record.cookies = input.cookies;
        record.user_agent = input.user_agent;
        setup.options = ytdlp_options(env.credentials, record, settings);
        setup.options.address = input.address;
        return setup;
    };
    auto setup = co_await rt::blocking(std::move(settle));
    if (!setup.ytdlp) {
        co_return ProbeOutcome{.tool_missing = true};
    }

    auto command = co_await prepare_ytdlp(*setup.ytdlp, std::move(setup.options), run_parent(env.data_dir));
    if (!command) {
        co_return ProbeOutcome{.error = command.error().display()};
    }
    command->options.argv.insert(command->options.argv.end(), {"-J", "--no-progress"});
    auto const outcome = co_await run_ytdlp(std::move(*command), env.limit);
    auto document = probe_document(outcome);
    if (!document) {
        co_return ProbeOutcome{.error = document.error().display()};
    }
    auto info = parse_info_json(*document, setup.ffmpeg_available);
    if (!info) {
        co_return ProbeOutcome{.error = info.error().display()};
    }
    co_return ProbeOutcome{.info = std::move(*info)};
}

boost::asio::awaitable<records::MediaResult<DirectPlan>> fetch_info_json(YtdlpDownloadOptions options,
                                                                         YtdlpOptions tool_options, fs::path parent,
                                                                         std::chrono::milliseconds limit)
{
    tool_options.address = options.address;
    // yt-dlp chooses merged formats only when it has an ffmpeg to merge them with.
    tool_options.ffmpeg = options.ffmpeg_path;
    auto command = co_await prepare_ytdlp(options.ytdlp_path, std::move(tool_options), std::move(parent));
    if (!command) {
        co_return zorv::unexpected(std::move(command).error());
    }
    auto& argv = command->options.argv;
    argv.insert(argv.end(), {"-J", "--no-progress"});
    auto const format = ytdlp_format_args(options.quality, options.audio_only, options.ffmpeg_path.has_value(), false);
    argv.insert(argv.end(), format.begin(), format.end());

    auto outcome = co_await run_ytdlp(std::move(*command), limit);
    auto document = probe_document(outcome);
    if (!document) {
        co_return zorv::unexpected(std::move(document).error());
    }
    auto plan = direct_plan(*document);

    auto save = [work_dir = options.work_dir,
                 out = std::move(std::get<ProcessOutput>(outcome).out)]() -> zorv::Expected<std::optional<fs::path>> {
        std::error_code ec;
        if (work_dir.has_parent_path()) {
            fs::create_directories(work_dir.parent_path(), ec);
        }
        if (ec) {
            return zorv::unexpected(zorv_platform::os_error_text(ec.value()));
        }
        // The page's description goes into the download's own folder, never through a link
        // planted at its name.
        if (auto own = zorv_platform::create_own_folder(work_dir); !own) {
            return zorv::unexpected("cannot use the work folder: " + own.error());
        }
        auto const path = work_dir / InfoFileName;
        if (!zorv_platform::write_file_atomically(path, out, zorv_platform::PrivateFileMode)) {
            return std::optional<fs::path>{};
        }
        return std::optional<fs::path>{path};
    };
    auto saved = co_await rt::blocking(std::move(save));
    if (!saved) {
        co_return zorv::unexpected(records::MediaError::io(saved.error()));
    }
    plan.info_document = std::move(*saved);
    co_return plan;
}

}  // namespace zorv_core::media::site
