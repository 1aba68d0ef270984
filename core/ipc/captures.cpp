/*
 * Turns JSON messages from a browser into adds handed to the channel's intake, and answers with a
 * verdict. handle_links and handle_media answer at once. handle_download does so for refusals and
 * for sources other than capture and transfer; for those two it returns nothing and spawns
 * handle_forwarded_download, which checks the download first and sends the verdict through
 * channel.browsers under the connection number. The functions that build a request refuse nothing:
 * a missing address shows as an empty url, which handle_download and handle_media then refuse.
 */
#include "core/ipc/captures.hpp"

#include "core/adds/intake.hpp"
#include "core/adds/media_probes.hpp"
#include "core/adds/pending.hpp"
#include "core/adds/prefetch.hpp"
#include "core/base/filename.hpp"
#include "core/base/json_value.hpp"
#include "core/base/notice_codes.hpp"
#include "core/base/text.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/events.hpp"
#include "core/manager/settings_in_force.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

namespace zorv_core::ipc {

namespace {

using manager::AddRequest;

spdlog::logger& captures_log() { return *zorv::log::logger<"zorv_core::ipc">(); }

// The result points into the message, so it is valid just as long as the message is alive and
// unchanged. A member that is present but null gives a pointer, not nullptr;
// add_request_from_message relies on this to tell a missing "fileSize" from an unusable one.
json::Value const* member(json::Value const& message, std::string_view name)
{
    if (!message.is_object()) return nullptr;
    auto const found = message.find(name);
    return found == message.end() ? nullptr : &*found;
}

// A size counts only as a JSON integer (no fraction, no exponent) above 0 that fits a signed
// 64-bit value.
std::optional<std::uint64_t> size_of(json::Value const& value)
{
    if (value.is_number_unsigned()) {
        auto const size = value.get<std::uint64_t>();
        if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return size;
    }
    if (value.is_number_integer()) {
        auto const size = value.get<std::int64_t>();
        if (size <= 0) return std::nullopt;
        return static_cast<std::uint64_t>(size);
    }
    return std::nullopt;
}

bool is_post(json::Value const& message)
{
    auto const method = message_text(message, "method");
    return method && text::ascii_lower(*method) == "post";
}

json::Value outcome_verdict(json::Value const& id, zorv::Expected<adds::AddOutcome> const& outcome)
{
    if (!outcome) return verdict(id, false, outcome.error());
    return verdict(id, true);
}

adds::BrowserDownload browser_download(AddRequest const& request, bool check)
{
    return adds::BrowserDownload{.url = request.url,
                                 .file_name = request.file_name,
                                 .referrer = request.referer,
                                 .cookies = request.cookies,
                                 .user_agent = request.user_agent,
                                 .headers = request.headers,
                                 .post_data = request.post_data,
                                 .mime = request.mime,
                                 .check = check};
}

}  // namespace

std::map<std::string, std::string> header_map_from_json(json::Value const& headers)
{
    std::map<std::string, std::string> map;
    if (!headers.is_object()) return map;
    for (auto const& [name, value] : headers.items()) {
        if (value.is_string()) map.emplace(name, value.get<std::string>());
    }
    return map;
}

AddRequest add_request_from_message(json::Value const& message)
{
    AddRequest request;
    if (auto const* url = member(message, "url"); url && url->is_string()) request.url = url->get<std::string>();
    request.file_name = message_text(message, "fileName");
    request.referer = message_text(message, "referrer");
    if (!request.referer) request.referer = message_text(message, "referer");
    request.cookies = message_text(message, "cookies");
    request.user_agent = message_text(message, "userAgent");
    if (auto const* headers = member(message, "headers")) {
        auto map = header_map_from_json(*headers);
        if (!map.empty()) request.headers = std::move(map);
    }
    if (is_post(message)) {
        auto const* body = member(message, "postData");
        // post_data is set for every post, to empty text if there is no body, so its presence
        // marks the request as a post. A "postData" without the post method is ignored.
        request.post_data = body && body->is_string() ? body->get<std::string>() : std::string{};
    }
    request.page_url = message_text(message, "pageUrl");
    request.mime = message_text(message, "mime");
    // `size` is the older name, read only when the newer one is missing altogether.
    auto const* size = member(message, "fileSize");
    if (!size) size = member(message, "size");
    if (size) request.size_hint = size_of(*size);
    request.start_now = true;
    return request;
}

// No value means that the verdict comes later, from handle_forwarded_download; otherwise the value
// is the verdict to send. The order of the tests decides which reason is given when several apply.
std::optional<json::Value> handle_download(std::shared_ptr<ChannelFaces const> const& channel, std::uint64_t number,
                                           json::Value const& message, json::Value const& id)
{
    auto const settings = channel->settings_in_force.settings();
    auto const source = message_text(message, "source").value_or("capture");
    // A message without a source counts as a capture, so it too is subject to the setting. Other
    // sources, "transfer" included, are handled even with capture switched off.
    if (source == "capture" && !settings.capture_enabled) return verdict(id, false, std::string{CaptureOff});
    auto request = add_request_from_message(message);
    if (request.url.empty()) return verdict(id, false, std::string{NoUrl});
    // Control characters are refused along with oversized text, since a line break within a cookie
    // would end its header line. The cast matters where char is signed: the UTF-8 byte 0xC3 would
    // be -61 there and wrongly fall below 0x20.
    if (request.cookies && (request.cookies->size() > MaxCookieBytes ||
                            std::any_of(request.cookies->begin(), request.cookies->end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }))) {
        return verdict(id, false, std::string{BadCookies});
    }
    if (request.post_data && request.post_data->size() > MaxPostBodyBytes) {
        return verdict(id, false, std::string{BodyTooLong});
    }
    // Just the JSON value true counts; the text "true" or the number 1 leaves the flag off. The
    // same goes for check below.
    auto const* silent_member = member(message, "silent");
    bool const silent = silent_member && silent_member->is_boolean() && silent_member->get<bool>();
    auto page_title = message_text(message, "pageTitle");
    auto const* check_member = member(message, "check");
    bool const check = check_member && check_member->is_boolean() && check_member->get<bool>();

