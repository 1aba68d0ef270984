/*
 * Compresses the input with a single deflate call into a buffer sized beforehand, then cuts the
 * buffer to what was written.
 */
#include "tests/support/packed.hpp"

#include <zlib.h>

namespace zorv::test {

std::string packed(std::string_view bytes, int window)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
    // Asked after the initialisation because the bound depends on the chosen format; this much
    // room lets Z_FINISH complete in one call.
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

}  // namespace zorv::test
