// The body of an answer in the content coding its Content-Encoding header names, undone. Every
// request asks for "identity", and yet some servers compress a playlist or a page whatever they
// were asked; read as it came, such a body is taken for a broken or an empty one.
//
//   auto text = http::decode_content(response.header("content-encoding").value_or(""), body, limit);
//   if (!text) fail(text.error());   // a sentence: the coding, a broken body, or the size
//
// The body is outside data: its decoded size is bounded by `limit` (the bytes are counted as they
// come out, so a small body that would unpack to gigabytes stops there), a list names at most
// `MaxCodings` codings, and zlib's work is linear in what it writes (fuzz target content_coding).
#pragma once

#include "platform/expected.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv_core::http {

inline constexpr std::size_t MaxCodings = 4;

// Undoes the codings of `encoding` (a comma-separated list, applied in order, so undone last
// first; names in any letter case, white space around them ignored): "identity" or none leaves the
// bytes as they are; "gzip" and "x-gzip" read a gzip stream, "deflate" a zlib stream or, as some
// servers send, raw deflate. Fails with a sentence for any other coding, more than `MaxCodings`,
// bytes that do not decode whole, or a result longer than `limit` bytes.
zorv::Expected<std::string> decode_content(std::string_view encoding, std::string body, std::size_t limit);

}  // namespace zorv_core::http