    // What the browser started itself is checked before it is taken from the browser, which
    // keeps the download meanwhile; the answer comes when the check has decided.
    if (source == "capture" || source == "transfer") {
        // Everything the task needs is copied or moved in, as it can run on after this function
        // has returned. The shared pointer keeps the channel's faces alive until the task ends.
        ForwardedDownload forwarded{.channel = channel,
                                    .number = number,
                                    .id = id,
                                    .request = std::move(request),
                                    .page_title = std::move(page_title),
                                    .silent = silent,
                                    .check = check};
        rt::spawn(handle_forwarded_download(std::move(forwarded)));
        return std::nullopt;
    }
    auto const outcome = channel->intake->add_from_outside(std::move(request), adds::PendingSource::browser,
                                                           std::move(page_title), silent, adds::site_test());
    return outcome_verdict(id, outcome);
}

// Each branch ends in a single verdict for the browser. That verdict can be negative even after a
// good check, when the add itself fails.
rt::Task<> handle_forwarded_download(ForwardedDownload download)
{
    auto const& channel = *download.channel;
    adds::ProbeEnv env = channel.probes;
    // The check's own limit is the only one: when it runs out, the download is taken.
    auto const checked =
        co_await adds::prefetch_browser_download(std::move(env), browser_download(download.request, download.check));
    json::Value reply;
    if (checked) {
        // Taken by the name the server gives it, which the browser may not have known yet.
        if (checked->file_name) download.request.file_name = checked->file_name;
        // The add writes the database and may ask the credential store: not on a worker.
        auto add = [&channel = channel, &download] {
            return channel.intake->add_from_outside(download.request, adds::PendingSource::browser, download.page_title,
                                                    download.silent, adds::site_test());
        };
        // add holds references to channel and download; waiting here keeps the frame they are
        // reached from until it has run.
        auto const outcome = co_await rt::blocking(std::move(add));
        reply = outcome_verdict(download.id, outcome);
    } else {
        auto const& reason = checked.error();
        captures_log().info("left to the browser: {} ({})", download.request.url, reason);
        // A download the browser could not name was only asked about: no notice that it stays.
        if (download.check) {
            // The early exit skips the toast and also the common send below, so no second verdict
            // goes out.
            channel.browsers.send_to(download.number, json::dump(verdict(download.id, false, reason)));
            co_return;
        }
        auto const name =
            download.request.file_name ? *download.request.file_name : filename::name_from_url(download.request.url);
        // Name and reason are given twice, once inside the finished message and once as args
        // beside the code, so a change to one must be made to both.
        channel.events->send(manager::ManagerEvent::Toast{
            .message = fmt::format("Zorv could not download \"{}\" ({}); your browser is downloading it", name, reason),
            .level = "info",
            .code = std::string{notice::LeftToBrowser.code},
            .args = notice::LeftToBrowser.args({name, reason})});
        reply = verdict(download.id, false, reason);
    }
    channel.browsers.send_to(download.number, json::dump(reply));
}

