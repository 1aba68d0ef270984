// The FTP control connection's reader, fed an arbitrary server's bytes through memory in pieces
// of the sizes the input's first byte picks (as a socket might hand them out), and the readers of
// the replies a download uses: passive ports, sizes and modification times. However the bytes
// are cut, the same replies come out; a modification time read is one HTTP's date reader agrees
// with.
#include "fuzz/fuzz_target.hpp"

#include "core/base/text.hpp"
#include "core/ftp/client.hpp"
#include "core/http/http_date.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ftp = zorv_core::ftp;
using zorv::fuzz::require;

// The replies the reader gives for `bytes` fed `piece` bytes at a time (all at once for 0), up
// to the first error.
std::vector<ftp::Reply> ftp_replies_of(std::string_view bytes, std::size_t piece)
{
    std::vector<ftp::Reply> replies;
    ftp::ReplyReader reader;
    while (true) {
        auto reply = reader.next();
        if (!reply) break;
        if (*reply) {
            replies.push_back(std::move(**reply));
            continue;
        }
        if (bytes.empty()) break;
        auto const size = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
        reader.feed(bytes.substr(0, size));
        bytes.remove_prefix(size);
        // Unread bytes stay within one reply's limit plus what came last.
        require(reader.pending() <= 64 * 1024 + size, "the reader holds no more than one reply");
    }
    return replies;
}

void check_ftp_reply(ftp::Reply const& reply)
{
    require(reply.code >= 100 && reply.code <= 599, "a reply code has three digits, 1xx to 5xx");
    require(reply.text.find('\n') == std::string::npos, "a reply's text is one line");
    if (!reply.text.empty()) {
        require(reply.text.front() != ' ' && reply.text.back() != ' ', "a reply's text is trimmed");
    }
    static_cast<void>(reply.display());

    if (auto const port = ftp::parse_epsv(reply.text)) require(*port != 0, "an EPSV port is not 0");
    if (auto const port = ftp::parse_pasv(reply.text)) require(*port != 0, "a PASV port is not 0");
    static_cast<void>(zorv_core::text::parse_digits<std::uint64_t>(reply.text));
    if (auto const modified = ftp::mdtm_to_rfc2822(reply.text)) {
        require(zorv_core::http::parse_http_date(*modified).has_value(),
                "a modification time is a date the HTTP side reads");
    }
}

}  // namespace

ZORV_FUZZ_TARGET(ftp_reply)
{
    if (data.empty()) return;
    std::size_t const piece = data[0] % 64;
    auto const bytes = zorv::fuzz::text_of(data.subspan(1));

    auto const replies = ftp_replies_of(bytes, piece);
    for (auto const& reply : replies) check_ftp_reply(reply);
    // The length limit is checked while a reply is incomplete, so only shorter inputs are sure to
    // give the same replies whatever their pieces.
    if (bytes.size() < 64 * 1024) {
        require(ftp_replies_of(bytes, 0) == replies, "the replies do not depend on how the bytes arrive");
        require(ftp_replies_of(bytes, 1) == replies, "a byte at a time gives the same replies");
    }

    // The one-shot reader agrees with the first reply.
    auto const first = ftp::parse_reply(bytes);
    if (first && *first) {
        require(!replies.empty() && (*first)->first == replies.front(), "the first reply reads alike alone");
        require((*first)->second <= bytes.size(), "a reply takes no more bytes than there are");
    }
}
