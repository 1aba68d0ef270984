// The ready check's look at the head of a part file: whether its media data comes before its
// index. The head is whatever the server sent first; the walk must end on every input, and it
// names a media data end only when it says the tail is needed.
#include "fuzz/fuzz_target.hpp"

#include "core/play/ready.hpp"

ZORV_FUZZ_TARGET(mp4_tail)
{
    auto const tail = zorv_core::play::mp4_needs_tail(zorv::fuzz::text_of(data));
    if (tail.needed) {
        zorv::fuzz::require(tail.media_end >= 8, "the media data box ends after its header");
    } else {
        zorv::fuzz::require(tail.media_end == 0, "no media data end without a needed tail");
    }
}
