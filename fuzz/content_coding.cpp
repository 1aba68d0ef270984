// The unpacking of a compressed answer, fed arbitrary bytes as a body in one of the codings a
// server may name (the first byte chooses it). Whatever comes in, the result stays within its
// limit and a refusal has a sentence; and what zlib itself packs unpacks to exactly its bytes.
#include "fuzz/fuzz_target.hpp"

#include "core/http/content_coding.hpp"
#include "tests/support/packed.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace {

using zorv::fuzz::require;
using zorv::test::packed;

constexpr std::size_t Limit = 1 << 20;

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
