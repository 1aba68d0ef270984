/*
 * Finds out what an address leads to before it is added: name, size, category, folder, duplicate
 * and, for streams and site pages, the media description. `probe` enters `probe_at` at depth 0,
 * which parses the address, takes the settings and picks one of four roads: FTP, site page, file
 * transfer or plain HTTP. A road hands the `Facts` it gathered to `result_from`, which completes
 * them on the blocking pool. Roads that meet another address go back through `nested_probe`, whose
 * depth limit ends loops. A server that does not answer gives a result with a warning, not an
 * error.
 */
#include "core/adds/probe.hpp"

#include "core/adds/post_photos.hpp"
#include "core/adds/prefetch.hpp"
#include "core/adds/sources.hpp"
#include "core/base/filename.hpp"
#include "core/base/json_codecs.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/ftp/proxy.hpp"
#include "core/http/error_words.hpp"
#include "core/http/source.hpp"
#include "core/http/wetransfer.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/media/resolve.hpp"
#include "core/pac/load.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zorv_core::adds {

namespace asio = boost::asio;

namespace {

spdlog::logger& probe_log() { return *zorv::log::logger<"zorv_core::adds">(); }

// What every result of one probe is built against.
struct ProbeContext {
    // The parsed address in its normalised form, not the text of the request; duplicates are
    // looked up by it.
    std::string address;
    std::optional<std::string> referer;
    // A copy taken when the probe of this address began, so a change of settings halfway cannot
    // mix two states in one result.
    settings::Settings settings;
    // The downloads, shared: a job that outlives the probe keeps them and the sources alive.
    std::shared_ptr<manager::DownloadReads const> owner;
    // Refers to the object that `owner` keeps alive, so a copy of the context stays usable after
    // the probe has ended.
    manager::DownloadReads const& downloads;
    SourceContext sources;
};

// The facts a road found; the context turns them into a result.
struct Facts {
    // Must be set by the road: the category and the existing-file test are derived from it.
    std::string file_name;
    std::string final_url;
    std::optional<std::uint64_t> size{};
    bool resumable = false;
    std::optional<std::string> mime{};
    DownloadKind kind = DownloadKind::http;
    std::optional<std::string> media_json{};
    std::optional<std::string> warning{};
    std::optional<std::string> needs_tool{};
};

// Cuts the extension and its dot: "movie.txt" has 9 characters and an extension of 3, so 9 - 3 - 1
// leaves the 5 of "movie". A name without an extension comes back whole, since there is no dot to
// cut.
std::string stem_of(std::string_view name)
{
    auto const extension = local_names::file_extension(name);
    if (extension.empty()) return std::string{name};
    return std::string{name.substr(0, name.size() - extension.size() - 1)};
}

// Category, folder, the file and duplicate tests: disk and lock work, so it runs on the blocking
// pool. The job holds its own copy of the context: a probe stopped meanwhile stops waiting for
// the job, not the job itself.
rt::Task<ProbeResult> result_from(ProbeContext const& context, Facts facts)
{
    // `mutable` lets the job move the facts out of its own copy. The category, the folder and the
    // file test read them first, so the moves have to stay below those steps.
    auto build = [context, facts = std::move(facts)]() mutable {
        ProbeResult result;
        result.url = context.address;
        std::optional<std::string> final_url;
        // An empty final address means that none is known, and it must not take part in the
        // category's address rules as an empty text.
        if (!facts.final_url.empty()) final_url = facts.final_url;
        auto const addresses = category_addresses(context.address, final_url, context.referer);
        // The extension and the addresses decide the category together, and its folder is then the
        // one searched for an existing file.
        auto const& category = context.settings.category_for(local_names::file_extension(facts.file_name), addresses);
        result.category = category.id;
        result.save_dir = category.save_dir;
        result.file_exists = local_names::entry_exists(local_names::join_path(result.save_dir, facts.file_name));
        // Looks for the address that was asked for, not the one that answered. A stored download
        // matches by its own address or by its final one.
        result.duplicate_of = find_duplicate(context.downloads, context.address);
        result.final_url = std::move(facts.final_url);
        result.file_name = std::move(facts.file_name);
        result.size = facts.size;
        result.resumable = facts.resumable;
        result.mime = std::move(facts.mime);
        result.kind = facts.kind;
        result.media_json = std::move(facts.media_json);
        result.warning = std::move(facts.warning);
        result.needs_tool = std::move(facts.needs_tool);
        return result;
    };
    co_return co_await rt::blocking(std::move(build));
}

// A result after a failure: the name from the address, nothing known about the file.
Facts failed_facts(ProbeContext const& context, DownloadKind kind, std::optional<std::string> warning)
{
    // Also the starting point of `ftp_road`, which passes no warning and fills in the size when
    // the server answers. The size stays unset and `resumable` false until then.
    return Facts{.file_name = filename::name_from_url(context.address),
                 .final_url = context.address,
                 .kind = kind,
                 .warning = std::move(warning)};
}

// Covers three outcomes: media found, the tool missing, and the tool's own error. The latter two
// still give a result of kind site with a name from the address, so the caller has something to
// show beside the message.
Facts site_facts(ProbeContext const& context, SiteOutcome outcome)
{
    if (outcome.media) {
        auto& media = *outcome.media;
        std::string const name = media.title ? *media.title : filename::name_from_url(context.address);
        // The title is free text from the site, so it is made a valid file name before the
        // container's extension is settled.
        return Facts{.file_name = media_file_name(local_names::sanitize_file_name(name)),
                     .final_url = context.address,
                     .size = media.first_size,
                     .resumable = true,
                     .kind = DownloadKind::site,
                     .media_json = std::move(media.json)};
    }
    Facts facts{.file_name = media_file_name(filename::name_from_url(context.address)),
                .final_url = context.address,
                .kind = DownloadKind::site};
    // A missing tool is reported in a field of its own and without a warning, which keeps it apart
    // from a page that the tool failed to read.
    if (outcome.tool_missing) {
        facts.needs_tool = "yt-dlp";
    } else {
        facts.warning = std::move(outcome.error);
    }
    return facts;
}

rt::Task<SiteOutcome> ask_site(ProbeEnv const& env, std::string address, ProbeRequest request)
{
    // An unset hook becomes an outcome with a fixed text. `http_road` compares against that text
    // to tell "nobody looked" from "looked and found nothing", so both places must use the same
    // constant.
    if (!env.media.site) co_return SiteOutcome{.error = std::string{SiteProbeMissing}};
    co_return co_await env.media.site(std::move(address), std::move(request));
}

// The client of the snapshot's proxy settings; making one may block (a PAC script is fetched).
rt::Task<zorv::Expected<std::shared_ptr<http::Client const>>> client_of(ProbeContext const& context)
{
    // The job keeps what it reads: a cancelled probe stops waiting for it, not the job itself.
    auto make = [owner = context.owner, sources = context.sources, settings = context.settings] {
        return client_for(sources, settings);
    };
    co_return co_await rt::blocking(std::move(make));
}

// Declared ahead because the roads and `probe_at` call each other through `nested_probe`.
rt::Task<zorv::Expected<ProbeResult>> probe_at(ProbeEnv const& env, ProbeRequest request, int depth);

rt::Task<zorv::Expected<ProbeResult>> nested_probe(ProbeEnv const& env, ProbeRequest request, int depth)
{
    // The outermost probe has depth 0, so the limit counts levels including that one. With a limit
    // of 3, depths 0, 1 and 2 run, and a probe at depth 2 that wants to go deeper gets this error.
    if (depth + 1 >= MaxProbeDepth) {
        co_return zorv::unexpected(std::string{"the link leads to too many other links"});
    }
    co_return co_await probe_at(env, std::move(request), depth + 1);
}

rt::Task<zorv::Expected<ProbeResult>> ftp_road(ProbeEnv const& env, ProbeContext const& context,
                                               ProbeRequest const& request)
{
    // The FTP proxy's password may come from the credential store, which may wait on D-Bus.
    auto make = [owner = context.owner, credentials = context.sources.credentials, settings = context.settings,
                 address = context.address, user = request.user, password = request.password,
                 timeout = env.ftp_timeout_secs] {
        return ftp_source(address, user, password, timeout, std::nullopt, settings, credentials);
    };
    auto source = co_await rt::blocking(std::move(make));
    // Without a source there is no result at all. A server that fails to open the file, further
    // down, gives a result with a warning instead.
    if (!source) co_return zorv::unexpected(std::move(source).error());
    if (auto proxy = ftp::proxy::ftp_proxy_for(context.address, context.settings.proxy)) {
        // The host only: an ftp:// address often carries a password.
        auto const parsed = url::parse(context.address);
        probe_log().info(
            "FTP from {} goes through the HTTP proxy {}:{} with {} connection unless the download is set to more: "
            "a proxy can answer a ranged request with the wrong bytes",
            parsed ? parsed->host() : std::string_view{"?"}, text::trim_white_space(proxy->host), proxy->port,
            ftp::proxy::ProxyConnections);
    }
    auto answer = co_await (*source)->open();
    Facts facts = failed_facts(context, DownloadKind::ftp, std::nullopt);
    if (answer) {
        // Released unread: the probe needs the size and the range support, not the content.
        answer->body.reset();
        facts.size = answer->size;
        facts.resumable = answer->ranges;
    } else {
        facts.warning = resume_error_text(answer.error());
    }
    co_return co_await result_from(context, std::move(facts));
}

// The chosen photo of a post, or none; a client that cannot be made means none as well.
rt::Task<std::optional<ProbeResult>> post_photo(ProbeEnv const& env, ProbeContext const& context,
                                                ProbeRequest const& request, social_posts::PostRef const& post,
                                                int depth)
{
    auto client = co_await client_of(context);
    if (!client) co_return std::nullopt;
    // Captures `env` by reference, which holds because the nested probe is awaited here while the
    // outermost `probe` keeps the environment in its frame.
    PhotoProbe nested = [&env, depth](ProbeRequest photo) { return nested_probe(env, std::move(photo), depth); };
    co_return co_await probe_post_photos(std::move(*client), post, request, env.social, std::move(nested));
}

rt::Task<zorv::Expected<ProbeResult>> site_road(ProbeEnv const& env, ProbeContext const& context,
                                                ProbeRequest const& request,
                                                std::optional<social_posts::PostRef> const& post, int depth)
{
    // An address that names one photo of a post wants that photo before any video.
    if (post && post->photo) {
        // None is no failure here: the post goes on to the video-site tool as if no photo had been
        // named.
        if (auto photo = co_await post_photo(env, context, request, *post, depth)) co_return std::move(*photo);
    }
    // Needed even for a post, since a post may hold a video. Media found here wins over the post's
    // photos unless the address named one.
    auto outcome = co_await ask_site(env, context.address, request);
    // A post the video-site tool cannot read may still carry photos (read again when tried above).
    if (post && !outcome.media) {
        if (auto photo = co_await post_photo(env, context, request, *post, depth)) co_return std::move(*photo);
    }
    co_return co_await result_from(context, site_facts(context, std::move(outcome)));
}

rt::Task<zorv::Expected<ProbeResult>> transfer_road(ProbeEnv const& env, ProbeContext const& context,
                                                    ProbeRequest const& request, wetransfer::TransferLink link,
                                                    int depth)
{
    auto client = co_await client_of(context);
    // A placeholder that both branches below replace: with the service's answer, or with the
    // reason why no client could be made.
    zorv::Expected<wetransfer::ResolvedTransfer> resolved = zorv::unexpected(std::string{});
    if (client) {
        resolved = co_await wetransfer::resolve(*client, std::move(link));
    } else {
        resolved = zorv::unexpected(std::move(client).error());
    }
    if (!resolved) {
        // A link that the service does not resolve still gives a result, with the reason as its
        // warning. An error from the nested probe below is passed on as an error.
        co_return co_await result_from(context, failed_facts(context, DownloadKind::http, resolved.error()));
    }
    // The direct address is on another host: the link's cookies, login and extra headers stay here.
    ProbeRequest direct;
    direct.url = resolved->url;
    direct.kind = DownloadKind::http;
    direct.referer = request.referer;
    direct.user_agent = request.user_agent;
    auto inner = co_await nested_probe(env, std::move(direct), depth);
    if (!inner) co_return zorv::unexpected(std::move(inner).error());
    // Joins two sources: the name comes from the service, the size from the server and, if that
    // gave none, from the service. The result is built against this link's context, so the
    // category and the duplicate test use the link's address rather than the direct one.
    Facts facts{.file_name = local_names::sanitize_file_name(resolved->file_name),
                .final_url = inner->final_url,
                .size = inner->size ? inner->size : resolved->size,
                .resumable = inner->resumable,
                .mime = inner->mime,
                .kind = DownloadKind::http,
                .warning = inner->warning};
    co_return co_await result_from(context, std::move(facts));
}

Facts stream_facts(ProbeContext const& context, MediaFound media, std::string final_url,
                   std::optional<std::string> mime)
{
    // The name comes from the address that was asked for, even when another one answered. The size
    // stays unset, because a playlist's own length says nothing about the media.
    return Facts{.file_name = media_file_name(filename::name_from_url(context.address)),
                 .final_url = std::move(final_url),
                 .resumable = true,
                 .mime = std::move(mime),
                 .kind = media.kind,
                 .media_json = std::move(media.json)};
}

rt::Task<zorv::Expected<ProbeResult>> http_road(ProbeEnv const& env, ProbeContext const& context,
                                                ProbeRequest const& request, int depth)
{
    // A carrier for what `request_headers` and `find_login` read. The cookies are left out of it:
    // the plain request takes them through its data, the stream probe adds them to its headers.
    store::DownloadRecord link;
    link.url = context.address;
    link.referer = request.referer;
    link.user_agent = request.user_agent;
    if (request.headers) link.headers = headers_from_map(*request.headers);
    auto headers = request_headers(link, context.settings);

    auto client = co_await client_of(context);
    if (!client) co_return zorv::unexpected(std::move(client).error());

    // First look, with no type known yet: an address that shows by itself that it is a playlist
    // goes straight to the stream probe and saves the plain request. A failure ends the probe here
    // with a warning.
    if (auto const kind = media_kind_from_type(context.address, std::nullopt);
        kind == DownloadKind::hls || kind == DownloadKind::dash) {
        auto found = co_await probe_stream_url(env, *client, context.address, headers, request);
        if (!found) {
            co_return co_await result_from(context, failed_facts(context, DownloadKind::http, found.error()));
        }
        co_return co_await result_from(context,
                                       stream_facts(context, std::move(*found), context.address, std::nullopt));
    }

    // Each half of the login separately: the request's own, else what the settings give the address.
    auto const found_login = co_await find_login(*context.sources.credentials, link, context.settings);
    http_source::RequestData data;
    data.url = context.address;
    data.post_data = request.post_data;
    data.cookies = request.cookies;
    data.user = request.user ? request.user : found_login.user;
    data.password = request.password ? request.password : found_login.password;
    data.headers = headers;
    data.client = *client;
    auto source = std::make_shared<http_source::HttpSource>(std::move(data));

    using namespace asio::experimental::awaitable_operators;
    // Limits the wait for the plain request's answer. The stream probe has a timer of its own, so
    // its time does not count against this one.
    asio::steady_timer timer{co_await asio::this_coro::executor, env.head_limit};
    auto send = http_source::send_request(*source);
    auto raced = co_await (std::move(send) || timer.async_wait(asio::use_awaitable));
    // Index 1 means that the timer finished first and the request was cancelled. Nothing is known
    // about the file then, so the name comes from the address.
    if (raced.index() == 1) {
        co_return co_await result_from(context,
                                       failed_facts(context, DownloadKind::http, std::string{NoAnswerWarning}));
    }
    auto& answer = std::get<0>(raced);
    if (!answer) {
        co_return co_await result_from(context,
                                       failed_facts(context, DownloadKind::http, resume_error_text(answer.error())));
    }
    // The headers are enough from here on. The body is let go before the stream and site probes
    // below send requests of their own.
    answer->body.reset();

    // Second look, now with the server's type and the final address. It catches a playlist behind
    // a redirect or behind an address that does not show its kind.
    if (auto const kind = media_kind_from_type(answer->final_url, answer->mime);
        kind == DownloadKind::hls || kind == DownloadKind::dash) {
        auto found = co_await probe_stream_url(env, *client, answer->final_url, headers, request);
        // A failed stream probe leaves a plain file; its text is not shown.
        if (found) {
            co_return co_await result_from(context,
                                           stream_facts(context, std::move(*found), answer->final_url, answer->mime));
        }
    }

    // These are views into the answer, which stays in `raced` until the coroutine ends; moving the
    // answer's texts away before the name is built would leave them dangling.
    std::optional<std::string_view> disposition;
    if (answer->content_disposition) disposition = *answer->content_disposition;
    std::optional<std::string_view> mime;
    if (answer->mime) mime = *answer->mime;
    Facts facts{.file_name = filename::file_name_for_response(disposition, answer->final_url, context.address, mime),
                .final_url = answer->final_url,
                .size = answer->size,
                .resumable = answer->ranges,
                .mime = answer->mime,
                .kind = DownloadKind::http};

    // A prefix test, so "text/html; charset=utf-8" counts as a page too. An answer without a type
    // does not, and is offered as a plain file.
    bool const web_page = answer->mime && answer->mime->size() >= 9 && answer->mime->starts_with("text/html");
    if (web_page) {
        // A short link may redirect to a transfer page, which shows only in the final address. The
        // probe starts over with that address, one level deeper, and then takes the transfer road.
        if (wetransfer::parse_link(answer->final_url, env.transfer_domain)) {
            ProbeRequest again = request;
            again.url = answer->final_url;
            co_return co_await nested_probe(env, std::move(again), depth);
        }
        // An address that the site test did not recognise may still be a page with a video, so the
        // tool is asked before the page is offered as a file.
        auto outcome = co_await ask_site(env, context.address, request);
        if (outcome.media) co_return co_await result_from(context, site_facts(context, std::move(outcome)));
        // Only a tool that read the page can tell that it holds no video.
        bool const looked = !outcome.tool_missing && outcome.error != SiteProbeMissing;
        // The page's own facts stay in the result with the warning beside them. A tool that ran
        // without finding media gives `NoVideoWarning`; a missing tool or an unset hook gives
        // `WebPageWarning`.
        facts.warning = std::string{looked ? NoVideoWarning : WebPageWarning};
    }
    co_return co_await result_from(context, std::move(facts));
}

rt::Task<zorv::Expected<ProbeResult>> probe_at(ProbeEnv const& env, ProbeRequest request, int depth)
{
    auto parsed = http::parse_address(request.url);
    if (!parsed) co_return zorv::unexpected(std::move(parsed).error());
    // `env.downloads` is dereferenced here, so it must not be null. A nested probe comes through
    // here again and takes its own settings and context.
    ProbeContext const context{parsed->href(), request.referer, env.settings_in_force->settings(),
                               env.downloads,  *env.downloads,  env.sources};

    // Tested first, so an FTP address never reaches the site or transfer tests. A site page is
    // tested before a transfer link, and what no test claims goes to plain HTTP.
    if (parsed->scheme() == "ftp") co_return co_await ftp_road(env, context, request);
    auto const post = social_posts::post_id_from_url(context.address, {env.social.domains[0], env.social.domains[1]});
    // A post is a site page whether or not the site test knows the shape of its address.
    if (request.kind == DownloadKind::site || post ||
        (env.media.is_site_url && env.media.is_site_url(context.address))) {
        co_return co_await site_road(env, context, request, post, depth);
    }
    if (auto link = wetransfer::parse_link(context.address, env.transfer_domain)) {
        co_return co_await transfer_road(env, context, request, std::move(*link), depth);
    }
    co_return co_await http_road(env, context, request, depth);
}

}  // namespace

