/*
 * Turns the end of a ZIP archive into a list of entries, reading little more than its directory.
 * `read_listing` fetches the tail, finds the end record in it, lets a ZIP64 record replace that
 * record's numbers, and hands the directory bytes to `parse_directory`. Each entry is built there
 * from its fixed part, then its extra fields, then its DOS time if no better one was found.
 * `RangeReader` stands between the listing and the source and answers from the tail where it can.
 * The sources at the end serve the same kind of read from a file, a server or a half-finished
 * download.
 */
#include "core/adds/zippreview.hpp"

#include "core/adds/sources.hpp"
#include "core/base/text.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/os_error.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <limits>

namespace zorv_core::zippreview {

namespace asio = boost::asio;

namespace {

// Signatures are compared after a little-endian read, so this one stands in the file as the bytes
// 50 4b 05 06, "PK" and then 5 and 6.
constexpr std::uint32_t EndRecordSignature = 0x06054b50;
constexpr std::uint32_t Zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t Zip64EndSignature = 0x06064b50;
constexpr std::uint32_t DirectoryRecordSignature = 0x02014b50;
// Lengths of the fixed parts only; names, extra fields and comments follow them and are counted
// separately.
constexpr std::size_t EndRecordBytes = 22;
constexpr std::size_t Zip64LocatorBytes = 20;
constexpr std::size_t Zip64EndBytes = 56;
constexpr std::size_t DirectoryRecordBytes = 46;

constexpr std::uint16_t UnicodePathField = 0x7075;
constexpr std::uint16_t ExtendedTimeField = 0x5455;
constexpr std::uint16_t Zip64Field = 0x0001;

constexpr std::string_view NotAZip = "this is not a ZIP archive (no end-of-central-directory record)";

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> Cp437High{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Little-endian numbers at an offset the caller has checked.
std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint64_t v = 0;
    // Goes from the last byte to the first: 34 12 gives 0x12, then 0x1234. The cast keeps a byte
    // of 0x80 or more from being sign-extended over the higher bits.
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}
std::uint16_t le16(std::string_view b, std::size_t at) { return static_cast<std::uint16_t>(le(b, at, 2)); }
std::uint32_t le32(std::string_view b, std::size_t at) { return static_cast<std::uint32_t>(le(b, at, 4)); }
std::uint64_t le64(std::string_view b, std::size_t at) { return le(b, at, 8); }

bool all_ascii(std::string_view bytes)
{
    // The loop variable is unsigned because a plain char may be signed, and then no byte would
    // compare as 0x80 or more.
    for (unsigned char c : bytes)
        if (c >= 0x80) return false;
    return true;
}

std::uint32_t crc32_of(std::string_view bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    // The name is at most 65,535 bytes, well within uInt.
    crc = crc32(crc, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return static_cast<std::uint32_t>(crc);
}

// The DOS date and time as local time, in Unix milliseconds; none for an impossible reading or
// one the local clock never shows.
std::optional<std::int64_t> dos_time(std::uint16_t date, std::uint16_t time)
{
    // Seven bits of years since 1980, four of month, five of day: 0x5A21 gives 45, 1 and 1, which
    // is 1 January 2025.
    int const year = 1980 + (date >> 9);
    unsigned const month = (date >> 5) & 0x0F;
    unsigned const day = date & 0x1F;
    int const hour = time >> 11;
    int const minute = (time >> 5) & 0x3F;
    int const halves = time & 0x1F;
    // Seconds are stored halved in five bits, so 30 and 31 would mean 60 and 62; both become 59
    // instead of losing the whole time.
    int const second = halves >= 30 ? 59 : halves * 2;
    std::chrono::year_month_day const ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    // The bit fields can hold values no calendar has, such as month 0 or 15, day 0, hour 31 or
    // minute 63.
    if (!ymd.ok() || hour >= 24 || minute >= 60) return std::nullopt;
    auto const instant = zorv_platform::instant_of_local(ymd, hour, minute, second);
    if (!instant) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
}

// Reads ranges after the tail, serving those inside it from memory.
class RangeReader {
public:
    // The source is kept by reference and must outlive the reader.
    RangeReader(ZipSource& source, std::uint64_t tail_offset, std::string tail)
        : source_{source}, tail_offset_{tail_offset}, tail_{std::move(tail)}
    {
    }

    std::string const& tail() const { return tail_; }
    std::uint64_t tail_offset() const { return tail_offset_; }

    // Gives exactly `length` bytes or an error, so callers may index into the result without
    // checking its size again.
    rt::Task<zorv::Expected<std::string>> read(std::uint64_t offset, std::uint64_t length)
    {
        // Written as a subtraction because the sum itself could wrap; past this point `offset +
        // length` cannot.
        if (offset > std::numeric_limits<std::uint64_t>::max() - length)
            co_return zorv::unexpected(std::string{"damaged ZIP archive (offset out of range)"});
        // With a tail of 500 bytes from offset 1000, a read of 200 at 1100 is cut out at position
        // 100. A read of 200 at 900 begins before the tail and goes to the source whole.
        if (offset >= tail_offset_ && offset + length <= tail_offset_ + tail_.size())
            co_return tail_.substr(static_cast<std::size_t>(offset - tail_offset_), static_cast<std::size_t>(length));
        auto got = co_await source_.read(offset, length);
        if (!got) co_return zorv::unexpected(std::move(got).error());
        // A source may give fewer bytes at its end, but here that means the archive points past
        // what exists.
        if (got->size() < length)
            co_return zorv::unexpected(fmt::format("short read: {} of {} bytes at {}", got->size(), length, offset));
        got->resize(static_cast<std::size_t>(length));
        co_return std::move(*got);
    }

private:
    ZipSource& source_;
    std::uint64_t tail_offset_ = 0;
    std::string tail_;
};

// The extra fields of one directory record: what they change in the entry.
void apply_extra_fields(std::string_view extra, std::string_view raw_name, ZipEntry& entry, std::uint32_t size32,
                        std::uint32_t compressed32)
{
    std::size_t at = 0;
    // Each field is a two-byte id, a two-byte length and the data. `at` never passes the end, so
    // the subtraction does not wrap, and fewer than four bytes left over are ignored.
    while (extra.size() - at >= 4) {
        auto const id = le16(extra, at);
        std::size_t const length = le16(extra, at + 2);
        at += 4;
        // A field longer than what is left ends the walk; the fields before it keep their effect.
        if (length > extra.size() - at) break;
        auto const data = extra.substr(at, length);
        at += length;
        switch (id) {
        case UnicodePathField:
            // The data is a version byte, the CRC-32 of the name in the record, and the UTF-8
            // name. The CRC ties the two names together: if a tool renamed the entry and left this
            // field behind, it no longer matches and the old name is not used.
            if (data.size() >= 6 && data[0] == 1 && le32(data, 1) == crc32_of(raw_name)) {
                auto const name = data.substr(5);
                if (text::is_valid_utf8(name)) entry.name = std::string{name};
            }
            break;
        case ExtendedTimeField:
            // Bit 0 of the first byte says that a modification time follows. It is read as signed
            // seconds, so times before 1970 come out negative, and `parse_directory` then leaves
            // the DOS time unused.
            if (data.size() > 4 && (static_cast<unsigned char>(data[0]) & 1) != 0) {
                auto const seconds = static_cast<std::int32_t>(le32(data, 1));
                entry.modified = std::int64_t{seconds} * 1000;
            }
            break;
        case Zip64Field: {
            // Only the sizes that did not fit in 32 bits are there, in this order.
            std::size_t taken = 0;
            // 0xFFFFFFFF in the record marks a size that was moved here. If both were moved, the
            // size is at 0 and the compressed size at 8; if only the compressed size was, it is at
            // 0.
            if (size32 == 0xFFFFFFFF && data.size() >= 8) {
                entry.size = le64(data, 0);
                taken = 8;
            }
            if (compressed32 == 0xFFFFFFFF && data.size() >= taken + 8) entry.compressed_size = le64(data, taken);
            break;
        }
        default: break;
        }
    }
}

// Walks the records by their own lengths until fewer bytes are left than a fixed part needs,
// whatever `count` says. An empty directory gives an empty list, not an error.
zorv::Expected<std::vector<ZipEntry>> parse_directory(std::string_view dir, std::uint64_t count)
{
    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<std::size_t>(std::min(count, MaxReservedEntries)));
    // Entries written together share their time; the local-time conversion is the costly step.
    std::optional<std::pair<std::uint32_t, std::optional<std::int64_t>>> last_time;
    std::size_t at = 0;
    while (dir.size() - at >= DirectoryRecordBytes) {
        auto const record = dir.substr(at);
        if (le32(record, 0) != DirectoryRecordSignature) {
            // After at least one record, other data just ends the list. In first place it means
            // the directory is not where it was worked out to be.
            if (!entries.empty()) break;
            return zorv::unexpected(std::string{"damaged ZIP archive (central directory not found)"});
        }
        auto const host = static_cast<unsigned char>(record[5]);
        auto const flags = le16(record, 8);
        auto const time = le16(record, 12);
        auto const date = le16(record, 14);
        auto const compressed32 = le32(record, 20);
        auto const size32 = le32(record, 24);
        std::size_t const name_length = le16(record, 28);
        std::size_t const extra_length = le16(record, 30);
        std::size_t const comment_length = le16(record, 32);
        auto const attributes = static_cast<unsigned char>(record[38]);
        std::size_t const whole = DirectoryRecordBytes + name_length + extra_length + comment_length;
        // Has to come before the name and the extra fields are cut out, since their lengths are
        // the archive's own claims.
        if (whole > record.size())
            return zorv::unexpected(std::string{"damaged ZIP archive (truncated central directory)"});

        auto const raw_name = record.substr(DirectoryRecordBytes, name_length);
        ZipEntry entry;
        // The name and both sizes are set before the extra fields are applied, because those may
        // replace them. The undecoded name is passed along as well, since the CRC in the Unicode
        // field covers those bytes.
        entry.name = decode_name(raw_name, (flags & 0x0800) != 0);
        entry.size = size32;
        entry.compressed_size = compressed32;
        apply_extra_fields(record.substr(DirectoryRecordBytes + name_length, extra_length), raw_name, entry, size32,
                           compressed32);
        // The DOS folder bit is believed only for these hosts. A separator at the end of the name
        // marks a folder for any host.
        bool const dos_like_host = host == 0 || host == 10 || host == 11 || host == 14;
        entry.is_dir =
            (dos_like_host && (attributes & 0x10) != 0) || entry.name.ends_with('/') || entry.name.ends_with('\\');
        // Only after the folder test: a shortened name ends in CutMark, and the separator at its
        // end would be gone.
        entry.name = bound_name(std::move(entry.name));
        if (!entry.modified) {
            std::uint32_t const stamp = std::uint32_t{date} << 16 | time;
            // Date and time together form the key. A time that cannot be converted is remembered
            // as none, so a run of such entries is not converted again either.
            if (!last_time || last_time->first != stamp) last_time.emplace(stamp, dos_time(date, time));
            entry.modified = last_time->second;
        }
        entries.push_back(std::move(entry));
        at += whole;
    }
    return entries;
}

}  // namespace

std::string bound_name(std::string name)
{
    // Counts levels from the left and remembers where the last one ended. "a/./b//c" has three
    // levels, and a separator at the end adds none.
    std::size_t levels = 0;
    std::size_t kept_end = 0;  // where the last level counted so far ends
    for (std::size_t at = 0; at < name.size();) {
        auto const end = std::min(name.find_first_of("/\\", at), name.size());
        auto const level = std::string_view{name}.substr(at, end - at);
        if (!level.empty() && level != ".") {
            // Reached only when a level beyond the limit really exists. The mark is joined to the
            // last kept level, so it does not form another one.
            if (levels == MaxNameLevels) {
                name.resize(kept_end);
                name += CutMark;
                break;
            }
            ++levels;
            kept_end = end;
        }
        at = end + 1;
    }
    if (name.size() > MaxNameBytes) {
        // Leaves at most 4096 - 3 = 4093 bytes before the mark. If a two-byte character starts at
        // 4092, the byte at 4093 continues it, so the cut moves back to 4092 and drops it whole. A
        // mark set by the level cut lies behind this point, so the name ends in one mark.
        auto cut = MaxNameBytes - CutMark.size();
        // Back to the first byte of the character the cut falls in.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
        name += CutMark;
    }
    return name;
}

std::string decode_name(std::string_view bytes, bool utf8_flag)
{
    // Valid UTF-8 is preferred even without the flag, so code page 437 text that happens to form
    // valid UTF-8 is read as UTF-8.
    if (utf8_flag || all_ascii(bytes) || text::is_valid_utf8(bytes)) return text::utf8_lossy(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    // Bytes below 0x80 stay as they are; the others index the table from 0, so 0x81 takes element
    // 1, U+00FC.
    for (unsigned char c : bytes) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            text::append_utf8(out, Cp437High[c - 0x80]);
    }
    return out;
}

rt::Task<zorv::Expected<ZipListing>> read_listing(ZipSource& source)
{
    auto const total = source.size();
    if (total < EndRecordBytes) co_return zorv::unexpected(std::string{"the file is too small to be a ZIP archive"});

    // An archive shorter than the limit is read whole from offset 0, and the later reads are then
    // served from memory.
    auto const tail_length = std::min(total, MaxTailBytes);
    auto const tail_offset = total - tail_length;
    auto tail_read = co_await source.read(tail_offset, tail_length);
    if (!tail_read) co_return zorv::unexpected(std::move(tail_read).error());
    // Surplus bytes would shift the search for the end record, which starts from the end of the
    // tail.
    if (tail_read->size() > tail_length) tail_read->resize(static_cast<std::size_t>(tail_length));
    RangeReader reader{source, tail_offset, std::move(*tail_read)};
    // A view into the reader's own string, so the reader must stay in place while `p` and `tail`
    // are in use.
    std::string_view const tail = reader.tail();
    if (tail.size() < EndRecordBytes) co_return zorv::unexpected(std::string{NotAZip});

    // The end record nearest to the end whose comment fits in what was read.
    std::optional<std::size_t> found;
    // The test runs before the decrement, so position 0 is tried too. For a tail of 100 bytes `p`
    // starts at 79 and the first position tried is 78, where 22 bytes just fit.
    for (std::size_t p = tail.size() - EndRecordBytes + 1; p-- > 0;) {
        if (le32(tail, p) == EndRecordSignature && p + EndRecordBytes + le16(tail, p + 20) <= tail.size()) {
            found = p;
            break;
        }
    }
    if (!found) co_return zorv::unexpected(std::string{NotAZip});
    std::size_t const p = *found;

    ZipListing listing;
    // The end record has no UTF-8 flag for its comment, so the encoding is judged from the bytes.
    listing.comment = decode_name(tail.substr(p + EndRecordBytes, le16(tail, p + 20)), false);
    std::uint64_t directory_size = le32(tail, p + 12);
    std::uint64_t count = le16(tail, p + 10);
    std::uint64_t directory_end = tail_offset + p;

    // The locator stands directly before the end record. The first test keeps `p -
    // Zip64LocatorBytes` from wrapping when the tail holds too little before it.
    if (p >= Zip64LocatorBytes && le32(tail, p - Zip64LocatorBytes) == Zip64LocatorSignature) {
        // Byte 8 of the 20-byte locator, the offset of the ZIP64 end record.
        auto const located = le64(tail, p - 12);
        // The first comparison must come first, as `total - located` would wrap for an offset past
        // the end.
        if (located > total || total - located < Zip64EndBytes)
            co_return zorv::unexpected(std::string{"damaged ZIP64 archive (bad end-of-central-directory locator)"});
        auto record = co_await reader.read(located, Zip64EndBytes);
        if (!record) co_return zorv::unexpected(std::move(record).error());
        if (le32(*record, 0) != Zip64EndSignature)
            co_return zorv::unexpected(std::string{"damaged ZIP64 archive (no ZIP64 end-of-central-directory record)"});
        count = le64(*record, 32);
        directory_size = le64(*record, 40);
        // The ZIP64 record lies between the directory and the locator, so the directory ends where
        // that record starts.
        directory_end = located;
    }

    // Checked before the read, because the size decides how much is fetched and held in memory.
    if (directory_size > MaxDirectoryBytes)
        co_return zorv::unexpected(
            fmt::format("the archive's table of contents is too large ({} bytes)", directory_size));
    if (directory_size > directory_end)
        co_return zorv::unexpected(std::string{"damaged ZIP archive (central directory size is larger than the file)"});

    // With the end at 9000 and a size of 800 the directory is read from 8200, whatever offset the
    // archive records.
    auto directory = co_await reader.read(directory_end - directory_size, directory_size);
    if (!directory) co_return zorv::unexpected(std::move(directory).error());
    auto entries = parse_directory(*directory, count);
    if (!entries) co_return zorv::unexpected(std::move(entries).error());

    listing.entries = std::move(*entries);
    // ZIP64 sizes are whatever the archive claims: the sum stops at the largest number.
    constexpr auto Most = std::numeric_limits<std::uint64_t>::max();
    for (auto const& entry : listing.entries)
        if (!entry.is_dir)
            listing.total_size = entry.size > Most - listing.total_size ? Most : listing.total_size + entry.size;
    co_return listing;
}

// ---------------------------------------------------------------------------------------------
// Sources

zorv::Expected<std::unique_ptr<FileSource>> FileSource::open(std::filesystem::path path)
{
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    if (error)
        return zorv::unexpected(
            fmt::format("cannot read {}: {}", path.string(), zorv_platform::os_error_text(error.value())));
    return std::make_unique<FileSource>(std::move(path), size);
}

rt::Task<zorv::Expected<std::string>> FileSource::read(std::uint64_t offset, std::uint64_t length)
{
    // The job has its own copy of the path and opens the file anew, so no handle is held between
    // reads.
    auto job = [path = path_, offset, length]() -> zorv::Expected<std::string> {
        auto const fail = [&](std::string const& why) {
            return zorv::unexpected(fmt::format("cannot read {}: {}", path.string(), why));
        };
        auto file = zorv_platform::File::open(path);
        if (!file) return fail(file.error());
        // The listing asks for at most the tail or the directory, both bounded.
        std::string out(static_cast<std::size_t>(length), '\0');
        std::size_t done = 0;
        // One call may return less than was asked for, so reading goes on until the buffer is full
        // or a read of 0 bytes marks the end of the file.
        while (done < out.size()) {
            auto const rest = std::as_writable_bytes(std::span{out}.subspan(done));
            auto const n = file->read_at(rest, offset + done);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            done += *n;
        }
        out.resize(done);
        return out;
    };
    co_return co_await rt::blocking(std::move(job));
}

rt::Task<zorv::Expected<std::string>> HttpRangeSource::fetch(std::uint64_t offset, std::uint64_t length)
{
    // A closed range names its last byte and so cannot be empty: 50 bytes at 100 are 100 to 149,
    // but 0 bytes would end before they start.
    if (length == 0) co_return std::string{};
    http_source::RangeSpec const range{offset, http_source::RangeSpec::End::closed, offset + length - 1};
    auto body = co_await source_->fetch_range(range);
    if (!body) co_return zorv::unexpected(adds::resume_error_text(body.error()));
    std::string out;
    while (out.size() < length) {
        // The whole read has its own limit around this loop. A chunk's own wait is set longer, so
        // that the read's limit always decides, with its one text: with the two equal, a body that
        // stalls right after its head ran both out together, and the text depended on which
        // completion ran first.
        auto chunk = co_await (*body)->next_chunk(limit_ + std::chrono::seconds{1});
        if (!chunk) co_return zorv::unexpected(adds::resume_error_text(chunk.error()));
        // An empty chunk is the end of the body. The short result is returned as it is, and
        // `RangeReader` turns it into an error.
        if (chunk->empty()) break;
        // A server may send more than the range asked for; the rest is dropped.
        auto const wanted = std::min<std::uint64_t>(chunk->size(), length - out.size());
        out.append(chunk->data(), static_cast<std::size_t>(wanted));
    }
    co_return out;
}

rt::Task<zorv::Expected<std::string>> HttpRangeSource::read(std::uint64_t offset, std::uint64_t length)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, limit_};
    auto work = fetch(offset, length);
    // Whichever finishes first cancels the other. Index 0 holds the result of the fetch, index 1
    // means that the time ran out.
    auto result = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) co_return zorv::unexpected(std::string{"the server did not answer within 30 seconds"});
    co_return std::move(std::get<0>(result));
}

