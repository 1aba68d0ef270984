// WeTransfer share links. Opening one in a browser shows the service's landing page rather than
// the file itself, so we ask the service's public transfer API for a direct download URL.
//
//   if (auto link = wetransfer::parse_link(address)) {            // purely local, no network
//       auto direct = co_await wetransfer::resolve(client, *link);  // two requests at most
//       if (!direct) return fail(direct.error());                  // a single service-named message
//       address = direct->url;
//   }
//
// parse_link returning nothing is not a failure; such addresses are simply handled normally.
// Secrets taken from the link (transfer key, password, user login) are sent solely to the API,
// whose host is pinned to the service's domain so a crafted link cannot redirect them. Results
// are not cached; callers resolve afresh each time they need a URL.
#pragma once

#include "core/base/json_value.hpp"
#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "platform/expected.hpp"

#include <zorv/build_config.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::wetransfer {

// Each request to the service's interface may take this long, answer body included.
inline constexpr std::chrono::seconds RequestLimit{20};
// Answers larger than this are not read (the service's answers are a few hundred bytes).
inline constexpr std::size_t MaxAnswerBytes = 1024 * 1024;
inline constexpr std::string_view ServiceUserAgent = "Mozilla/5.0 (compatible; Zorv)";

// A recognised link. Texts taken from its parameters are trimmed.
struct TransferLink {
    std::string api_base;  // the interface's base address, without a trailing "/"
    std::string transfer_id;
    std::string secret;  // the transfer's security hash
    std::string intent = "entire_transfer";
    std::vector<std::string> file_ids{};  // empty: the whole transfer
    std::optional<std::string> recipient_id{};
    std::optional<std::string> password{};
    std::optional<std::string> domain_user_id{};
    std::optional<std::string> access_token{};  // bearer credential of the signed-in user
    std::optional<std::string> order_access_token{};
    std::optional<std::string> local_storage_id{};
    std::optional<std::string> current_team_id{};
    bool encrypted = false;  // end-to-end encrypted: only the browser can save it

    bool operator==(TransferLink const&) const = default;
};

struct ResolvedTransfer {
    std::string url;                    // the direct download address
    std::string file_name;              // as the service names it, or "WeTransfer"
    std::optional<std::uint64_t> size;  // when the service gives it

    bool operator==(ResolvedTransfer const&) const = default;
};

// The link of `address`, or none. Recognised: https on `domain` or a sub-domain of it, with the
// path "downloads/<id>/<secret>", "downloads/<id>/<recipient>/<secret>", or
// "download/local-bartender" with its parameters in the query (or in `id` as base64 JSON).
std::optional<TransferLink> parse_link(std::string_view address,
                                       std::string_view domain = zorv::build::TransferServiceDomain);

// One POST to "<apiBase>/transfers/<id>/<endpoint>" ("waybill" or "download"): the answer's JSON
// (null when the body is not JSON) for a success status, else the service's refusal as a
// sentence.
rt::Task<zorv::Expected<json::Value>> api_post(std::shared_ptr<http::Client const> client, TransferLink link,
                                               std::string endpoint);

// What the waybill endpoint's answer offers: the transfer's name (trimmed; "WeTransfer" when it
// names none) and, when it lists exactly one segment with a web address, that address with its
// size.
struct Waybill {
    std::string file_name = "WeTransfer";
    std::optional<ResolvedTransfer> direct{};
};
Waybill read_waybill(json::Value const& answer);

// The download endpoint's direct address, when its answer gives a web address.
std::optional<std::string> read_direct_link(json::Value const& answer);

// The direct address: from the waybill's single segment, else from the download endpoint.
rt::Task<zorv::Expected<ResolvedTransfer>> resolve(std::shared_ptr<http::Client const> client, TransferLink link);

}  // namespace zorv_core::wetransfer
