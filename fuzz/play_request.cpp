// The loopback media server's reader of a request head, fed arbitrary bytes as a client may send
// them: the first byte splits the rest into reads of different sizes, so an end of head split
// across reads is met too. Whatever arrives, the reader must agree with a search over the whole
// buffer, never keep more than the limit, and a head it accepts must give a route only for a
// target that carries the token, and a range whose wanted length stays inside the piece.
#include "fuzz/fuzz_target.hpp"

#include "core/play/respond.hpp"
#include "core/play/server.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace {

namespace play = zorv_core::play;
using zorv::fuzz::require;

constexpr std::string_view FuzzPlayToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

ZORV_FUZZ_TARGET(play_request)
{
    if (data.empty()) return;
    std::size_t const step = 1 + data[0] % 64;
    auto const bytes = zorv::fuzz::text_of(data.subspan(1));

    std::string received;
    std::size_t searched = 0;
    auto status = play::HeadStatus::Incomplete;
    for (std::size_t at = 0; at < bytes.size() && status == play::HeadStatus::Incomplete; at += step) {
        received.append(bytes.substr(at, step));
        status = play::head_status(received, searched);
        searched = received.size();
        require(status == play::head_status(received), "a head's end is found however the bytes arrive");
        require(received.size() <= play::HeadLimitBytes + step, "no more than the limit and one read is kept");
    }
    if (status != play::HeadStatus::Complete) return;

    auto const head = play::parse_request_head(received);
    require(head.method.find(' ') == std::string::npos, "a method holds no space");
    require(head.target.find(' ') == std::string::npos, "a target holds no space");
    if (auto const route = play::route_of_target(head.target, FuzzPlayToken)) {
        require(head.target.starts_with("/" + std::string{FuzzPlayToken} + "/"), "a route needs the token");
        require(play::route_of_target(head.target, "ffffffffffffffffffffffffffffffffffffffffffffffff") == std::nullopt,
                "another token opens nothing");
    }
    if (head.range) {
        require(head.range->empty() || (head.range->front() != ' ' && head.range->back() != ' '),
                "a range value is trimmed");
        if (auto const range = play::parse_range_header(*head.range)) {
            auto const wanted = play::wanted_length(range->first, range->last, play::LoopbackPieceBytes);
            require(wanted <= play::LoopbackPieceBytes, "a piece stays inside its limit");
            require(!range->last || *range->last < range->first || wanted > 0, "a range with bytes asks for some");
        }
    }
}
