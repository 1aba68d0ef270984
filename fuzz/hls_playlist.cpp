// The HLS playlist reader, fed arbitrary text as a server's playlist. Whatever it accepts stays
// within the limits the stream engine relies on: every address http or https, every byte range
// ending at or after its start, and no more segments than one playlist may describe.
#include "fuzz/fuzz_target.hpp"

#include "core/base/url.hpp"
#include "core/media/resolve.hpp"

#include <algorithm>

#include <string_view>
#include <variant>

namespace {

bool hls_fetchable(std::string_view address)
{
    return address.starts_with("http://") || address.starts_with("https://");
}

}  // namespace

ZORV_FUZZ_TARGET(hls_playlist)
{
    namespace resolve = zorv_core::media::resolve;
    static auto const base = zorv_core::url::parse("https://media.example/streams/main/index.m3u8").value();
    auto const document = resolve::read_hls_playlist(zorv::fuzz::text_of(data), base);
    if (!document) {
        zorv::fuzz::require(!document.error().display().empty(), "a refusal has a text");
        return;
    }
    if (auto const* master = std::get_if<resolve::HlsMasterPlaylist>(&*document)) {
        for (auto const& variant : master->variants) {
            zorv::fuzz::require(hls_fetchable(variant.url.href()), "variant addresses are http or https");
        }
        for (auto const& rendition : master->renditions) {
            zorv::fuzz::require(hls_fetchable(rendition.url.href()), "rendition addresses are http or https");
        }
        return;
    }
    auto const& media = std::get<resolve::HlsMediaPlaylist>(*document);
    zorv::fuzz::require(media.segments.size() <= resolve::MaxSegments, "at most 500,000 segments");
    zorv::fuzz::require(media.segment_count <= media.segments.size(), "media segments are among the segments");
    for (auto const& segment : media.segments) {
        zorv::fuzz::require(hls_fetchable(segment.url), "segment addresses are http or https");
        if (segment.range && segment.range->end) {
            zorv::fuzz::require(*segment.range->end >= segment.range->start, "a range ends at or after its start");
        }
    }
}
