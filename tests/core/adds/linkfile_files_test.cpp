/*
 * Builds files of many kinds in memory and checks which links the linkfile readers find in them.
 * ZIP archives, compound documents and compressed streams come from the fixture builders, other
 * formats are written out as literals; the bytes then go to extract_file with a name, or to
 * read_files as a batch. Most tests compare the addresses through read and urls_of, while others
 * look at the error text, the request details or the truncated mark. Several inputs are oversized,
 * looped or damaged, to hold the readers to their limits.
 */
#include "core/adds/linkfile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace linkfile = zorv_core::linkfile;
using namespace std::string_literals;
using Urls = std::vector<std::string>;

Urls urls_of(linkfile::FileLinks const& file)
{
    Urls out;
    for (auto const& link : file.links) {
        out.push_back(link.url);
    }
    return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// error text is logged and an empty list returned, so the caller's comparison usually fails as
// well.
Urls read(std::string const& name, std::string const& bytes)
{
    auto const file = linkfile::extract_file(name, bytes);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error());
    return file ? urls_of(*file) : Urls{};
}

// ---------------------------------------------------------------------------------------------
// Fixture builders

struct ZipEntry {
    std::string name;
    std::string data;
    // Encrypts the entry with AES-256, to stand for one that cannot be read without a password.
    bool encrypted = false;
};

// A ZIP archive in memory, made with libzip (deflated entries).
std::string make_zip(std::vector<ZipEntry> const& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    // zip_close gives up the archive's reference to the source. This extra one keeps the written
    // buffer alive so that it can be read back below; zip_source_free releases it at the end.
    zip_source_keep(out);
    for (auto const& entry : entries) {
        // The last argument 0 leaves ownership with the caller. libzip reads the data only in
        // zip_close, so the entries must stay alive and unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        zip_int64_t const index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0);
        if (entry.encrypted) {
            EXPECT_EQ(zip_file_set_encryption(archive, index, ZIP_EM_AES_256, "secret"), 0);
        }
    }
    // The archive is compressed and written into the source here; before this call the buffer
    // holds nothing to read.
    EXPECT_EQ(zip_close(archive), 0);
    zip_source_open(out);
    // Seeking to the end and asking for the position gives the size of the finished archive; the
    // second seek goes back so that the read starts at byte 0.
    zip_source_seek(out, 0, SEEK_END);
    auto const size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    zip_source_read(out, bytes.data(), bytes.size());
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&error);
    return bytes;
}

