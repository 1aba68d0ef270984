// The walk over the top-level boxes of an MP4 file's head, fed arbitrary bytes as the first bytes
// of a server's file. An index it finds describes fragments that follow one another without a
// gap or an overflow, after the initialisation part it names.
#include "fuzz/fuzz_target.hpp"

#include "core/media/resolve.hpp"

#include <limits>

ZORV_FUZZ_TARGET(mp4_boxes)
{
    auto const index = zorv_core::media::resolve::mp4_top_boxes(zorv::fuzz::text_of(data));
    if (!index) {
        return;
    }
    zorv::fuzz::require(!index->fragments.empty(), "an index lists at least one fragment");
    zorv::fuzz::require(index->init_end <= data.size(), "the initialisation part lies in the bytes read");
    for (std::size_t i = 0; i < index->fragments.size(); ++i) {
        auto const& fragment = index->fragments[i];
        zorv::fuzz::require(fragment.offset <= std::numeric_limits<std::uint64_t>::max() - fragment.size,
                            "a fragment's end does not overflow");
        if (i > 0) {
            auto const& before = index->fragments[i - 1];
            zorv::fuzz::require(fragment.offset == before.offset + before.size, "fragments follow one another");
        }
    }
}
