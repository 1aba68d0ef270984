// Resolution of streams into the tracks to fetch.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/http/client.hpp"
#include "media/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_media::resolve {

// ---------------------------------------------------------------------------------------------
// Site formats fetched piece by piece: an HLS media playlist, a list of fragments the site's
// description names, or one plain MP4 file whose head indexes its fragments.
//
//   auto outcome = co_await resolve::resolve_site_streams(client, headers, reference, sources, stop);
//   if (auto* stream = std::get_if<records::ResolvedStream>(&outcome)) run(*stream);

// One piece of a site format.
struct SiteFragment {
    std::string url;                            // absolute
    std::optional<records::ByteRange> range{};  // within that address
    std::optional<double> duration{};           // seconds; absent: an initialisation piece
};

// One chosen format of a video page.
struct SiteStreamSource {
    struct Hls {
        std::string url;  // a media playlist
    };
    struct Fragments {
        std::vector<SiteFragment> fragments;
        std::string ext;  // the format's file extension
    };
    struct Plain {
        std::string url;  // one media file
    };

    std::optional<std::uint64_t> bandwidth{};
    std::optional<std::string> codecs{};
    std::variant<Hls, Fragments, Plain> source = Hls{};
    bool audio = false;
};

// The resolution was stopped before it ended: no result and no error text.
struct SiteStopped {};

using SiteResolution = std::variant<records::ResolvedStream, records::MediaError, SiteStopped>;

// One track per source (video tracks first, the sources' order otherwise), label "Best", the
// duration of the first source. Every fetch carries `headers` as they stand for `reference`, the
// address the site download hands on: Cookie and Authorization go only to that host. The first
// failing source ends the whole resolution; `stop` ends it at once with `SiteStopped`.
zorv_core::rt::Task<SiteResolution> resolve_site_streams(std::shared_ptr<zorv_core::http::Client const> client,
                                                         zorv_core::http::Headers headers,
                                                         zorv_core::url::Url reference,
                                                         std::vector<SiteStreamSource> sources,
                                                         zorv_core::rt::CancelToken stop);

// The site's fragments as segments, all or nothing: the first address that does not parse (or is
// not http or https) and a range that ends before it starts fail with Parse.
records::MediaResult<std::vector<records::SegmentRef>> fragment_segments(std::vector<SiteFragment> const& fragments);

// A fragmented MP4's index, found in the first bytes of the file.
struct Mp4Fragment {
    std::uint64_t offset = 0;  // the first byte in the file
    std::uint64_t size = 0;
    double duration = 0;  // seconds
};

struct Mp4FragmentIndex {
    std::vector<Mp4Fragment> fragments;  // file order, at least one
    std::uint64_t init_end = 0;          // just past the `moov` box: the initialisation part's length
};

// How much of a plain file is fetched to look for its index.
inline constexpr std::uint64_t PlainProbeBytes = 524'288;

// Walks the top-level boxes of `bytes` to the first `sidx` after the `moov` box; nothing when there
// is none, when media data comes first, or when a size or offset cannot be right. Reads only
// inside `bytes`, and every box moves the walk forward.
std::optional<Mp4FragmentIndex> mp4_top_boxes(std::string_view bytes);

// The initialisation segment (up to `init_end`) and one segment per fragment, all at `address`.
void index_segments(Mp4FragmentIndex const& index, std::string const& address, std::vector<records::SegmentRef>& out);

struct PlainFile {
    std::vector<records::SegmentRef> segments;
    double duration = 0;  // the sum of the fragments'
};

// Fetches the first `PlainProbeBytes` of `address` (30 s at most) and reads its index. `kind` is
// "video" or "audio" for the text of a file without one.
zorv_core::rt::Task<records::MediaResult<PlainFile>> probe_plain_file(zorv_core::http::Client const& client,
                                                                      zorv_core::http::Headers headers,
                                                                      zorv_core::url::Url const& address,
                                                                      std::string_view kind);

}  // namespace zorv_media::resolve
