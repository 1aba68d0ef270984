// The player's request paths and Range values, fed arbitrary text: both come from any local
// program that reaches the loopback server or from the page through the media scheme. A path
// that parses names the same thing with more leading slashes; a range that parses reads back
// the same from its own canonical form, and its bounds are whatever the text said, unordered.
#include "fuzz/fuzz_target.hpp"

#include "core/play/state.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>

namespace {

namespace play = zorv_core::play;
using zorv::fuzz::require;

bool same_play_route(play::PlayRoute const& a, play::PlayRoute const& b)
{
    if (a.value.index() != b.value.index()) return false;
    if (auto const* x = std::get_if<play::PlayRoute::Track>(&a.value)) {
        return x->kind == std::get<play::PlayRoute::Track>(b.value).kind;
    }
    if (auto const* x = std::get_if<play::PlayRoute::HlsPlaylist>(&a.value)) {
        return x->kind == std::get<play::PlayRoute::HlsPlaylist>(b.value).kind;
    }
    if (auto const* x = std::get_if<play::PlayRoute::HlsSegment>(&a.value)) {
        auto const& y = std::get<play::PlayRoute::HlsSegment>(b.value);
        return x->kind == y.kind && x->number == y.number;
    }
    if (auto const* x = std::get_if<play::PlayRoute::Remux>(&a.value)) {
        return x->run == std::get<play::PlayRoute::Remux>(b.value).run;
    }
    return true;
}

}  // namespace

ZORV_FUZZ_TARGET(play_route)
{
    auto const text = zorv::fuzz::text_of(data);

    auto const route = play::PlayRoute::parse(text);
    auto const slashed = play::PlayRoute::parse("//" + std::string{text});
    require(route.has_value() == slashed.has_value(), "leading slashes change whether a path parses");
    if (route) {
        require(route->first == slashed->first && same_play_route(route->second, slashed->second),
                "leading slashes change what a path names");
    }

    if (auto const range = play::parse_range_header(text)) {
        auto const canonical = range->last ? fmt::format("bytes={}-{}", range->first, *range->last)
                                           : fmt::format("bytes={}-", range->first);
        auto const again = play::parse_range_header(canonical);
        require(again && again->first == range->first && again->last == range->last,
                "a range does not read back from its canonical form");
        require(text.find("bytes=") != std::string_view::npos, "a range without its unit");
    }
}
