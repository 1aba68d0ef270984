// The records the media modules share: what a probe found behind an address (`MediaInfo`, written
// to the front end and never read back), the one error type of the media modules (`MediaError`),
// and what a resolution hands to the stream engine (`ResolvedStream` of `ResolvedTrack`s of
// `SegmentRef`s).
//
//   records::MediaInfo info{.kind = records::MediaKind::hls, .variants = {...}};
//   std::string text = records::to_json(info);   // exact key order, null against left out
//
//   records::MediaResult<Playlist> read(...) { return zorv::unexpected(records::MediaError::parse("...")); }
//   error.display();                             // "could not parse the playlist: ..."
#pragma once

#include "platform/expected.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::media::records {

// ---------------------------------------------------------------------------------------------
// What a probe found, as the file-information window reads it.

enum class MediaKind : std::uint8_t { hls, dash, site };

constexpr std::array<std::string_view, 3> json_names(MediaKind) { return {"hls", "dash", "site"}; }

// One choice of quality or of audio; `id` comes back from the front end as the user's choice.
struct MediaVariant {
    std::string id;
    std::string label;
    std::optional<std::uint32_t> width{};
    std::optional<std::uint32_t> height{};
    std::optional<std::uint64_t> bandwidth{};  // bits per second
    std::optional<std::string> codecs{};
    std::optional<std::uint64_t> size{};  // bytes; the key is left out when absent
};

// Facts of a video page, read through the video-site tool.
struct SiteInfo {
    std::optional<std::string> title{};
    std::optional<std::string> uploader{};
    std::optional<std::string> thumbnail{};
    std::optional<std::string> site{};
    std::optional<std::string> page_url{};
    bool needs_ffmpeg = false;  // qualities without sound of their own were left out
};

struct MediaInfo {
    MediaKind kind = MediaKind::hls;
    std::vector<MediaVariant> variants{};  // display order; the first is the default
    std::vector<MediaVariant> audio{};
    std::optional<double> duration{};  // seconds; written as null when absent or not finite
    bool encrypted = false;
    bool live = false;
    std::optional<SiteInfo> site{};  // the key is left out when absent
};

// The JSON the front end reads: keys in a fixed order, `duration`, `width`, `height`,
// `bandwidth`, `codecs` and the page texts as null when absent, `size` and `site` left out.
std::string to_json(MediaVariant const& variant);
std::string to_json(SiteInfo const& site);
std::string to_json(MediaInfo const& info);

// ---------------------------------------------------------------------------------------------
// The one error of the media modules. Consumers show `display()`; only the join looks at the kind
// (it retries once after an ffmpeg failure).

class MediaError {
public:
    enum class Kind : std::uint8_t {
        Http,
        Parse,
        Encrypted,
        Live,
        NoVariant,
        NeedFfmpeg,
        Ffmpeg,
        Io,
        Cancelled,
        Other
    };

    // An empty `Other`: what a successful `MediaResult<void>` holds where an error would be.
    MediaError() : kind_{Kind::Other} {}

    static MediaError http(std::string text) { return {Kind::Http, std::move(text)}; }
    static MediaError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
    static MediaError encrypted() { return {Kind::Encrypted, {}}; }
    static MediaError live() { return {Kind::Live, {}}; }
    static MediaError no_variant() { return {Kind::NoVariant, {}}; }
    static MediaError need_ffmpeg() { return {Kind::NeedFfmpeg, {}}; }
    static MediaError ffmpeg(std::string text) { return {Kind::Ffmpeg, std::move(text)}; }
    // `message` is the operating system's own text for the failure.
    static MediaError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static MediaError cancelled() { return {Kind::Cancelled, {}}; }
    static MediaError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The payload: the text after the prefix, or the I/O message; empty for the kinds without one.
    std::string const& text() const { return text_; }
    // The sentence shown to the user: "HTTP error: {text}", "could not parse the playlist: {text}", ...
    std::string display() const;

    friend bool operator==(MediaError const&, MediaError const&) = default;

private:
    MediaError(Kind kind, std::string text) : kind_{kind}, text_{std::move(text)} {}

    Kind kind_;
    std::string text_;
};

template <class T>
using MediaResult = zorv::Expected<T, MediaError>;

// ---------------------------------------------------------------------------------------------
// What is to be fetched: the readers (HLS, DASH, site formats) describe tracks in these records,
// a resolution hands the chosen ones to the stream engine.

struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end{};  // the last byte, inclusive; absent: to the end

    // The Range header's value: "bytes=100-199" or "bytes=0-".
    std::string header_value() const;
    friend bool operator==(ByteRange const&, ByteRange const&) = default;
};

struct SegmentRef {
    std::optional<double> duration{};  // seconds; absent for initialisation and whole-file segments
    std::optional<ByteRange> range{};  // absent: the whole resource
    std::string url;                   // absolute, http or https
    bool init = false;                 // an initialisation segment
    friend bool operator==(SegmentRef const&, SegmentRef const&) = default;
};

enum class ContainerKind : std::uint8_t { Ts = 0, Fmp4 = 1, Webm = 2, Adts = 3, Mp3 = 4 };

struct ResolvedTrack {
    std::optional<std::uint64_t> bandwidth{};
    std::vector<SegmentRef> segments{};  // playback order; initialisation segments where listed
    std::optional<std::string> codecs{};
    std::string_view kind = "video";  // "video" or "audio"
    ContainerKind container = ContainerKind::Ts;
};

// One or two tracks: the main one (video, or the only track), then a separate audio track.
struct ResolvedStream {
    std::optional<double> duration{};
    std::vector<ResolvedTrack> tracks{};
    std::string label{};
    bool encrypted = false;
    bool live = false;
};

}  // namespace zorv_core::media::records
