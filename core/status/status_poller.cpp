/*
 * Polls a remote service-status document over HTTP and hands each outcome to the service. The poll
 * loop runs one check, waits, and repeats. A check takes the lock in the service's state, builds a
 * client, downloads and parses the document, then either applies it or records the failure text.
 * Expected failures travel as error values up to the check, which turns them into state;
 * exceptions reach the loop, where cancellation alone ends it. The address and the poll wait live
 * in the service's state, so the address has to be set before the loop starts.
 */
#include "core/status/status_poller.hpp"

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/http/clients.hpp"
#include "core/http/source.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/pac/load.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace zorv_core::status {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

spdlog::logger& poller_log() { return *zorv::log::logger<"zorv_core::status">(); }

bool is_loopback(url::Url const& address)
{
    auto const host = address.hostname();
    switch (address.host_kind()) {
    // The prefix test is sound only because the host kind is already known to be IPv4: a name such
    // as 127.example.com is a domain and falls to the exact comparison with "localhost".
    case url::HostKind::ipv4: return host.starts_with("127.");
    case url::HostKind::ipv6: return host == "[::1]";
    case url::HostKind::domain: return host == "localhost";
    default: return false;
    }
}

// The document at the address, or the text a failed check records.
rt::Task<zorv::Expected<StatusDoc>> fetch_document(std::shared_ptr<Service> service, std::string url)
{
    auto address = cache_busting_url(url, service->clock().unix_ms());
    if (!address) {
        co_return zorv::unexpected(std::move(address).error());
    }
    // Building the client can block on a proxy script, so it runs through rt::blocking. The
    // closure holds its own reference to the service, which keeps the settings and credentials
    // alive while it runs.
    auto build = [service] { return fetch_status(service->settings_in_force(), service->credentials()); };
    auto client = co_await rt::blocking(std::move(build));
    if (!client) {
        co_return zorv::unexpected(std::move(client).error());
    }
    http::Request request{.url = std::move(*address),
                          .headers = {{"user-agent", "Zorv/" + service->state().version()},
                                      {"cache-control", "no-cache"},
                                      {"pragma", "no-cache"},
                                      {"accept", "application/json, text/plain, */*"}}};
    auto sending = (*client)->send(std::move(request));
    asio::steady_timer limit{co_await asio::this_coro::executor, RequestLimit};
    // Whichever side finishes first cancels the other; index 1 means the timer won. This limit
    // covers the exchange only until send yields a response. The body is read afterwards under a
    // limit per piece, so a slow but steady download may take longer than RequestLimit in total.
    auto raced = co_await (std::move(sending) || limit.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        co_return zorv::unexpected(
            fmt::format("cannot reach the status server: no answer within {} seconds", RequestLimit.count()));
    }
    auto response = std::move(std::get<0>(raced));
    if (!response) {
        co_return zorv::unexpected("cannot reach the status server: " + response.error().message);
    }
    if (response->status() < 200 || response->status() > 299) {
        co_return zorv::unexpected("status server answered " + http_source::status_error(response->status()));
    }
    // An answer that announces more than a document can hold is refused unread.
    if (auto const length = response->header("content-length")) {
        // A length that does not parse is not an error here; the count of received bytes below
        // still applies.
        auto const announced = text::parse_decimal(*length);
        if (announced && *announced > MaxDocumentBytes) {
            co_return zorv::unexpected(std::string{InvalidDocument});
        }
    }
    std::string body;
    while (true) {
        auto piece = co_await response->next_chunk(PieceLimit);
        if (!piece) {
            if (piece.error().kind == http::ErrorKind::timed_out) {
                co_return zorv::unexpected(std::string{"status download timed out"});
            }
            co_return zorv::unexpected("status download failed: " + piece.error().message);
        }
        // An empty piece marks the end of the body.
        if (piece->empty()) {
            break;
        }
        body.append(piece->data(), piece->size());
        // Counts what really arrived, since the length header may be absent or wrong. The test
        // follows the append, so the buffer can exceed the limit by one piece at most; a body of
        // exactly MaxDocumentBytes passes.
        if (body.size() > MaxDocumentBytes) {
            co_return zorv::unexpected(std::string{InvalidDocument});
        }
    }
    auto doc = parse_status(body);
    if (!doc) {
        co_return zorv::unexpected(std::string{InvalidDocument});
    }
    co_return std::move(*doc);
}

}  // namespace