// Maps a warning's text to a code and its arguments. The match with the fixed texts is exact, so a
// warning that is built from one of them with words added finds no code. None leaves the caller
// with the text alone.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> warning_words(std::string_view warning)
{
    if (auto words = http::error_words(warning)) {
        return std::pair{std::move(words->code),
                         std::map<std::string, std::string>(words->args.begin(), words->args.end())};
    }
    struct Known {
        std::string_view text;
        std::string_view code;
    };
    static constexpr std::array<Known, 4> Fixed{{
        {WebPageWarning, "webPage"},
        {NoVideoWarning, "noVideo"},
        {StreamProbeTimedOut, "playlistTimedOut"},
        {WebPageInsteadOfFile, "webPageInsteadOfFile"},
    }};
    for (auto const& known : Fixed) {
        if (warning == known.text) return std::pair{std::string{known.code}, std::map<std::string, std::string>{}};
    }
    if (warning == NoAnswerWarning)
        return std::pair{std::string{"noAnswer"}, std::map<std::string, std::string>{{"seconds", "30"}}};
    return std::nullopt;
}

// Takes `env` by value on purpose: the roads hold references to it across their waits, and this
// frame outlives them.
rt::Task<zorv::Expected<ProbeResult>> probe(ProbeEnv env, ProbeRequest request)
{
    auto result = co_await probe_at(env, std::move(request), 0);
    // Codes are added once, at the outermost level. A warning taken over from a nested probe
    // travels as text and gets its code here.
    if (result && result->warning) {
        if (auto words = warning_words(*result->warning)) {
            result->warning_code = std::move(words->first);
            result->warning_args = std::move(words->second);
        }
    }
    co_return result;
}

