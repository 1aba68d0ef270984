// The unpacking of a compressed answer, fed arbitrary bytes as a body in one of the codings a
// server may name (the first byte chooses it). Whatever comes in, the result stays within its
// limit and a refusal has a sentence; and what zlib itself packs unpacks to exactly its bytes.
#include "fuzz/fuzz_target.hpp"

#include "core/http/content_coding.hpp"

#include <zlib.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace {

using zorv::fuzz::require;

constexpr std::size_t Limit = 1 << 20;

// `bytes` packed by zlib with `window` (a gzip wrapper, a zlib stream or raw deflate).
std::string packed(std::string_view bytes, int window)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));  // NOLINT: zlib only reads it
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

ZORV_FUZZ_TARGET(content_coding)
{
    static constexpr std::array<std::string_view, 8> codings{"gzip", "deflate", "x-gzip",        "identity",
                                                             "",     "br",      "gzip, deflate", " GZIP , identity"};
    auto text = zorv::fuzz::text_of(data);
    if (text.empty()) return;
    auto const coding = codings[static_cast<unsigned char>(text.front()) % codings.size()];
    auto const body = text.substr(1);

    auto const decoded = zorv_core::http::decode_content(coding, std::string{body}, Limit);
    if (decoded) {
        require(decoded->size() <= Limit, "the unpacked answer stays within its limit");
    } else {
        require(!decoded.error().empty(), "a refusal has a sentence");
    }

    if (body.size() > Limit) return;
    for (auto const& [name, window] :
         {std::pair{"gzip", 15 + 16}, std::pair{"deflate", 15}, std::pair{"deflate", -15}}) {
        auto const round = zorv_core::http::decode_content(name, packed(body, window), Limit);
        require(round && *round == body, "what zlib packs unpacks to its bytes");
    }
}
