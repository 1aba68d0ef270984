#include "core/adds/post_photos.hpp"

#include <algorithm>

namespace zorv_core::adds {

std::size_t chosen_photo(std::optional<std::uint64_t> number, std::size_t count)
{
    if (count == 0) return 0;
    std::uint64_t const wanted = number.value_or(1);
    if (wanted == 0) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, count) - 1);
}

ProbeRequest photo_probe_request(ProbeRequest const& post, std::string photo_url, std::string_view home_page)
{
    ProbeRequest photo;
    photo.url = std::move(photo_url);
    photo.referer = std::string{home_page};
    photo.user_agent = post.user_agent;
    return photo;
}

}  // namespace zorv_core::adds
