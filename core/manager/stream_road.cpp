/*
 * Takes one stream download from its record to a result in three steps: preparation on the
 * blocking pool, resolving the address to a stream, then the media engine's run. The steps hand on
 * their results through local values, while progress, log lines and the cancel token go through
 * the shared run. A failed step ends the download with its text. A stop is checked after
 * preparation and after resolving, and is reported as stopped, not as failed.
 */
#include "core/manager/stream_road.hpp"

#include "core/base/local_names.hpp"
#include "core/engine/media_progress.hpp"
#include "core/http/auth.hpp"
#include "core/http/headers.hpp"
#include "core/manager/download_source.hpp"
#include "core/manager/manager_core.hpp"
#include "core/media/resolve.hpp"
#include "core/media/streams.hpp"
#include "core/media/tools.hpp"
#include "core/pac/load.hpp"
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

using engine::RunResult;

RunResult stream_failure(std::string text) { return {.kind = RunResult::Kind::failed, .text = std::move(text)}; }

// The audio-only name of a download: its stem with ".m4a" (the add window names it the same way).
std::string stream_audio_name(std::string_view name)
{
    // The extension comes without its dot, hence the extra 1 taken off: "talk.mp4" gives the stem
    // "talk" and the name "talk.m4a". An empty stem becomes "audio", so the result is never just
    // ".m4a".
    auto const extension = local_names::file_extension(name);
    auto stem = extension.empty() ? std::string{name} : std::string{name.substr(0, name.size() - extension.size() - 1)};
    return (stem.empty() ? std::string{"audio"} : stem) + ".m4a";
}

// Where the stream goes: a resumed download keeps the target of its work folder; a new one
// takes its name (the audio name for an audio-only download), or a free one beside it.
std::optional<fs::path> stream_target(ManagerCore& manager, store::DownloadRecord const& record,
                                      settings::Settings const& settings)
{
    auto const suffix = local_names::WorkFolderSuffix;
    // The size must be greater than the suffix's, not equal, or a path made of the suffix alone
    // would give an empty target. This branch claims no name: the download goes on under the one
    // its work folder was made for.
    if (record.temp_path && record.temp_path->size() > suffix.size() && record.temp_path->ends_with(suffix)) {
        return fs::path{record.temp_path->substr(0, record.temp_path->size() - suffix.size())};
    }
    auto name = record.file_name;
    // A name that already has the m4a extension stays as it is.
    if (record.media_audio_only && local_names::file_extension(name) != "m4a") name = stream_audio_name(name);
    bool const replace = settings.duplicate_action.value == settings::DuplicateAction::Overwrite;
    // No value here means that the download is gone, and the caller ends with the text for a
    // removed download.
    return manager.downloads().claim_stream_target(record.id, record.save_dir, name, replace);
}

}  // namespace

