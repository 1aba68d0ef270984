// The link reader by file type: the dispatch on content and name, ZIP containers (office files
// through their XML and relationship parts), compound documents, PDFs and binary property lists.
#include "core/adds/importexport.hpp"
#include "core/adds/linkfile.hpp"
#include "core/adds/linkfile_detail.hpp"
#include "core/base/charset.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace zorv_core::linkfile {
namespace {

// These leading bytes decide the reader before the file name gets a say, so a ZIP file named
// "page.html" is still opened as an archive. A signature counts only at offset 0. extract_file
// tests for the same four that extract_binary handles, and a new one has to be added in both
// places.
constexpr std::string_view ZipSignature{"PK\x03\x04", 4};
constexpr std::string_view PdfSignature{"%PDF-"};
constexpr std::string_view PlistSignature{"bplist"};
constexpr std::string_view CompoundSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// ---------------------------------------------------------------------------------------------
// ZIP containers

struct ZipDeleter {
    // Discarding closes the archive without writing anything back and also releases the source
    // that the archive took over when it was opened.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    // An entry has to be closed before its archive goes away. read_zip gets that order by holding
    // the entry inside the loop and the archive outside it.
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Chooses the scanner for an entry: csv also cuts addresses at ',' and ';', html honours a base
// element and HTML rules, xml does neither, and skip leaves the entry unopened.
enum class EntryType { skip, plain, csv, html, xml };

// Expects a name already in lower case, since the comparisons are exact.
EntryType entry_type(std::string const& lower_name)
{
    // Tested on the name itself, before the extension is asked for, so that "_rels/.rels", which
    // is nothing but a suffix after its folder, counts as XML. Relationship parts are where office
    // files keep the targets of their links.
    if (lower_name.ends_with(".rels")) {
        return EntryType::xml;
    }
    std::string const extension = local_names::file_extension(lower_name);
    if (extension == "txt" || extension == "json") {
        return EntryType::plain;
    }
    if (extension == "csv") {
        return EntryType::csv;
    }
    if (extension == "htm" || extension == "html" || extension == "xhtml") {
        return EntryType::html;
    }
    if (extension == "xml" || extension == "vml") {
        return EntryType::xml;
    }
    return EntryType::skip;
}

// Reads at most `limit` decompressed bytes of an entry; a read error keeps what came before it.
std::string read_entry(zip_file_t* file, std::size_t limit)
{
    std::string data;
    std::array<char, 64 * 1024> chunk{};
    while (data.size() < limit) {
        // Asking for no more than is left keeps the result within the limit: with a limit of 100
        // KiB and full reads, the first asks for 65,536 bytes and the second for 36,864.
        std::size_t const want = std::min(chunk.size(), limit - data.size());
        zip_int64_t const got = zip_fread(file, chunk.data(), want);
        // Zero is the end of the entry and a negative value an error; both end the loop with the
        // data so far.
        if (got <= 0) {
            break;
        }
        data.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return data;
}

// Reads a little-endian number of up to 8 bytes, so the bytes 34 12 give 0x1234. There is no
// bounds check: the caller must have made sure that `at + width` lies within `bytes`.
std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return v;
}

// How much of an archive libzip gets to see. It reads the whole central directory when it
// opens an archive, allocating for every entry, and a 100 MiB file can list two million of
// them; only the first MaxZipEntries are looked at, so an archive listing more is shown as its
// bytes up to the end of those entries followed by an end record that lists just them. Any
// surprise in the directory leaves the archive whole, for libzip to judge.
struct ZipView {
    std::size_t kept = 0;      // bytes of the archive shown
    std::string end_record{};  // the new end record; empty when the archive is shown whole
};

// Finds the end record, takes the entry count and directory offset from it or from its ZIP64
// counterpart, then steps over MaxZipEntries directory entries to learn where to cut. The file
// bytes are not copied; only the 22-byte replacement record is built.
ZipView limit_directory(std::string_view bytes)
{
    ZipView whole{bytes.size(), {}};
    constexpr std::size_t EndRecord = 22;
    if (bytes.size() < EndRecord) {
        return whole;
    }
    // The end record is 22 bytes followed by a comment of at most 65,535, so it cannot start
    // earlier than this. In a file of 100,000 bytes the earliest start is 100,000 - 22 - 65,535 =
    // 34,443. Shorter files are searched from 0, which also keeps the subtraction from wrapping.
    std::size_t const search_from = bytes.size() > EndRecord + 0xFFFF ? bytes.size() - EndRecord - 0xFFFF : 0;
    std::size_t const end = bytes.rfind(std::string_view("PK\x05\x06", 4));
    if (end == std::string_view::npos || end < search_from || end + EndRecord > bytes.size()) {
        return whole;
    }
    std::uint64_t count = read_le(bytes, end + 10, 2);
    std::uint64_t directory = read_le(bytes, end + 16, 4);
    // A field filled with ones says that the real value did not fit and stands in the ZIP64
    // record.
    if (count == 0xFFFF || directory == 0xFFFFFFFF) {
        // ZIP64: the locator just before the end record points at the larger end record.
        if (end < 20 || bytes.substr(end - 20, 4) != std::string_view("PK\x06\x07", 4)) {
            return whole;
        }
        // The locator is 20 bytes long and holds the offset of the ZIP64 end record at its byte 8.
        std::uint64_t const record = read_le(bytes, end - 20 + 8, 8);
        // The offset is compared with the size first, because the subtraction after it would wrap
        // for an offset past the end. The 56 bytes required here cover the two 8-byte reads at 32
        // and 48 below.
        if (record > bytes.size() || bytes.size() - record < 56 ||
            bytes.substr(record, 4) != std::string_view("PK\x06\x06", 4)) {
            return whole;
        }
        count = read_le(bytes, record + 32, 8);
        directory = read_le(bytes, record + 48, 8);
    }
    // Archives within the limit need no cut. The test on the offset also makes `bytes.size() - at`
    // valid for the first step of the walk.
    if (count <= MaxZipEntries || directory >= bytes.size()) {
        return whole;
    }
    std::size_t at = directory;
    for (std::size_t entry = 0; entry < MaxZipEntries; ++entry) {
        if (bytes.size() - at < 46 || bytes.substr(at, 4) != std::string_view("PK\x01\x02", 4)) {
            return whole;
        }
        // A directory entry is 46 fixed bytes followed by its name, extra field and comment, whose
        // lengths stand at 28, 30 and 32. A 12-byte name with neither of the others moves on by 58
        // bytes.
        at += 46 + read_le(bytes, at + 28, 2) + read_le(bytes, at + 30, 2) + read_le(bytes, at + 32, 2);
        // Checked after each step so that the subtraction at the top of the next round cannot
        // wrap.
        if (at > bytes.size()) {
            return whole;
        }
    }
    // The new record has only 4-byte fields for the directory's size and offset. Neither can
    // exceed `at`, so this one test covers both.
    if (at > 0xFFFFFFFF) {
        return whole;
    }
    // Starting from zeros leaves the disk numbers and the comment length at 0, which describes a
    // single-part archive that ends right after this record.
    std::string record(EndRecord, '\0');
    record.replace(0, 4, "PK\x05\x06");
    auto const put = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            record[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    // Both counts, for this disk and in total, must agree. They are 2 bytes wide, so MaxZipEntries
    // has to stay below 0xFFFF, the value that would announce a ZIP64 record.
    put(8, MaxZipEntries, 2);
    put(10, MaxZipEntries, 2);
    put(12, at - directory, 4);
    put(16, directory, 4);
    return {at, std::move(record)};
}

// Fails only when the archive as a whole cannot be opened; an entry that cannot be read costs just
// its own links. Entries are inflated one at a time and scanned at once, so one entry's data is
// held at a time.
zorv::Expected<void> read_zip(std::string_view bytes, LinkSet& links)
{
    // libzip reads from these buffers without owning them (the 0 passed for freeing below), so
    // `bytes` and `view` must outlive the archive. Declaring `view` before `archive` ensures that
    // for the end record.
    ZipView const view = limit_directory(bytes);
    std::array<zip_buffer_fragment_t, 2> fragments{{
        {reinterpret_cast<zip_uint8_t*>(const_cast<char*>(bytes.data())), view.kept},
        {reinterpret_cast<zip_uint8_t*>(const_cast<char*>(view.end_record.data())), view.end_record.size()},
    }};
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_fragment_create(fragments.data(), view.end_record.empty() ? 1 : 2, 0, &error);
    if (source == nullptr) {
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        return zorv::unexpected(fmt::format("not a readable zip archive ({})", reason));
    }
    std::unique_ptr<zip_t, ZipDeleter> archive{zip_open_from_source(source, ZIP_RDONLY, &error)};
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open it belongs to the archive, and freeing it would release it twice.
    if (!archive) {
        zip_source_free(source);
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        return zorv::unexpected(fmt::format("not a readable zip archive ({})", reason));
    }
    zip_error_fini(&error);

    std::size_t budget = MaxInflatedPerFile;
    zip_int64_t const count = zip_get_num_entries(archive.get(), 0);
    // A negative count becomes 0. The cap is needed here as well, since limit_directory may have
    // left a long archive whole.
    std::size_t const looked_at = std::min<std::size_t>(count < 0 ? 0 : static_cast<std::size_t>(count), MaxZipEntries);
    // Stops early once the inflation budget is spent or the link set is full, as further entries
    // could add nothing.
    for (std::size_t index = 0; index < looked_at && budget > 0 && !links.truncated(); ++index) {
        char const* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        if (raw_name == nullptr) {
            continue;
        }
        // The type depends only on the ASCII end of the name, so a name in code page 437 needs
        // no decoding to be judged.
        std::string const name = text::ascii_lower(raw_name);
        if (name.empty() || name.ends_with('/') || name.ends_with('\\')) {
            continue;
        }
        EntryType const type = entry_type(name);
        if (type == EntryType::skip) {
            continue;
        }
        // Encrypted entries, unknown methods and damaged headers do not open; they are skipped.
        std::unique_ptr<zip_file_t, ZipFileDeleter> file{zip_fopen_index(archive.get(), index, 0)};
        if (!file) {
            continue;
        }
        std::string const data = read_entry(file.get(), std::min(budget, MaxInflatedPerEntry));
        // The budget counts inflated bytes, not decoded text. read_entry was given a limit no
        // larger than the budget, so this cannot go below zero.
        budget -= data.size();
        std::string const text = decode_text(data);
        switch (type) {
        case EntryType::plain: scan_plain(text, links, false); break;
        case EntryType::csv: scan_plain(text, links, true); break;
        case EntryType::html: scan_markup(text, links, true); break;
        case EntryType::xml: scan_markup(text, links, false); break;
        case EntryType::skip: break;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Compound documents (.doc, .xls, .ppt): the sector file system of the older office formats.
// Every stream is read (at most MaxInflatedPerEntry, MaxInflatedPerFile together) and its bytes
// scanned as UTF-16 text and as 8-bit text, since those formats keep their text in either form.
// Chains are followed at most as many steps as the file has sectors, so a looped chain ends.

constexpr std::uint32_t EndOfChain = 0xFFFFFFFE;
// Marks an unused sector. It ends a chain just as EndOfChain does, for tables where a chain runs
// into a free entry.
constexpr std::uint32_t FreeSector = 0xFFFFFFFF;
constexpr std::size_t DirectoryEntryBytes = 128;

// open() must succeed before scan() is called: it loads the tables and the directory that scan()
// walks. The object keeps only a view of the file, whose bytes must outlive it.
class CompoundFile {
public:
    explicit CompoundFile(std::string_view bytes) : bytes_(bytes) {}

    // The order is fixed by what depends on what: the header lists the sectors of the allocation
    // table, that table is needed to follow the directory, small-stream table and small-stream
    // chains, and the directory's first entry tells where the small streams lie.
    zorv::Expected<void> open()
    {
        // This covers the header reads below, whose last is the 109th table slot, ending at 0x4C +
        // 4 * 109 = 512. u16() has no bounds check of its own and relies on it.
        if (bytes_.size() < 512) {
            return fail("the header is cut short");
        }
        std::uint16_t const shift = u16(0x1E);
        std::uint16_t const mini_shift = u16(0x20);
        // Sectors are 512 bytes (shift 9) or 4,096 (shift 12). The small-sector shift must be 6,
        // because mini_chain() works with a fixed 64 bytes. 0xFFFE is the mark of little-endian
        // data.
        if ((shift != 9 && shift != 12) || mini_shift != 6 || u16(0x1C) != 0xFFFE) {
            return fail("the header is damaged");
        }
        sector_size_ = std::size_t{1} << shift;
        sector_count_ = bytes_.size() / sector_size_;  // an upper bound: the header takes one
        mini_cutoff_ = u32(0x38);

        // The allocation table's own sectors: 109 in the header, the rest in a chain of lists.
        std::vector<std::uint32_t> table_sectors;
        for (std::size_t i = 0; i < 109; ++i) {
            std::uint32_t const s = u32(0x4C + 4 * i);
            // Unused slots hold 0xFFFFFFFF, which is above any sector count, so this one test
            // drops them along with numbers pointing outside the file.
            if (s < sector_count_) {
                table_sectors.push_back(s);
            }
        }
        std::uint32_t list = u32(0x44);
        for (std::size_t steps = 0; list < sector_count_ && steps < sector_count_; ++steps) {
            std::size_t const at = offset(list);
            if (at + sector_size_ > bytes_.size()) {
                break;
            }
            // The last 4 bytes of a list sector are the number of the next list sector, not a
            // table sector. A 512-byte sector thus gives 127 numbers, with the link at byte 508.
            for (std::size_t i = 0; i + 1 < sector_size_ / 4; ++i) {
                std::uint32_t const s = u32(at + 4 * i);
                if (s < sector_count_) {
                    table_sectors.push_back(s);
                }
            }
            list = u32(at + sector_size_ - 4);
        }
        // No file needs more table sectors than it has sectors; the cut limits the work when lists
        // repeat numbers.
        table_sectors.resize(std::min(table_sectors.size(), sector_count_));
        for (std::uint32_t const s : table_sectors) {
            std::size_t const at = offset(s);
            if (at + sector_size_ > bytes_.size()) {
                continue;
            }
            // Entry i of the table belongs to sector i, so entries past the file's sector count
            // describe nothing and are left out, which also bounds the memory used.
            for (std::size_t i = 0; i < sector_size_ / 4 && fat_.size() < sector_count_; ++i) {
                fat_.push_back(u32(at + 4 * i));
            }
        }

        // No byte limit is needed, as chain() takes at most sector_count_ steps.
        directory_ = chain(u32(0x30), fat_, std::numeric_limits<std::size_t>::max());
        if (directory_.size() < DirectoryEntryBytes) {
            return fail("the directory is missing");
        }
        std::string const mini_table = chain(u32(0x3C), fat_, std::numeric_limits<std::size_t>::max());
        for (std::size_t i = 0; i + 4 <= mini_table.size(); i += 4) {
            mini_fat_.push_back(le32(mini_table, i));
        }
        // The root entry's stream holds the small streams.
        mini_stream_ = chain(le32(directory_, 0x74), fat_, MaxInflatedPerFile);
        return {};
    }

    // Walks the directory as a flat array rather than by its tree, so streams inside nested
    // storages are found without following any links between entries. Addresses met in more than
    // one reading are merged by the LinkSet.
    void scan(LinkSet& links)
    {
        std::size_t budget = MaxInflatedPerFile;
        // Entry 0 is the root, whose data is the container of small streams already loaded by
        // open(), so the walk starts at byte 128.
        for (std::size_t at = DirectoryEntryBytes; at + DirectoryEntryBytes <= directory_.size();
             at += DirectoryEntryBytes) {
            if (budget == 0 || links.truncated()) {
                return;
            }
            if (static_cast<unsigned char>(directory_[at + 0x42]) != 2) {
                continue;  // not a stream
            }
            std::uint64_t const size = le32(directory_, at + 0x78);
            std::size_t const limit = std::min<std::size_t>({size, budget, MaxInflatedPerEntry});
            std::uint32_t const start = le32(directory_, at + 0x74);
            // Streams below the cutoff lie in 64-byte pieces inside mini_stream_ and are numbered
            // by another table. With a cutoff of 4,096, a stream of 4,095 bytes is read there and
            // one of 4,096 from ordinary sectors.
            std::string const data = size < mini_cutoff_ ? mini_chain(start, limit) : chain(start, fat_, limit);
            budget -= data.size();
            scan_plain(charset::utf16_to_utf8(data, false), links, false);
            // UTF-16 text may begin at an odd byte of the stream, where the first reading pairs
            // the wrong bytes. Starting one byte later pairs them correctly.
            if (data.size() > 1) {
                scan_plain(charset::utf16_to_utf8(std::string_view(data).substr(1), false), links, false);
            }
            scan_plain(charset::windows_1252_to_utf8(data), links, false);
        }
    }

private:
    static zorv::Unexpected<std::string> fail(std::string_view reason)
    {
        return zorv::unexpected(fmt::format("not a readable compound document ({})", reason));
    }

    static std::uint32_t le32(std::string_view data, std::size_t at)
    {
        // A read past the end yields the end mark, so a damaged offset stops a chain instead of
        // reaching outside the data.
        if (at + 4 > data.size()) {
            return EndOfChain;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        }
        return v;
    }
    std::uint32_t u32(std::size_t at) const { return le32(bytes_, at); }
    // Unchecked: valid only for header offsets, after open() has confirmed 512 bytes.
    std::uint16_t u16(std::size_t at) const
    {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_[at]) |
                                          (static_cast<unsigned char>(bytes_[at + 1]) << 8));
    }
    // The header fills the place of one sector, so numbering starts after it: with 512-byte
    // sectors, sector 0 is at 512 and sector 3 at 2,048.
    std::size_t offset(std::uint32_t sector) const { return (static_cast<std::size_t>(sector) + 1) * sector_size_; }

    // The bytes of a chain of sectors, at most `limit` of them.
    std::string chain(std::uint32_t sector, std::vector<std::uint32_t> const& table, std::size_t limit) const
    {
        std::string out;
        for (std::size_t steps = 0; sector != EndOfChain && sector != FreeSector && steps < sector_count_ &&
                                    sector < table.size() && out.size() < limit;
             ++steps) {
            std::size_t const at = offset(sector);
            if (at >= bytes_.size()) {
                break;
            }
            // The smallest of three sizes is taken: a full sector, what the file still has (its
            // last sector may be cut short), and what the limit allows.
            out.append(bytes_.substr(at, std::min({sector_size_, bytes_.size() - at, limit - out.size()})));
            sector = table[sector];
        }
        return out;
    }

    // Follows a small stream as chain() does a large one, but the offsets are into mini_stream_,
    // which has no header: small sector 3 starts at 3 * 64 = 192.
    std::string mini_chain(std::uint32_t sector, std::size_t limit) const
    {
        constexpr std::size_t MiniSectorSize = 64;
        std::string out;
        for (std::size_t steps = 0;
             sector != EndOfChain && sector < mini_fat_.size() && steps < mini_fat_.size() && out.size() < limit;
             ++steps) {
            std::size_t const at = static_cast<std::size_t>(sector) * MiniSectorSize;
            if (at >= mini_stream_.size()) {
                break;
            }
            out.append(std::string_view(mini_stream_)
                           .substr(at, std::min({MiniSectorSize, mini_stream_.size() - at, limit - out.size()})));
            sector = mini_fat_[sector];
        }
        return out;
    }

    std::string_view bytes_;
    std::size_t sector_size_ = 512;
    std::size_t sector_count_ = 0;
    // Replaced by the header's value in open().
    std::uint32_t mini_cutoff_ = 4096;
    // The number of the sector that follows sector i in its chain, or an end mark; mini_fat_ holds
    // the same for small sectors.
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> mini_fat_;
    std::string directory_;
    std::string mini_stream_;
};

zorv::Expected<void> read_compound(std::string_view bytes, LinkSet& links)
{
    CompoundFile file(bytes);
    // The sole failure is a file whose structure cannot be opened; streams with broken chains just
    // give fewer bytes.
    if (auto opened = file.open(); !opened) {
        return opened;
    }
    file.scan(links);
    return {};
}

// ---------------------------------------------------------------------------------------------
// PDF

constexpr std::size_t MaxPdfString = 16'384;
// Bounds the steps back over white space, so that a file full of blanks and brackets does not cost
// a long walk per string.
constexpr std::size_t UriLookBack = 64;
// Used as the start of a stream's dictionary when no "obj" is found this close before it.
constexpr std::size_t StreamDictionaryWindow = 4'096;

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// A literal string from its "(": the bytes with escapes resolved and the position after its
// ")", or none when it does not close within MaxPdfString bytes.
struct LiteralString {
    std::string bytes;
    std::size_t end = 0;
};

// `open` must be the position of the "(". Balanced inner brackets belong to the string, so
// "(a(b)c)" gives "a(b)c"; the depth count tells the closing bracket from an inner one.
std::optional<LiteralString> read_literal(std::string_view content, std::size_t open)
{
    LiteralString out;
    std::size_t const limit = std::min(content.size(), open + 1 + MaxPdfString);
    int depth = 1;
    std::size_t at = open + 1;
    while (at < limit) {
        char const c = content[at++];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // Only the outermost ")" returns here; an inner one falls through and is kept as text.
            if (--depth == 0) {
                out.end = at;
                return out;
            }
        } else if (c == '\\') {
            if (at >= limit) {
                break;
            }
            char const e = content[at++];
            switch (e) {
            case 'b': out.bytes += '\b'; break;
            case 'f': out.bytes += '\f'; break;
            case 'n': out.bytes += '\n'; break;
            case 'r': out.bytes += '\r'; break;
            case 't': out.bytes += '\t'; break;
            // A backslash at the end of a line continues the string on the next, so the break adds
            // nothing. CR followed by LF is one break and both are consumed.
            case '\r':
                if (at < limit && content[at] == '\n') {
                    ++at;
                }
                break;
            case '\n': break;
            default:
                // One to three octal digits give a byte: "\101" is 1 * 64 + 0 * 8 + 1 = 65, the
                // letter A. Three digits can exceed a byte, and the mask then keeps the low 8
                // bits, so "\777" becomes 0xFF.
                if (e >= '0' && e <= '7') {
                    unsigned value = static_cast<unsigned>(e - '0');
                    for (int digits = 1; digits < 3 && at < limit && content[at] >= '0' && content[at] <= '7';
                         ++digits) {
                        value = value * 8 + static_cast<unsigned>(content[at++] - '0');
                    }
                    out.bytes += static_cast<char>(value & 0xFF);
                } else {
                    // For any other character only the backslash is dropped. This is how "\(",
                    // "\)" and "\\" arrive in the text without touching the depth.
                    out.bytes += e;
                }
            }
            continue;
        }
        out.bytes += c;
    }
    return std::nullopt;
}

// Whether "/URI" stands before the string at `open`, past white space only, within UriLookBack
// bytes and after `floor` (the end of the string before).
bool follows_uri_key(std::string_view content, std::size_t open, std::size_t floor)
{
    // Not going back past `floor` keeps a "/URI" written inside the previous string from being
    // taken for a key.
    std::size_t const limit = std::max(floor, open >= UriLookBack ? open - UriLookBack : 0);
    std::size_t at = open;
    while (at > limit && is_pdf_space(content[at - 1])) {
        --at;
    }
    // The first test leaves room for the four characters of the key above the limit, so `at - 4`
    // neither wraps nor reaches into the previous string.
    return at >= limit + 4 && content.substr(at - 4, 4) == "/URI";
}

// Bytes between two strings of one text-showing array: spacing numbers only.
bool only_spacing(std::string_view between)
{
    return std::all_of(between.begin(), between.end(),
                       [](char c) { return is_pdf_space(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

using text::hex_value;

// Inflates a zlib stream, keeping at most `limit` bytes of output; a damaged stream keeps what
// came out before the damage.
std::string inflate_limited(std::string_view data, std::size_t limit)
{
    std::string out;
    // The zeroed fields make zlib use its own allocator, and must be set before inflateInit.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return out;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // zlib counts its input in a uInt, so longer data is cut to what that type can hold.
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max()));
    std::array<char, 64 * 1024> chunk{};
    while (out.size() < limit) {
        std::size_t const want = std::min(chunk.size(), limit - out.size());
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(want);
        int const rc = inflate(&stream, Z_NO_FLUSH);
        // The output is taken before the result is looked at, because the call that reports the
        // end or an error may also have produced bytes.
        out.append(chunk.data(), want - stream.avail_out);
        if (rc != Z_OK) {
            break;  // the end, damage, or no progress possible
        }
    }
    inflateEnd(&stream);
    return out;
}

// The last occurrence of a needle that ends at or before a position, for positions that only
// grow: each needle's occurrences are walked once over the whole file.
class LastBefore {
public:
    LastBefore(std::string_view text, std::string_view needle) : text_(text), needle_(needle)
    {
        next_ = text_.find(needle_);
    }

    // The start of the last occurrence ending at or before `end`, or npos.
    std::size_t at(std::size_t end)
    {
        // The ends passed in must not decrease, as the search does not go back. With "obj" at 0
        // and 5, at(4) gives 0 and at(8) gives 5, since that one ends at exactly 8.
        while (next_ != std::string_view::npos && next_ + needle_.size() <= end) {
            last_ = next_;
            next_ = text_.find(needle_, next_ + 1);
        }
        return last_;
    }

private:
    std::string_view text_;
    std::string_view needle_;
    std::size_t next_ = std::string_view::npos;
    std::size_t last_ = std::string_view::npos;
};

// Scans the file as it stands for uncompressed objects, then finds compressed streams by searching
// for their keywords, without the cross-reference table, so a file with a damaged table can still
// be read.
void read_pdf(std::string_view bytes, LinkSet& links)
{
    scan_pdf(bytes, links);

    LastBefore obj(bytes, "obj");
    LastBefore flate(bytes, "/FlateDecode");
    LastBefore image(bytes, "/Image");
    LastBefore font(bytes, "/FontFile");
    LastBefore length1(bytes, "/Length1");
    // The test for npos comes first because npos, the largest value, would otherwise pass as a
    // position after `begin`.
    auto const within = [](std::size_t found, std::size_t begin) {
        return found != std::string_view::npos && found >= begin;
    };

    std::size_t budget = MaxInflatedPerFile;
    std::size_t at = 0;
    while (budget > 0 && !links.truncated()) {
        std::size_t const keyword = bytes.find("stream", at);
        if (keyword == std::string_view::npos) {
            break;
        }
        at = keyword + 6;
        // The "stream" inside "endstream" opens nothing.
        if (keyword >= 3 && bytes.substr(keyword - 3, 3) == "end") {
            continue;
        }
        std::size_t start = keyword + 6;
        bool line_end = false;
        if (start < bytes.size() && bytes[start] == '\r') {
            ++start;
            line_end = true;
        }
        if (start < bytes.size() && bytes[start] == '\n') {
            ++start;
            line_end = true;
        }
        // The keyword is followed by a line break where data begins; without one it is taken for
        // an ordinary word.
        if (!line_end) {
            continue;
        }
        std::size_t const window = keyword >= StreamDictionaryWindow ? keyword - StreamDictionaryWindow : 0;
        std::size_t const last_obj = obj.at(keyword);
        // The dictionary is taken to run from the last "obj" to the keyword, so that keys of an
        // earlier object are not counted for this stream.
        std::size_t const dictionary = within(last_obj, window) ? last_obj : window;
        // Only Flate streams are inflated. Those marked as images or embedded fonts are passed
        // over, so they use none of the budget.
        bool const wanted = within(flate.at(keyword), dictionary) && !within(image.at(keyword), dictionary) &&
                            !within(font.at(keyword), dictionary) && !within(length1.at(keyword), dictionary);
        if (!wanted) {
            continue;
        }
        std::size_t end = bytes.size();
        if (bytes.size() - start >= 9) {
            // The data is taken up to "endstream", or to the end of the file when that is absent.
            // A line break before the keyword does no harm, as zlib stops at the end of its own
            // data.
            end = std::min(bytes.find("endstream", start), bytes.size());
        }
        std::string const output =
            inflate_limited(bytes.substr(start, end - start), std::min(budget, MaxInflatedPerEntry));
        if (!output.empty()) {
            scan_pdf(output, links);
        }
        budget -= output.size();
        // Jumping past the data keeps a chance "stream" among compressed bytes from being taken
        // for a keyword.
        at = std::max(at, end);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string decode_pdf_string(std::string_view bytes)
{
    // FE FF is the byte order mark for big-endian UTF-16; it is not part of the text.
    if (bytes.starts_with("\xFE\xFF")) {
        return charset::utf16_to_utf8(bytes.substr(2), true);
    }
    std::string out;
    out.reserve(bytes.size());
    for (char const c : bytes) {
        // Without the mark, a byte is taken as the code point of the same number, so 0xE9 becomes
        // U+00E9, written as C3 A9.
        text::append_utf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

// Works in two passes: link targets written as hex strings first, then bracketed strings, which
// are either link targets or shown text. read_pdf calls it for the raw file and again for each
// non-empty inflated stream.
void scan_pdf(std::string_view bytes, LinkSet& links)
{
    detail::pdf_link_pattern().for_each(bytes, [&](detail::Pattern::Match const& m) {
        std::string decoded;
        int high = -1;
        for (char const c : m.groups.at(0).value_or(std::string_view{})) {
            int const v = hex_value(c);
            // The pattern lets white space through between digits; it is skipped here without
            // breaking up a pair, so "6 8" still gives 6 * 16 + 8 = 104, the letter h.
            if (v < 0) {
                continue;
            }
            if (high < 0) {
                high = v;
            } else {
                decoded += static_cast<char>(high * 16 + v);
                high = -1;
            }
        }
        if (high >= 0) {
            decoded += static_cast<char>(high);
        }
        links.add(decode_pdf_string(decoded), "");
        return !links.truncated();
    });

    // Collects shown text over neighbouring strings, since a single address is often split among
    // several; it is scanned only when something other than spacing follows.
    std::string run;
    std::size_t previous_end = 0;
    std::size_t at = 0;
    while (!links.truncated()) {
        std::size_t const open = bytes.find('(', at);
        if (open == std::string_view::npos) {
            break;
        }
        auto literal = read_literal(bytes, open);
        if (!literal) {
            // The string did not close within the limit. Moving on by that length keeps the cost
            // linear, where trying again at the next bracket could reread the same bytes many
            // times.
            at = open + MaxPdfString;
            continue;
        }
        std::string const text = decode_pdf_string(literal->bytes);
        // A link target is added whole, as the string is the address; shown text has to be
        // searched for addresses instead.
        if (follows_uri_key(bytes, open, previous_end)) {
            links.add(text, "");
        } else {
            if (!only_spacing(bytes.substr(previous_end, open - previous_end)) && !run.empty()) {
                scan_plain(run, links, false);
                run.clear();
            }
            run += text;
        }
        // Marks both where the next gap begins and how far back the next "/URI" may be looked for.
        previous_end = literal->end;
        at = literal->end;
    }
    // The last run has no following string to trigger its scan.
    if (!links.truncated() && !run.empty()) {
        scan_plain(run, links, false);
    }
}

// Expects one of the four signatures; other content gives no links and no error. The name matters
// only for a property list signature on a ".pdf" name, which is read as a PDF.
zorv::Expected<void> extract_binary(std::string_view name, std::string_view bytes, LinkSet& links)
{
    if (bytes.starts_with(ZipSignature)) {
        return read_zip(bytes, links);
    }
    if (bytes.starts_with(CompoundSignature)) {
        return read_compound(bytes, links);
    }
    if (bytes.starts_with(PdfSignature) ||
        (bytes.starts_with(PlistSignature) && local_names::file_extension(name) == "pdf")) {
        read_pdf(bytes, links);
        return {};
    }
    if (bytes.starts_with(PlistSignature)) {
        // Strings of a binary property list are kept as plain bytes among the structure.
        scan_plain(text::utf8_lossy(bytes), links, false);
    }
    return {};
}

// Tries the most specific reading first: a known binary format, then the two download-list
// formats, then general text. A list parser that finds nothing is not an error, and the text is
// then searched for addresses.
zorv::Expected<FileLinks> extract_file(std::string_view name, std::string_view bytes)
{
    std::string const extension = local_names::file_extension(name);
    FileLinks result;
    if (bytes.starts_with(ZipSignature) || bytes.starts_with(PdfSignature) || bytes.starts_with(PlistSignature) ||
        bytes.starts_with(CompoundSignature)) {
        LinkSet links;
        if (auto read = extract_binary(name, bytes, links); !read) {
            return zorv::unexpected(read.error());
        }
        result.truncated = links.truncated();
        result.links = links.take_links();
        return result;
    }

    std::string const text = decode_text(bytes);
    std::string_view const start = text::trim_white_space(text);
    // Recognises a list by its shape whatever its name: it opens with "<" and some line begins
    // with ">". Markup can look like that too, which is why an empty parse goes on to
    // extract_text.
    bool const looks_like_ef2 = start.starts_with('<') && text.find("\n>") != std::string::npos;
    if (extension == "ef2" || extension == "ief" || looks_like_ef2) {
        auto items = importexport::parse_ef2(text);
        if (!items.empty()) {
            // There is one set of details per file, so the first item's values stand for all of
            // them.
            result.details = {.referer = items.front().referer,
                              .cookies = items.front().cookie,
                              .user_agent = items.front().user_agent};
            // Has to be worked out before the resize, which would hide that items were dropped.
            // These links go straight into the result rather than through a LinkSet, so the limit
            // is applied by hand.
            result.truncated = items.size() > MaxLinks;
            items.resize(std::min(items.size(), MaxLinks));
            for (auto& item : items) {
                result.links.push_back({.url = std::move(item.url), .text = ""});
            }
            return result;
        }
    } else if (extension == "json") {
        // A JSON file that is no export, or an empty one, falls through and is scanned as text.
        if (auto exported = importexport::parse_json_export(text); exported && !exported->empty()) {
            result.truncated = exported->size() > MaxLinks;
            exported->resize(std::min(exported->size(), MaxLinks));
            for (auto& item : *exported) {
                result.links.push_back({.url = std::move(item.url), .text = std::move(item.description)});
            }
            return result;
        }
    }
    LinkSet links;
    extract_text(extension, text, links);
    result.truncated = links.truncated();
    result.links = links.take_links();
    return result;
}

// Gives one result per file in the order received, either its links or an error, so one bad file
// does not stop the others.
std::vector<FileResult> read_files(std::span<NamedBytes const> files)
{
    std::vector<FileResult> results;
    results.reserve(files.size());
    for (auto const& file : files) {
        // Tested before any content is looked at, so an oversized file costs no decoding. A file
        // of exactly MaxFileBytes is still read.
        if (file.bytes.size() > MaxFileBytes) {
            results.emplace_back(ImportFileError{
                .name = file.name,
                .kind = "tooLarge",
                .message = fmt::format("{} is larger than {} MB", file.name, MaxFileBytes / (1024 * 1024)),
            });
            continue;
        }
        auto links = extract_file(file.name, file.bytes);
        if (links) {
            results.emplace_back(std::move(*links));
        } else {
            results.emplace_back(ImportFileError{
                .name = file.name, .kind = "unreadable", .message = fmt::format("{}: {}", file.name, links.error())});
        }
    }
    return results;
}

}  // namespace zorv_core::linkfile