// An element without a string url is no link. The text is optional and ends up empty when absent
// or not a string.
std::optional<std::pair<std::string, std::string>> link_from_json(json::Value const& element)
{
    auto const* url = member(element, "url");
    if (!url || !url->is_string()) return std::nullopt;
    std::string text;
    if (auto const* given = member(element, "text"); given && given->is_string()) {
        text = text::trim_white_space(given->get_ref<std::string const&>());
    }
    return std::pair{url->get<std::string>(), std::move(text)};
}

std::vector<std::pair<std::string, std::string>> links_from_json(json::Value const& links)
{
    std::vector<std::pair<std::string, std::string>> found;
    if (!links.is_array()) return found;
    for (auto const& element : links) {
        // Unusable elements are dropped without failing the rest, and the order is kept: of three
        // links with a bad second, the first and third remain.
        if (auto link = link_from_json(element)) found.push_back(std::move(*link));
    }
    return found;
}

json::Value handle_links(ChannelFaces const& channel, json::Value const& message, json::Value const& id)
{
    // Used when "links" is missing, so that links_from_json gets a null value, finds no array and
    // returns nothing.
    json::Value const none;
    auto const* given = member(message, "links");
    auto links = links_from_json(given ? *given : none);
    if (links.empty()) return verdict(id, false, std::string{NoLinks});
    AddRequest request;
    // The fallback differs from add_request_from_message: here the page's own address serves as
    // referrer, and "referer" is not read.
    request.referer = message_text(message, "referrer");
    if (!request.referer) request.referer = message_text(message, "pageUrl");
    request.cookies = message_text(message, "cookies");
    request.user_agent = message_text(message, "userAgent");
    request.page_url = message_text(message, "pageUrl");
    // One request travels with all the links and holds what they share; its url stays empty, as
    // the addresses are in links.
    channel.intake->new_pending_links(std::move(links), adds::LinksSource::browser, std::move(request));
    return verdict(id, true);
}

AddRequest media_request_from_message(json::Value const& message)
{
    auto request = add_request_from_message(message);
    auto const page_title = message_text(message, "pageTitle");
    auto const kind = message_text(message, "kind");
    // A stream's or a site's size seen by the page is not the size of what is downloaded, and its
    // title names it better than the address does.
    std::optional<store::DownloadKind> chosen;
    // A missing or unknown kind matches none of these, so the request keeps the name and size hint
    // that add_request_from_message gave it.
    if (kind == "hls") chosen = store::DownloadKind::hls;
    if (kind == "dash") chosen = store::DownloadKind::dash;
    if (kind == "site") chosen = store::DownloadKind::site;
    if (chosen) {
        request.kind = chosen;
        if (page_title) request.file_name = page_title;
        request.size_hint.reset();
    }
    return request;
}

json::Value handle_media(ChannelFaces const& channel, json::Value const& message, json::Value const& id)
{
    auto request = media_request_from_message(message);
    if (request.url.empty()) return verdict(id, false, std::string{NoUrl});
    // Read again for the intake: media_request_from_message uses the title for itself, and does so
    // only for a chosen kind.
    auto page_title = message_text(message, "pageTitle");
    auto const outcome = channel.intake->add_from_outside(std::move(request), adds::PendingSource::media,
                                                          std::move(page_title), false, adds::site_test());
    return outcome_verdict(id, outcome);
}

}  // namespace zorv_core::ipc
