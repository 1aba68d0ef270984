// The reader of what ffmpeg and ffprobe write to standard error when an input is refused, fed
// arbitrary text: the names it picks out of a line (a bracketed demuxer, a quoted protocol) come
// from bytes a download may shape, and no line, however cut off, may read past its end.
#include "fuzz/fuzz_target.hpp"

#include "core/media/input_guard.hpp"

ZORV_FUZZ_TARGET(tool_refusal) { static_cast<void>(zorv_core::media::input_guard::refusal(zorv::fuzz::text_of(data))); }
