/*
 * Turns a transfer service's share address into a direct download address. parse_link works on
 * text alone and fills a TransferLink, which then carries everything the later requests need; no
 * state is kept between calls. resolve posts that link through api_post to the waybill endpoint
 * and, if read_waybill finds no single usable address, to the download endpoint, whose answer goes
 * through read_direct_link. Identifiers are checked in parse_link, and api_post puts the transfer
 * id into its address as it stands, so a link has to come through parse_link first.
 */
#include "core/http/wetransfer.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/http/source.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>

namespace zorv_core::wetransfer {

namespace asio = boost::asio;

namespace {

constexpr std::string_view DefaultIntent = "entire_transfer";
constexpr std::size_t MaxIdentifier = 128;

std::string trimmed(std::string_view text) { return std::string{text::trim_white_space(text)}; }

// Compares host names without regard to case, and accepts a sub-domain only at a label boundary.
// For the domain example.com, "x.example.com" has a dot at index 13 - 11 - 1 = 1 and passes, while
// "badexample.com" has a "d" at index 2 and fails; the suffix test alone would accept both.
bool on_domain(std::string_view host, std::string_view domain)
{
    auto const lower = text::ascii_lower(host);
    auto const wanted = text::ascii_lower(domain);
    if (lower == wanted) return true;
    return lower.size() > wanted.size() && std::string_view{lower}.ends_with(wanted) &&
           lower[lower.size() - wanted.size() - 1] == '.';
}

// Accepts 1 to 128 ASCII letters, digits, "-" or "_". A "/" or "?" in the transfer id would change
// the path that api_post builds, since nothing is escaped there.
bool valid_identifier(std::string_view id)
{
    if (id.empty() || id.size() > MaxIdentifier) return false;
    for (char c : id) {
        bool const ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string> pieces_of(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t at = 0;
    // The bound includes text.size() because a trailing separator leads to one more round with an
    // empty rest: "/a//b/" gives "a" and "b", and the last round starts at 6, finds nothing and
    // breaks.
    while (at <= text.size()) {
        auto const slash = text.find(separator, at);
        auto const end = slash == std::string_view::npos ? text.size() : slash;
        if (end > at) pieces.emplace_back(text.substr(at, end - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return pieces;
}

std::string form_decode(std::string_view text)
{
    // Pluses are replaced before percent-decoding, otherwise an escaped plus would be lost:
    // "a+b%2Bc" becomes "a b+c".
    std::string plus_as_space{text};
    for (auto& c : plus_as_space)
        if (c == '+') c = ' ';
    return url::percent_decode(plus_as_space);
}

// The query's name/value pairs in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& piece : pieces_of(query, '&')) {
        // Splits at the first "=", so later ones stay in the value, as base64 padding needs:
        // "id=YQ==" gives "id" and "YQ==".
        auto const eq = piece.find('=');
        if (eq == std::string::npos)
            pairs.emplace_back(form_decode(piece), "");
        else
            pairs.emplace_back(form_decode(std::string_view{piece}.substr(0, eq)),
                               form_decode(std::string_view{piece}.substr(eq + 1)));
    }
    return pairs;
}

// Absent, non-string and blank members all read as none, so an optional credential is either real
// text or left out of the request altogether.
std::optional<std::string> text_member(json::Value const& params, char const* name)
{
    auto const found = params.find(name);
    if (found == params.end() || !found->is_string()) return std::nullopt;
    auto value = trimmed(found->get_ref<std::string const&>());
    if (value.empty()) return std::nullopt;
    return value;
}

// The parameters of a "local-bartender" link as a JSON object, or none.
std::optional<json::Value> bartender_parameters(url::Url const& link)
{
    auto const pairs = form_pairs(link.query().value_or(""));
    // The first "id" decides alone: if its text does not decode or is not a JSON object, the link
    // is refused rather than read from the other parameters.
    for (auto const& [name, value] : pairs) {
        if (name != "id") continue;
        // A "+" of the base64 text arrives as a space after form decoding.
        std::string text = value;
        for (auto& c : text)
            if (c == ' ') c = '+';
        auto bytes = text::decode_base64(text, text::Base64Alphabet::standard, true);
        if (!bytes) bytes = text::decode_base64(text, text::Base64Alphabet::url_safe, true);
        if (!bytes) return std::nullopt;
        auto parsed = json::parse(*bytes);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        return std::move(*parsed);
    }
    json::Value params = json::Value::object();
    for (auto const& [name, value] : pairs) params[name] = value;  // the last of a name counts
    return params;
}

std::optional<TransferLink> link_from_parameters(json::Value const& params, std::string const& origin,
                                                 std::string_view domain)
{
    TransferLink link;
    link.api_base = origin + "/api/v4";
    if (auto base = text_member(params, "apiBase")) {
        // One leading "/" means a path on the link's own host. Two would name another host, so
        // such a text goes to the branch below and has to pass the https and domain checks.
        if (base->starts_with('/') && !base->starts_with("//")) {
            link.api_base = origin + *base;
        } else {
            auto parsed = url::parse(*base);
            if (!parsed || parsed->scheme() != "https" || !on_domain(parsed->hostname(), domain)) return std::nullopt;
            while (base->ends_with('/')) base->pop_back();
            link.api_base = *base;
        }
    }
    // The ids come as comma-separated text, which is all a plain query can hold, or as a JSON
    // array from the base64 form. In text, "a, b,,c" gives a, b and c.
    auto const ids = params.find("fileIds");
    if (ids != params.end() && ids->is_string()) {
        auto const& list = ids->get_ref<std::string const&>();
        std::size_t at = 0;
        while (at <= list.size()) {
            auto const comma = list.find(',', at);
            auto const end = comma == std::string::npos ? list.size() : comma;
            auto piece = trimmed(std::string_view{list}.substr(at, end - at));
            if (!piece.empty()) link.file_ids.push_back(std::move(piece));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    } else if (ids != params.end() && ids->is_array()) {
        for (auto const& id : *ids)
            if (id.is_string()) link.file_ids.push_back(trimmed(id.get_ref<std::string const&>()));
    }
    auto id = text_member(params, "transferId");
    auto secret = text_member(params, "secret");
    if (!id || !secret) return std::nullopt;
    link.transfer_id = std::move(*id);
    link.secret = std::move(*secret);
    link.intent = text_member(params, "intent").value_or(std::string{DefaultIntent});
    link.recipient_id = text_member(params, "recipientId");
    link.password = text_member(params, "password");
    link.domain_user_id = text_member(params, "domainUserId");
    link.access_token = text_member(params, "accessToken");
    link.order_access_token = text_member(params, "orderAccessToken");
    link.local_storage_id = text_member(params, "localStorageId");
    link.current_team_id = text_member(params, "currentTeamId");
    // Just the presence of a key is kept, not the key: resolve needs no more to refuse the
    // transfer.
    link.encrypted = text_member(params, "e2eeKey").has_value();
    return link;
}

// Reads the whole answer, or says why not.
rt::Task<zorv::Expected<std::pair<int, std::string>>> exchange(std::shared_ptr<http::Client const> client,
                                                               http::Request request)
{
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return zorv::unexpected(sent.error().message);
    std::string body;
    for (;;) {
        // The limit given here applies to one read; the timer in api_post bounds the whole
        // exchange, so many slow pieces cannot add up beyond it.
        auto chunk = co_await sent->next_chunk(RequestLimit);
        if (!chunk) co_return zorv::unexpected(chunk.error().message);
        if (chunk->empty()) break;
        // Tested before appending, so the body never grows past MaxAnswerBytes; an answer of
        // exactly that size still passes.
        if (body.size() + chunk->size() > MaxAnswerBytes)
            co_return zorv::unexpected(std::string{"the answer is larger than 1 MiB"});
        body.append(chunk->data(), chunk->size());
    }
    co_return std::pair{sent->status(), std::move(body)};
}

// The service's answers are outside data: an address they give becomes a download, so only an
// absolute http(s) address with a host counts.
bool is_web_address(std::string const& text)
{
    auto const parsed = url::parse(text);
    return parsed && (parsed->scheme() == "https" || parsed->scheme() == "http") && !parsed->hostname().empty();
}

std::string refusal_reason(int status, json::Value const& body)
{
    if (body.is_object()) {
        // "message" wins over "error". A body that was not JSON arrives as null and falls through
        // to the status text.
        for (char const* name : {"message", "error"}) {
            auto const found = body.find(name);
            if (found != body.end() && found->is_string()) return found->get<std::string>();
        }
    }
    auto text = http_source::status_error(status);
    if (text == fmt::format("HTTP {}", status)) text += " <unknown status code>";
    return text;
}

}  // namespace

std::optional<TransferLink> parse_link(std::string_view address, std::string_view domain)
{
    auto parsed = url::parse(text::trim_white_space(address));
    if (!parsed || parsed->scheme() != "https" || !on_domain(parsed->hostname(), domain)) return std::nullopt;
    std::string_view host = parsed->hostname();
    if (host.starts_with("www.")) host.remove_prefix(4);
    std::string const origin = "https://" + text::ascii_lower(host);

    auto const pieces = pieces_of(parsed->pathname(), '/');
    std::optional<TransferLink> link;
    // The secret is the last piece in both lengths; the recipient is the third piece when there
    // are four. Empty pieces were dropped, so a trailing "/" does not change the count.
    if ((pieces.size() == 3 || pieces.size() == 4) && pieces[0] == "downloads") {
        link.emplace();
        link->api_base = origin + "/api/v4";
        link->transfer_id = pieces[1];
        link->secret = pieces.back();
        if (pieces.size() == 4) link->recipient_id = pieces[2];
    } else if (pieces.size() == 2 && pieces[0] == "download" && pieces[1] == "local-bartender") {
        auto params = bartender_parameters(*parsed);
        if (!params) return std::nullopt;
        link = link_from_parameters(*params, origin, domain);
    }
    // The one gate for both link forms: an unrecognised path has left link empty, and ids from the
    // parameters have not had their characters checked before.
    if (!link || !valid_identifier(link->transfer_id) || !valid_identifier(link->secret) ||
        (link->recipient_id && !valid_identifier(*link->recipient_id)))
        return std::nullopt;
    return link;
}

Waybill read_waybill(json::Value const& answer)
{
    Waybill offered;
    if (!answer.is_object()) return offered;
    // The name is read before the segments because it is useful without them: resolve pairs it
    // with the address from the download endpoint.
    auto const name = answer.find("filename");
    if (name != answer.end() && name->is_string()) {
        auto text = trimmed(name->get_ref<std::string const&>());
        if (!text.empty()) offered.file_name = std::move(text);
    }
    auto const segments = answer.find("segments");
    // Anything but exactly one segment leaves direct empty, which sends resolve on to the download
    // endpoint.
    if (segments == answer.end() || !segments->is_array() || segments->size() != 1 || !segments->front().is_object())
        return offered;
    auto const& segment = segments->front();
    auto const address = segment.find("url");
    if (address == segment.end() || !address->is_string() || !is_web_address(address->get_ref<std::string const&>()))
        return offered;
    offered.direct = ResolvedTransfer{address->get<std::string>(), offered.file_name, std::nullopt};
    auto const size = segment.find("size");
    if (size != segment.end() && size->is_number_unsigned()) offered.direct->size = size->get<std::uint64_t>();
    return offered;
}

std::optional<std::string> read_direct_link(json::Value const& answer)
{
    if (!answer.is_object()) return std::nullopt;
    auto const direct = answer.find("direct_link");
    if (direct == answer.end() || !direct->is_string() || !is_web_address(direct->get_ref<std::string const&>()))
        return std::nullopt;
    return direct->get<std::string>();
}

rt::Task<zorv::Expected<json::Value>> api_post(std::shared_ptr<http::Client const> client, TransferLink link,
                                               std::string endpoint)
{
    // Written in the byte order of the names, as the service's own clients send them.
    json::Value body = json::Value::object();
    body["security_hash"] = link.secret;
    body["intent"] = link.intent;
    if (!link.file_ids.empty()) body["file_ids"] = link.file_ids;
    if (link.recipient_id) body["recipient_id"] = *link.recipient_id;
    if (link.password) body["password"] = *link.password;
    if (link.domain_user_id) body["domain_user_id"] = *link.domain_user_id;

    http::Request request;
    request.method = http::Method::post;
    request.url = fmt::format("{}/transfers/{}/{}", link.api_base, link.transfer_id, endpoint);
    request.body = json::dump(body);
    request.headers = {{"content-type", "application/json"}, {"user-agent", std::string{ServiceUserAgent}}};
    if (link.access_token) request.headers.emplace_back("authorization", "Bearer " + *link.access_token);
    if (link.order_access_token) request.headers.emplace_back("x-order-auth", *link.order_access_token);
    if (link.local_storage_id) request.headers.emplace_back("x-local-storage-id", *link.local_storage_id);
    if (link.current_team_id) request.headers.emplace_back("x-current-team", *link.current_team_id);

    using namespace asio::experimental::awaitable_operators;
    // The clock starts here, before sending, so connecting, waiting and reading share the one
    // limit.
    asio::steady_timer timer{co_await asio::this_coro::executor, RequestLimit};
    auto work = exchange(std::move(client), std::move(request));
    // Whichever side finishes first cancels the other: index 0 is the exchange, index 1 the timer.
    // An exchange that ran out of time is thus aborted, not left running.
    auto raced = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1)
        co_return zorv::unexpected(
            fmt::format("WeTransfer did not answer: no answer within {} seconds", RequestLimit.count()));
    auto& answer = std::get<0>(raced);
    if (!answer) co_return zorv::unexpected(fmt::format("WeTransfer did not answer: {}", answer.error()));

    auto const status = answer->first;
    auto parsed = json::parse(answer->second);
    // A body that is not JSON becomes null instead of an error, so the status still decides; on
    // success the readers find nothing in null.
    json::Value value = parsed ? std::move(*parsed) : json::Value{};
    if (status >= 200 && status <= 299) co_return value;
    if (status == 404)
        co_return zorv::unexpected(std::string{"This transfer is no longer on WeTransfer (it expired or was deleted)"});
    co_return zorv::unexpected(fmt::format("WeTransfer refused the download: {}", refusal_reason(status, value)));
}

rt::Task<zorv::Expected<ResolvedTransfer>> resolve(std::shared_ptr<http::Client const> client, TransferLink link)
{
    if (link.encrypted) {
        co_return zorv::unexpected(std::string{
            "This transfer is end-to-end encrypted, so only the browser can save it. Hold Alt (Option on a Mac) "
            "while you click Download to let the browser save it."});
    }
    // The link is copied, not moved, because the download request may need it again. A failure
    // here ends the attempt; the second endpoint is not tried.
    auto waybill = co_await api_post(client, link, "waybill");
    if (!waybill) co_return zorv::unexpected(std::move(waybill).error());

    auto offered = read_waybill(*waybill);
    if (offered.direct) co_return std::move(*offered.direct);
    auto download = co_await api_post(client, link, "download");
    if (!download) co_return zorv::unexpected(std::move(download).error());
    // No size or name is read from this answer, so the size stays unknown and the name is the
    // waybill's.
    if (auto direct = read_direct_link(*download))
        co_return ResolvedTransfer{std::move(*direct), std::move(offered.file_name), std::nullopt};
    co_return zorv::unexpected(std::string{"WeTransfer did not give a download link"});
}

}  // namespace zorv_core::wetransfer
