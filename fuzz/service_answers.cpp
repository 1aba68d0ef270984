// The transfer service's and the social site's readers, fed arbitrary text: the first byte picks
// addresses (transfer links, post and image addresses) or answers (the transfer service's waybill
// and download answers, a post's data). A link keeps its secrets in identifiers, an answer gives
// only web addresses, and a post's photos are full-size addresses, each once.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_value.hpp"
#include "core/base/url.hpp"
#include "core/base/util.hpp"
#include "core/http/wetransfer.hpp"
#include "core/media/social_posts.hpp"

#include <set>
#include <string>

namespace {

namespace wetransfer = zorv_core::wetransfer;
namespace social_posts = zorv_core::media::social_posts;
using zorv::fuzz::require;

bool is_web_address_of_answer(std::string const& text)
{
    auto const parsed = zorv_core::url::parse(text);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") && !parsed->hostname().empty();
}

void check_addresses(std::string_view text)
{
    if (auto const link = wetransfer::parse_link(text)) {
        // The link's secrets go to its interface only: that must be https on the service's domain.
        auto const base = zorv_core::url::parse(link->api_base);
        require(base && base->scheme() == "https", "a transfer link's interface is https");
        std::string_view const host = base->hostname();
        std::string_view const domain = zorv::build::TransferServiceDomain;
        require(host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                   host[host.size() - domain.size() - 1] == '.'),
                "a transfer link's interface is on the service's domain");
        require(!link->transfer_id.empty() && !link->secret.empty(), "a transfer link has its id and secret");
        for (auto const* id : {&link->transfer_id, &link->secret}) {
            require(id->find_first_of("/?#") == std::string::npos, "an identifier cannot change the request path");
        }
    }
    if (auto const post = social_posts::post_id_from_url(text)) {
        require(!post->id.empty() && post->id.find_first_not_of("0123456789") == std::string::npos,
                "a post id is digits");
        require(!post->photo || *post->photo >= 1, "photos count from 1");
        auto const token = social_posts::post_token(post->id);
        require(!token.empty() && token.find_first_not_of("123456789abcdefghijklmnopqrstuvwxyz.") == std::string::npos,
                "a post token is base-36 digits without 0");
    }
    auto const full = social_posts::original_photo_url(text);
    require(social_posts::original_photo_url(full) == full, "a full-size address stays as it is");
}

void check_answer(std::string_view text)
{
    auto const value = zorv_core::json::parse(text);
    if (!value) return;
    auto const waybill = wetransfer::read_waybill(*value);
    require(!waybill.file_name.empty() && zorv_core::util::trim_white_space(waybill.file_name) == waybill.file_name,
            "the transfer's name is trimmed and never empty");
    if (waybill.direct) {
        require(is_web_address_of_answer(waybill.direct->url), "a waybill gives a web address");
        require(waybill.direct->file_name == waybill.file_name, "the address keeps the transfer's name");
    }
    if (auto const direct = wetransfer::read_direct_link(*value)) {
        require(is_web_address_of_answer(*direct), "the download endpoint gives a web address");
    }
    auto const photos = social_posts::post_media(*value);
    std::set<std::string> seen;
    for (auto const& photo : photos) {
        require(seen.insert(photo).second, "each photo once");
        require(social_posts::original_photo_url(photo) == photo, "photos are full-size addresses");
    }
}

}  // namespace

ZORV_FUZZ_TARGET(service_answers)
{
    if (data.empty()) return;
    auto const text = zorv::fuzz::text_of(data.subspan(1));
    if (data[0] % 2 == 0) {
        check_addresses(text);
    } else {
        check_answer(text);
    }
}