rt::Task<RunResult> run_stream_download(std::shared_ptr<ManagerCore> manager, store::DownloadRecord record,
                                        settings::Settings settings, std::shared_ptr<engine::DownloadRun> run)
{
    // ---- Client, headers, target, ffmpeg: on the blocking pool (a credential store, a proxy
    // script or the disk may make them wait) --------------------------------------------------
    struct Prepared {
        std::shared_ptr<http::Client const> client;
        http::Headers headers;
        fs::path target;
        std::optional<fs::path> ffmpeg;
    };
    // The job captures copies, since the coroutine still needs the record and the settings
    // afterwards, and the job may run on by itself if the waiting task goes away.
    auto prepare = [manager, record, settings]() -> zorv::Expected<Prepared> {
        SourceContext const context{
            .clients = &manager->clients(), .credentials = &manager->credentials(), .pac = pac::loader()};
        auto client = client_for(context, settings);
        if (!client) return zorv::unexpected(std::move(client).error());
        Prepared prepared{.client = std::move(*client),
                          .headers = request_headers(record, settings),
                          .target = {},
                          .ffmpeg = std::nullopt};
        if (record.cookies) {
            auto value = http::header_value(*record.cookies);
            if (!value.empty()) prepared.headers.emplace_back("cookie", std::move(value));
        }
        auto const login = login_for(record, settings, &manager->credentials());
        // A missing password counts as an empty one: user "ann" alone is encoded as "ann:". The
        // colon must stay, as Basic authentication splits the pair there.
        if (login.user) {
            auto value = "Basic " + http::base64(*login.user + ":" + login.password.value_or(""));
            if (http::valid_header_value(value)) prepared.headers.emplace_back("authorization", std::move(value));
        }
        // The name is claimed after the client is made, so that a client failure returns without
        // having claimed anything.
        auto target = stream_target(*manager, record, settings);
        if (!target) return zorv::unexpected(std::string{DownloadRemoved});
        prepared.target = std::move(*target);
        std::error_code error;
        auto const folder = prepared.target.parent_path();
        // A folder that already exists is no error here; what fails is a folder that cannot be
        // made.
        fs::create_directories(folder, error);
        if (error) {
            return zorv::unexpected(
                fmt::format("cannot create {}: {}", folder.string(), zorv_platform::os_error_text(error.value())));
        }
        // Preparation does not fail for want of ffmpeg: the value goes to the engine as it is,
        // even when empty.
        prepared.ffmpeg = zorv_core::media::tools::ffmpeg_path(settings);
        return prepared;
    };
    auto prepared = co_await rt::blocking(std::move(prepare));
    if (!prepared) co_return stream_failure(std::move(prepared).error());

    bool const dash = record.kind == store::DownloadKind::dash;
    {
        // The lock ends with this block, so it is not held over the log call or any `co_await`
        // below.
        std::lock_guard lock{run->progress_mutex};
        run->progress.status = store::DownloadStatus::downloading;
        run->progress.stage = fmt::format("Fetching playlist {}", record.url);
    }
    run->log.push(
        fmt::format("Downloading {} stream{}", dash ? "DASH" : "HLS", record.media_audio_only ? " (audio only)" : ""));
    // A stop asked for while the blocking job ran is noticed here, before resolving begins.
    if (run->cancel.cancelled()) co_return RunResult{.kind = RunResult::Kind::stopped};

    zorv_core::media::resolve::StreamChoice choice{
        .variant_id = record.media_variant, .audio_id = record.media_audio, .audio_only = record.media_audio_only};
    auto resolved = co_await zorv_core::media::resolve::resolve_stream(prepared->client, record.url, prepared->headers,
                                                                       std::move(choice), run->cancel);
    // The result has two layers: an empty outer one means stopped, an error in the inner one means
    // that resolving failed. The token is tested before the inner error is read, so a stop that
    // shows up as an error still ends as stopped.
    if (!resolved || run->cancel.cancelled()) co_return RunResult{.kind = RunResult::Kind::stopped};
    if (!*resolved) co_return stream_failure(resolved->error().display());

    auto const target = prepared->target;
    // The work folder is the target plus the suffix that `stream_target` cuts off again on resume,
    // so the two must use the same suffix. Connections are held to 1 to 16: a record with 0 gets
    // 1, one with 40 gets 16. Retries have a floor but no ceiling here: 1 becomes 3, while 10
    // stays 10.
    zorv_core::media::streams::MediaOptions options{
        .headers = prepared->headers,
        .address = record.url,
        .target = target,
        .work_dir = fs::path{target.string() + std::string{local_names::WorkFolderSuffix}},
        .connections = std::clamp<std::uint32_t>(record.max_connections, 1, MaxStreamConnections),
        .retries = std::max(settings.max_retries, MinStreamRetries),
        .audio_only = record.media_audio_only,
        .targets = &manager->targets(),
        .download_id = record.id,
    };
    auto host = std::make_shared<engine::MediaProgress>(run, manager->progress_sink());
    // An aliasing pointer: it points at the feed inside the run but shares ownership of the whole
    // run, so the feed cannot outlive its owner.
    auto feed = std::shared_ptr<engine::LiveFeed>(run, &run->live_feed);
    // The resolved stream is moved out here, so `resolved` must not be read after this call.
    auto outcome = co_await zorv_core::media::streams::run_stream(
        std::move(**resolved), std::move(options), prepared->client, prepared->ffmpeg, host, run->cancel, feed);
    if (!outcome) {
        // Cancelling reaches this point as an error of its own kind and has to be told apart, or a
        // stopped download would be shown as failed.
        if (outcome.error().kind() == zorv_core::media::records::MediaError::Kind::Cancelled) {
            co_return RunResult{.kind = RunResult::Kind::stopped};
        }
        co_return stream_failure(outcome.error().display());
    }
    if (outcome->note) run->log.push(*outcome->note);
    std::error_code error;
    // The size is read from the path the engine reports, not from `target`. If it cannot be read,
    // the download still counts as finished, with a total of 0.
    auto const size = fs::file_size(outcome->path, error);
    co_return RunResult{
        .kind = RunResult::Kind::finished, .path = outcome->path, .total = error ? 0 : size, .text = {}};
}

}  // namespace zorv_core::manager