// Writes in little-endian order whatever the host's own order: 0x04030201 becomes the bytes 01 02
// 03 04. The string is not grown, so at + 3 must already lie inside it.
void put32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}
void put16(std::string& s, std::size_t at, std::uint16_t v)
{
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

// Right for ASCII only, since each character simply gets a zero high byte: "ab" becomes 61 00 62
// 00.
std::string utf16le(std::string_view ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// A compound document (version 3, 512-byte sectors) holding the given streams: those under
// 4,096 bytes in the mini stream, the others in sectors of their own. One allocation-table
// sector, which is enough for files up to 64 KiB.
std::string make_compound(std::vector<std::pair<std::string, std::string>> const& streams)
{
    // End closes a chain of sectors and Free marks a table slot or directory link that is not in
    // use.
    constexpr std::uint32_t End = 0xFFFFFFFE;
    constexpr std::uint32_t Free = 0xFFFFFFFF;
    // Rounds up to whole sectors: 0 bytes need none, 512 need one and 513 need two.
    auto const sectors_for = [](std::size_t bytes) { return static_cast<std::uint32_t>((bytes + 511) / 512); };

    std::string mini;
    std::vector<std::uint32_t> mini_fat;
    std::vector<std::uint32_t> start(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        auto const& data = streams[i].second;
        // The same 4,096 is written to the header at 0x38. Both must agree, or a reader would look
        // for a stream in the wrong place.
        if (data.size() >= 4096) {
            continue;
        }
        // Mini sectors are 64 bytes, and the padding below keeps mini.size() a multiple of that,
        // so the division is exact. If a 47-byte stream comes first and a 200-byte one second, the
        // second starts at 1 and fills four mini sectors: its table entries are 2, 3, 4 and End.
        start[i] = static_cast<std::uint32_t>(mini.size() / 64);
        std::uint32_t const count = static_cast<std::uint32_t>((data.size() + 63) / 64);
        for (std::uint32_t k = 0; k < count; ++k) {
            mini_fat.push_back(k + 1 == count ? End : start[i] + k + 1);
        }
        mini += data;
        mini.resize((mini.size() + 63) / 64 * 64, '\0');
    }
    // One more entry than there are streams, for the root. An entry takes 128 bytes, so three
    // streams fill exactly one sector.
    std::uint32_t const dir_sectors = sectors_for((streams.size() + 1) * 128);
    std::uint32_t const minifat_sectors = sectors_for(mini_fat.size() * 4);
    std::uint32_t const mini_sectors = sectors_for(mini.size());

    // 128 entries of four bytes fill the single table sector. The at() in chain throws if a
    // fixture needs more sectors than that, instead of writing past the table.
    std::vector<std::uint32_t> fat(128, Free);
    fat[0] = 0xFFFFFFFD;  // the table's own sector
    std::uint32_t next = 1;
    // Hands out the next `count` sectors in a row and links them in the table. With next at 3,
    // chain(2) sets fat[3] to 4 and fat[4] to End, returns 3 and leaves next at 5. A count of 0
    // takes no sector and returns End.
    auto const chain = [&](std::uint32_t count) {
        std::uint32_t const first = count == 0 ? End : next;
        for (std::uint32_t k = 0; k < count; ++k, ++next) {
            fat.at(next) = k + 1 == count ? End : next + 1;
        }
        return first;
    };
    // The order of these calls fixes the layout: directory, mini table, mini stream, then the
    // large streams. All chains must be made before the file is sized and the table written.
    std::uint32_t const dir_start = chain(dir_sectors);
    std::uint32_t const minifat_start = chain(minifat_sectors);
    std::uint32_t const mini_start = chain(mini_sectors);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].second.size() >= 4096) {
            start[i] = chain(sectors_for(streams[i].second.size()));
        }
    }

    // Sectors 0 to next - 1 are in use and the header takes 512 bytes before them, hence the extra
    // one.
    std::string file((next + 1) * 512, '\0');
    file.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    put16(file, 0x18, 0x3E);
    put16(file, 0x1A, 3);
    put16(file, 0x1C, 0xFFFE);
    // Sector sizes are stored as powers of two: 9 stands for 512 bytes and the 6 below for the 64
    // of a mini sector.
    put16(file, 0x1E, 9);
    put16(file, 0x20, 6);
    put32(file, 0x2C, 1);
    put32(file, 0x30, dir_start);
    put32(file, 0x38, 4096);
    put32(file, 0x3C, minifat_start);
    put32(file, 0x40, minifat_sectors);
    put32(file, 0x44, End);
    // The header lists where the allocation table lies: sector 0 and nothing more. The 109 slots
    // from 0x4C on end exactly at byte 512.
    for (std::size_t i = 0; i < 109; ++i) {
        put32(file, 0x4C + 4 * i, i == 0 ? 0 : Free);
    }
    // Sector 0 begins after the header, at byte 512, so every sector number is shifted by one.
    auto const sector = [](std::uint32_t s) { return (static_cast<std::size_t>(s) + 1) * 512; };
    for (std::size_t i = 0; i < fat.size(); ++i) {
        put32(file, sector(0) + 4 * i, fat[i]);
    }
    auto const entry = [&](std::size_t index, std::string const& name, std::uint8_t type, std::uint32_t first,
                           std::uint32_t size) {
        std::size_t const at = sector(dir_start) + index * 128;
        // The name is stored with its two zero bytes, and the length at 0x40 counts them. The
        // field holds 64 bytes, so a name may have at most 31 characters.
        std::string const wide = utf16le(name) + "\0\0"s;
        file.replace(at, wide.size(), wide);
        put16(file, at + 0x40, static_cast<std::uint16_t>(wide.size()));
        file[at + 0x42] = static_cast<char>(type);
        put32(file, at + 0x44, Free);
        // The streams form a plain list instead of a balanced tree: the root's child is entry 1,
        // and each stream names the next as its right sibling until the last, which gets Free. The
        // root has no sibling.
        put32(file, at + 0x48, index + 1 <= streams.size() && index > 0 ? static_cast<std::uint32_t>(index + 1) : Free);
        put32(file, at + 0x4C, index == 0 && !streams.empty() ? 1 : Free);
        put32(file, at + 0x74, first);
        put32(file, at + 0x78, size);
    };
    // The root entry's start and size describe the mini stream, through which the small streams
    // are reached.
    entry(0, "Root Entry", 5, mini.empty() ? End : mini_start, static_cast<std::uint32_t>(mini.size()));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        entry(i + 1, streams[i].first, 2, start[i], static_cast<std::uint32_t>(streams[i].second.size()));
    }
    for (std::size_t i = 0; i < mini_fat.size(); ++i) {
        put32(file, sector(minifat_start) + 4 * i, mini_fat[i]);
    }
    // Without small streams mini_start is End, which as a position lies far past the file and
    // would make replace throw.
    if (!mini.empty()) {
        file.replace(sector(mini_start), mini.size(), mini);
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].second.size() >= 4096) {
            file.replace(sector(start[i]), streams[i].second.size(), streams[i].second);
        }
    }
    return file;
}

