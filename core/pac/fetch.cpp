#include "core/pac/fetch.hpp"

#include "core/base/charset.hpp"
#include "core/base/text.hpp"
#include "core/http/client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace zorv_core::pac {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

zorv::Unexpected<std::string> failed(std::string_view why)
{
    return zorv::unexpected(fmt::format("PAC download failed: {}", why));
}

// How long the next wait may take: the silence limit, cut short by the end of the whole fetch.
struct Wait {
    std::chrono::milliseconds limit;
    bool is_total;  // the whole fetch's end comes first
};

Wait next_wait(FetchOptions const& options, Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left < options.silence_limit) return {std::max(left, std::chrono::milliseconds{0}), true};
    return {options.silence_limit, false};
}

std::string timed_out(Wait const& wait)
{
    if (wait.is_total) return fmt::format("not done within {} s", FetchTotalLimit.count());
    return fmt::format("no data received for {} ms", wait.limit.count());
}

// One hop's answer head, or the reason there is none, within `wait`.
asio::awaitable<zorv::Expected<http::Response>> send_within(http::Client const& client, http::Request request,
                                                            Wait const& wait)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(wait.limit);
    auto first = co_await (client.send(std::move(request)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return failed(timed_out(wait));
    auto& response = std::get<0>(first);
    if (!response) co_return failed(response.error().message);
    co_return std::move(*response);
}

// The body of an accepted answer, at most `MaxScriptBytes`.
asio::awaitable<zorv::Expected<std::string>> read_body(http::Response& response, FetchOptions const& options,
                                                       Clock::time_point deadline)
{
    // An announced length over the bound fails before any byte is read.
    if (auto length = response.header("content-length")) {
        if (auto announced = text::parse_decimal(*length); announced && *announced > MaxScriptBytes) {
            co_return zorv::unexpected(std::string{"PAC file is too large"});
        }
    }
    std::string body;
    while (true) {
        auto const wait = next_wait(options, deadline);
        auto chunk = co_await response.next_chunk(wait.limit);
        if (!chunk) {
            co_return failed(chunk.error().kind == http::ErrorKind::timed_out ? timed_out(wait)
                                                                              : chunk.error().message);
        }
        if (chunk->empty()) co_return body;
        if (body.size() + chunk->size() > MaxScriptBytes)
            co_return zorv::unexpected(std::string{"PAC file is too large"});
        body.append(chunk->data(), chunk->size());
    }
}

asio::awaitable<zorv::Expected<std::string>> fetch_hops(url::Url address, std::uint8_t redirects_left,
                                                        FetchOptions options)
{
    http::ClientOptions client_options;
    client_options.connect_timeout = FetchConnectLimit;
    // The script decides the proxies, so fetching it never goes through one.
    client_options.proxy.mode = http::ProxyConfig::Mode::none;
    client_options.trusted_ca_pem = options.extra_ca_pem;
    auto client = http::Client::create(std::move(client_options));
    if (!client) co_return failed(client.error());

    auto const deadline = Clock::now() + FetchTotalLimit;
    while (true) {
        std::string const scheme{address.scheme()};
        if (scheme != "http" && scheme != "https") {
            co_return zorv::unexpected(fmt::format("unsupported PAC URL scheme {}", scheme));
        }
        auto const kind = address.host_kind();
        if (kind == url::HostKind::none || kind == url::HostKind::empty) {
            co_return zorv::unexpected(std::string{"PAC URL has no host"});
        }
        http::Request request{
            .url = address.href(),
            .headers = {{"user-agent", "Zorv"},
                        {"accept", "*/*"},
                        {"accept-encoding", "identity"},
                        {"connection", "close"}},
            .follow_redirects = false,
        };
        // The fragment is never sent.
        if (auto const hash = request.url.find('#'); hash != std::string::npos) request.url.resize(hash);
        auto response = co_await send_within(**client, std::move(request), next_wait(options, deadline));
        if (!response) co_return zorv::unexpected(std::move(response).error());
        int const status = response->status();
        if (status >= 300 && status <= 399) {
            auto const location = response->header("location");
            if (!location) co_return zorv::unexpected(std::string{"redirect without Location"});
            if (redirects_left == 0) co_return zorv::unexpected(std::string{"too many redirects"});
            auto next = url::parse(*location, address);
            if (!next) co_return zorv::unexpected(fmt::format("bad redirect: {}", next.error()));
            --redirects_left;
            address = std::move(*next);
            continue;
        }
        // Over https any 2xx answer carries the script (a 204 an empty one); plain http has only
        // ever taken a 200.
        bool const accepted = scheme == "https" ? status >= 200 && status <= 299 : status == 200;
        if (!accepted) co_return zorv::unexpected(fmt::format("PAC server answered HTTP {}", status));
        auto body = co_await read_body(*response, options, deadline);
        if (!body) co_return body;
        co_return decode_script_text(*body);
    }
}

}  // namespace

zorv::Expected<std::string> fetch_url(url::Url const& address, std::uint8_t redirects_left, FetchOptions const& options)
{
    // A context of the caller's own: the client's completions come back to it, and it runs
    // until the fetch is done. The work guard keeps it running while a wait sits in the
    // transfer loop, where the context cannot see it.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::optional<zorv::Expected<std::string>> result;
    std::exception_ptr thrown;
    asio::co_spawn(io, fetch_hops(address, redirects_left, options),
                   [&](std::exception_ptr error, zorv::Expected<std::string> fetched) {
                       thrown = error;
                       if (!error) result = std::move(fetched);
                       work.reset();
                   });
    io.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
}

std::string decode_script_text(std::string_view bytes)
{
    // A first UTF-8 mark goes even when the rest turns out not to be UTF-8.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (text::is_valid_utf8(bytes)) return std::string{bytes};
    return charset::decode_guessing(bytes);
}

}  // namespace zorv_core::pac
