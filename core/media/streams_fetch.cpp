// The fetch of one segment: one request per attempt, the body written through a 256 KiB buffer
// into a file without a name, named the ".seg" file once its length is right (where the file
// system has no unnamed files, a ".part" file renamed); retries with a growing wait, and a pause
// shared by the whole download after a 429 or 503 with Retry-After.
#include "core/media/streams.hpp"

#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/http/http_date.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

namespace zorv_core::media::streams {

namespace asio = boost::asio;
namespace http = zorv_core::http;
namespace rt = zorv_core::rt;

namespace {

constexpr std::size_t SegmentWriteBuffer = 256 * 1024;

// The file of one attempt and how much of it is written.
struct SegmentOutput {
    zorv_platform::File file;
    std::uint64_t size = 0;
    bool named = false;  // made at the ".part" name, not without a name
};
using SegmentFile = std::shared_ptr<SegmentOutput>;

bool visible_ascii(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

std::optional<std::uint64_t> content_length_of(http::Response const& response)
{
    auto const value = response.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    auto const [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc{} || end != value->data() + value->size()) return std::nullopt;
    return length;
}

// The blocking part of an attempt's file work, each step one job on the blocking pool. The file
// is made by the first write, so a segment that fits the buffer is made, written, named and
// closed in one job. A file without a name costs the folder one entry, made when the segment is
// whole, and leaves nothing behind when the attempt or the program ends first. The ".part" file
// of a file system without such files is made anew, exclusively and without following links:
// whatever an earlier run or someone else left at its name is removed, never written through.
zorv::Expected<SegmentFile, std::string> segment_file(SegmentFile file, fs::path const& part)
{
    if (file) return file;
    auto unnamed = zorv_platform::File::create_unnamed(part.parent_path());
    if (!unnamed) return zorv::unexpected(std::move(unnamed).error());
    if (*unnamed) return std::make_shared<SegmentOutput>(SegmentOutput{.file = std::move(**unnamed)});
    auto made = zorv_platform::File::create_anew(part);
    if (!made) return zorv::unexpected(std::move(made).error());
    return std::make_shared<SegmentOutput>(SegmentOutput{.file = std::move(*made), .named = true});
}

rt::Task<std::optional<std::string>> write_segment_bytes(SegmentFile& file, fs::path path, std::vector<char>& buffer)
{
    if (buffer.empty()) co_return std::nullopt;
    auto job = [file, path = std::move(path), bytes = std::move(buffer)]() -> zorv::Expected<SegmentFile, std::string> {
        auto out = segment_file(file, path);
        if (!out) return out;
        auto written = (*out)->file.write_all_at(std::string_view{bytes.data(), bytes.size()}, (*out)->size);
        if (!written) return zorv::unexpected(std::move(written).error());
        (*out)->size += bytes.size();
        return out;
    };
    buffer = {};
    buffer.reserve(SegmentWriteBuffer);
    auto done = co_await rt::blocking(std::move(job));
    if (!done) co_return std::move(done).error();
    file = std::move(*done);
    co_return std::nullopt;
}

// One attempt. Nothing on success, else the attempt's error text; a cancellation throws.
rt::Task<std::optional<std::string>> fetch_segment(SegmentJob const& job, SegmentContext& ctx, std::uint64_t& counted)
{
    using namespace asio::experimental::awaitable_operators;

    http::Request request{.method = http::Method::get, .url = job.segment.url};
    // Parsed once for the headers it may carry and for the client's origin test.
    auto const target = url::parse(job.segment.url);
    if (target) request.origin = http::origin_of(*target);
    for (auto& [name, value] : segment_headers(ctx.headers, target ? &*target : nullptr, ctx.reference_url())) {
        if (name == "range") continue;  // the segment's own range decides
        bool const credential = name == "cookie" || name == "authorization";
        (credential ? request.origin_headers : request.headers).emplace_back(name, value);
    }
    auto const& range = job.segment.range;
    if (range) request.headers.emplace_back("range", range->header_value());

    asio::steady_timer head_timer{co_await asio::this_coro::executor, SegmentWaitLimit};
    auto send = ctx.client->send(std::move(request));
    auto raced = co_await (std::move(send) || head_timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return "request timed out";
    auto& answer = std::get<0>(raced);
    if (!answer) co_return answer.error().message;
    auto& response = *answer;

    int const status = response.status();
    if (status < 200 || status > 299) {
        if (status == 503 || status == 429) {
            auto const value = response.header("retry-after");
            if (value && visible_ascii(*value)) {
                auto const now = ctx.clock->unix_ms();
                auto const seconds = now >= 0 ? now / 1000 : -((-now + 999) / 1000);
                if (auto wait = http::retry_after_seconds(*value, seconds)) {
                    auto const capped = std::min<std::uint64_t>(*wait, static_cast<std::uint64_t>(MaxPause.count()));
                    ctx.pause_until(std::chrono::seconds{capped});
                }
            }
        }
        co_return fmt::format("HTTP {}", status);
    }

    std::optional<std::uint64_t> expected;
    if (range && range->end) {
        // Readers keep end >= start; a length that does not fit in 64 bits is never checked.
        std::uint64_t span = 0;
        if (*range->end < range->start) {
            expected = 1;
        } else if (!__builtin_add_overflow(*range->end - range->start, std::uint64_t{1}, &span)) {
            expected = span;
        }
    } else if (!range) {
        expected = content_length_of(response);
    }
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> limit;
    if (status != 206 && range) {
        // The server sent the whole resource: our part starts `start` bytes in.
        skip = range->start;
        if (range->end) limit = expected;
    }

    SegmentFile file;
    std::vector<char> buffer;
    buffer.reserve(SegmentWriteBuffer);

    while (!(limit && *limit == 0)) {
        auto chunk = co_await response.next_chunk(SegmentWaitLimit);
        if (!chunk) {
            if (chunk.error().kind == http::ErrorKind::timed_out) co_return "no data for 30 s";
            co_return chunk.error().message;
        }
        if (chunk->empty()) break;
        auto piece = *chunk;
        auto const dropped = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), skip));
        piece = piece.subspan(dropped);
        skip -= dropped;
        if (limit) {
            auto const kept = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *limit));
            piece = piece.first(kept);
            *limit -= kept;
        }
        if (piece.empty()) continue;
        // The piece is only valid until the next read; keep it before any other wait.
        if (buffer.size() + piece.size() > SegmentWriteBuffer) {
            if (auto failed = co_await write_segment_bytes(file, job.temp_path, buffer)) co_return "write: " + *failed;
        }
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        co_await ctx.host->throttle(piece.size());
        counted += piece.size();
        ctx.progress->downloaded += piece.size();
        report_progress(*ctx.progress, false);
    }
    response.abort();  // a limit may leave a body unread; the connection is not reused then

    // The last bytes, the name and the close in one job on the blocking pool.
    bool const whole = !expected || counted == *expected;
    auto finish = [made = std::move(file), bytes = std::move(buffer), whole, from = job.temp_path,
                   to = job.final_path]() -> std::optional<std::string> {
        auto opened = segment_file(made, from);
        if (!opened) return "write: " + std::move(opened).error();
        auto const& file = *opened;
        if (!bytes.empty()) {
            auto written = file->file.write_all_at(std::string_view{bytes.data(), bytes.size()}, file->size);
            if (!written) return "write: " + std::move(written).error();
            file->size += bytes.size();
        }
        if (!file->named) {
            // Named before the close, which needs the open file; a close that then fails takes
            // the name away again.
            if (whole) {
                auto linked = file->file.link_as(to);
                if (!linked) return "name: " + std::move(linked).error();
            }
            auto closed = file->file.close();
            if (!closed && whole) {
                std::error_code ignored;
                fs::remove(to, ignored);
            }
            if (!closed) return "write: " + std::move(closed).error();
            return std::nullopt;
        }
        auto closed = file->file.close();
        if (!closed) return "write: " + std::move(closed).error();
        if (!whole) return std::nullopt;
        std::error_code error;
        fs::rename(from, to, error);
        if (error) return "rename: " + error.message();
        return std::nullopt;
    };
    if (auto failed = co_await rt::blocking(std::move(finish))) co_return *failed;
    if (!whole) co_return fmt::format("incomplete: got {} of {} bytes", counted, *expected);
    co_return std::nullopt;
}

