/*
 * Runs yt-dlp in its JSON mode on a page address and turns the printed document into records. A
 * probe settles tool paths and options on the blocking pool, runs the command under a time limit,
 * reads the document and, if an HTTP client can be had, asks the media servers for the sizes it
 * left out. The download variant runs the same command with format arguments, plans a direct fetch
 * and saves the raw output in the work folder. Both pass their run through one check, so a
 * timeout, an error or a non-zero exit ends them alike.
 */
#include "core/media/site_probe.hpp"

#include "core/base/json_value.hpp"
#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/http/headers.hpp"
#include "core/http/source.hpp"
#include "core/media/tools.hpp"
#include "core/store/download_record.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

namespace zorv_core::media::site {

namespace rt = zorv_core::rt;
namespace json = zorv_core::json;
using zorv_core::settings::Settings;

// The search lambda holds its own copy of the folder and can outlive this call, but the credential
// store stays a bare pointer and must live as long as a probe's blocking job may run.
// `maybe_update` and `http_client` are left empty here: until a caller sets them, a probe starts
// no update and leaves missing sizes unknown.
ProbeEnv probe_env(fs::path data_dir, credentials::CredentialStore* credentials)
{
    ProbeEnv env{.data_dir = data_dir, .credentials = credentials};
    env.find_ytdlp = [data_dir](Settings const& settings) { return site_task::ensure_ytdlp(data_dir, settings); };
    env.find_ffmpeg = [](Settings const& settings) { return tools::ffmpeg_path(settings); };
    return env;
}

// Call it only for a run already known to have failed. The last case does not look at the exit
// status, so a run that ended with 0 would be turned into an error as well; `probe_document` tests
// the status first.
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
    // Empty means the tool was not found; the other two fields then still hold their defaults and
    // must not be used.
    std::optional<fs::path> ytdlp{};
    bool ffmpeg_available = false;
    YtdlpOptions options{};
};

using Clock = std::chrono::steady_clock;

// The length of one file, if it told it; `out_of_time` when the deadline ended the request.
struct FileLength {
    // Empty with `out_of_time` false covers other request failures and replies that gave no usable
    // length.
    std::optional<std::uint64_t> length{};
    bool out_of_time = false;
};

// Consumes `file`: its address and header values are moved into the request, so a caller that
// needs the address afterwards copies it first.
boost::asio::awaitable<FileLength> file_length(std::shared_ptr<http::Client const> client, FormatFile file,
                                               Clock::time_point deadline)
{
    http::Request request{.url = std::move(file.url), .ignore_content_length = true, .deadline = deadline};
    for (auto& [name, value] : file.headers) {
        if (!http::valid_header_name(name) || !http::valid_header_value(value)) continue;
        auto const lower = text::ascii_lower(name);
        // A range among the tool's headers would compete with the one-byte range added below.
        if (lower == "range") continue;
        // Credentials stay with the address's own origin, also across redirects.
        bool const credential = lower == "cookie" || lower == "authorization";
        http::set_header(credential ? request.origin_headers : request.headers, lower, std::move(value));
    }
    request.headers.emplace_back("range", "bytes=0-0");
    auto response = co_await client->send(std::move(request));
    if (!response) co_return FileLength{.out_of_time = response.error().kind == http::ErrorKind::timed_out};
    auto const info = http_source::summarize(*response);
    // The one byte asked for, or the whole file of a server that ignores ranges, stays unread.
    response->abort();
    // A reply with "Content-Range: bytes 0-0/7340032" gives 7340032; its Content-Length would
    // count just the one byte sent.
    if (info.status == 206 && info.content_range) co_return FileLength{.length = info.content_range->total};
    if (info.status == 200 && !info.content_range) co_return FileLength{.length = info.content_length};
    co_return FileLength{};
}

}  // namespace

