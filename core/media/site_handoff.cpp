#include "core/media/site_handoff.hpp"

#include "core/media/manifest.hpp"
#include "core/media/records.hpp"
#include "core/media/resolve.hpp"
#include "core/media/site.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zorv_core::media::site {

namespace {

constexpr std::string_view KeyMethodTag = "#EXT-X-KEY:METHOD=";
constexpr std::string_view ReplacedByte = "\xEF\xBF\xBD";
constexpr std::size_t MaxMethodText = 32;

// The key method's text as far as a sentence may quote it: letters, digits and "-" or "_".
std::string handoff_method(std::string_view rest)
{
    std::string method;
    for (char const c : rest) {
        bool const plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain || method.size() == MaxMethodText) break;
        method += c;
    }
    return method.empty() ? std::string{"an unnamed method"} : method;
}

// A key line of either kind whose rest of the line names a FairPlay key, or the Flash Access tag:
// what the reader takes for DRM.
bool handoff_drm(std::string_view text)
{
    if (text.find("#EXT-X-FAXS-CM:") != std::string_view::npos) return true;
    for (std::string_view const tag : {"#EXT-X-KEY:", "#EXT-X-SESSION-KEY:"}) {
        for (auto at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + tag.size())) {
            auto const line = text.substr(at, text.find('\n', at) - at);
            if (line.find("URI=\"skd://") != std::string_view::npos) return true;
        }
    }
    return false;
}

std::string_view handoff_program(std::string_view protocol)
{
    if (protocol == "rtmp" || protocol == "rtmpe") return "rtmpdump";
    if (protocol == "rtmp_ffmpeg") return "ffmpeg";
    if (protocol == "rtsp" || protocol == "mms") return "mpv or mplayer";
    return "another program";
}

// A protocol name as a sentence may quote it.
std::string handoff_protocol(std::string_view protocol)
{
    bool const plain = protocol.size() <= MaxMethodText && std::ranges::all_of(protocol, [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+';
                       });
    return plain ? std::string{protocol} : std::string{"a protocol it does not name plainly"};
}

HandoffCheck handoff_refused(std::string text)
{
    return {.kind = HandoffCheck::Kind::refused, .text = std::move(text)};
}
HandoffCheck handoff_unchecked(std::string why)
{
    return {.kind = HandoffCheck::Kind::unchecked, .text = std::move(why)};
}

}  // namespace

bool fetched_by_ytdlp(std::string_view protocol)
{
    static constexpr std::array<std::string_view, 11> own{
        "http", "https", "ftp",  "ftps", "m3u8", "m3u8_native", "http_dash_segments", "http_dash_segments_generator",
        "f4m",  "ism",   "mhtml"};
    return std::ranges::find(own, protocol) != own.end();
}

HlsHandoff hls_handoff(std::string_view playlist, bool decrypts_aes128)
{
    std::string text;
    text.reserve(playlist.size());
    for (std::size_t at = 0; at < playlist.size();) {
        if (playlist.substr(at, ReplacedByte.size()) == ReplacedByte) {
            at += ReplacedByte.size();
        } else {
            text += playlist[at++];
        }
    }
    std::optional<std::string> left;
    for (auto at = text.find(KeyMethodTag); at != std::string::npos && !left; at = text.find(KeyMethodTag, at + 1)) {
        auto const rest = std::string_view{text}.substr(at + KeyMethodTag.size());
        if (!rest.starts_with("NONE") && !rest.starts_with("AES-128")) left = handoff_method(rest);
    }
    if (!left && !decrypts_aes128 && hls_names_aes128(text)) left = "AES-128";
    if (!left) return {};
    if (handoff_drm(text)) return {.kind = HlsHandoff::Kind::drm};
    return {.kind = HlsHandoff::Kind::ffmpeg, .method = std::move(*left)};
}

bool hls_names_aes128(std::string_view playlist)
{
    return playlist.find("#EXT-X-KEY:METHOD=AES-128") != std::string_view::npos;
}

std::string handoff_text(std::string_view program, std::string_view reason)
{
    return fmt::format(
        "yt-dlp would hand this video to {} ({}), whose command line any user of this computer can read, with the "
        "video's address and cookies on it; Zorv does not download it",
        program, reason);
}

zorv_core::rt::Task<HandoffCheck> check_handoff(ToolDelivery delivery,
                                                std::shared_ptr<zorv_core::http::Client const> client,
                                                zorv_core::http::Headers headers, zorv_core::url::Url reference,
                                                DecryptsAes128 decrypts)
{
    if (delivery.live) co_return handoff_refused(records::MediaError::live().display());
    if (delivery.section) co_return handoff_refused(handoff_text("ffmpeg", "it is a part cut out of a longer video"));
    for (auto const& format : delivery.formats) {
        if (format.protocol.empty()) co_return handoff_unchecked("the description names no protocol for a format");
        if (!fetched_by_ytdlp(format.protocol)) {
            co_return handoff_refused(handoff_text(handoff_program(format.protocol),
                                                   "it is delivered over " + handoff_protocol(format.protocol)));
        }
    }
    std::optional<bool> decrypts_answer;
    for (auto const& format : delivery.formats) {
        if (format.protocol != "m3u8" && format.protocol != "m3u8_native") continue;
        if (!client) co_return handoff_unchecked("no HTTP client to read its playlist with");
        auto address = resolve::parse_stream_url(format.url.value_or(""));
        if (!address) co_return handoff_unchecked(address.error().display());
        auto fetched =
            co_await manifest::fetch_manifest(client, *address, resolve::headers_for(headers, *address, reference));
        if (!fetched) co_return handoff_unchecked(fetched.error().display());
        auto taken = hls_handoff(fetched->text, true);
        if (taken.kind == HlsHandoff::Kind::kept && hls_names_aes128(fetched->text)) {
            if (!decrypts_answer && decrypts) decrypts_answer = co_await decrypts();
            if (!decrypts_answer) co_return handoff_unchecked("it cannot be told whether yt-dlp decrypts AES-128");
            taken = hls_handoff(fetched->text, *decrypts_answer);
        }
        if (taken.kind == HlsHandoff::Kind::drm) co_return handoff_refused(std::string{EncryptedText});
        if (taken.kind == HlsHandoff::Kind::ffmpeg) {
            auto reason = "its stream is encrypted with " + taken.method;
            if (taken.method == "AES-128") reason += ", which this yt-dlp cannot decrypt without pycryptodome";
            co_return handoff_refused(handoff_text("ffmpeg", reason));
        }
    }
    co_return HandoffCheck{};
}

}  // namespace zorv_core::media::site