std::string tenths_of_seconds(zorv_core::clock::Clock::duration delay)
{
    auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    return fmt::format("{:.1f}", static_cast<double>(nanoseconds) / 1e9);
}

}  // namespace

rt::Task<MediaResult<void>> download_segment(SegmentJob job, std::shared_ptr<SegmentContext> ctx)
{
    auto& progress = *ctx->progress;
    std::uint32_t const max_attempts = std::max<std::uint32_t>(ctx->max_attempts, 1);
    std::uint32_t attempt = 0;
    std::uint64_t counted = 0;
    bool in_attempt = false;
    try {
        while (true) {
            if (auto wait = ctx->pause_remaining()) co_await ctx->clock->sleep(*wait, ctx->cancel);
            if (ctx->cancel.cancelled()) break;
            ++attempt;
            progress.active += 1;
            counted = 0;
            in_attempt = true;
            auto failed = co_await fetch_segment(job, *ctx, counted);
            in_attempt = false;
            progress.active -= 1;
            if (!failed) {
                progress.segments_done += 1;
                progress.done_bytes += counted;
                report_progress(progress, false);
                co_return MediaResult<void>{};
            }
            progress.downloaded -= counted;
            std::error_code ignored;
            fs::remove(job.temp_path, ignored);
            // The client ends a cancelled wait with an error of its own: that is a stop, not a
            // failure to retry or report.
            if (ctx->cancel.cancelled()) co_return zorv::unexpected(MediaError::cancelled());
            if (attempt < max_attempts) {
                auto delay = zorv_core::clock::Clock::duration{retry_backoff(attempt)};
                if (auto pause = ctx->pause_remaining()) delay = std::max(delay, *pause);
                ctx->host->log(fmt::format("Segment {} failed: {} — retrying in {} s ({}/{})", job.number, *failed,
                                           tenths_of_seconds(delay), attempt, max_attempts));
                co_await ctx->clock->sleep(delay, ctx->cancel);
                continue;
            }
            ctx->host->log(
                fmt::format("Segment {} failed: {} (giving up after {} attempts)", job.number, *failed, attempt));
            co_return zorv::unexpected(
                MediaError::http(fmt::format("segment {} ({}): {}", job.number, job.segment.url, *failed)));
        }
    } catch (...) {
        if (!rt::is_cancellation(std::current_exception())) throw;
    }
    if (in_attempt) {
        progress.active -= 1;
        progress.downloaded -= counted;
    }
    std::error_code ignored;
    fs::remove(job.temp_path, ignored);
    co_return zorv::unexpected(MediaError::cancelled());
}

}  // namespace zorv_core::media::streams