std::string deflate(std::string const& data)
{
    // compressBound gives the largest size the output can need; compress then sets size to what it
    // really used, and the string is cut to that. The result has the zlib wrapper that FlateDecode
    // streams use.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<Bytef const*>(data.data()),
                       static_cast<uLong>(data.size())),
              Z_OK);
    out.resize(size);
    return out;
}

// ---------------------------------------------------------------------------------------------

TEST(ExtractFile, officeDocuments)
{
    // A word-processor file: an address split over two runs, and a hyperlink kept only in the
    // relationship part.
    std::string const document = R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.example.com/w">
        <w:body><w:p><w:r><w:t>See http://example.com/spl</w:t></w:r><w:r><w:t>it.zip now</w:t></w:r></w:p>
        <w:p><w:hyperlink r:id="rId5"><w:r><w:t>the manual</w:t></w:r></w:hyperlink></w:p></w:body></w:document>)";
    std::string const rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.example.com/rel">
        <Relationship Id="rId5" Type="http://schemas.example.com/hyperlink" Target="https://example.com/manual.pdf"
        TargetMode="External"/></Relationships>)";
    // The picture entry holds an address as well, so the exact comparison shows that media entries
    // are left alone.
    std::string const docx = make_zip({
        {"[Content_Types].xml", "<Types/>"},
        {"word/document.xml", document},
        {"word/_rels/document.xml.rels", rels},
        {"word/media/image1.png", "http://example.com/not-read-from-images"},
    });
    EXPECT_EQ(read("report.docx", docx), (Urls{"http://example.com/split.zip", "https://example.com/manual.pdf"}));

    // A spreadsheet: strings in the shared-strings part, one in a cell split by markup.
    std::string const strings =
        R"(<sst xmlns="http://schemas.example.com/s"><si><t>ftp://files.example.com/a.iso</t></si>
        <si><r><t>https://example.com/</t></r><r><rPr><b/></rPr><t>b.iso</t></r></si></sst>)";
    std::string const xlsx = make_zip({{"xl/sharedStrings.xml", strings}, {"xl/workbook.xml", "<workbook/>"}});
    EXPECT_EQ(read("sheet.xlsx", xlsx), (Urls{"ftp://files.example.com/a.iso", "https://example.com/b.iso"}));
}