rt::Task<zorv::Expected<MediaFound>> probe_stream_url(ProbeEnv const& env, std::shared_ptr<http::Client const> client,
                                                      std::string address, http::Headers headers, ProbeRequest request)
{
    if (!env.media.stream) co_return zorv::unexpected(std::string{StreamProbeMissing});
    // Done before `request` is moved into the stream hook. The headers arrive without the cookies,
    // and a value that comes out empty adds no header.
    if (request.cookies) {
        if (auto cookie = http::header_value(*request.cookies); !cookie.empty())
            http::set_header(headers, "cookie", std::move(cookie));
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, env.stream_limit};
    auto reading = env.media.stream(std::move(client), std::move(address), std::move(headers), std::move(request));
    auto expiry = timer.async_wait(asio::use_awaitable);
    // Finishing first cancels the other side, so a server that stalls cannot hold the probe beyond
    // `stream_limit`. Index 1 is the timer.
    auto raced = co_await (std::move(reading) || std::move(expiry));
    if (raced.index() == 1) co_return zorv::unexpected(std::string{StreamProbeTimedOut});
    co_return std::move(std::get<0>(raced));
}

StreamProbe stream_probe()
{
    // The request is not needed here: `probe_stream_url` has already put its cookies into
    // `headers`.
    return [](std::shared_ptr<http::Client const> client, std::string address, http::Headers headers,
              ProbeRequest) -> rt::Task<zorv::Expected<MediaFound>> {
        auto info =
            co_await zorv_core::media::resolve::probe_stream(std::move(client), std::move(address), std::move(headers));
        if (!info) co_return zorv::unexpected(info.error().display());
        MediaFound found{
            .kind = info->kind == zorv_core::media::records::MediaKind::dash ? DownloadKind::dash : DownloadKind::hls,
            .json = zorv_core::media::records::to_json(*info)};
        // The size is that of the first variant or, for a stream without variants, of the first
        // audio track. With neither it stays unset.
        if (!info->variants.empty()) {
            found.first_size = info->variants.front().size;
        } else if (!info->audio.empty()) {
            found.first_size = info->audio.front().size;
        }
        co_return found;
    };
}

