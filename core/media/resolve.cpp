// Loading a stream address, the probe's description of it, the resolution of a download's choice
// into tracks, and the small helpers both share (derived headers, choosers, segment lists).
#include "core/media/resolve.hpp"

#include "core/base/text.hpp"
#include "core/media/dash.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace zorv_core::media::resolve {

namespace asio = boost::asio;
namespace http = zorv_core::http;
namespace url = zorv_core::url;
namespace text = zorv_core::text;
using records::MediaError;
using records::MediaResult;
using records::MediaVariant;
using records::ResolvedStream;
using records::ResolvedTrack;
using records::SegmentRef;

namespace {

// Both without a host count as the same; one with and one without as different.
bool stream_same_host(url::Url const& a, url::Url const& b) { return a.hostname() == b.hostname(); }

// Header names are compared in lower case, because HTTP treats them without regard to case:
// "COOKIE" and "Cookie" are both caught.
bool stream_credential_header(std::string_view name)
{
    auto const lower = text::ascii_lower(name);
    return lower == "cookie" || lower == "authorization";
}

// Lets an optional string be passed where an optional view is expected. The view points into the
// argument's own string, so that string has to outlive the result; a temporary must not be passed
// and the view kept.
std::optional<std::string_view> stream_view(std::optional<std::string> const& text)
{
    if (!text) return std::nullopt;
    return std::string_view{*text};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Derived headers, choosers, segment lists.

http::Headers headers_for(http::Headers const& headers, url::Url const& target, url::Url const& reference)
{
    // Works on a copy, so the caller's full header list is still there for a later request to the
    // reference's own host.
    http::Headers copy = headers;
    // Credentials never go to another host, nor in clear text after an https reference.
    bool const downgrade = reference.scheme() == "https" && target.scheme() == "http";
    if (!stream_same_host(target, reference) || downgrade) {
        // Removes repeated entries too, not just the first match.
        std::erase_if(copy, [](auto const& header) { return stream_credential_header(header.first); });
    }
    return copy;
}

// Takes the list by value so that the chosen entry can be moved out of it. An id that matches
// nothing gives no value and does not fall back to the first entry; that lets callers tell a stale
// choice from no choice.
std::optional<MediaVariant> choose_variant(std::vector<MediaVariant> variants, std::optional<std::string_view> id)
{
    if (!id) {
        if (variants.empty()) return std::nullopt;
        return std::move(variants.front());
    }
    for (auto& variant : variants) {
        if (variant.id == *id) return std::move(variant);
    }
    return std::nullopt;
}

// The pointers lead into `renditions` itself, so they hold only while that vector lives and is not
// changed.
std::vector<HlsRendition const*> renditions_of_group(std::vector<HlsRendition> const& renditions,
                                                     std::optional<std::string_view> group)
{
    std::vector<HlsRendition const*> out;
    if (!group) return out;
    for (auto const& rendition : renditions) {
        if (rendition.group_id == *group) out.push_back(&rendition);
    }
    return out;
}

std::optional<std::string> chosen_label(std::optional<MediaVariant> chosen)
{
    if (!chosen) return std::nullopt;
    return std::move(chosen->label);
}

// Runs each address through `parse_stream_url` again, so the stored text is the parsed form and
// not the entry's spelling. On a failure the pieces gathered so far are dropped with the local
// list.
MediaResult<std::vector<SegmentRef>> segments_from_entries(std::vector<SegmentEntry> const& entries)
{
    std::vector<SegmentRef> out;
    out.reserve(entries.size());
    for (auto const& entry : entries) {
        auto parsed = parse_stream_url(entry.url);
        if (!parsed) return zorv::unexpected(std::move(parsed).error());
        // `!entry.duration` asks whether a duration is present, not whether it is zero: a piece
        // with a duration of 0.0 still counts as media.
        out.push_back(SegmentRef{
            .duration = entry.duration, .range = entry.range, .url = parsed->href(), .init = !entry.duration});
    }
    return out;
}

// Two passes: the first checks all fragments, the second appends. Merging them would leave `out`
// half filled when a later fragment fails.
bool segments_from_fragments(url::Url const& file, std::vector<Mp4Fragment> const& fragments,
                             std::vector<SegmentRef>& out)
{
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    for (auto const& fragment : fragments) {
        // Compares by subtraction because `offset + size` could itself wrap round. With an offset
        // of 2^64 - 1, size 1 gives 0 > 0 and passes, while size 2 gives 1 > 0 and is refused. The
        // test for size above 0 comes first, as `size - 1` would wrap for 0.
        if (fragment.size > 0 && fragment.size - 1 > largest - fragment.offset) return false;
    }
    for (auto const& fragment : fragments) {
        // The end is the last byte itself, not one past it: offset 1000 with size 500 gives 1000
        // to 1499. The addition cannot overflow after the first pass.
        auto const end = fragment.size == 0 ? fragment.offset : fragment.offset + (fragment.size - 1);
        out.push_back(SegmentRef{.duration = fragment.duration,
                                 .range = records::ByteRange{fragment.offset, end},
                                 .url = file.href(),
                                 .init = false});
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Loading.

MediaResult<url::Url> parse_stream_url(std::string_view text)
{
    auto parsed = url::parse(text::trim_white_space(text));
    if (!parsed) return zorv::unexpected(MediaError::parse(fmt::format("bad URL {}: {}", text, parsed.error())));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return zorv::unexpected(
            MediaError::parse(fmt::format("bad URL {}: only http and https addresses are fetched", text)));
    return std::move(*parsed);
}

// The text decides before the server's content type, and that before the address. A playlist sent
// as text/plain, or from an address without an extension, is therefore still recognised.
std::optional<StreamKind> detect_stream_kind(manifest::FetchedManifest const& fetched)
{
    auto const start = skip_marks_and_space(fetched.text);
    if (start.starts_with("#EXTM3U")) return StreamKind::Hls;

    // Steps through whole characters, so the cut never splits a UTF-8 sequence and the limit
    // counts characters, not bytes: 4,096 two-byte characters reach 8,192 bytes. The count also
    // bounds the work on a long text.
    std::size_t at = 0;
    for (std::size_t count = 0; at < start.size() && count < 4096; ++count) at += text::decode_utf8(start, at).length;
    auto const head = text::ascii_lower(start.substr(0, at));
    // Searches instead of testing the start, since an XML declaration or comments may stand before
    // the root element. The needle is in lower case because `head` is.
    if (head.find("<mpd") != std::string::npos) return StreamKind::Dash;

    if (fetched.content_type) {
        // Looks for a part of the type, so parameters such as "; charset=utf-8" do no harm and
        // both "application/vnd.apple.mpegurl" and "audio/x-mpegurl" match.
        auto const type = text::ascii_lower(*fetched.content_type);
        if (type.find("mpegurl") != std::string::npos) return StreamKind::Hls;
        if (type.find("dash+xml") != std::string::npos) return StreamKind::Dash;
    }
    std::string_view const address = fetched.url.href();
    // Cuts off the query and fragment first, so "/live.m3u8?x=1" still ends with ".m3u8". Without
    // either, `find_first_of` gives npos and the whole address is kept.
    auto const path = text::ascii_lower(address.substr(0, address.find_first_of("?#")));
    if (path.ends_with(".m3u8") || path.ends_with(".m3u")) return StreamKind::Hls;
    if (path.ends_with(".mpd")) return StreamKind::Dash;
    return std::nullopt;
}

// The parameters are taken by value because a coroutine keeps its own copies across suspension;
// references could outlive what the caller passed. A bad address fails before anything is fetched.
zorv_core::rt::Task<MediaResult<LoadedStream>> load_stream(std::shared_ptr<http::Client const> client,
                                                           std::string address, http::Headers headers)
{
    auto parsed = parse_stream_url(address);
    if (!parsed) co_return zorv::unexpected(std::move(parsed).error());
    auto fetched = co_await manifest::fetch_manifest(std::move(client), std::move(*parsed), std::move(headers));
    if (!fetched) co_return zorv::unexpected(std::move(fetched).error());
    auto const kind = detect_stream_kind(*fetched);
    if (!kind) co_return zorv::unexpected(MediaError::parse("the URL is neither an HLS playlist nor a DASH manifest"));
    if (*kind == StreamKind::Dash) {
        // Both readers get the address after redirects, so relative addresses inside the document
        // are resolved against where it really came from. It is moved into the result only after
        // the reader has used it.
        auto mpd = dash::parse_mpd(fetched->text, fetched->url);
        if (!mpd) co_return zorv::unexpected(std::move(mpd).error());
        LoadedStream loaded{.document = std::move(*mpd), .url = std::move(fetched->url)};
        co_return loaded;
    }
    auto document = read_hls_playlist(fetched->text, fetched->url);
    if (!document) co_return zorv::unexpected(std::move(document).error());
    // `read_hls_playlist` returns a variant of two types and `LoadedStream` holds one of three.
    // `std::visit` needs the same return type for both alternatives, hence the spelled-out one.
    // Visiting an rvalue moves the playlist with its lists instead of copying it.
    auto widen = [](auto&& playlist) -> decltype(LoadedStream::document) {
        return std::forward<decltype(playlist)>(playlist);
    };
    LoadedStream loaded{.document = std::visit(widen, std::move(*document)), .url = std::move(fetched->url)};
    co_return loaded;
}

// ---------------------------------------------------------------------------------------------
// The probe.

MediaVariant variant_from_hls(HlsVariant const& variant)
{
    // The id is passed through unchanged, as `resolve_hls_master` later looks the variant up by
    // it. A bandwidth of 0 is recorded as absent, not as a speed of zero.
    return MediaVariant{.id = variant.id,
                        .label = video_label(variant.height, variant.bandwidth, stream_view(variant.codecs)),
                        .width = variant.width,
                        .height = variant.height,
                        .bandwidth = variant.bandwidth != 0 ? std::optional{variant.bandwidth} : std::nullopt,
                        .codecs = variant.codecs};
}

// A rendition carries no bandwidth of its own, so the label is built without one and the record's
// field stays empty.
MediaVariant variant_from_rendition(HlsRendition const& rendition)
{
    return MediaVariant{.id = rendition.id,
                        .label = audio_label(rendition.name, stream_view(rendition.language),
                                             stream_view(rendition.codec), std::nullopt),
                        .codecs = rendition.codec};
}

// Keeps the playlist's order. The first entry shown is thus the one `resolve_hls_master` takes
// when no id was chosen.
std::vector<MediaVariant> hls_variants(std::vector<HlsVariant> const& variants)
{
    std::vector<MediaVariant> out;
    out.reserve(variants.size());
    for (auto const& variant : variants) out.push_back(variant_from_hls(variant));
    return out;
}

std::vector<MediaVariant> hls_audio_variants(std::vector<HlsRendition> const& renditions)
{
    std::vector<MediaVariant> out;
    out.reserve(renditions.size());
    for (auto const& rendition : renditions) out.push_back(variant_from_rendition(rendition));
    return out;
}

namespace {

// With `audio` false this accepts any kind that is not Audio, which is wider than the exact test
// in `mpd_has_kind`.
bool dash_is_wanted(dash::Representation const& representation, bool audio)
{
    return (representation.kind == dash::RepresentationKind::Audio) == audio;
}

// One matching representation in any period is enough; a manifest without periods has no kind at
// all.
bool mpd_has_kind(dash::Mpd const& mpd, dash::RepresentationKind kind)
{
    for (auto const& period : mpd.periods) {
        for (auto const& representation : period.representations) {
            if (representation.kind == kind) return true;
        }
    }
    return false;
}

// A period's representations of the wanted kind, the preferred first.
std::vector<dash::Representation const*> dash_candidates(dash::Period const& period, bool audio)
{
    std::vector<dash::Representation const*> out;
    for (auto const& representation : period.representations) {
        if (dash_is_wanted(representation, audio)) out.push_back(&representation);
    }
    // Example: a 720 marked `main`, a 1080 at 3 Mbps and a 1080 at 5 Mbps come out as the 720, the
    // 5 Mbps one, then the 3 Mbps one. A missing height or bandwidth counts as 0 and so sorts
    // behind known ones. Equal entries keep the manifest's order, which keeps the places used by
    // `select_dash_track` predictable.
    std::stable_sort(out.begin(), out.end(), [](dash::Representation const* a, dash::Representation const* b) {
        if (a->main != b->main) return a->main;
        auto const ha = a->height.value_or(0);
        auto const hb = b->height.value_or(0);
        if (ha != hb) return ha > hb;
        return a->bandwidth.value_or(0) > b->bandwidth.value_or(0);
    });
    return out;
}

// The range is part of the comparison because two initialisation pieces may lie in the same file
// at different bytes.
bool dash_same_init(SegmentRef const& a, SegmentRef const& b)
{
    return a.url == b.url && a.range == b.range && a.duration == b.duration;
}

}  // namespace

MediaVariant variant_from_representation(dash::Representation const& representation)
{
    bool const audio = representation.kind == dash::RepresentationKind::Audio;
    return MediaVariant{
        .id = representation.id,
        .label = audio
                     ? audio_label(stream_view(representation.label), stream_view(representation.lang),
                                   stream_view(representation.codecs), representation.bandwidth)
                     : video_label(representation.height, representation.bandwidth, stream_view(representation.codecs)),
        .width = representation.width,
        .height = representation.height,
        .bandwidth = representation.bandwidth,
        .codecs = representation.codecs};
}

// Periods without the wanted kind are passed over: if the first holds just video and the second
// also audio, the audio choices come from the second. Stopping after one period keeps the same
// representation from being offered once per period.
std::vector<MediaVariant> dash_variants_of_kind(std::vector<dash::Period> const& periods, bool audio)
{
    std::vector<MediaVariant> out;
    for (auto const& period : periods) {
        auto const candidates = dash_candidates(period, audio);
        if (candidates.empty()) continue;
        for (auto const* representation : candidates) out.push_back(variant_from_representation(*representation));
        break;
    }
    return out;
}

std::vector<MediaVariant> dash_main_variants(dash::Mpd const& mpd)
{
    // The second argument is the `audio` flag: no video anywhere turns it on, and the sound
    // becomes the main choice.
    return dash_variants_of_kind(mpd.periods, !mpd_has_kind(mpd, dash::RepresentationKind::Video));
}

std::vector<MediaVariant> dash_audio_variants(dash::Mpd const& mpd)
{
    // Without video, `dash_main_variants` already lists the audio; returning it here as well would
    // offer the same tracks twice.
    if (!mpd_has_kind(mpd, dash::RepresentationKind::Video)) return {};
    return dash_variants_of_kind(mpd.periods, true);
}

std::optional<ResolvedTrack> select_dash_track(dash::Mpd const& mpd, bool audio, std::optional<std::string_view> id,
                                               std::string_view kind)
{
    // Holds one list per period, empty ones included, so that an index here is also the period's
    // number. The pointers lead into `mpd`.
    std::vector<std::vector<dash::Representation const*>> candidates;
    candidates.reserve(mpd.periods.size());
    for (auto const& period : mpd.periods) candidates.push_back(dash_candidates(period, audio));

    std::size_t anchor_period = 0;
    std::size_t anchor_index = 0;
    dash::Representation const* anchor = nullptr;
    // The inner `break` leaves just one loop; the `!anchor` condition ends the outer one. Without
    // an id the first candidate of the first period that has any is taken, the same entry
    // `dash_variants_of_kind` lists first.
    for (std::size_t p = 0; p < candidates.size() && !anchor; ++p) {
        for (std::size_t i = 0; i < candidates[p].size(); ++i) {
            if (!id || candidates[p][i]->id == *id) {
                anchor_period = p;
                anchor_index = i;
                anchor = candidates[p][i];
                break;
            }
        }
    }
    if (!anchor) return std::nullopt;

    // Bandwidth, codecs and container describe the anchor, even if other periods supply another
    // representation. Any kind other than "audio" becomes "video", and both are literals, so the
    // track does not depend on the lifetime of the caller's text.
    ResolvedTrack track{.bandwidth = anchor->bandwidth,
                        .codecs = anchor->codecs,
                        .kind = kind == "audio" ? std::string_view{"audio"} : std::string_view{"video"},
                        .container = anchor->container};
    std::optional<SegmentRef> last_init;
    for (std::size_t p = 0; p < candidates.size(); ++p) {
        auto const& list = candidates[p];
        if (list.empty()) continue;
        dash::Representation const* taken = nullptr;
        if (p == anchor_period) {
            taken = anchor;
        } else {
            // The same id wins over the same place, because sorting can put a representation
            // elsewhere in another period.
            for (auto const* candidate : list) {
                if (candidate->id == anchor->id) {
                    taken = candidate;
                    break;
                }
            }
            // With the anchor at place 2 and two candidates here, min(2, 1) takes place 1, the
            // last. Empty lists were skipped above, so `size() - 1` cannot wrap.
            if (!taken) taken = list[std::min(anchor_index, list.size() - 1)];
        }
        for (auto const& segment : taken->segments) {
            // Compares with the last initialisation piece listed, not with all earlier ones. A, A,
            // B, A becomes A, B, A: the return to A has to be listed again, since B has replaced
            // it in between.
            if (segment.init) {
                if (last_init && dash_same_init(*last_init, segment)) continue;
                last_init = segment;
            }
            track.segments.push_back(segment);
        }
    }
    return track;
}

// The reference is the address as given, not the one after redirects, because that is the host the
// headers were meant for. It is passed on to the second fetch for that reason.
zorv_core::rt::Task<MediaResult<records::MediaInfo>> probe_stream(std::shared_ptr<http::Client const> client,
                                                                  std::string address, http::Headers headers)
{
    auto reference = parse_stream_url(address);
    if (!reference) co_return zorv::unexpected(std::move(reference).error());
    // `client` and `headers` are copied here, not moved, as a master playlist needs them again
    // below.
    auto loaded = co_await load_stream(client, address, headers);
    if (!loaded) co_return zorv::unexpected(std::move(loaded).error());

    if (auto* mpd = std::get_if<dash::Mpd>(&loaded->document)) {
        records::MediaInfo info{.kind = records::MediaKind::dash,
                                .variants = dash_main_variants(*mpd),
                                .audio = dash_audio_variants(*mpd),
                                .duration = mpd->duration,
                                .encrypted = mpd->encrypted,
                                .live = mpd->live};
        // Reached when no period holds video or audio to offer; a manifest with sound alone
        // passes, since its audio counts as the main choice.
        if (info.variants.empty()) co_return zorv::unexpected(MediaError::no_variant());
        co_return info;
    }
    records::MediaInfo info{.kind = records::MediaKind::hls};
    if (auto* media = std::get_if<HlsMediaPlaylist>(&loaded->document)) {
        // A bare media playlist offers a single made-up choice. `resolve_loaded` accepts exactly
        // this id for such a playlist, so the two must change together.
        info.variants.push_back(MediaVariant{.id = "v0", .label = "Default"});
        // The sum of a live playlist covers just the segments listed at the moment, so no total is
        // reported.
        if (!media->live) info.duration = media->duration;
        info.live = media->live;
        info.encrypted = media->encrypted;
        co_return info;
    }
    auto& master = std::get<HlsMasterPlaylist>(loaded->document);
    if (master.variants.empty()) co_return zorv::unexpected(MediaError::no_variant());
    // A master playlist does not itself say how long the stream is or whether it is live, so the
    // first, preferred variant is read for both. The other variants are not fetched, and a failure
    // here fails the probe.
    auto best = co_await fetch_media_playlist(client, master.variants.front().url, *reference, headers);
    if (!best) co_return zorv::unexpected(std::move(best).error());
    info.variants = hls_variants(master.variants);
    info.audio = hls_audio_variants(master.renditions);
    if (!best->live) info.duration = best->duration;
    info.live = best->live;
    // Either source is enough: the master may announce a session key, or the variant's own
    // segments may lie under one.
    info.encrypted = master.encrypted || best->encrypted;
    co_return info;
}

// ---------------------------------------------------------------------------------------------
// The resolution.

namespace {

// Moves the segment list out of its own copy of the playlist; `container` is a separate member and
// is still intact when read afterwards. `kind` is handed on as a view, so callers pass literals.
ResolvedTrack hls_track(HlsMediaPlaylist playlist, std::string_view kind, std::optional<std::uint64_t> bandwidth)
{
    return ResolvedTrack{.bandwidth = bandwidth,
                         .segments = std::move(playlist.segments),
                         .kind = kind,
                         .container = playlist.container};
}

// Returns a pointer into `master`, or null for an unknown id; the callers turn null into an error.
HlsRendition const* rendition_with_id(HlsMasterPlaylist const& master, std::string_view id)
{
    for (auto const& rendition : master.renditions) {
        if (rendition.id == id) return &rendition;
    }
    return nullptr;
}

// The group's default rendition, else its first; none for an absent or empty group.
HlsRendition const* preferred_of_group(HlsMasterPlaylist const& master, std::optional<std::string_view> group)
{
    auto const members = renditions_of_group(master.renditions, group);
    for (auto const* rendition : members) {
        if (rendition->is_default) return rendition;
    }
    return members.empty() ? nullptr : members.front();
}

// An explicit id must match or the resolution fails. Without one, the first variant's audio group
// is tried, then the first rendition of all. `master` is held by value, so `chosen` stays valid
// while the playlist is being fetched.
zorv_core::rt::Task<MediaResult<ResolvedStream>> resolve_hls_audio_only(std::shared_ptr<http::Client const> client,
                                                                        HlsMasterPlaylist master, url::Url reference,
                                                                        http::Headers headers, StreamChoice choice)
{
    HlsRendition const* chosen = nullptr;
    if (choice.audio_id) {
        chosen = rendition_with_id(master, *choice.audio_id);
    } else {
        std::optional<std::string_view> group;
        if (!master.variants.empty()) group = stream_view(master.variants.front().audio_group);
        chosen = preferred_of_group(master, group);
        if (!chosen && !master.renditions.empty()) chosen = &master.renditions.front();
    }
    if (!chosen) co_return zorv::unexpected(MediaError::parse("this stream has no separate audio track"));
    auto playlist = co_await fetch_media_playlist(client, chosen->url, reference, headers);
    if (!playlist) co_return zorv::unexpected(std::move(playlist).error());
    // Duration, encryption and live state are read before the playlist is moved into the track
    // below; the order matters.
    ResolvedStream stream{.duration = playlist->duration,
                          .label = "Audio only \u00B7 " + variant_from_rendition(*chosen).label,
                          .encrypted = master.encrypted || playlist->encrypted,
                          .live = playlist->live};
    stream.tracks.push_back(hls_track(std::move(*playlist), "audio", std::nullopt));
    co_return stream;
}

// Yields one track, or two when the sound has a playlist of its own. The pointers to the variant
// and rendition lead into the coroutine's own `master` and so survive the fetches.
zorv_core::rt::Task<MediaResult<ResolvedStream>> resolve_hls_master(std::shared_ptr<http::Client const> client,
                                                                    HlsMasterPlaylist master, url::Url reference,
                                                                    http::Headers headers, StreamChoice choice)
{
    HlsVariant const* variant = nullptr;
    // A given id that matches nothing leaves `variant` null and ends in an error, so a download
    // never silently switches to another quality.
    if (choice.variant_id) {
        for (auto const& candidate : master.variants) {
            if (candidate.id == *choice.variant_id) {
                variant = &candidate;
                break;
            }
        }
    } else if (!master.variants.empty()) {
        variant = &master.variants.front();
    }
    if (!variant) co_return zorv::unexpected(MediaError::no_variant());

    auto video = co_await fetch_media_playlist(client, variant->url, reference, headers);
    if (!video) co_return zorv::unexpected(std::move(video).error());
    ResolvedStream stream{.duration = video->duration,
                          .label = variant_from_hls(*variant).label,
                          .encrypted = master.encrypted || video->encrypted,
                          .live = video->live};
    stream.tracks.push_back(hls_track(std::move(*video), "video", variant->bandwidth));

    HlsRendition const* rendition = nullptr;
    // A chosen id has to exist. The variant's group is treated more gently: if it names no known
    // rendition, the pointer stays null and the stream has the video track alone.
    if (choice.audio_id) {
        rendition = rendition_with_id(master, *choice.audio_id);
        if (!rendition) co_return zorv::unexpected(MediaError::no_variant());
    } else if (variant->audio_group) {
        rendition = preferred_of_group(master, stream_view(variant->audio_group));
    }

    // A rendition at the variant's own address is the sound inside the video track.
    if (rendition && rendition->url.href() != variant->url.href()) {
        auto audio = co_await fetch_media_playlist(client, rendition->url, reference, headers);
        if (!audio) co_return zorv::unexpected(std::move(audio).error());
        // One encrypted or live track marks the whole stream. The duration stays that of the video
        // playlist.
        stream.encrypted = stream.encrypted || audio->encrypted;
        stream.live = stream.live || audio->live;
        stream.label += " + " + variant_from_rendition(*rendition).label;
        stream.tracks.push_back(hls_track(std::move(*audio), "audio", std::nullopt));
    }
    co_return stream;
}

// Needs no further fetch, as the manifest already lists the segments. Tracks and labels are looked
// up separately with the same id, so that the label matches what the probe showed.
MediaResult<ResolvedStream> resolve_dash(dash::Mpd const& mpd, StreamChoice const& choice)
{
    ResolvedStream stream{.duration = mpd.duration, .encrypted = mpd.encrypted, .live = mpd.live};
    auto const audio_id = stream_view(choice.audio_id);
    auto const variant_id = stream_view(choice.variant_id);
    if (choice.audio_only) {
        auto track = select_dash_track(mpd, true, audio_id, "audio");
        if (!track) return zorv::unexpected(MediaError::parse("this stream has no audio track"));
        // For a manifest with sound alone the audio list is empty, so the main list is tried next.
        // Both lists come from a single period, while the track search covers all of them; an id
        // found just in a later period gets the plain label.
        auto label = chosen_label(choose_variant(dash_audio_variants(mpd), audio_id));
        if (!label) label = chosen_label(choose_variant(dash_main_variants(mpd), audio_id));
        stream.label = label ? "Audio only \u00B7 " + *label : std::string{"Audio only"};
        stream.tracks.push_back(std::move(*track));
        return stream;
    }
    bool const has_video = mpd_has_kind(mpd, dash::RepresentationKind::Video);
    // Without video the main track is picked from the audio representations, yet it still carries
    // the kind "video".
    auto main = select_dash_track(mpd, !has_video, variant_id, "video");
    if (!main) return zorv::unexpected(MediaError::no_variant());
    stream.label = chosen_label(choose_variant(dash_main_variants(mpd), variant_id)).value_or(std::string{});
    stream.tracks.push_back(std::move(*main));
    // `has_video` is needed here, because otherwise the main track is already the audio and would
    // be added a second time.
    if (has_video && mpd_has_kind(mpd, dash::RepresentationKind::Audio)) {
        auto audio = select_dash_track(mpd, true, audio_id, "audio");
        if (!audio) return zorv::unexpected(MediaError::no_variant());
        if (auto label = chosen_label(choose_variant(dash_audio_variants(mpd), audio_id)))
            stream.label += " + " + *label;
        stream.tracks.push_back(std::move(*audio));
    }
    return stream;
}

// Loads the address afresh and hands over by document type. The reference is parsed from the
// address as given, so the later playlist fetches judge the credentials against that host and not
// a redirected one.
zorv_core::rt::Task<MediaResult<ResolvedStream>> resolve_loaded(std::shared_ptr<http::Client const> client,
                                                                std::string address, http::Headers headers,
                                                                StreamChoice choice)
{
    auto reference = parse_stream_url(address);
    if (!reference) co_return zorv::unexpected(std::move(reference).error());
    auto loaded = co_await load_stream(client, address, headers);
    if (!loaded) co_return zorv::unexpected(std::move(loaded).error());

    if (auto* mpd = std::get_if<dash::Mpd>(&loaded->document)) co_return resolve_dash(*mpd, choice);
    if (auto* media = std::get_if<HlsMediaPlaylist>(&loaded->document)) {
        if (choice.audio_only) co_return zorv::unexpected(MediaError::parse("this stream has no separate audio track"));
        // "v0" is the one id `probe_stream` gives out for a bare media playlist; any other belongs
        // to a different document.
        if (choice.variant_id && *choice.variant_id != "v0") co_return zorv::unexpected(MediaError::no_variant());
        ResolvedStream stream{
            .duration = media->duration, .label = "Default", .encrypted = media->encrypted, .live = media->live};
        stream.tracks.push_back(hls_track(std::move(*media), "video", std::nullopt));
        co_return stream;
    }
    // With the other two types handled above, a master playlist is all that is left, so `std::get`
    // cannot throw.
    auto& master = std::get<HlsMasterPlaylist>(loaded->document);
    if (choice.audio_only) {
        co_return co_await resolve_hls_audio_only(std::move(client), std::move(master), std::move(*reference),
                                                  std::move(headers), std::move(choice));
    }
    co_return co_await resolve_hls_master(std::move(client), std::move(master), std::move(*reference),
                                          std::move(headers), std::move(choice));
}

// Ends when `stop` is cancelled; the timer never expires on its own.
zorv_core::rt::Task<void> wait_for_stream_stop(zorv_core::rt::CancelToken stop)
{
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // The callback holds the timer weakly: if it runs after this coroutine has ended, `lock` gives
    // null and nothing happens.
    std::weak_ptr<asio::steady_timer> weak = timer;
    auto on_stop = [executor, weak] {
        // The cancelling side may be on another thread, and an asio timer must not be used from
        // two threads at once. The cancel is therefore posted to the coroutine's executor instead
        // of being called directly.
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->cancel();
        });
    };
    // Kept in a local variable so that the registration lasts as long as the wait below.
    auto registration = stop.on_cancel(std::move(on_stop));
    boost::system::error_code ignored;
    // A cancelled wait ends with an error, which `use_awaitable` alone would throw. Redirecting it
    // into `ignored` lets the coroutine return normally, and that is what counts as winning the
    // race in `resolve_stream`.
    auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(wait);
}

}  // namespace

zorv_core::rt::Task<std::optional<MediaResult<ResolvedStream>>> resolve_stream(
    std::shared_ptr<http::Client const> client, std::string address, http::Headers headers, StreamChoice choice,
    zorv_core::rt::CancelToken stop)
{
    using namespace asio::experimental::awaitable_operators;
    // Checked before the race, so an already stopped download does not start a request.
    if (stop.cancelled()) co_return std::nullopt;
    auto work = resolve_loaded(std::move(client), std::move(address), std::move(headers), std::move(choice));
    auto stopped = wait_for_stream_stop(stop);
    // The first side to finish wins and the other is cancelled. A MediaError is an ordinary return
    // value, so a failed resolution also ends the race. Index 0 is the work and 1 the stop, in the
    // order of the operands; swapping them would swap the outcomes below.
    auto raced = co_await (std::move(work) || std::move(stopped));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

}  // namespace zorv_core::media::resolve
