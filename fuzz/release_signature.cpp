// The signature of the yt-dlp release's checksum list: whatever the server sends as the list and
// as its signature, nothing but a signature by the pinned key passes, and no input runs past its
// bounds. The input is the signature; the list signed is fixed, the key the build's own.
#include "fuzz/fuzz_target.hpp"

#include "core/media/tools.hpp"

#include <string>
#include <string_view>

ZORV_FUZZ_TARGET(release_signature)
{
    static std::string const key =
        *zorv_core::media::tools::bytes_from_hex(zorv_core::media::tools::YtdlpSource::build().signing_key);
    auto const signature = zorv::fuzz::text_of(data);
    // Nobody but the project holds the pinned key: no input may pass as its signature.
    auto const checked = zorv_core::media::tools::check_signature("0000  yt-dlp\n", signature, key);
    zorv::fuzz::require(!checked, "a made-up signature passed as one by the pinned key");
    zorv::fuzz::require(!checked.error().empty(), "a refusal without its reason");
}
