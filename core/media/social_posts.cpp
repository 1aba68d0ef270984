/*
 * Recognises the address of a social media post, fetches that post as JSON and lists its photos at
 * original size. The id that post_id_from_url cuts out of an address has the form fetch_post puts
 * in its query beside the token post_token derives from it, and post_media reads the kind of JSON
 * value fetch_post gives back. The functions share no mutable state, so their order is set only by
 * what one needs from another. An unsuitable address gives no result or comes back unchanged,
 * while a failed fetch gives a sentence that says why.
 */
#include "core/media/social_posts.hpp"

#include "core/base/json_value.hpp"
#include "core/base/url.hpp"
#include "core/base/util.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <unordered_set>
#include <utility>

namespace zorv_core::media::social_posts {

namespace asio = boost::asio;
namespace url = zorv_core::url;

namespace {

// The endpoint's lookup scheme scales the id by pi / 10^15 before writing it in base 36.
constexpr double TokenScale = std::numbers::pi / 1e15;
// post_token cuts the fraction off after this many base-36 digits and does not round the last one;
// zeros are dropped only afterwards, so the finished token may be shorter.
constexpr int TokenFractionDigits = 11;
constexpr std::string_view Base36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// Empty text is refused explicitly, because all_of is true for an empty range.
bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty segments are dropped, so "/a//b/" gives "a" and "b". The results are views into the
// caller's text, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path)
{
    std::vector<std::string_view> segments;
    while (!path.empty()) {
        auto const slash = path.find('/');
        auto const segment = path.substr(0, slash);
        if (!segment.empty()) segments.push_back(segment);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// A photo number as the address writes it: decimal, one "+" allowed in front, 1 or more.
std::optional<std::uint64_t> photo_number(std::string_view text)
{
    if (text.starts_with('+')) text.remove_prefix(1);
    auto const number = zorv_core::util::parse_digits<std::uint64_t>(text);
    if (!number || *number == 0) return std::nullopt;
    return number;
}

// The id as the lookup scheme reads it; anything that is not a finite number at or above 0
// counts as 1, so the parameter always has the documented form.
double token_number(std::string_view post_id)
{
    double value = 0;
    auto const [end, error] = std::from_chars(post_id.data(), post_id.data() + post_id.size(), value);
    if (error != std::errc{} || end != post_id.data() + post_id.size() || !std::isfinite(value) || value < 0) {
        return 1;
    }
    return value;
}

std::string form_encoded(std::string_view text) { return url::percent_encode(text, url::EncodeSet::form_urlencoded); }

// Whole seconds are written as seconds, anything else in milliseconds: 10000 gives "10 seconds",
// 1500 gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0) return fmt::format("no answer within {} seconds", limit.count() / 1000);
    return fmt::format("no answer within {} ms", limit.count());
}

// The text member `key` of `entry`, when the entry is an object that has one.
std::optional<std::string> text_member(json::Value const& entry, char const* key)
{
    if (!entry.is_object()) return std::nullopt;
    auto const found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Appends to `out` the text under `key` of each entry in the array `list`. A missing or
// differently typed list adds nothing, and an entry without that text is skipped. With
// `photos_only`, an entry that has no "type" is skipped too, since an absent value differs from
// "photo". `post` must be an object, which post_media checks first.
void collect(json::Value const& post, char const* list, char const* key, bool photos_only,
             std::vector<std::string>& out)
{
    auto const entries = post.find(list);
    if (entries == post.end() || !entries->is_array()) return;
    for (auto const& entry : *entries) {
        if (photos_only && text_member(entry, "type") != "photo") continue;
        if (auto address = text_member(entry, key)) out.push_back(std::move(*address));
    }
}

// The whole exchange; the caller puts the time limit on it.
rt::Task<zorv::Expected<json::Value>> exchange(std::shared_ptr<http::Client const> client, http::Request request,
                                               std::chrono::milliseconds limit)
{
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return zorv::unexpected(fmt::format("X did not answer: {}", sent.error().message));
    auto const status = sent->status();
    if (status < 200 || status > 299) co_return zorv::unexpected(fmt::format("X answered {} for this post", status));
    std::string body;
    for (;;) {
        auto chunk = co_await sent->next_chunk(limit);
        if (!chunk) co_return zorv::unexpected(fmt::format("X: {}", chunk.error().message));
        if (chunk->empty()) break;
        // Tested before the append, so `body` never grows past MaxPostBytes; an answer of exactly
        // that size still passes.
        if (body.size() + chunk->size() > MaxPostBytes) {
            co_return zorv::unexpected(
                fmt::format("X: the answer is larger than {} MiB", MaxPostBytes / (1024 * 1024)));
        }
        body.append(chunk->data(), chunk->size());
    }
    auto value = json::parse(body);
    if (!value) co_return zorv::unexpected(fmt::format("X: {}", value.error()));
    co_return std::move(*value);
}

}  // namespace

std::optional<PostRef> post_id_from_url(std::string_view address, Domains domains)
{
    auto parsed = url::parse(address);
    if (!parsed || parsed->host_kind() == url::HostKind::none || parsed->host_kind() == url::HostKind::empty) {
        return std::nullopt;
    }
    std::string_view host = parsed->hostname();
    while (host.starts_with("www.")) host.remove_prefix(4);
    while (host.starts_with("mobile.")) host.remove_prefix(7);
    if (host != domains[0] && host != domains[1]) return std::nullopt;

    auto const path = parsed->pathname();
    if (!path.starts_with('/')) return std::nullopt;
    auto const segments = path_segments(path);
    // Only the first "status" or "statuses" segment counts: if no all-digit segment follows it,
    // the address is refused even when a later one would fit.
    auto const status =
        std::find_if(segments.begin(), segments.end(), [](auto s) { return s == "status" || s == "statuses"; });
    if (status == segments.end()) return std::nullopt;
    auto const at = static_cast<std::size_t>(status - segments.begin());
    if (at + 1 >= segments.size() || !all_digits(segments[at + 1])) return std::nullopt;

    PostRef post{.id = std::string{segments[at + 1]}, .photo = std::nullopt};
    // For "/user/status/123/photo/2" `at` is 1, so the id is segment 2, "photo" segment 3 and the
    // number segment 4. A bad photo number leaves `photo` empty but keeps the post.
    if (at + 3 < segments.size() && segments[at + 2] == "photo") post.photo = photo_number(segments[at + 3]);
    return post;
}

// An address on another host, outside "/media/" or without a dot in its path comes back exactly as
// given. Otherwise the whole query gives way to "name=orig" and the fragment stays:
// "/media/a.jpg?name=small#x" becomes "/media/a.jpg?name=orig#x".
std::string original_photo_url(std::string_view address, std::string_view image_host)
{
    auto parsed = url::parse(address);
    if (!parsed || parsed->hostname() != image_host) return std::string{address};
    auto const path = parsed->pathname();
    if (path.size() <= 6 || !path.starts_with("/media/") || path.find('.') == std::string_view::npos) {
        return std::string{address};
    }
    std::string_view before_query = parsed->href();
    auto const fragment = parsed->fragment();
    // The fragment is cut first because it ends the address; the extra 1 in each cut is for the
    // "#" or "?" itself.
    if (fragment) before_query.remove_suffix(fragment->size() + 1);
    if (auto const query = parsed->query()) before_query.remove_suffix(query->size() + 1);
    std::string written{before_query};
    written += "?name=orig";
    if (fragment) {
        written += '#';
        written += *fragment;
    }
    return written;
}

// The "photos" list is consulted only when "mediaDetails" yields no photo, so the two are never
// mixed. A value that is not an object gives an empty list.
std::vector<std::string> post_media(json::Value const& post, std::string_view image_host)
{
    if (!post.is_object()) return {};
    std::vector<std::string> found;
    collect(post, "mediaDetails", "media_url_https", true, found);
    if (found.empty()) collect(post, "photos", "url", false, found);

    // A set, not a scan of the result: the list comes from outside and may be long.
    std::vector<std::string> photos;
    std::unordered_set<std::string> seen;
    for (auto const& address : found) {
        // Duplicates are judged after the rewrite, so two sizes of one picture count as one; the
        // first occurrence fixes its place in the order.
        auto full = original_photo_url(address, image_host);
        if (seen.insert(full).second) photos.push_back(std::move(full));
    }
    return photos;
}

std::string post_token(std::string_view post_id)
{
    double const scaled = token_number(post_id) * TokenScale;
    double whole = std::floor(scaled);
    double fraction = scaled - whole;

    std::string token;
    // Least significant digit first, turned round below. A finite double has at most a few
    // hundred base-36 digits, and each pass divides by 36.
    while (whole >= 1) {
        double const digit = std::fmod(whole, 36);
        token.push_back(Base36[static_cast<std::size_t>(digit)]);
        whole = std::floor((whole - digit) / 36);
    }
    std::reverse(token.begin(), token.end());
    for (int i = 0; i < TokenFractionDigits; ++i) {
        fraction *= 36;
        double const digit = std::floor(fraction);
        fraction -= digit;
        // The clamp keeps the index inside the 36 characters of the table.
        token.push_back(Base36[static_cast<std::size_t>(std::clamp(digit, 0.0, 35.0))]);
    }
    // Zeros go from every position, not just the ends. The id "0" produces nothing but zeros, so
    // its token would be empty and becomes "1".
    std::erase(token, '0');
    if (token.empty()) token = "1";
    return token;
}

// `limit` bounds the whole exchange through the timer, not just each wait for a chunk: many chunks
// that each arrive in time still cannot stretch the total beyond it. The parameters are taken by
// value, so the coroutine holds its own copies while suspended.
rt::Task<zorv::Expected<json::Value>> fetch_post(std::shared_ptr<http::Client const> client, std::string post_id,
                                                 std::string host, std::chrono::milliseconds limit)
{
    auto const address = fmt::format("https://{}/tweet-result?id={}&lang=en&token={}", host, form_encoded(post_id),
                                     form_encoded(post_token(post_id)));
    auto checked = url::parse(address);
    if (!checked) co_return zorv::unexpected(fmt::format("X: {}", checked.error()));

    http::Request request;
    request.url = checked->href();
    request.headers = {{"user-agent", std::string{PostUserAgent}}};

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, limit};
    auto work = exchange(std::move(client), std::move(request), limit);
    auto wait = timer.async_wait(asio::use_awaitable);
    // The first to finish cancels the other. exchange reports its failures as values, so a refused
    // request ends the race at once with its own message; index 1 means that the timer won.
    auto raced = co_await (std::move(work) || std::move(wait));
    if (raced.index() == 1) co_return zorv::unexpected(fmt::format("X did not answer: {}", limit_text(limit)));
    co_return std::move(std::get<0>(raced));
}

}  // namespace zorv_core::media::social_posts