zorv::Expected<std::string> check_status_url(std::string_view url, bool allow_loopback_http)
{
    auto const parsed = url::parse(text::trim_white_space(url));
    if (!parsed) {
        return zorv::unexpected("invalid status URL: " + parsed.error());
    }
    auto const scheme = parsed->scheme();
    if (scheme == "https") {
        return parsed->href();
    }
    if (scheme != "http") {
        return zorv::unexpected(fmt::format("unsupported status URL scheme {}://", scheme));
    }
    if (allow_loopback_http && is_loopback(*parsed)) {
        return parsed->href();
    }
    return zorv::unexpected(
        std::string{"the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)"});
}

zorv::Expected<std::string> cache_busting_url(std::string_view url, std::int64_t now_ms)
{
    auto const parsed = url::parse(url);
    if (!parsed) {
        return zorv::unexpected(parsed.error());
    }
    // The fragment is never sent; the pair goes after any query the address has.
    std::string text = parsed->href();
    if (auto const fragment = parsed->fragment()) {
        text.resize(text.size() - fragment->size() - 1);
    }
    auto const query = parsed->query();
    // With now_ms = 5, "/s" becomes "/s?_zs=5", "/s?" becomes "/s?_zs=5" because its question mark
    // is already there, and "/s?a=1" becomes "/s?a=1&_zs=5".
    char const* joint = !query ? "?" : query->empty() ? "" : "&";
    return fmt::format("{}{}_zs={}", text, joint, now_ms);
}

zorv::Expected<std::shared_ptr<http::Client const>> fetch_status(manager::SettingsInForce const& settings_in_force,
                                                                 credentials::CredentialStore& credentials)
{
    http::ClientOptions options;
    options.connect_timeout = ConnectLimit;
    auto const settings = settings_in_force.settings();
    http::PasswordLookup lookup = http::password_lookup(credentials);
    // A proxy that cannot be set up fails the check; there is no fallback to a direct connection.
    if (auto built = http::build_client(options, settings.proxy, lookup, pac::loader()); !built) {
        return zorv::unexpected(std::move(built).error());
    }
    auto client = http::Client::create(std::move(options));
    if (!client) {
        return zorv::unexpected("cannot create HTTP client: " + client.error());
    }
    return std::shared_ptr<http::Client const>{std::move(*client)};
}

rt::Task<ServiceLock> check_once(std::shared_ptr<Service> service)
{
    auto url = service->state().url();
    if (!url) {
        co_return service->snapshot();
    }
    // Held until the coroutine ends, so the download, the write and the snapshot belong to one
    // check. A second caller waits here and then makes a download of its own.
    auto hold = co_await service->state().check_lock().lock();
    auto fetching = fetch_document(service, std::move(*url));
    auto document = co_await std::move(fetching);
    // Both outcomes write to the database and may stop or resume downloads.
    if (document) {
        auto apply = [service, doc = std::move(*document)]() mutable { service->apply_status(std::move(doc)); };
        co_await rt::blocking(std::move(apply));
    } else {
        auto record = [service, error = std::move(document).error()]() mutable {
            service->check_stale_lock(std::move(error));
        };
        co_await rt::blocking(std::move(record));
    }
    co_return service->snapshot();
}

rt::Task<> poll_task(std::shared_ptr<Service> service, std::optional<std::chrono::seconds> interval,
                     std::shared_ptr<clock::Clock> clock)
{
    while (true) {
        // A check that fails in an unforeseen way must not end the watching for good.
        std::exception_ptr failure;
        try {
            auto check = check_once(service);
            (void)co_await std::move(check);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Cancellation has to leave the loop; treated like other failures, it would be logged
            // and the polling would go on.
            if (rt::is_cancellation(failure)) {
                std::rethrow_exception(failure);
            }
            poller_log().error("remote status: the check failed unexpectedly; trying again later");
        }
        // A failed check leaves the document, and so the wait, as the last good one set it.
        auto const wait = interval ? *interval : service->state().poll_wait();
        co_await clock->sleep(wait);
    }
}

void spawn_poller(std::shared_ptr<Service> const& service, std::string url,
                  std::optional<std::chrono::seconds> interval, std::shared_ptr<clock::Clock> clock)
{
    // Comes before set_url so that a repeated call cannot change the address already being
    // watched.
    if (!service->state().start_poller()) {
        return;
    }
    poller_log().info("remote status: polling {}", url);
    // Set before the spawn: the first check runs without a delay, and finding no address it would
    // return without fetching and leave the loop to sleep a full wait.
    service->state().set_url(std::move(url));
    service->runtime().spawn(poll_task(service, interval, std::move(clock)));
}

}  // namespace zorv_core::status