std::optional<std::uint64_t> find_duplicate(manager::DownloadReads const& downloads, std::string_view address)
{
    // One address gives a list of exactly one answer, so `front` is valid.
    return find_duplicates(downloads, {std::string{address}}).front();
}

std::vector<std::optional<std::uint64_t>> find_duplicates(manager::DownloadReads const& downloads,
                                                          std::vector<std::string> const& addresses)
{
    // The keys are views into `addresses`, which outlives the map. An address given twice shares
    // one key.
    std::unordered_map<std::string_view, std::optional<std::uint64_t>> found;
    for (auto const& address : addresses) found.emplace(address, std::nullopt);
    auto const note = [&](std::string_view address, std::uint64_t id) {
        auto const it = found.find(address);
        // The lowest id wins whatever the order of the entries: if downloads 7 and 4 both match,
        // the answer is 4.
        if (it != found.end() && (!it->second || id < *it->second)) it->second = id;
    };
    // One pass over the downloads serves the whole list of addresses, instead of one pass for
    // each.
    downloads.for_each_entry([&](manager::DownloadEntry const& entry) {
        note(entry.record.url, entry.record.id);
        if (entry.record.final_url) note(*entry.record.final_url, entry.record.id);
    });
    std::vector<std::optional<std::uint64_t>> out;
    out.reserve(addresses.size());
    // Answers follow the order of `addresses`, repeats included. `at` cannot fail, as the first
    // loop entered each address.
    for (auto const& address : addresses) out.push_back(found.at(address));
    return out;
}

// Keeps a name that already ends in a known container and gives others ".mp4": "clip.mkv" stays,
// "watch.php" becomes "watch.mp4", and an empty name becomes "video.mp4".
std::string media_file_name(std::string_view name)
{
    static constexpr std::array<std::string_view, 7> Containers{"ts", "mp4", "mkv", "m4a", "mp3", "mov", "webm"};
    auto const extension = local_names::file_extension(name);
    for (auto const container : Containers) {
        if (extension == container) return std::string{name};
    }
    auto stem = stem_of(name);
    return (stem.empty() ? std::string{"video"} : stem) + ".mp4";
}

// Replaces the extension without looking at it, unlike `media_file_name`: "song.mp3" becomes
// "song.m4a", and an empty name becomes "audio.m4a".
std::string audio_file_name(std::string_view name)
{
    auto stem = stem_of(name);
    return (stem.empty() ? std::string{"audio"} : stem) + ".m4a";
}

std::string to_json(ProbeResult const& result) { return json::to_text(result); }

}  // namespace zorv_core::adds