TEST(ExtractFile, zipEntriesThatAreSkippedOrCut)
{
    // 60 MiB of spaces with one address near each end. Each replacement is 23 characters for 23,
    // so the size stays the same. Only the first address lies within the part that is read, and
    // cutting this entry must not stop the ones after it.
    std::string big(60 << 20, ' ');
    big.replace(10, 23, "http://example.com/head");
    big.replace(big.size() - 30, 23, "http://example.com/tail");  // past the 50 MiB of one entry
    std::vector<ZipEntry> entries = {
        {"folder/", ""},
        {"secret.txt", "http://example.com/secret", true},
        {"big.txt", big},
        {"data.csv", "http://example.com/c;1999"},
        {"notes.bin", "http://example.com/unread"},
        // Archives inside archives are never opened.
        {"inner.zip", make_zip({{"a.txt", "http://example.com/nested"}})},
    };
    std::string const archive = make_zip(entries);
    // Neither the encrypted entry nor "notes.bin" adds a link, yet the archive as a whole still
    // reads. In the .csv entry the address ends at the semicolon, so ";1999" is not part of it.
    EXPECT_EQ(read("pack.zip", archive), (Urls{"http://example.com/head", "http://example.com/c"}));
}

TEST(ExtractFile, onlyTheFirst20000ZipEntriesAreLookedAt)
{
    std::vector<ZipEntry> entries;
    // One entry more than the limit: e0.txt to e19999.txt are read and e20000.txt is left out,
    // which the last address below confirms.
    for (int i = 0; i < 20'001; ++i) {
        entries.push_back({fmt::format("e{}.txt", i), fmt::format("http://example.com/{}", i)});
    }
    auto const links = linkfile::extract_file("many.zip", make_zip(entries));
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->links.size(), 20'000u);
    EXPECT_EQ(links->links.back().url, "http://example.com/19999");
}

void put64(std::string& s, std::size_t at, std::uint64_t v)
{
    put32(s, at, static_cast<std::uint32_t>(v));
    put32(s, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// A ZIP64 archive whose directory lists `count` entries, all pointing at one stored entry
// "a.txt" holding an address; made by hand, since writing millions of entries takes a library
// far longer than reading them should.
std::string make_huge_directory(std::size_t count)
{
    std::string const body = "http://example.com/z";
    // The local header at offset 0. Its method field stays zero, meaning stored, so the packed and
    // unpacked sizes are both the 20 bytes of the body.
    std::string archive(30, '\0');
    archive.replace(0, 4, "PK\x03\x04");
    put16(archive, 4, 20);
    put32(archive, 14, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(body.data()), body.size())));
    put32(archive, 18, static_cast<std::uint32_t>(body.size()));
    put32(archive, 22, static_cast<std::uint32_t>(body.size()));
    put16(archive, 26, 5);
    archive += "a.txt" + body;
    std::size_t const directory = archive.size();
    std::string entry(46, '\0');
    entry.replace(0, 4, "PK\x01\x02");
    put16(entry, 4, 20);
    put16(entry, 6, 20);
    // CRC and both sizes lie side by side in either header, at 14 in the local one and at 16 in
    // the directory entry, so one copy of 12 bytes fills all three. The local header offset at 42
    // stays zero, which points every entry at the one file.
    entry.replace(16, 12, archive.substr(14, 12));  // CRC and sizes
    put16(entry, 28, 5);
    entry += "a.txt";
    archive.reserve(directory + count * entry.size() + 100);
    for (std::size_t i = 0; i < count; ++i) {
        archive += entry;
    }
    std::size_t const end = archive.size();
    // Three closing records in one string: the ZIP64 end record of 56 bytes, its locator of 20 at
    // offset 56, and the classic end record of 22 at offset 76.
    std::string tail(56 + 20 + 22, '\0');
    tail.replace(0, 4, "PK\x06\x06");
    // The record's own size leaves out the signature and this field: 56 - 12 = 44.
    put64(tail, 4, 44);
    put16(tail, 12, 45);
    put64(tail, 24, count);
    put64(tail, 32, count);
    put64(tail, 40, end - directory);
    put64(tail, 48, directory);
    tail.replace(56, 4, "PK\x06\x07");
    // The locator holds the position of the ZIP64 end record, which starts right where the
    // directory ends.
    put64(tail, 64, end);
    put32(tail, 72, 1);
    tail.replace(76, 4, "PK\x05\x06");
    // All-ones values in the classic record tell a reader to take the counts, size and offset from
    // the ZIP64 record.
    put16(tail, 84, 0xFFFF);
    put16(tail, 86, 0xFFFF);
    put32(tail, 88, 0xFFFFFFFF);
    put32(tail, 92, 0xFFFFFFFF);
    return archive + tail;
}

