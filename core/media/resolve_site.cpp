// Site formats fetched piece by piece, and the index at the head of a plain MP4 file.
#include "core/media/resolve.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace zorv_core::media::resolve {

namespace asio = boost::asio;
namespace http = zorv_core::http;
namespace rt = zorv_core::rt;
namespace url = zorv_core::url;
using records::ByteRange;
using records::MediaError;
using records::MediaResult;
using records::SegmentRef;

namespace {

// Used twice: as the limit handed to each chunk read, and as the limit on the whole probe in
// `probe_plain_file`.
constexpr auto SitePlainProbeLimit = std::chrono::seconds{30};

// Reads a big-endian number of `width` bytes, at most 8. There is no bounds check here, so the
// caller must know that `at + width` lies within `bytes`. The bytes 00 00 01 2C give 300.
std::uint64_t mp4_read_be(std::string_view bytes, std::uint64_t at, unsigned width)
{
    std::uint64_t value = 0;
    // The cast to unsigned keeps a byte of 0x80 or more from being sign-extended over the bits
    // already read.
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// a + b, or none when it passes 64 bits.
std::optional<std::uint64_t> mp4_add(std::uint64_t a, std::uint64_t b)
{
    // Compared by subtraction, because the sum itself would already have wrapped.
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
    return a + b;
}

// The `sidx` box whose content lies in [content, end): its fragments, counted from `box_end`.
std::optional<std::vector<Mp4Fragment>> mp4_read_sidx(std::string_view bytes, std::uint64_t content, std::uint64_t end,
                                                      std::uint64_t box_end)
{
    // Whether `count` bytes from `at` lie before `end`. It subtracts only after `at <= end` holds,
    // so neither side can wrap.
    auto const have = [&](std::uint64_t at, std::uint64_t count) { return at <= end && count <= end - at; };
    // Version and flags, the reference id and the timescale take 4 bytes each; these are needed
    // before the version can tell how wide the later fields are.
    if (!have(content, 12)) return std::nullopt;
    auto const version = mp4_read_be(bytes, content, 1);
    auto const timescale = mp4_read_be(bytes, content + 8, 4);
    // The earliest presentation time at byte 12 and the first offset after it take 4 bytes each in
    // version 0 and 8 bytes each otherwise. So the offset stands at 16 or 20, and the reserved
    // field and the count follow at 20 or 28.
    std::uint64_t const offset_at = content + (version == 0 ? 16 : 20);
    unsigned const offset_width = version == 0 ? 4 : 8;
    std::uint64_t const references = content + (version == 0 ? 20 : 28);
    if (!have(content, references - content + 4)) return std::nullopt;
    auto const first_offset = mp4_read_be(bytes, offset_at, offset_width);
    auto const count = mp4_read_be(bytes, references + 2, 2);
    // A timescale of 0 would divide by zero below, and an index without entries gives nothing to
    // fetch.
    if (timescale == 0 || count == 0) return std::nullopt;
    // The first offset counts from the first byte after the box, which is why `box_end` is passed
    // apart from `end`: `end` may be cut to the bytes at hand.
    auto start = mp4_add(box_end, first_offset);
    if (!start) return std::nullopt;
    std::vector<Mp4Fragment> fragments;
    std::uint64_t at = references + 4;
    for (std::uint64_t i = 0; i < count; ++i, at += 12) {
        // An entry is 12 bytes long but only its first 8 are read, so the last entry may lack its
        // final 4.
        if (!have(at, 8)) return std::nullopt;
        auto const size_word = mp4_read_be(bytes, at, 4);
        if (size_word & 0x8000'0000u) return std::nullopt;  // it points at another index
        auto const duration = mp4_read_be(bytes, at + 4, 4);
        // The duration is in ticks of the timescale: 180,000 ticks at 90,000 a second make 2.0
        // seconds.
        fragments.push_back({.offset = *start,
                             .size = size_word,
                             .duration = static_cast<double>(duration) / static_cast<double>(timescale)});
        // The index holds sizes only, so each fragment starts where the one before it ended: from
        // 1000, sizes 500 and 700 give the offsets 1000 and 1500. The sum is checked after the
        // last entry too, and `probe_plain_file` relies on that.
        start = mp4_add(*start, size_word);
        if (!start) return std::nullopt;
    }
    return fragments;
}

}  // namespace

// Walks the top-level boxes from the start of the file until the first `sidx`, which must come
// after a `moov`. Anything else gives none: media data first, a malformed size, or bytes that run
// out before the index.
std::optional<Mp4FragmentIndex> mp4_top_boxes(std::string_view bytes)
{
    std::uint64_t const length = bytes.size();
    std::uint64_t offset = 0;
    std::uint64_t moov_end = 0;
    // `offset` never passes `length`, because a box that ends beyond it stops the walk, so this
    // subtraction cannot wrap.
    while (length - offset >= 8) {
        std::uint64_t size = mp4_read_be(bytes, offset, 4);
        auto const type = bytes.substr(offset + 4, 4);
        std::uint64_t header = 8;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
        // header 16 bytes long.
        if (size == 1) {
            if (length - offset < 16) return std::nullopt;
            size = mp4_read_be(bytes, offset + 8, 8);
            header = 16;
        } else if (size == 0) {
            return std::nullopt;  // a box to the end of the file
        }
        // A box shorter than its own header would not move the walk on (a 64-bit size of 0 would
        // put the next box where this one began).
        if (size < header) return std::nullopt;
        auto const end = mp4_add(offset, size);
        if (!end) return std::nullopt;
        // Media has begun without an index before it, so the walk has nothing more to look for.
        if (type == "mdat" || type == "moof") return std::nullopt;
        // Everything from byte 0 to here becomes the initialisation segment, so boxes before the
        // `moov` are part of it.
        if (type == "moov") moov_end = *end;
        if (type == "sidx") {
            if (moov_end == 0) return std::nullopt;
            // The box may run past the bytes at hand. Its entries are read only as far as the
            // bytes go, and a missing entry gives none, while the fragments are still counted from
            // its true end.
            auto fragments = mp4_read_sidx(bytes, offset + header, std::min(*end, length), *end);
            if (!fragments) return std::nullopt;
            return Mp4FragmentIndex{.fragments = std::move(*fragments), .init_end = moov_end};
        }
        if (*end > std::numeric_limits<std::uint64_t>::max() - 4) return std::nullopt;
        // The next header lies beyond the bytes that were fetched. A `moov` larger than the probe
        // therefore ends here, without an index.
        if (*end > length) return std::nullopt;
        offset = *end;
    }
    return std::nullopt;
}

namespace {

// The first `PlainProbeBytes` of the file, or why they could not be had.
rt::Task<MediaResult<std::string>> site_plain_head(http::Client const& client, http::Headers headers, std::string href)
{
    http::Request request{.url = href};
    for (auto& [name, value] : headers) {
        // The caller's range is dropped because the probe adds its own below; two would contradict
        // each other.
        if (name == "range") continue;
        // Credentials stay with the address's own origin, also across redirects.
        auto& into = (name == "cookie" || name == "authorization") ? request.origin_headers : request.headers;
        into.emplace_back(std::move(name), std::move(value));
    }
    // Both ends of an HTTP range are inclusive, hence the minus one.
    request.headers.emplace_back("range", fmt::format("bytes=0-{}", PlainProbeBytes - 1));
    auto response = co_await client.send(std::move(request));
    if (!response) co_return zorv::unexpected(MediaError::http(fmt::format("{}: {}", href, response.error().message)));
    if (response->status() < 200 || response->status() > 299)
        co_return zorv::unexpected(MediaError::http(fmt::format("{}: HTTP {}", href, response->status())));
    // A server that ignores the range sends the whole file; only its head is read.
    std::string head;
    while (head.size() < PlainProbeBytes) {
        auto chunk = co_await response->next_chunk(SitePlainProbeLimit);
        if (!chunk) co_return zorv::unexpected(MediaError::http(fmt::format("{}: {}", href, chunk.error().message)));
        // An empty chunk marks the end of the body; a file shorter than the probe gives a shorter
        // head, not an error.
        if (chunk->empty()) break;
        head.append(chunk->data(), chunk->size());
    }
    // Lets go of the response without reading the rest of a body that may be the whole file.
    response->abort();
    // The last chunk can carry the head past the limit.
    if (head.size() > PlainProbeBytes) head.resize(PlainProbeBytes);
    co_return head;
}

}  // namespace

// Fetches the head of the file, finds its index and makes the segment list from it: the
// initialisation part first, then the fragments. `client` and `address` are held by reference
// across the waits, so the caller must keep both alive until the task ends.
rt::Task<MediaResult<PlainFile>> probe_plain_file(http::Client const& client, http::Headers headers,
                                                  url::Url const& address, std::string_view kind)
{
    using namespace asio::experimental::awaitable_operators;
    std::string const& href = address.href();
    std::string const kind_text{kind};
    asio::steady_timer timer{co_await asio::this_coro::executor, SitePlainProbeLimit};
    auto fetch = site_plain_head(client, std::move(headers), href);
    auto expiry = timer.async_wait(asio::use_awaitable);
    // The first of the two to finish wins and the other is cancelled; index 1 is the timer. This
    // bounds the whole fetch, so a server that sends a little at a time cannot stretch it by
    // meeting the limit of each chunk.
    auto raced = co_await (std::move(fetch) || std::move(expiry));
    if (raced.index() == 1)
        co_return zorv::unexpected(
            MediaError::http(fmt::format("{}: no answer within {} seconds", href, SitePlainProbeLimit.count())));
    auto& head = std::get<0>(raced);
    if (!head) co_return zorv::unexpected(std::move(head.error()));
    auto index = mp4_top_boxes(*head);
    if (!index)
        co_return zorv::unexpected(
            MediaError::parse(fmt::format("{}: a plain file without an index of its fragments", kind_text)));
    PlainFile file;
    // The range's end is inclusive: a `moov` that ends at 1200 gives bytes 0 to 1199. The test for
    // 0 keeps the subtraction from wrapping.
    file.segments.push_back(
        SegmentRef{.range = ByteRange{.start = 0, .end = index->init_end == 0 ? 0 : index->init_end - 1},
                   .url = href,
                   .init = true});
    // The walk made every offset + size without passing 64 bits, so each last byte fits too.
    if (!segments_from_fragments(address, index->fragments, file.segments))
        co_return zorv::unexpected(
            MediaError::parse(fmt::format("{}: a plain file without an index of its fragments", kind_text)));
    for (auto const& f : index->fragments) file.duration += f.duration;
    co_return file;
}

namespace {

MediaResult<records::ResolvedTrack> site_fragments_track(SiteStreamSource const& source,
                                                         SiteStreamSource::Fragments const& format)
{
    // Only a range with both ends can be back to front; one with an open end passes.
    for (auto const& f : format.fragments) {
        if (f.range && f.range->end && *f.range->end < f.range->start)
            return zorv::unexpected(
                MediaError::parse(fmt::format("bad byte range {}-{} in {}", f.range->start, *f.range->end, f.url)));
    }
    auto segments = segments_from_entries(format.fragments);
    if (!segments) return zorv::unexpected(std::move(segments.error()));
    return records::ResolvedTrack{
        .bandwidth = source.bandwidth,
        .segments = std::move(*segments),
        .codecs = source.codecs,
        .container = format.ext == "webm" ? records::ContainerKind::Webm : records::ContainerKind::Fmp4};
}

// Works through the sources one after another, and the first failure ends the whole stream. Each
// source gives one track. The parameters are taken by value because the coroutine uses them after
// its waits.
rt::Task<MediaResult<records::ResolvedStream>> site_resolve_all(std::shared_ptr<http::Client const> client,
                                                                http::Headers headers, url::Url reference,
                                                                std::vector<SiteStreamSource> sources)
{
    records::ResolvedStream stream{.label = "Best"};
    for (auto const& source : sources) {
        std::string_view const kind = source.audio ? "audio" : "video";
        records::ResolvedTrack track;
        double duration = 0;
        if (auto const* hls = std::get_if<SiteStreamSource::Hls>(&source.source)) {
            auto address = parse_stream_url(hls->url);
            if (!address) co_return zorv::unexpected(std::move(address.error()));
            auto playlist = co_await fetch_media_playlist(client, *address, reference, headers);
            if (!playlist) co_return zorv::unexpected(std::move(playlist.error()));
            track = {.bandwidth = source.bandwidth,
                     .segments = std::move(playlist->segments),
                     .codecs = source.codecs,
                     .container = playlist->container};
            duration = playlist->duration;
            // One encrypted or live track marks the whole stream.
            stream.encrypted = stream.encrypted || playlist->encrypted;
            stream.live = stream.live || playlist->live;
        } else if (auto const* fragments = std::get_if<SiteStreamSource::Fragments>(&source.source)) {
            auto made = site_fragments_track(source, *fragments);
            if (!made) co_return zorv::unexpected(std::move(made.error()));
            track = std::move(*made);
            // A fragment without a duration adds nothing, so the sum may be shorter than the
            // media.
            for (auto const& f : fragments->fragments) duration += f.duration.value_or(0);
        } else {
            auto const& plain = std::get<SiteStreamSource::Plain>(source.source);
            auto address = parse_stream_url(plain.url);
            if (!address) co_return zorv::unexpected(std::move(address.error()));
            // The headers are fitted to this address against the reference page before the probe
            // sends them.
            auto file = co_await probe_plain_file(*client, headers_for(headers, *address, reference), *address, kind);
            if (!file) co_return zorv::unexpected(std::move(file.error()));
            track = {.bandwidth = source.bandwidth,
                     .segments = std::move(file->segments),
                     .codecs = source.codecs,
                     .container = records::ContainerKind::Fmp4};
            duration = file->duration;
        }
        track.kind = kind;
        // A duration already set is kept, so the order of the sources as given decides it, not the
        // order after the sort below.
        if (!stream.duration) stream.duration = duration;
        stream.tracks.push_back(std::move(track));
    }
    if (stream.tracks.empty()) co_return zorv::unexpected(MediaError::no_variant());
    // False sorts before true, so video tracks come first. The sort is stable: audio A, video,
    // audio B becomes video, audio A, audio B.
    std::ranges::stable_sort(stream.tracks, {}, [](records::ResolvedTrack const& t) { return t.kind != "video"; });
    co_return stream;
}

}  // namespace

// An empty optional means that the work was cancelled; a failure comes back as the error inside
// the result. Callers must tell the two apart.
rt::Task<std::optional<MediaResult<records::ResolvedStream>>> resolve_site_streams(
    std::shared_ptr<http::Client const> client, http::Headers headers, url::Url reference,
    std::vector<SiteStreamSource> sources, rt::CancelToken stop)
{
    using namespace asio::experimental::awaitable_operators;
    // A token cancelled beforehand starts no request at all.
    if (stop.cancelled()) co_return std::nullopt;
    auto work = site_resolve_all(std::move(client), std::move(headers), std::move(reference), std::move(sources));
    auto stopped = rt::until_cancelled(std::move(stop));
    // Whichever ends first cancels the other, so a stop during a fetch does not wait for the
    // network.
    auto raced = co_await (std::move(work) || std::move(stopped));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

}  // namespace zorv_core::media::resolve
