// The photos of a social-site post as a probe sees them: which photo of the post an address
// names, and the request with which that photo is probed.
//
// The photo's address comes from the post's data, so the host it names is chosen by outside
// data: the photo's request carries only the address, the site's home page as referrer and the
// post request's user agent. The post request's cookies, login, extra headers, post data and kind
// hint stay behind (they belong to the site, and a kind hint would send the image down the
// video-site road).
#pragma once

#include "core/adds/requests.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::adds {

// The index (from 0) of the photo to probe among `count` photos (count > 0): the photo number of
// the address (from 1), 1 when it names none, the last photo when the number is larger.
std::size_t chosen_photo(std::optional<std::uint64_t> number, std::size_t count);

// The probe request of one photo of the post that `post` asked for.
ProbeRequest photo_probe_request(ProbeRequest const& post, std::string photo_url, std::string_view home_page);

}  // namespace zorv_core::adds
