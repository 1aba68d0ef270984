// Site formats fetched piece by piece, and the index at the head of a plain MP4 file.
#include "core/base/util.hpp"
#include "media/resolve.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace zorv_media::resolve {

namespace asio = boost::asio;
namespace http = zorv_core::http;
namespace rt = zorv_core::rt;
namespace url = zorv_core::url;
namespace util = zorv_core::util;
using records::ByteRange;
using records::MediaError;
using records::MediaResult;
using records::SegmentRef;

namespace {

constexpr auto PlainProbeLimit = std::chrono::seconds{30};

// Big-endian, so the bytes 00 00 01 00 give 256. Nothing is checked here: the caller must have
// made sure that `width` bytes, 8 at most, lie inside `bytes`. A plain char may be signed, and
// without the cast a byte of 0x80 or more would fill the upper bits.
std::uint64_t mp4_read_be(std::string_view bytes, std::uint64_t at, unsigned width)
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// a + b, or none when it passes 64 bits.
std::optional<std::uint64_t> mp4_add(std::uint64_t a, std::uint64_t b)
{
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
    return a + b;
}

// The `sidx` box whose content lies in [content, end): its fragments, counted from `box_end`.
std::optional<std::vector<Mp4Fragment>> mp4_read_sidx(std::string_view bytes, std::uint64_t content, std::uint64_t end,
                                                      std::uint64_t box_end)
{
    auto const have = [&](std::uint64_t at, std::uint64_t count) { return at <= end && count <= end - at; };
    if (!have(content, 12)) return std::nullopt;
    auto const version = mp4_read_be(bytes, content, 1);
    auto const timescale = mp4_read_be(bytes, content + 8, 4);
    // Version 0 stores the time and offset fields in 4 bytes each, other versions in 8, which
    // moves everything behind them: the offset starts at 16 or 20, the word with the reference
    // count at 20 or 28.
    std::uint64_t const offset_at = content + (version == 0 ? 16 : 20);
    unsigned const offset_width = version == 0 ? 4 : 8;
    std::uint64_t const references = content + (version == 0 ? 20 : 28);
    if (!have(content, references - content + 4)) return std::nullopt;
    auto const first_offset = mp4_read_be(bytes, offset_at, offset_width);
    auto const count = mp4_read_be(bytes, references + 2, 2);
    // A timescale of 0 would be divided by, and a count of 0 would break the promise of at least
    // one fragment.
    if (timescale == 0 || count == 0) return std::nullopt;
    auto start = mp4_add(box_end, first_offset);
    if (!start) return std::nullopt;
    std::vector<Mp4Fragment> fragments;
    std::uint64_t at = references + 4;
    for (std::uint64_t i = 0; i < count; ++i, at += 12) {
        // Entries are 12 bytes apart, but only the first 8 are read, so only these must be there.
        // An index cut off by the probe's length fails as a whole instead of giving a shortened
        // list.
        if (!have(at, 8)) return std::nullopt;
        auto const size_word = mp4_read_be(bytes, at, 4);
        if (size_word & 0x8000'0000u) return std::nullopt;  // it points at another index
        auto const duration = mp4_read_be(bytes, at + 4, 4);
        fragments.push_back({.offset = *start,
                             .size = size_word,
                             .duration = static_cast<double>(duration) / static_cast<double>(timescale)});
        // Each fragment starts where the one before ended: a start of 1000 and sizes 500 and 300
        // give the offsets 1000 and 1500.
        start = mp4_add(*start, size_word);
        if (!start) return std::nullopt;
    }
    return fragments;
}

// The site's text as an address that may be fetched.
MediaResult<url::Url> site_address(std::string_view address)
{
    auto parsed = url::parse(util::trim_white_space(address));
    if (!parsed) return zorv::unexpected(MediaError::parse(fmt::format("bad URL {}: {}", address, parsed.error())));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return zorv::unexpected(
            MediaError::parse(fmt::format("bad URL {}: only http and https addresses are fetched", address)));
    return std::move(*parsed);
}

}  // namespace

std::optional<Mp4FragmentIndex> mp4_top_boxes(std::string_view bytes)
{
    std::uint64_t const length = bytes.size();
    std::uint64_t offset = 0;
    std::uint64_t moov_end = 0;
    // `offset` stays at or below `length`, because a box reaching past it ends the walk, so the
    // unsigned subtraction cannot wrap. Fewer than 8 bytes cannot hold a size and a type.
    while (length - offset >= 8) {
        std::uint64_t size = mp4_read_be(bytes, offset, 4);
        auto const type = bytes.substr(offset + 4, 4);
        std::uint64_t header = 8;
        // A 32-bit size of 1 means that the real size follows the type in 8 bytes, which makes the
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
        if (type == "mdat" || type == "moof") return std::nullopt;
        if (type == "moov") moov_end = *end;
        if (type == "sidx") {
            if (moov_end == 0) return std::nullopt;
            // Reading stops at the bytes held, while offsets count from the declared end: a `sidx`
            // whose tail was not fetched still works when its entries are all there.
            auto fragments = mp4_read_sidx(bytes, offset + header, std::min(*end, length), *end);
            if (!fragments) return std::nullopt;
            return Mp4FragmentIndex{.fragments = std::move(*fragments), .init_end = moov_end};
        }
        if (*end > std::numeric_limits<std::uint64_t>::max() - 4) return std::nullopt;
        // The next box starts outside the bytes held. A `moov` larger than the probe ends here
        // too, so a `sidx` after it is not found.
        if (*end > length) return std::nullopt;
        offset = *end;
    }
    return std::nullopt;
}

void index_segments(Mp4FragmentIndex const& index, std::string const& address, std::vector<SegmentRef>& out)
{
    // Range ends are inclusive, hence the -1: offset 1000 and size 500 give 1000 to 1499. The
    // tests for 0 keep that subtraction from wrapping. `out` is appended to, with the
    // initialisation segment ahead of the fragments.
    out.push_back({.range = ByteRange{.start = 0, .end = index.init_end == 0 ? 0 : index.init_end - 1},
                   .url = address,
                   .init = true});
    for (auto const& f : index.fragments) {
        // The walk made offset + size without passing 64 bits, so the last byte fits too.
        out.push_back({.duration = f.duration,
                       .range = ByteRange{.start = f.offset, .end = f.size == 0 ? f.offset : f.offset + f.size - 1},
                       .url = address});
    }
}

MediaResult<std::vector<SegmentRef>> fragment_segments(std::vector<SiteFragment> const& fragments)
{
    std::vector<SegmentRef> out;
    out.reserve(fragments.size());
    for (auto const& f : fragments) {
        auto address = site_address(f.url);
        if (!address) return zorv::unexpected(std::move(address.error()));
        if (f.range && f.range->end && *f.range->end < f.range->start)
            return zorv::unexpected(
                MediaError::parse(fmt::format("bad byte range {}-{} in {}", f.range->start, *f.range->end, f.url)));
        out.push_back({.duration = f.duration, .range = f.range, .url = address->href(), .init = !f.duration});
    }
    return out;
}

namespace {

// The first `PlainProbeBytes` of the file, or why they could not be had.
rt::Task<MediaResult<std::string>> plain_head(http::Client const& client, http::Headers headers, std::string href)
{
    http::Request request{.url = href};
    for (auto& [name, value] : headers) {
        // The caller's own range would contradict the one added below.
        if (name == "range") continue;
        // Credentials stay with the address's own origin, also across redirects.
        auto& into = (name == "cookie" || name == "authorization") ? request.origin_headers : request.headers;
        into.emplace_back(std::move(name), std::move(value));
    }
    request.headers.emplace_back("range", fmt::format("bytes=0-{}", PlainProbeBytes - 1));
    auto response = co_await client.send(std::move(request));
    if (!response) co_return zorv::unexpected(MediaError::http(fmt::format("{}: {}", href, response.error().message)));
    if (response->status() < 200 || response->status() > 299)
        co_return zorv::unexpected(MediaError::http(fmt::format("{}: HTTP {}", href, response->status())));
    // A server that ignores the range sends the whole file; only its head is read.
    std::string head;
    while (head.size() < PlainProbeBytes) {
        auto chunk = co_await response->next_chunk(PlainProbeLimit);
        if (!chunk) co_return zorv::unexpected(MediaError::http(fmt::format("{}: {}", href, chunk.error().message)));
        // An empty chunk is the end of the body: a file shorter than the probe is handed on as it
        // is.
        if (chunk->empty()) break;
        head.append(chunk->data(), chunk->size());
    }
    // The rest of a whole-file answer is not wanted, and the last chunk may have run past the
    // limit, hence the cut below.
    response->abort();
    if (head.size() > PlainProbeBytes) head.resize(PlainProbeBytes);
    co_return head;
}

}  // namespace

rt::Task<MediaResult<PlainFile>> probe_plain_file(http::Client const& client, http::Headers headers,
                                                  url::Url const& address, std::string_view kind)
{
    using namespace asio::experimental::awaitable_operators;
    // Copies taken before the first wait, so what follows does not depend on `address` or the text
    // behind `kind` staying alive. `client` is still used by reference and has to outlive the
    // task.
    std::string const href = address.href();
    std::string const kind_text{kind};
    asio::steady_timer timer{co_await asio::this_coro::executor, PlainProbeLimit};
    auto fetch = plain_head(client, std::move(headers), href);
    auto expiry = timer.async_wait(asio::use_awaitable);
    // The first to finish cancels the other. An error from `plain_head` comes back as a value, not
    // an exception, so it also counts as finishing and is passed on without waiting for the timer.
    // Index 1 means that the timer won.
    auto raced = co_await (std::move(fetch) || std::move(expiry));
    if (raced.index() == 1)
        co_return zorv::unexpected(
            MediaError::http(fmt::format("{}: no answer within {} seconds", href, PlainProbeLimit.count())));
    auto& head = std::get<0>(raced);
    if (!head) co_return zorv::unexpected(std::move(head.error()));
    auto index = mp4_top_boxes(*head);
    if (!index)
        co_return zorv::unexpected(
            MediaError::parse(fmt::format("{}: a plain file without an index of its fragments", kind_text)));
    PlainFile file;
    index_segments(*index, href, file.segments);
    for (auto const& f : index->fragments) file.duration += f.duration;
    co_return file;
}

}  // namespace zorv_media::resolve
