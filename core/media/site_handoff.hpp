// Whether yt-dlp would hand a chosen format of a video to another program: to ffmpeg for an HLS
// key its own reader does not decrypt or for a part cut out of a longer video, to a dumper or a
// player for a protocol it does not fetch itself. That program gets the video's address, its
// Referer and its cookies on its command line, which every user of the computer can read for as
// long as it runs; the site road checks the chosen formats before yt-dlp downloads them, and
// refuses the download, or runs yt-dlp without ffmpeg when it cannot tell.
//
//   auto check = co_await site::check_handoff(plan.delivery, client, headers, reference, decrypts);
//   if (check.kind == site::HandoffCheck::Kind::refused) fail(check.text);
//   if (check.kind == site::HandoffCheck::Kind::unchecked) options.ffmpeg_path.reset();
//
// The playlists are outside data: each is fetched once (`manifest::fetch_manifest`: 32 MB, 30 s)
// and looked through in one pass (fuzz target hls_playlist).
#pragma once

#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "core/media/site_info.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::media::site {

// Whether yt-dlp fetches a format of this protocol with its own code when told "--downloader
// native": plain files (http, https, ftp, ftps), HLS (m3u8, m3u8_native: its own reader, which
// still hands some playlists to ffmpeg, `hls_handoff`), DASH (http_dash_segments,
// http_dash_segments_generator), f4m, ism and mhtml. Any other protocol (rtmp, rtsp, mms, those of
// live chats and sockets) has an outside program fetch it.
bool fetched_by_ytdlp(std::string_view protocol);

// How yt-dlp's own HLS reader takes a playlist (the whole text, as it tests it).
struct HlsHandoff {
    enum class Kind {
        kept,    // it reads the playlist itself
        drm,     // it refuses the playlist as DRM-protected (Adobe Flash Access, FairPlay keys)
        ffmpeg,  // it hands the playlist to ffmpeg
    };
    Kind kind = Kind::kept;
    std::string method{};  // ffmpeg: the key method it leaves to ffmpeg, at most 32 plain characters

    bool operator==(HlsHandoff const&) const = default;
};

// The reader hands a playlist to ffmpeg when a "#EXT-X-KEY:METHOD=" in it is followed by neither
// "NONE" nor "AES-128", and one naming "AES-128" when it cannot decrypt that itself
// (`decrypts_aes128` false), unless the playlist shows DRM ("#EXT-X-FAXS-CM:", or a key line
// with URI="skd://"), which it refuses. Bytes that were not UTF-8 (U+FFFD after the fetch) are
// left out first, as the reader drops them. One pass.
HlsHandoff hls_handoff(std::string_view playlist, bool decrypts_aes128);
// Whether the playlist names the AES-128 key method ("#EXT-X-KEY:METHOD=AES-128").
bool hls_names_aes128(std::string_view playlist);

// The sentence that refuses a download yt-dlp would hand to `program` for `reason`.
std::string handoff_text(std::string_view program, std::string_view reason);

struct HandoffCheck {
    enum class Kind {
        own,        // yt-dlp fetches every chosen format itself: it may have ffmpeg for the rest
        unchecked,  // that cannot be told: yt-dlp runs without ffmpeg
        refused,    // the download fails with `text`
    };
    Kind kind = Kind::own;
    std::string text{};  // refused: the sentence for the user; unchecked: why, for the log
};

// Whether the yt-dlp that downloads can decrypt AES-128 itself (none: it cannot be told).
using DecryptsAes128 = std::function<zorv_core::rt::Task<std::optional<bool>>()>;

// Checks the chosen formats of `delivery` before yt-dlp downloads them with an ffmpeg. Refused: a
// live video (the live sentence), a part of a longer video, a protocol of an outside program, an
// HLS playlist the reader hands to ffmpeg or refuses as DRM-protected (the DRM sentence).
// Unchecked: a format without a protocol, an HLS playlist that has no http or https address,
// cannot be fetched (no `client`, a failed request), or whose AES-128 keys `decrypts` cannot say
// about. Each playlist is fetched with `headers` as they stand for `reference` (Cookie and
// Authorization only to its host), the way the piece-by-piece road fetches it; `decrypts` is asked
// only for a playlist that names AES-128.
zorv_core::rt::Task<HandoffCheck> check_handoff(ToolDelivery delivery,
                                                std::shared_ptr<zorv_core::http::Client const> client,
                                                zorv_core::http::Headers headers, zorv_core::url::Url reference,
                                                DecryptsAes128 decrypts);

}  // namespace zorv_core::media::site