TEST(ExtractFile, aDirectoryOfMillionsOfEntriesIsReadOnlyInItsFirstPart)
{
    // Each directory entry is 46 + 5 = 51 bytes, so two million of them make an archive of
    // 102,000,153 bytes, just inside the size limit checked next. All entries lead to the same
    // address, which is reported once.
    std::string const archive = make_huge_directory(2'000'000);
    ASSERT_LE(archive.size(), linkfile::MaxFileBytes);
    EXPECT_EQ(read("huge.zip", archive), (Urls{"http://example.com/z"}));
    // The same shape, small enough to be read whole, reads the same.
    EXPECT_EQ(read("small.zip", make_huge_directory(3)), (Urls{"http://example.com/z"}));
}

TEST(ExtractFile, unreadableContainers)
{
    struct Case {
        char const* name;
        std::string bytes;
        // Only the start of the message is compared; the detail in the parentheses is left open.
        char const* starts;
    };
    Case const cases[] = {
        {"broken.docx", "PK\x03\x04 this is no archive at all"s, "not a readable zip archive ("},
        {"broken.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 short"s, "not a readable compound document ("},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const links = linkfile::extract_file(c.name, c.bytes);
        ASSERT_FALSE(links.has_value());
        EXPECT_TRUE(links.error().starts_with(c.starts)) << links.error();
    }
}

TEST(ExtractFile, compoundDocuments)
{
    // A .doc keeps its text in the WordDocument stream, in UTF-16 or in 8-bit form; a small
    // stream lies in the mini stream. A hyperlink field writes its address in quotes.
    std::string word(6000, '\0');
    word.replace(1024, 70, utf16le("\x13 HYPERLINK \"http://example.com/word.zip\" \x14go\x15"));
    // WordDocument is over 4,096 bytes and gets sectors of its own, while the other two go to the
    // mini stream, so one file exercises both ways of storing a stream.
    std::string const doc = make_compound({
        {"WordDocument", word},
        {"1Table", "\x13HYPERLINK \"https://example.com/eight-bit.pdf\"\x14"s},
        {"\x05SummaryInformation", std::string(200, '\x01')},
    });
    EXPECT_EQ(read("letter.doc", doc), (Urls{"http://example.com/word.zip", "https://example.com/eight-bit.pdf"}));

    // A .xls keeps a hyperlink's address as UTF-16 at an odd offset as often as not.
    std::string book = fmt::format("\x01{}{}", utf16le("ftp://example.com/book.xls"), "\0\0"s);
    std::string const xls = make_compound({{"Workbook", book}});
    EXPECT_EQ(read("book.xls", xls), (Urls{"ftp://example.com/book.xls"}));

    // A table whose chains loop ends; the file still reads.
    std::string looped = make_compound({{"WordDocument", std::string(5000, 'a') + " http://example.com/loop "}});
    // Sector 0 holds the table, at byte 512, so this changes entry 3. The directory takes sector 1
    // and the stream starts at 2, so its chain now runs 2, 3, 2 and so on. No links are asserted,
    // because the address lies in a later sector that the chain no longer reaches.
    put32(looped, 512 + 4 * 3, 2);  // a sector pointing back
    EXPECT_TRUE(linkfile::extract_file("loop.doc", looped).has_value());
}

