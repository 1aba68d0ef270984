/*
 * Sends the request a download would send and turns the answer into a yes, with or without a file
 * name, or into a refusal text. `prefetch_browser_download` races `check` against a timer. `check`
 * passes addresses of other kinds, then builds the client, the login and the headers, and waits
 * for the server's answer. That answer goes through the capture rule in `judge_answer` or through
 * the test for an unexpected web page, depending on the request's `check` flag.
 */
#include "core/adds/prefetch.hpp"

#include "core/adds/sources.hpp"
#include "core/base/filename.hpp"
#include "core/base/local_names.hpp"
#include "core/http/headers.hpp"
#include "core/http/source.hpp"
#include "core/http/wetransfer.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/pac/load.hpp"
#include "core/settings/capture_rule.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv_core::adds {

namespace asio = boost::asio;

namespace {

// The capture rule for what the server's answer says, in a `check`.
zorv::Expected<Prefetched> judge_answer(settings::Settings const& settings, BrowserDownload const& request,
                                        http_source::OpenAnswer const& answer)
{
    // The rule and the caller see the same name: it is judged first, then moved into the answer,
    // and a refusal uses it for its text.
    auto name = zorv_core::filename::file_name_for_response(answer.content_disposition, answer.final_url, request.url,
                                                            answer.mime);
    auto const verdict = capture_rule::judge(settings, {.name = name, .size = answer.size, .mime = answer.mime});
    if (verdict != capture_rule::Verdict::take) return zorv::unexpected(capture_rule::refusal_text(verdict, name));
    return Prefetched{.file_name = std::move(name)};
}

rt::Task<zorv::Expected<Prefetched>> check(ProbeEnv env, BrowserDownload request)
{
    auto parsed = http::parse_address(request.url);
    if (!parsed) co_return zorv::unexpected(std::move(parsed).error());
    std::string const address = parsed->href();
    // An empty `Prefetched` is a yes without a name; for these kinds no request is sent.
    if (classify_url(address, std::nullopt, request.mime, env.media.is_site_url) != DownloadKind::http) {
        co_return Prefetched{};
    }

    auto const settings = env.settings_in_force->settings();
    // The job keeps what it reads: a cancelled check stops waiting for it, not the job itself.
    auto make = [owner = env.downloads, sources = env.sources, settings] { return client_for(sources, settings); };
    auto client = co_await rt::blocking(std::move(make));
    if (!client) co_return zorv::unexpected(std::move(client).error());

    // A link that resolves is enough for a yes. The capture rule is not applied here, even in a
    // `check`.
    if (auto link = wetransfer::parse_link(address, env.transfer_domain)) {
        auto resolved = co_await wetransfer::resolve(*client, std::move(*link));
        if (!resolved) co_return zorv::unexpected(std::move(resolved).error());
        co_return Prefetched{};
    }

    // A carrier for what `find_login` and `request_headers` read; it is not stored.
    store::DownloadRecord link;
    link.url = address;
    link.referer = request.referrer;
    link.cookies = request.cookies;
    link.user_agent = request.user_agent;
    if (request.headers) link.headers = headers_from_map(*request.headers);
    link.post_data = request.post_data;
    auto login = co_await find_login(*env.sources.credentials, link, settings);
    http_source::RequestData data;
    data.url = address;
    data.post_data = request.post_data;
    data.cookies = request.cookies;
    data.user = std::move(login.user);
    data.password = std::move(login.password);
    data.headers = request_headers(link, settings);
    data.client = std::move(*client);
    http_source::HttpSource source{std::move(data)};
    auto answer = co_await http_source::send_request(source);
    if (!answer) co_return zorv::unexpected(resume_error_text(answer.error()));
    // Comes before the page test and returns either way, so what the browser expected has no say
    // in a `check`.
    if (request.check) co_return judge_answer(settings, request, *answer);
    if (capture_rule::names_web_page(answer->mime) && !browser_expects_page(request)) {
        co_return zorv::unexpected(std::string{WebPageInsteadOfFile});
    }
    co_return Prefetched{};
}

}  // namespace

bool browser_expects_page(BrowserDownload const& request)
{
    if (capture_rule::names_web_page(request.mime)) return true;
    // Without a page type and without a name nothing shows that a page was wanted, so `check`
    // refuses an HTML answer.
    if (!request.file_name) return false;
    auto const extension = local_names::file_extension(*request.file_name);
    return extension == "html" || extension == "htm" || extension == "xhtml";
}

rt::Task<zorv::Expected<Prefetched>> prefetch_browser_download(ProbeEnv env, BrowserDownload request,
                                                               std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    // Read now, because `request` is moved into `check` below and the flag is needed after the
    // race.
    bool const deciding = request.check;
    asio::steady_timer timer{co_await asio::this_coro::executor, limit};
    auto work = check(std::move(env), std::move(request));
    // The side that finishes first cancels the other, and the wait ends when both have stopped.
    // Index 0 holds the check's own answer; index 1 means that the limit passed.
    auto raced = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    // A check that did not decide in time lets the download through, unless the answer was to
    // decide what it is: then nothing says it is a file Zorv takes.
    if (raced.index() == 1) {
        if (deciding) co_return zorv::unexpected(std::string{NoAnswerInTime});
        co_return Prefetched{};
    }
    co_return std::move(std::get<0>(raced));
}

}  // namespace zorv_core::adds
