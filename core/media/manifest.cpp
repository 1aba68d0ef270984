/*
 * Fetches one text over HTTP and returns it as UTF-8 together with the address that answered.
 * fetch_manifest races manifest_exchange against a timer, and the exchange sends the request,
 * checks the status, gathers the body piece by piece and then decodes it. The size bound applies
 * twice, to the bytes received and to the unpacked text. Failures travel as MediaError values.
 */
#include "core/media/manifest.hpp"

#include "core/base/text.hpp"
#include "core/http/content_coding.hpp"
#include "core/http/headers.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace zorv_core::media::manifest {

namespace asio = boost::asio;
namespace http = zorv_core::http;
namespace url = zorv_core::url;
namespace text = zorv_core::text;
using records::MediaError;
using records::MediaResult;

namespace {

// An unusable content type is dropped rather than failing the fetch; the result is a copy, so it
// does not depend on the response's storage.
std::optional<std::string> manifest_content_type(std::optional<std::string_view> value)
{
    if (!value || !text::visible_ascii(*value)) return std::nullopt;
    return std::string{*value};
}

// The exchange without its time limit; the caller races it against the limit.
zorv_core::rt::Task<MediaResult<FetchedManifest>> manifest_exchange(std::shared_ptr<http::Client const> client,
                                                                    url::Url address, http::Headers headers,
                                                                    std::chrono::milliseconds limit)
{
    http::Request request{.url = address.href()};
    for (auto& [name, value] : headers) http::set_header(request.headers, name, std::move(value));
    // Whatever the caller's headers ask (yt-dlp's own ask for gzip): the text is read as it comes.
    http::set_header(request.headers, "accept-encoding", "identity");
    auto sent = co_await client->send(std::move(request));
    if (!sent)
        co_return zorv::unexpected(MediaError::http(fmt::format("{}: {}", address.href(), sent.error().message)));
    auto& response = *sent;
    // A redirect status that gets this far fails too, before any of the body is read.
    if (response.status() < 200 || response.status() > 299)
        co_return zorv::unexpected(MediaError::http(fmt::format("{}: HTTP {}", address.href(), response.status())));

    // May fail to parse; the requested address then stands in for it below, so relative addresses
    // still have a base.
    auto final_url = url::parse(response.url());
    auto content_type = manifest_content_type(response.header("content-type"));
    std::string const encoding{response.header("content-encoding").value_or("")};
    std::string body;
    while (true) {
        // The race above bounds the whole body; this only keeps a piece's wait from outliving it.
        auto chunk = co_await response.next_chunk(limit);
        if (!chunk)
            co_return zorv::unexpected(MediaError::http(fmt::format("{}: {}", address.href(), chunk.error().message)));
        // An empty piece marks the end of the body.
        if (chunk->empty()) break;
        body.append(chunk->data(), chunk->size());
        // Checked after the append: a body of exactly 33554432 bytes passes, one byte more fails.
        if (body.size() > MaxManifestBytes) {
            response.abort();
            co_return zorv::unexpected(
                MediaError::parse(fmt::format("{}: manifest is larger than 32 MB", address.href())));
        }
    }
    // Some servers compress whatever they were asked for; read as it came, the text would be judged
    // by its compressed bytes.
    auto decoded = http::decode_content(encoding, std::move(body), MaxManifestBytes);
    if (!decoded) co_return zorv::unexpected(MediaError::parse(fmt::format("{}: {}", address.href(), decoded.error())));
    // Ill-formed bytes are replaced only after decoding, as doing it earlier would corrupt a
    // compressed body. `address` may be moved from here because no later error text needs it.
    FetchedManifest fetched{.text = text::utf8_lossy(*decoded),
                            .url = final_url ? std::move(*final_url) : std::move(address),
                            .content_type = std::move(content_type)};
    co_return fetched;
}

}  // namespace

zorv_core::rt::Task<MediaResult<FetchedManifest>> fetch_manifest(std::shared_ptr<http::Client const> client,
                                                                 url::Url url, http::Headers headers,
                                                                 std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    // Kept because `url` is moved into the exchange below, while the timeout message still has to
    // name it.
    std::string const requested = url.href();
    // The limit counts from here, before the request is sent, so connecting uses it up as well.
    asio::steady_timer timer{co_await asio::this_coro::executor, limit};
    auto work = manifest_exchange(std::move(client), std::move(url), std::move(headers), limit);
    auto expiry = timer.async_wait(asio::use_awaitable);
    // The first side to finish without an exception wins and the other is cancelled. An HTTP
    // failure is an ordinary returned value, so it ends the race at once as index 0 instead of
    // waiting for the timer; index 1 means the time ran out.
    auto raced = co_await (std::move(work) || std::move(expiry));
    if (raced.index() == 1)
        co_return zorv::unexpected(MediaError::http(
            fmt::format("{}: the whole answer did not arrive within {} ms", requested, limit.count())));
    co_return std::move(std::get<0>(raced));
}

}  // namespace zorv_core::media::manifest