TEST(ExtractFile, pdfLinksAndText)
{
    // In the TJ array the small shift of -20 does not break the word, so the pieces join to
    // "pieces.zip". In the second block Td moves to another line between the strings, so the
    // address ends at "one" and does not take in "two".
    std::string const page_content =
        "BT /F1 12 Tf [(http://example.com/pie) -20 (ces.zip)] TJ ET\n"
        "BT (https://example.com/one) Tj 0 -14 Td (two) Tj ET\n";
    std::string const image_content = "(http://example.com/inside-image)";
    // The three URI objects cover the ways a PDF can write a string: a literal with the octal
    // escape \051 for a closing bracket, plain hex, and hex that starts with FEFF and is therefore
    // UTF-16 with the high byte first. The image stream must be passed over, although it is
    // compressed like the page.
    std::string const pdf =
        "%PDF-1.4\n"
        "1 0 obj << /Type /Annot /Subtype /Link /A << /S /URI /URI (http://example.com/literal\\051) >> >> endobj\n"
        "2 0 obj << /A << /URI <687474703A2F2F6578616D706C652E636F6D2F686578> >> >> endobj\n"
        "3 0 obj << /A << /URI "
        "<FEFF0068007400740070003A002F002F006500780061006D0070006C0065002E0063006F006D002F007500310036> >> >> endobj\n"
        "4 0 obj << /Length 99 /Filter /FlateDecode >>\nstream\n" +
        deflate(page_content) +
        "\nendstream\nendobj\n"
        "5 0 obj << /Type /XObject /Subtype /Image /Filter /FlateDecode >>\nstream\r\n" +
        deflate(image_content) + "\nendstream\nendobj\n%%EOF\n";
    Urls const expected = {
        "http://example.com/literal)",   "http://example.com/hex",  "http://example.com/u16",
        "http://example.com/pieces.zip", "https://example.com/one",
    };
    // Both lists are sorted, so the test does not fix whether link objects or page text come
    // first.
    auto got = read("paper.pdf", pdf);
    std::sort(got.begin(), got.end());
    Urls sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);

    // The content decides: a ".pdf" of text is text; "%PDF-" under any name is a PDF.
    EXPECT_EQ(read("notes.pdf", "plain http://example.com/t"), (Urls{"http://example.com/t"}));
    EXPECT_EQ(read("x.txt", "%PDF-1.0 (http://example.com/p)"), (Urls{"http://example.com/p"}));
}