rt::Task<zorv::Expected<std::string>> PartialSource::read(std::uint64_t offset, std::uint64_t length)
{
    // A sum that would wrap could seem to lie inside a range, so such a read skips the file.
    if (file_ && offset <= std::numeric_limits<std::uint64_t>::max() - length) {
        for (auto const& range : file_->present) {
            // Offsets in the archive and in the partial file are the same. With ranges 0 to 1000
            // and 1000 to 2000, a read of 200 at 900 fits neither.
            if (offset >= range.start && offset + length <= range.end) {
                FileSource part{file_->path, size_};
                co_return co_await part.read(offset, length);
            }
        }
    }
    if (http_) co_return co_await http_->read(offset, length);
    co_return zorv::unexpected(std::string{NotDownloadedYet});
}

std::vector<PresentRange> present_ranges(std::span<store::SavedSegment const> rows)
{
    std::vector<PresentRange> out;
    for (auto const& row : rows) {
        // Negative numbers only come from a damaged row; it holds nothing usable.
        if (row.downloaded <= 0 || row.start < 0 || (row.end && *row.end < 0)) continue;
        auto const start = static_cast<std::uint64_t>(row.start);
        // Two non-negative signed numbers cannot overflow the unsigned sum. A row from 100 with 50
        // bytes reaches 150; if its last byte is 119, the range is cut to 100 to 120.
        auto end = start + static_cast<std::uint64_t>(row.downloaded);
        if (row.end) end = std::min(end, static_cast<std::uint64_t>(*row.end) + 1);
        // Drops a row whose own end lies before its start.
        if (end > start) out.push_back({start, end});
    }
    return out;
}

}  // namespace zorv_core::zippreview
