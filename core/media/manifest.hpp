// The one fetch of a playlist's or manifest's text: a GET through the caller's client, the whole
// body held in memory (the readers parse it as one text), bounded in size and in time.
//
//   auto fetched = co_await manifest::fetch_manifest(client, url, headers);
//   if (!fetched) return fetched.error();          // Http or Parse, naming the requested address
//   read(fetched->text, fetched->url);             // relative addresses resolve against `url`
#pragma once

#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/http/client.hpp"
#include "core/media/records.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorv_core::media::manifest {

// A larger body fails: an endless or oversized answer costs at most this plus one piece.
inline constexpr std::uint64_t MaxManifestBytes = 33'554'432;
// For the whole exchange: connecting, the head and the last byte of the body.
inline constexpr std::chrono::milliseconds ManifestTimeLimit{30'000};

struct FetchedManifest {
    std::string text;                           // UTF-8; each ill-formed sequence became U+FFFD
    zorv_core::url::Url url;                    // the address that answered, after redirects
    std::optional<std::string> content_type{};  // as received; absent when missing or not plain ASCII
};

// One GET of `url` with `headers` and "accept-encoding: identity", no retry; a body that comes
// compressed anyway is unpacked (`http::decode_content`, to the same 32 MB). Failures name the
// requested address, not the final one: Http "{url}: {client's text}", Http "{url}: HTTP {status}"
// for a status outside 200..299, Parse "{url}: manifest is larger than 32 MB", Parse "{url}:
// {decode_content's sentence}". `limit` is the whole exchange's (tests shorten it).
zorv_core::rt::Task<records::MediaResult<FetchedManifest>> fetch_manifest(
    std::shared_ptr<zorv_core::http::Client const> client, zorv_core::url::Url url, zorv_core::http::Headers headers,
    std::chrono::milliseconds limit = ManifestTimeLimit);

}  // namespace zorv_core::media::manifest