TEST(ExtractFile, pdfBoundsOnHostileContent)
{
    // An unclosed string, endless stream keywords and a Flate bomb each end in bounded work.
    std::string hostile = "%PDF-1.7\n(" + std::string(100'000, 'x');
    for (int i = 0; i < 200'000; ++i) {
        hostile += "obj /FlateDecode stream\n";
    }
    // 120 MiB of one letter shrinks to a small stream, so the input stays modest while unpacking
    // it in full would not. The test asks for a normal result and says nothing about links.
    std::string const bomb = deflate(std::string(120 << 20, 'a'));
    hostile += "9 0 obj << /Filter /FlateDecode >>\nstream\n" + bomb + "\nendstream\n";
    auto const links = linkfile::extract_file("bomb.pdf", hostile);
    EXPECT_TRUE(links.has_value());
}

TEST(ExtractFile, binaryPropertyList)
{
    std::string const plist = "bplist00\xD1\x01\x02_\x10\x1Bhttp://example.com/plist.dmg\x08\x0B"s;
    EXPECT_EQ(read("Info.plist", plist), (Urls{"http://example.com/plist.dmg"}));
}

TEST(ReadFiles, sizeLimitAndErrorsPerFile)
{
    // At the limit the file is read (a broken archive, so that the reading is quick).
    std::string at_limit(linkfile::MaxFileBytes, ' ');
    at_limit.replace(0, 4, "PK\x03\x04");
    std::string const over(linkfile::MaxFileBytes + 1, ' ');
    std::string const broken = "PK\x03\x04 no archive"s;
    std::vector<linkfile::NamedBytes> const files = {
        {"a.txt", at_limit},
        {"b.txt", over},
        {"c.zip", broken},
        {"d.txt", "http://example.com/d"},
    };
    auto const results = linkfile::read_files(files);
    ASSERT_EQ(results.size(), 4u);
    // std::get throws if the result holds the other alternative, so this also checks that the file
    // failed.
    EXPECT_EQ(std::get<linkfile::ImportFileError>(results[0]).kind, "unreadable");
    auto const& large = std::get<linkfile::ImportFileError>(results[1]);
    EXPECT_EQ(large, (linkfile::ImportFileError{"b.txt", "tooLarge", "b.txt is larger than 100 MB"}));
    auto const& unreadable = std::get<linkfile::ImportFileError>(results[2]);
    EXPECT_EQ(unreadable.kind, "unreadable");
    // read_files puts the file name before the error text that extract_file gives.
    EXPECT_TRUE(unreadable.message.starts_with("c.zip: not a readable zip archive (")) << unreadable.message;
    EXPECT_EQ(urls_of(std::get<linkfile::FileLinks>(results[3])), (Urls{"http://example.com/d"}));
}

TEST(ExtractFile, listFormatsByNameAndContent)
{
    std::string const ef2 =
        "<\r\nhttp://example.com/1\r\nreferer: http://example.com/\r\ncookie: a=b\r\n"
        "User-Agent: ua\r\n>\r\n<\r\nhttp://example.com/2\r\n>\r\n";
    // The same bytes under both names must read alike, so the block format is recognised by its
    // content too. The details come from the first block; the second has none and does not clear
    // them.
    for (char const* name : {"list.ef2", "list.txt"}) {
        SCOPED_TRACE(name);
        auto const file = linkfile::extract_file(name, ef2);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(urls_of(*file), (Urls{"http://example.com/1", "http://example.com/2"}));
        EXPECT_EQ(file->details, (linkfile::RequestDetails{"http://example.com/", "a=b", "ua"}));
    }
    // Looks like a list but holds no complete block: read as text.
    EXPECT_EQ(read("x.txt", "<\nhttp://example.com/open\n"), (Urls{"http://example.com/open"}));

    std::string const exported = R"({"app":"Zorv","version":1,"downloads":[
        {"url":"http://example.com/j","fileName":"j","saveDir":"/d","description":"Jay"}]})";
    auto const json = linkfile::extract_file("list.json", exported);
    ASSERT_TRUE(json.has_value());
    ASSERT_EQ(json->links.size(), 1u);
    EXPECT_EQ(json->links[0], (linkfile::FoundLink{"http://example.com/j", "Jay"}));
    // Without "saveDir" it is no export; its addresses still arrive, without texts.
    std::string const partial =
        R"({"app":"Zorv","version":1,"downloads":[{"url":"http:\/\/example.com\/k","fileName":"k"}]})";
    auto const text = linkfile::extract_file("list.json", partial);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(text->links.size(), 1u);
    EXPECT_EQ(text->links[0], (linkfile::FoundLink{"http://example.com/k", ""}));
}

