/*
 * Turns a post into the probe result of one of its photos. The post's data gives the list of photo
 * addresses, the number in the post's address picks one, and the caller's `probe_photo` does the
 * actual probing. A failure at any of these steps gives none.
 */
#include "core/adds/post_photos.hpp"

#include "core/base/json_value.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace zorv_core::adds {

namespace {

spdlog::logger& post_photos_log() { return *zorv::log::logger<"zorv_core::adds">(); }

}  // namespace

std::size_t chosen_photo(std::optional<std::uint64_t> number, std::size_t count)
{
    if (count == 0) return 0;
    std::uint64_t const wanted = number.value_or(1);
    if (wanted == 0) return 0;
    // Photo 2 of 3 gives index 1; photo 5 of 3 is cut to 3 and gives index 2. The tests above keep
    // a 0 away from the subtraction, which would wrap around.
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

rt::Task<std::optional<ProbeResult>> probe_post_photos(std::shared_ptr<http::Client const> client,
                                                       social_posts::PostRef post, ProbeRequest request,
                                                       social_posts::Site site, PhotoProbe probe_photo)
{
    auto data = co_await social_posts::fetch_post(std::move(client), post.id, site.post_data_host, site.post_limit);
    if (!data) {
        post_photos_log().info("X post {}: no photos ({})", post.id, data.error());
        co_return std::nullopt;
    }
    auto photos = social_posts::post_media(*data, site.image_host);
    if (photos.empty()) co_return std::nullopt;

    // The list is not empty here, so the index is within range.
    auto const chosen = chosen_photo(post.photo, photos.size());
    auto photo_request = photo_probe_request(request, photos[chosen], site.home_page);
    auto found = co_await probe_photo(std::move(photo_request));
    // A refused or unreachable photo still answers with a result that carries a warning; the
    // post's page is then better served by the video-site probe than by a photo that failed.
    if (!found || found->warning || found->needs_tool) co_return std::nullopt;
    // The request took a copy of the chosen address, so the list is still complete when it is
    // moved into the answer.
    if (photos.size() >= 2) found->photos = std::move(photos);
    co_return std::move(*found);
}

}  // namespace zorv_core::adds
