// The browser channel's messages after the handshake (`download`, `links`, `media`, `hello` and
// the rest), fed arbitrary bytes as the extension, a page's values inside it, or any program that
// has the token may send them. Each line of the input is one message, taken as the connection
// takes it (invalid UTF-8 made U+FFFD, then the strict JSON reader). Whatever a message holds,
// the readers take only members of the right type: an address only from a text `url`, a size
// only above 0 and within 63 bits, a body only for a POST, a link only with a text address, and
// a stream kind only from the three names; and what they read survives the request record's
// write and read.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json.hpp"
#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "core/ipc/captures.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/add_request.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

namespace ipc = zorv_core::ipc;
namespace json = zorv_core::json;
namespace text = zorv_core::text;
using zorv::fuzz::require;
using zorv_core::manager::AddRequest;

json::Value const* member(json::Value const& message, char const* name)
{
    if (!message.is_object()) return nullptr;
    auto const found = message.find(name);
    return found == message.end() ? nullptr : &*found;
}

void check_texts(AddRequest const& request)
{
    for (auto const* text : {&request.file_name, &request.referer, &request.cookies, &request.user_agent,
                             &request.page_url, &request.mime}) {
        require(!*text || !(*text)->empty(), "a text member read is never empty");
    }
}

void check_request(json::Value const& message, AddRequest const& request)
{
    auto const* url = member(message, "url");
    require(request.url == (url && url->is_string() ? url->get<std::string>() : std::string{}),
            "the address is the text url or nothing");
    require(!request.size_hint ||
                (*request.size_hint > 0 &&
                 *request.size_hint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
            "a size is above 0 and within 63 bits");
    auto const method = ipc::message_text(message, "method");
    require(request.post_data.has_value() == (method && text::ascii_lower(*method) == "post"),
            "a body only for a POST");
    require(!request.headers || !request.headers->empty(), "headers are absent or not empty");
    require(request.start_now, "a browser's download starts at once");
    check_texts(request);
    auto const again = json::from_text<AddRequest>(json::to_text(request));
    require(again.has_value() && *again == request, "a request survives its record's write and read");
}

void check_message(json::Value const& message)
{
    // What the dispatcher reads of every message.
    static_cast<void>(ipc::message_text(message, "type"));
    for (auto const* name : {"browser", "browserVersion", "extVersion"}) {
        auto const text = ipc::message_text(message, name);
        require(!text || !text->empty(), "a hello's text is never empty");
    }

    auto const request = ipc::add_request_from_message(message);
    check_request(message, request);

    auto const media = ipc::media_request_from_message(message);
    check_texts(media);
    auto const kind = ipc::message_text(message, "kind");
    bool const stream = kind == "hls" || kind == "dash" || kind == "site";
    require(media.kind.has_value() == stream, "a stream kind only from its three names");
    if (stream) {
        require(!media.size_hint, "a stream's size seen by the page is not kept");
        require(media.file_name == ipc::message_text(message, "pageTitle") || !ipc::message_text(message, "pageTitle"),
                "a stream is named by its page's title");
    } else {
        require(media == request, "a plain media message reads as a download");
    }

    json::Value const none;
    auto const* given = member(message, "links");
    auto const links = ipc::links_from_json(given ? *given : none);
    std::size_t const elements = given && given->is_array() ? given->size() : 0;
    require(links.size() <= elements, "no more links than elements");
    for (auto const& [address, text] : links) {
        require(text::trim_white_space(text) == text, "a link's text is trimmed");
        static_cast<void>(address);
    }
    if (auto const* headers = member(message, "headers")) {
        for (auto const& [name, value] : ipc::header_map_from_json(*headers)) {
            auto const found = headers->find(name);
            require(found != headers->end() && found->is_string() && found->get<std::string>() == value,
                    "a header is a text member as sent");
        }
    }
}

}  // namespace

ZORV_FUZZ_TARGET(ipc_messages)
{
    auto text = zorv::fuzz::text_of(data);
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text::utf8_lossy(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (auto const message = json::parse(line)) check_message(*message);
    }
}
