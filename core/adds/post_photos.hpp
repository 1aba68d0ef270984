// The photos of a social-site post as a probe sees them: the post is read from the site's public
// post-data endpoint, one photo is chosen and probed like any other address, and the answer lists
// all the post's photos so that they can be added at once.
//
//   if (auto post = social_posts::post_id_from_url(address)) {
//       auto found = co_await adds::probe_post_photos(client, *post, request, site, nested_probe);
//       if (found) return *found;   // the chosen photo, `photos` holding every photo when 2 or more
//   }                               // none: the caller goes on with the video-site probe
//
// The photo's address comes from the post's data, so the host it names is chosen by outside
// data: the photo's request carries only the address, the site's home page as referrer and the
// post request's user agent. The post request's cookies, login, extra headers, post data and kind
// hint stay behind (they belong to the site, and a kind hint would send the image down the
// video-site road).
#pragma once

#include "core/adds/probe.hpp"
#include "core/adds/requests.hpp"
#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "core/media/social_posts.hpp"
#include "platform/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::adds {

// The index (from 0) of the photo to probe among `count` photos (count > 0): the photo number of
// the address (from 1), 1 when it names none, the last photo when the number is larger.
std::size_t chosen_photo(std::optional<std::uint64_t> number, std::size_t count);

// The probe request of one photo of the post that `post` asked for.
ProbeRequest photo_probe_request(ProbeRequest const& post, std::string photo_url, std::string_view home_page);

// Probes the chosen photo's request: the probe itself, one level deeper.
using PhotoProbe = std::function<rt::Task<zorv::Expected<ProbeResult>>(ProbeRequest)>;

// The answer for the chosen photo of `post`, or none: when the post cannot be read (logged at
// info level as "X post <id>: no photos (<reason>)"), has no photos, or the photo's own probe
// fails or answers only with a warning. Never an error: the caller falls back on the video-site
// probe.
rt::Task<std::optional<ProbeResult>> probe_post_photos(std::shared_ptr<http::Client const> client,
                                                       social_posts::PostRef post, ProbeRequest request,
                                                       social_posts::Site site, PhotoProbe probe_photo);

}  // namespace zorv_core::adds
