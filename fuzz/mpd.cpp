// The DASH manifest reader (our own lenient XML reader under it), fed arbitrary text as a
// server's manifest. Whatever it accepts stays within what the stream engine relies on: every
// address http or https, every byte range ending at or after its start, and at most 500,000
// segments in the whole manifest. The first segments of each representation are checked against
// the full URL parse, which the short way for plain addresses must agree with.
#include "fuzz/fuzz_target.hpp"

#include "core/base/url.hpp"
#include "core/media/dash.hpp"

#include <cstdint>
#include <string_view>

namespace {

bool mpd_fetchable(std::string_view address)
{
    return address.starts_with("http://") || address.starts_with("https://");
}

}  // namespace

ZORV_FUZZ_TARGET(mpd)
{
    namespace dash = zorv_core::media::dash;
    static auto const base = zorv_core::url::parse("https://media.example/streams/main/manifest.mpd").value();
    auto const mpd = dash::parse_mpd(zorv::fuzz::text_of(data), base);
    if (!mpd) {
        zorv::fuzz::require(!mpd.error().display().empty(), "a refusal has a text");
        return;
    }
    std::uint64_t segments = 0;
    for (auto const& period : mpd->periods) {
        for (auto const& representation : period.representations) {
            segments += representation.segments.size();
            std::size_t parsed = 0;
            for (auto const& segment : representation.segments) {
                zorv::fuzz::require(mpd_fetchable(segment.url), "segment addresses are http or https");
                if (parsed < 16) {
                    ++parsed;
                    auto const again = zorv_core::url::parse(segment.url);
                    zorv::fuzz::require(again && again->href() == segment.url, "segment addresses are parsed URLs");
                }
                if (segment.range && segment.range->end) {
                    zorv::fuzz::require(*segment.range->end >= segment.range->start,
                                        "a range ends at or after its start");
                }
            }
        }
    }
    zorv::fuzz::require(segments <= dash::SegmentBudget, "at most 500,000 segments in the manifest");
}
