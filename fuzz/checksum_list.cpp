// The release's checksum list as the yt-dlp install reads it: whatever the server sends, an
// answer is 64 lower-case hexadecimal digits that the list itself holds (in either case), given
// for a line that names the file.
#include "fuzz/fuzz_target.hpp"

#include "core/base/text.hpp"
#include "core/media/tools.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

ZORV_FUZZ_TARGET(checksum_list)
{
    auto const list = zorv::fuzz::text_of(data);
    auto const lower_list = zorv_core::text::ascii_lower(list);
    for (std::string_view const name : {"yt-dlp", "yt-dlp.exe", "", "*"}) {
        auto const digest = zorv_core::media::tools::checksum_for(list, name);
        if (!digest) continue;
        if (digest->size() != 64) std::abort();
        for (char const c : *digest) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
        }
        if (lower_list.find(*digest) == std::string::npos) std::abort();
        if (!name.empty() && list.find(name) == std::string_view::npos) std::abort();
    }
}
