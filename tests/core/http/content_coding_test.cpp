/*
 * Feeds http::decode_content a table of coding names, bodies and size limits, and compares the
 * result with the expected text or the exact refusal sentence. Compressed bodies come from
 * packed() while the table is built, so the cases for damaged input are made by cutting, extending
 * or nesting a good stream. A row with text set must decode to it; a row without one must fail
 * with its refusal.
 */
#include "core/http/content_coding.hpp"

#include "tests/support/packed.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace http = zorv_core::http;
using zorv::test::packed;

namespace {

// 66 bytes long, far below the limit of 1024, so the rows that decode to it cannot trip the size
// check by accident.
std::string const Playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n";

}  // namespace

// Each coding a server names is undone, last first; a body that is not what its coding says, a
// coding we do not read and an unpacked size past the limit each end with a sentence.
TEST(ContentCoding, eachCodingIsUndoneOrRefusedWithItsReason)
{
    struct CodingCase {
        char const* name;
        std::string encoding;
        std::string body;
        std::optional<std::string> text;  // none: refused with `refusal`
        std::string refusal{};
        // No row overrides this, and the size refusal quotes the number, so changing it means
        // changing that sentence too.
        std::size_t limit = 1024;
    };
    // Codings are listed in the order they were applied: "gzip, deflate" is built as
    // packed(packed(Playlist), 15), so deflate has to come off first. The second argument 15 gives
    // a zlib stream and -15 a raw one, and both must be read under the name "deflate". The
    // zero-filled row unpacks to 1 << 20 = 1048576 bytes from a small body, so the limit has to
    // hold for the output and not for the input.
    CodingCase const cases[] = {
        {.name = "none", .encoding = "", .body = Playlist, .text = Playlist},
        {.name = "identity", .encoding = "Identity", .body = Playlist, .text = Playlist},
        {.name = "gzip", .encoding = "gzip", .body = packed(Playlist), .text = Playlist},
        {.name = "x-gzip in capitals", .encoding = " X-GZIP ", .body = packed(Playlist), .text = Playlist},
        {.name = "a zlib stream", .encoding = "deflate", .body = packed(Playlist, 15), .text = Playlist},
        {.name = "raw deflate", .encoding = "deflate", .body = packed(Playlist, -15), .text = Playlist},
        {.name = "two codings", .encoding = "gzip, deflate", .body = packed(packed(Playlist), 15), .text = Playlist},
        {.name = "brotli",
         .encoding = "br",
         .body = "\x0b\x02\x80",
         .text = std::nullopt,
         .refusal = "the server sent the answer in the \"br\" coding, which Zorv does not read"},
        {.name = "cut short",
         .encoding = "gzip",
         .body = packed(Playlist).substr(0, 20),
         .text = std::nullopt,
         .refusal = "the server's gzip answer does not unpack"},
        {.name = "not packed at all",
         .encoding = "gzip",
         .body = Playlist,
         .text = std::nullopt,
         .refusal = "the server's gzip answer does not unpack"},
        {.name = "bytes after its end",
         .encoding = "gzip",
         .body = packed(Playlist) + "more",
         .text = std::nullopt,
         .refusal = "the server's gzip answer does not unpack"},
        {.name = "small, but large once unpacked",
         .encoding = "gzip",
         .body = packed(std::string(1 << 20, '\0')),
         .text = std::nullopt,
         .refusal = "the answer is larger than 1024 bytes once unpacked"},
        {.name = "too many codings",
         .encoding = "gzip,gzip,gzip,gzip,gzip",
         .body = "",
         .text = std::nullopt,
         .refusal = "the server sent the answer in more than 4 codings"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const decoded = http::decode_content(c.encoding, c.body, c.limit);
        if (c.text) {
            // ASSERT leaves the test here on failure, because the next line dereferences the
            // result.
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, *c.text);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.refusal);
        }
    }
}
