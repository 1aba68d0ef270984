// Posts of the social site that carry photos: which addresses are posts, the post's photos as
// its public post-data endpoint lists them, and the full-size form of an image address.
//
//   if (auto post = social_posts::post_id_from_url(address)) {           // text only, no request
//       auto data = co_await social_posts::fetch_post(client, post->id);  // one GET, 20 s at most
//       if (!data) return log(data.error());                              // "X answered 404 for this post"
//       auto photos = social_posts::post_media(*data);                    // full size, in order, once each
//   }
//
// The hosts are build settings (zorv::build::Social*); every function takes them as parameters
// with those as defaults, so tests point them at loopback servers. The endpoint's answer is outside
// data: it is read up to `MaxPostBytes` and by the strict JSON reader, whose nesting is limited.
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "platform/expected.hpp"

#include <zorv/build_config.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::social_posts {

namespace http = zorv_core::http;
namespace json = zorv_core::json;
namespace rt = zorv_core::rt;

// The post-data request may take this long, body included.
inline constexpr std::chrono::seconds PostLimit{20};
// Answers larger than this are refused (a post's data is tens of kilobytes).
inline constexpr std::size_t MaxPostBytes = 4 * 1024 * 1024;
inline constexpr std::string_view PostUserAgent = "Mozilla/5.0 (compatible; Zorv)";

using Domains = std::array<std::string_view, 2>;
inline constexpr Domains SiteDomains{zorv::build::SocialSiteDomains[0], zorv::build::SocialSiteDomains[1]};

// Where the site and its services are, for code that passes all of them on (the probe).
struct Site {
    std::array<std::string, 2> domains{zorv::build::SocialSiteDomains[0], zorv::build::SocialSiteDomains[1]};
    std::string home_page = zorv::build::SocialSiteHome;
    std::string post_data_host = zorv::build::SocialPostDataHost;  // may carry ":port"
    std::string image_host = zorv::build::SocialImageHost;         // compared without a port
    std::chrono::milliseconds post_limit = PostLimit;
};

// A post named by an address.
struct PostRef {
    std::string id;                      // ASCII digits, at least one
    std::optional<std::uint64_t> photo;  // the photo the address names, from 1

    bool operator==(PostRef const&) const = default;
};

// The post that `address` names: on one of `domains` after any leading "www." and then "mobile."
// (no other sub-domain), with a path holding "status" or "statuses" followed by digits. Only the
// first such segment counts. A "photo/<n>" after the id names photo n; 0 or a bad number names none.
std::optional<PostRef> post_id_from_url(std::string_view address, Domains domains = SiteDomains);

// An image of `image_host` under "/media/" with an extension, asking for its original size
// ("name=orig" in place of any query); any other text comes back as it is.
std::string original_photo_url(std::string_view address, std::string_view image_host = zorv::build::SocialImageHost);

// The full-size photo addresses of a post's data: the photo entries of "mediaDetails", else the
// entries of "photos"; each address once, in the post's order. Anything else is ignored.
std::vector<std::string> post_media(json::Value const& post,
                                    std::string_view image_host = zorv::build::SocialImageHost);

// The lookup parameter the endpoint expects beside the id: base-36 digits of the id scaled by the
// endpoint's factor, without any "0".
std::string post_token(std::string_view post_id);

// The post's data from "https://<host>/tweet-result". Errors name the failed step: "X did not
// answer: ..." (no answer, time limit), "X answered <status> for this post", "X: ..." (a body
// that is too large, broken or not JSON).
rt::Task<zorv::Expected<json::Value>> fetch_post(std::shared_ptr<http::Client const> client, std::string post_id,
                                                 std::string host = zorv::build::SocialPostDataHost,
                                                 std::chrono::milliseconds limit = PostLimit);

}  // namespace zorv_core::media::social_posts