TEST(ExtractFile, deeplyNestedJsonIsReadAsText)
{
    // More than a million open brackets would exhaust the stack of a parser that recurses once per
    // level, so the file must fall back to being read as text.
    std::string const deep = std::string(1 << 20, '[') + "\"http://example.com/deep\"" + std::string(1 << 20, ']');
    EXPECT_EQ(read("deep.json", deep), (Urls{"http://example.com/deep"}));
}

TEST(ExtractFile, longListsAreCutAt50000)
{
    std::string ef2;
    std::string json = R"({"app":"Zorv","version":1,"downloads":[)";
    // The <= makes MaxLinks + 1 entries, the smallest number that has to be cut and marked as
    // truncated.
    for (std::size_t i = 0; i <= linkfile::MaxLinks; ++i) {
        ef2 += "<\nhttp://example.com/" + std::to_string(i) + "\n>\n";
        json +=
            std::string(i == 0 ? "" : ",") + R"({"url":"u)" + std::to_string(i) + R"(","fileName":"f","saveDir":"d"})";
    }
    json += "]}";
    for (auto const& [name, content] : {std::pair{"a.ef2", ef2}, std::pair{"a.json", json}}) {
        SCOPED_TRACE(name);
        auto const file = linkfile::extract_file(name, content);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->links.size(), linkfile::MaxLinks);
        EXPECT_TRUE(file->truncated);
    }
}

// Damaged copies of every kind of file: the readers must neither crash nor read outside their
// input (the sanitizer build checks), and damage never turns into anything but an error text or
// fewer links.
TEST(ExtractFile, damagedFilesOfEveryKind)
{
    std::string word(6000, '\0');
    word.replace(100, 40, utf16le("http://example.com/word.zip"));
    std::string const pdf = "%PDF-1.4\n1 0 obj << /URI (http://example.com/a) /Filter /FlateDecode >>\nstream\n" +
                            deflate("(http://example.com/b) Tj") + "\nendstream\nendobj\n";
    // One small valid sample per reader. The .doc holds a large and a small stream, so damage can
    // hit both the ordinary and the mini sector chains.
    std::vector<std::pair<std::string, std::string>> const originals = {
        {"a.docx", make_zip({{"word/document.xml", "<w:t>http://example.com/d</w:t>"}})},
        {"a.doc", make_compound({{"WordDocument", word}, {"small", "http://example.com/s"}})},
        {"a.pdf", pdf},
        {"a.plist", "bplist00_\x10\x14http://example.com/plist"s},
        {"a.html", "<base href='http://example.com/'><a href=x>x</a><!-- http://example.com/c -->"},
        {"a.ef2", "<\r\nhttp://example.com/e\r\n>\r\n"},
    };
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated. The
    // unsigned arithmetic wraps by definition, and the shift drops the low bits, which vary least
    // in this kind of generator.
    std::uint32_t seed = 12345;
    auto const next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (auto const& [name, original] : originals) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 300; ++round) {
            std::string damaged = original;
            int const changes = 1 + static_cast<int>(next() % 8);
            for (int k = 0; k < changes; ++k) {
                std::size_t const at = next() % damaged.size();
                switch (next() % 3) {
                case 0: damaged[at] = static_cast<char>(next()); break;
                // Cuts the copy at a random place but keeps at least four bytes: a position of 2
                // leaves 4. The copy is therefore never empty, which the modulo by its size above
                // depends on.
                case 1: damaged.resize(std::max<std::size_t>(at, 4)); break;
                default: damaged.insert(at, 1 + next() % 16, static_cast<char>(next()));
                }
            }
            auto const links = linkfile::extract_file(name, damaged);
            // Either outcome is accepted, since damage may leave a file readable; what counts is
            // that links stay within the limit and an error carries a text.
            if (links) {
                EXPECT_LE(links->links.size(), linkfile::MaxLinks);
            } else {
                EXPECT_FALSE(links.error().empty());
            }
        }
    }
}

}  // namespace
