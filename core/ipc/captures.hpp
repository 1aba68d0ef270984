// The browser's requests for work: a captured or handed-over download, a list of links, a media
// stream. The dispatcher (messages.hpp) calls these after its own checks (the message is an
// object of that type, the service lock is off); `id` is the request's id, null when absent.
//
// Every member of a message is read leniently: a member of the wrong type counts as absent, and
// an empty text mostly so too. A refusal is a verdict with a reason, never an error reply.
#pragma once

#include "core/base/json_value.hpp"
#include "core/base/rt.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/add_request.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv_core::ipc {

// The verdicts' reasons of this file.
inline constexpr std::string_view CaptureOff = "capture is turned off in Zorv";
inline constexpr std::string_view NoUrl = "no URL";
inline constexpr std::string_view NoLinks = "no links";
inline constexpr std::string_view BadCookies = "the cookies are too long or hold control characters";
inline constexpr std::string_view BodyTooLong = "the form body is too long";

// What a download may carry of the browser's session: a cookie header of at most 64 KiB with no
// control characters (it goes into every request of the download), a POST body of at most 1 MiB.
inline constexpr std::size_t MaxCookieBytes = 65'536;
inline constexpr std::size_t MaxPostBodyBytes = 1'048'576;

// A download; a captured one is checked first in a task of its own, whose verdict goes out later
// through the registry, so it gets no reply now. These handlers add downloads, which writes the
// database and may ask the credential store: they run on the blocking pool (the connection puts
// them there), and the checked capture's add goes there too.
std::optional<json::Value> handle_download(std::shared_ptr<ChannelFaces const> const& channel, std::uint64_t number,
                                           json::Value const& message, json::Value const& id);
// A list of links from a page: a pending link list.
json::Value handle_links(ChannelFaces const& channel, json::Value const& message, json::Value const& id);
// A stream or a site's video the page offers.
json::Value handle_media(ChannelFaces const& channel, json::Value const& message, json::Value const& id);

// What a `download` or `media` message tells of the download, to be started at once when added:
// the address as sent (empty when there is none), the browser's name, referrer, cookies, user
// agent, extra headers, type and size, and a body only for a POST.
manager::AddRequest add_request_from_message(json::Value const& message);
// What a `media` message asks for: `add_request_from_message`, and for a stream or a site's video
// (`kind` "hls", "dash" or "site") that kind, the page's title as the name and no size.
manager::AddRequest media_request_from_message(json::Value const& message);
// The extra headers of a message: each member whose value is a text; nothing when `headers` is
// not an object.
std::map<std::string, std::string> header_map_from_json(json::Value const& headers);

// A download the browser had started, waiting for the check that decides whether it is taken.
struct ForwardedDownload {
    std::shared_ptr<ChannelFaces const> channel;
    std::uint64_t number = 0;  // the connection whose verdict it owes
    json::Value id;            // the request's id, carried by the verdict
    manager::AddRequest request;
    std::optional<std::string> page_title;
    bool silent = false;
    // The browser could not tell what it is: the server's answer decides by the capture rules.
    bool check = false;
};
// Checks the address as the program would fetch it (a check that runs out of time lets it
// through), adds the download or leaves it to the browser with a notice, and sends the verdict
// to its connection. A connection that has ended meanwhile only loses the verdict.
rt::Task<> handle_forwarded_download(ForwardedDownload download);

// One link of a `links` message as (address, text): none for an element that is not an object or
// has no text `url`; the text trimmed of white space, empty when missing.
std::optional<std::pair<std::string, std::string>> link_from_json(json::Value const& element);
// The usable links of the `links` array in their order; none when it is not an array.
std::vector<std::pair<std::string, std::string>> links_from_json(json::Value const& links);

}  // namespace zorv_core::ipc