// Works through the entries one request at a time and keeps each address's result, so that a
// repeated address costs neither time nor a place among the `MaxSizeAsks`.
boost::asio::awaitable<records::MediaInfo> ask_sizes(std::shared_ptr<http::Client const> client, SiteAnswer answer,
                                                     std::chrono::milliseconds limit)
{
    // One deadline for the whole round: a slow first file leaves less time for the ones after it.
    auto const deadline = Clock::now() + limit;
    // By address: the qualities that a merge joins with the same sound ask it once.
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> lengths;
    bool out_of_time = false;
    for (auto& entry : answer.unsized) {
        // The sum is dropped as soon as one file's length is unknown, since a partial sum would
        // show a merged quality as smaller than it is.
        std::optional<std::uint64_t> total{0};
        for (auto& file : entry.files) {
            auto known = lengths.find(file.url);
            if (known == lengths.end()) {
                // The time is up once a request met the deadline; the clock may still show a
                // moment left.
                if (out_of_time || lengths.size() >= MaxSizeAsks || Clock::now() >= deadline) {
                    // Gives up this entry but not the loop: a later entry made up of addresses
                    // already in `lengths` can still be summed without a request.
                    total.reset();
                    break;
                }
                // Copied before `file` is moved from, because it becomes the key in `lengths`.
                auto url = file.url;
                auto const asked = co_await file_length(client, std::move(file), deadline);
                out_of_time = asked.out_of_time;
                // A failed ask is stored too, as an empty length, so the same address is not tried
                // again and still counts towards the limit.
                known = lengths.emplace(std::move(url), asked.length).first;
            }
            if (!known->second) {
                total.reset();
                break;
            }
            // Lengths come from servers, so the sum stops at the maximum instead of wrapping. With
            // a total 10 below the maximum and a next length of 20, `room` is 10 and the total
            // becomes the maximum.
            auto const room = std::numeric_limits<std::uint64_t>::max() - *total;
            *total = *known->second > room ? std::numeric_limits<std::uint64_t>::max() : *total + *known->second;
        }
        // `index` is a position in the list that `audio` selects; one beyond its end is ignored.
        auto& list = entry.audio ? answer.info.audio : answer.info.variants;
        if (total && entry.index < list.size()) list[entry.index].size = *total;
    }
    co_return std::move(answer.info);
}

// Goes from blocking setup to the run, the reading and the size requests. Failures before the
// answer is read end in an error text; after that the media information is returned even if sizes
// stay unknown.
boost::asio::awaitable<ProbeOutcome> probe_with_ytdlp(ProbeEnv env, ProbeInput input, Settings settings)
{
    // Copies: a cancelled probe stops awaiting, but the job runs to its end.
    auto settle = [env, input, settings] {
        ProbeSetup setup;
        // An environment without a search function counts as yt-dlp not being installed.
        setup.ytdlp = env.find_ytdlp ? env.find_ytdlp(settings) : std::nullopt;
        if (!setup.ytdlp) {
            return setup;
        }
        // Reached only when a yt-dlp was found, so a missing tool does not set off the update
        // check.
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
    auto answer = read_site_answer(*document, setup.ffmpeg_available);
    if (!answer) {
        co_return ProbeOutcome{.error = answer.error().display()};
    }
    if (answer->unsized.empty() || !env.http_client) {
        co_return ProbeOutcome{.info = std::move(answer->info)};
    }
    auto make = [make_client = env.http_client, settings] { return make_client(settings); };
    auto client = co_await rt::blocking(std::move(make));
    // A client that cannot be made costs only the sizes; the answer is still shown.
    if (!client) {
        co_return ProbeOutcome{.info = std::move(answer->info)};
    }
    auto sized = co_await ask_sizes(std::move(*client), std::move(*answer), env.size_limit);
    co_return ProbeOutcome{.info = std::move(sized)};
}

boost::asio::awaitable<records::MediaResult<DirectPlan>> fetch_info_json(YtdlpDownloadOptions options,
                                                                         YtdlpOptions tool_options, fs::path parent,
                                                                         std::chrono::milliseconds limit)
{
    // The download's address replaces whatever address the tool options carried.
    tool_options.address = options.address;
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

    // Takes the raw text out of `outcome` by move. `std::get` cannot throw here, because
    // `probe_document` accepts nothing but a `ProcessOutput` with status 0.
    auto save = [work_dir = options.work_dir,
                 out = std::move(std::get<ProcessOutput>(outcome).out)]() -> zorv::Expected<std::optional<fs::path>> {
        std::error_code ec;
        if (work_dir.has_parent_path()) {
            fs::create_directories(work_dir.parent_path(), ec);
        }
        // `ec` stays clear when the folder has no parent path or its parents already exist.
        if (ec) {
            return zorv::unexpected(zorv_platform::os_error_text(ec.value()));
        }
        // The page's description goes into the download's own folder, never through a link
        // planted at its name.
        if (auto own = zorv_platform::create_own_folder(work_dir); !own) {
            return zorv::unexpected("cannot use the work folder: " + own.error());
        }
        auto const path = work_dir / InfoFileName;
        // Three results leave this job: an error when the folder is unusable, an empty path when
        // only the write failed, and the path of the saved file.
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
