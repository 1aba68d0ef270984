#include "core/http/content_coding.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace zorv_core::http {

namespace text = zorv_core::text;

namespace {

// zlib's window bits: a zlib stream, the same with a gzip wrapper, raw deflate.
constexpr int ZlibWindow = 15;
constexpr int GzipWindow = 15 + 16;
constexpr int RawWindow = -15;

enum class Inflated { done, broken, too_large };

// Inflates all of `body` with `window` into `out`, stopping at `limit` bytes of output.
Inflated inflate_body(std::string_view body, int window, std::size_t limit, std::string& out)
{
    z_stream stream{};
    if (inflateInit2(&stream, window) != Z_OK) return Inflated::broken;
    std::array<unsigned char, 64 * 1024> chunk{};
    // zlib takes at most 4 GiB of input a call: the body is handed on in pieces of that size.
    std::string_view rest = body;
    auto feed = [&stream, &rest] {
        auto const piece = std::min<std::size_t>(rest.size(), std::numeric_limits<uInt>::max());
        // zlib's interface takes a pointer to non-const; it only reads the input.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));  // NOLINT
        stream.avail_in = static_cast<uInt>(piece);
        rest.remove_prefix(piece);
    };
    feed();
    Inflated result = Inflated::broken;
    while (true) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        int const status = inflate(&stream, Z_NO_FLUSH);
        auto const made = chunk.size() - stream.avail_out;
        if (out.size() + made > limit) {
            result = Inflated::too_large;
            break;
        }
        out.append(reinterpret_cast<char const*>(chunk.data()), made);
        if (status == Z_STREAM_END) {
            // Whatever follows the stream's end is not part of it.
            result = stream.avail_in == 0 && rest.empty() ? Inflated::done : Inflated::broken;
            break;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) break;
        if (stream.avail_in == 0) {
            if (rest.empty()) break;  // the stream ended before its end mark
            feed();
        } else if (status == Z_BUF_ERROR && made == 0) {
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

}  // namespace

zorv::Expected<std::string> decode_content(std::string_view encoding, std::string body, std::size_t limit)
{
    std::vector<std::string> codings;
    while (true) {
        auto const comma = encoding.find(',');
        auto const name = text::ascii_lower(text::trim_white_space(encoding.substr(0, comma)));
        if (!name.empty() && name != "identity") {
            if (codings.size() == MaxCodings)
                return zorv::unexpected(fmt::format("the server sent the answer in more than {} codings", MaxCodings));
            codings.push_back(name);
        }
        if (comma == std::string_view::npos) break;
        encoding.remove_prefix(comma + 1);
    }
    if (codings.empty() && body.size() > limit)
        return zorv::unexpected(fmt::format("the answer is larger than {} bytes", limit));
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
        std::string out;
        Inflated inflated = Inflated::broken;
        if (*coding == "gzip" || *coding == "x-gzip") {
            inflated = inflate_body(body, GzipWindow, limit, out);
        } else if (*coding == "deflate") {
            inflated = inflate_body(body, ZlibWindow, limit, out);
            if (inflated == Inflated::broken) {
                out.clear();
                inflated = inflate_body(body, RawWindow, limit, out);
            }
        } else {
            bool const plain = coding->size() <= 32 && text::visible_ascii(*coding);
            return zorv::unexpected(
                fmt::format("the server sent the answer in the \"{}\" coding, which Zorv does not read",
                            plain ? *coding : std::string{"unnamed"}));
        }
        if (inflated == Inflated::too_large)
            return zorv::unexpected(fmt::format("the answer is larger than {} bytes once unpacked", limit));
        if (inflated == Inflated::broken)
            return zorv::unexpected(fmt::format("the server's {} answer does not unpack", *coding));
        body = std::move(out);
    }
    return body;
}

}  // namespace zorv_core::http
