#include "core/adds/zippreview.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/rt.hpp"
#include "core/http/headers.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/time_zone.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>

namespace zp = zorv_core::zippreview;
namespace rt = zorv_core::rt;
namespace http = zorv_core::http;
namespace src = zorv_core::http_source;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::ServeOptions;

namespace {

// ---------------------------------------------------------------------------------------------
// A small ZIP writer: enough of the format to give the listing what real archivers write, and
// to let a test lie in any one field.

void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint16_t dos_date(int year, int month, int day)
{
    return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}
std::uint16_t dos_time(int hour, int minute, int second_halves)
{
    return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second_halves);
}

struct TestEntry {
    std::string raw_name;
    std::string data{};
    std::uint16_t flags = 0;
    std::uint8_t host = 3;  // Unix
    std::uint8_t attributes = 0;
    std::uint16_t time = dos_time(12, 30, 5);
    std::uint16_t date = dos_date(2020, 6, 15);
    std::string extra{};
    bool zip64_sizes = false;                          // FFFFFFFF in the record, the sizes in a ZIP64 extra field
    std::optional<std::uint16_t> name_length{};        // a lie about the name's length
    std::optional<std::uint32_t> stored_compressed{};  // the directory's 32-bit compressed size
};

struct TestArchive {
    std::string prefix{};  // a program in front of the archive
    std::vector<TestEntry> entries{};
    std::string comment{};
    bool zip64 = false;
    std::optional<std::uint64_t> count{};  // a lie about the entry count
    std::optional<std::uint64_t> directory_size{};
    std::optional<std::uint64_t> locator_offset{};
    std::string after{};  // bytes appended after the end record
};

std::string extra_field(std::uint16_t id, std::string const& data)
{
    std::string out;
    put(out, id, 2);
    put(out, data.size(), 2);
    return out + data;
}

std::string unicode_path(std::string_view raw_name, std::string const& name, bool good_crc = true)
{
    std::string data{"\x01"};
    auto crc = crc32(0L, reinterpret_cast<Bytef const*>(raw_name.data()), static_cast<uInt>(raw_name.size()));
    put(data, good_crc ? crc : crc + 1, 4);
    return extra_field(0x7075, data + name);
}

std::string build(TestArchive const& a)
{
    std::string out = a.prefix;
    std::vector<std::uint64_t> offsets;
    for (auto const& e : a.entries) {
        offsets.push_back(out.size());
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, e.flags, 2);
        put(out, 0, 2);
        put(out, e.time, 2);
        put(out, e.date, 2);
        put(out, crc32(0L, reinterpret_cast<Bytef const*>(e.data.data()), static_cast<uInt>(e.data.size())), 4);
        put(out, e.data.size(), 4);
        put(out, e.data.size(), 4);
        put(out, e.raw_name.size(), 2);
        put(out, 0, 2);
        out += e.raw_name + e.data;
    }
    auto const directory_start = out.size();
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        auto const& e = a.entries[i];
        std::string extra = e.extra;
        if (e.zip64_sizes) {
            std::string sizes;
            put(sizes, e.data.size(), 8);
            put(sizes, e.data.size(), 8);
            extra += extra_field(0x0001, sizes);
        }
        put(out, 0x02014b50, 4);
        out.push_back(20);
        out.push_back(static_cast<char>(e.host));
        put(out, 20, 2);
        put(out, e.flags, 2);
        put(out, 0, 2);
        put(out, e.time, 2);
        put(out, e.date, 2);
        put(out, 0, 4);
        put(out, e.stored_compressed.value_or(e.zip64_sizes ? 0xFFFFFFFF : e.data.size()), 4);
        put(out, e.zip64_sizes ? 0xFFFFFFFF : e.data.size(), 4);
        put(out, e.name_length.value_or(static_cast<std::uint16_t>(e.raw_name.size())), 2);
        put(out, extra.size(), 2);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, e.attributes, 4);
        put(out, offsets[i], 4);
        out += e.raw_name + extra;
    }
    auto const directory_size = a.directory_size.value_or(out.size() - directory_start);
    auto const count = a.count.value_or(a.entries.size());
    if (a.zip64) {
        auto const record_at = out.size();
        put(out, 0x06064b50, 4);
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, count, 8);
        put(out, count, 8);
        put(out, directory_size, 8);
        put(out, directory_start, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, a.locator_offset.value_or(record_at), 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, a.zip64 ? 0xFFFF : count, 2);
    put(out, a.zip64 ? 0xFFFF : count, 2);
    put(out, a.zip64 ? 0xFFFFFFFF : directory_size, 4);
    put(out, a.zip64 ? 0xFFFFFFFF : directory_start, 4);
    put(out, a.comment.size(), 2);
    return out + a.comment + a.after;
}

// An archive in memory that counts the reads made of it.
class MemorySource final : public zp::ZipSource {
public:
    explicit MemorySource(std::string bytes) : bytes_{std::move(bytes)} {}
    std::uint64_t size() const override { return bytes_.size(); }
    rt::Task<zorv::Expected<std::string>> read(std::uint64_t offset, std::uint64_t length) override
    {
        ++reads;
        if (offset >= bytes_.size()) co_return std::string{};
        co_return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    int reads = 0;

private:
    std::string bytes_;
};

class ZipPreviewTest : public ::testing::Test {
protected:
    zorv::Expected<zp::ZipListing> list(zp::ZipSource& source)
    {
        return runtime_.spawn(zp::read_listing(source)).wait();
    }
    zorv::Expected<zp::ZipListing> list(std::string bytes)
    {
        MemorySource source{std::move(bytes)};
        return list(source);
    }

    zorv::test::ScopedTimeZone utc_{"UTC"};
    rt::Runtime runtime_;
};

std::vector<std::string> names_of(zp::ZipListing const& listing)
{
    std::vector<std::string> names;
    for (auto const& e : listing.entries) names.push_back(e.name);
    return names;
}

std::shared_ptr<src::HttpSource> http_source_for(std::string url, std::uint64_t size)
{
    src::RequestData data;
    data.url = std::move(url);
    data.size = size;
    data.headers = http::request_headers("Zorv-Test/1", std::nullopt, {});
    data.client = *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}});
    return std::make_shared<src::HttpSource>(std::move(data));
}

}  // namespace

TEST_F(ZipPreviewTest, listsNamesSizesTimesAndFolders)
{
    std::string const cp437_name = "gr\x81n.txt";  // 0x81 is ü in code page 437
    TestArchive archive{
        .prefix = std::string(1000, 'M'),  // a self-extracting program in front
        .entries =
            {
                {.raw_name = "dosdir", .host = 0, .attributes = 0x10},
                {.raw_name = "unix-attribute", .host = 3, .attributes = 0x10},
                {.raw_name = "docs/a.txt", .data = "hello"},
                {.raw_name = "win\\", .data = ""},
                {.raw_name = cp437_name, .data = "12"},
                {.raw_name = "raw.bin",
                 .data = "abc",
                 .extra = unicode_path("raw.bin", "\xE5\x86\x99\xE7\x9C\x9F.bin")},
                {.raw_name = "bad-crc.bin", .data = "x", .extra = unicode_path("bad-crc.bin", "other", false)},
                {.raw_name = "utf8-\xC3\xA9.txt", .flags = 0x0800},
                {.raw_name = "late.txt", .time = dos_time(23, 59, 31)},
                {.raw_name = "month0.txt", .date = static_cast<std::uint16_t>(40 << 9 | 0 << 5 | 1)},
                {.raw_name = "stamped.txt",
                 .extra = extra_field(0x5455, std::string{"\x01"} + std::string{"\x00\x5E\xD0\xB2", 4})},
                {.raw_name = "broken-extra", .extra = std::string{"\x55\x54\xFF\x00\x01", 5}},
            },
        .comment = "made by a test \x81",
    };
    auto listing = list(build(archive));
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(names_of(*listing),
              (std::vector<std::string>{"dosdir", "unix-attribute", "docs/a.txt", "win\\", "gr\xC3\xBCn.txt",
                                        "\xE5\x86\x99\xE7\x9C\x9F.bin", "bad-crc.bin", "utf8-\xC3\xA9.txt", "late.txt",
                                        "month0.txt", "stamped.txt", "broken-extra"}));
    EXPECT_EQ(listing->comment, "made by a test \xC3\xBC");
    auto const& all = listing->entries;
    EXPECT_TRUE(all[0].is_dir);
    EXPECT_FALSE(all[1].is_dir);  // the attribute counts only for hosts that use DOS attributes
    EXPECT_TRUE(all[3].is_dir);
    std::vector<zp::ZipEntry> const e(all.begin() + 1, all.end());
    EXPECT_EQ(e[1].size, 5u);
    EXPECT_EQ(e[1].compressed_size, 5u);
    EXPECT_EQ(listing->total_size, 5u + 2 + 3 + 1);
    EXPECT_EQ(e[1].modified, 1592224210000);  // 2020-06-15 12:30:10 UTC
    EXPECT_EQ(e[7].modified, 1592265599000);  // 23:59 and 31 second halves: 59 s
    EXPECT_EQ(e[8].modified, std::nullopt);   // month 0
    EXPECT_EQ(e[9].modified, std::int64_t{0xB2D05E00} * 1000 - (std::int64_t{1} << 32) * 1000);
    EXPECT_EQ(e[10].modified, 1592224210000);

    EXPECT_EQ(zorv_core::json::to_text(zp::ZipListing{{e[8]}, 0, ""}),
              R"({"entries":[{"name":"month0.txt","size":0,"compressedSize":0,"modified":null,"isDir":false}],)"
              R"("totalSize":0,"comment":""})");
}

TEST_F(ZipPreviewTest, findsTheEndRecordOrSaysWhyNot)
{
    std::string const big_comment(65'535, 'c');
    // A comment that itself holds an end record whose comment fits: that one is nearer the end.
    std::string fake;
    put(fake, 0x06054b50, 4);
    fake += std::string(16, '\0');
    put(fake, 2, 2);  // its own comment: the two bytes after it
    fake += "zz";
    struct Row {
        char const* name;
        std::string bytes;
        std::optional<std::size_t> entries;  // none: an error
        std::string text;                    // the error, or the comment
    };
    std::string overlong;
    put(overlong, 0x06054b50, 4);
    overlong += std::string(16, '\0');
    put(overlong, 100, 2);
    auto const one = std::vector<TestEntry>{{.raw_name = "a.txt", .data = "A"}};
    Row const rows[] = {
        {"21 bytes", std::string(21, 'P'), std::nullopt, "the file is too small to be a ZIP archive"},
        {"only an end record", build({}), 0, ""},
        {"no end record", std::string(500, 'P'), std::nullopt,
         "this is not a ZIP archive (no end-of-central-directory record)"},
        {"longest comment", build({.entries = one, .comment = big_comment}), 1, big_comment},
        {"twenty bytes after the comment still fit the tail",
         build({.entries = one, .comment = big_comment, .after = std::string(20, 'x')}), 1, big_comment},
        {"end record pushed out of the tail",
         build({.entries = one, .comment = big_comment, .after = std::string(21, 'x')}), std::nullopt,
         "this is not a ZIP archive (no end-of-central-directory record)"},
        {"a candidate whose comment runs past the end is skipped", build({.entries = one, .after = overlong}), 1, ""},
        {"an end record inside the comment wins", build({.entries = one, .comment = fake}), 0, "zz"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto listing = list(row.bytes);
        if (!row.entries) {
            ASSERT_FALSE(listing);
            EXPECT_EQ(listing.error(), row.text);
            continue;
        }
        ASSERT_TRUE(listing) << listing.error();
        EXPECT_EQ(listing->entries.size(), *row.entries);
        EXPECT_EQ(listing->comment, row.text);
    }
}

// Archives made to hurt the reader: each must end in its sentence (or a short listing) without
// reading or reserving more than the bounds allow.
TEST_F(ZipPreviewTest, hostileDirectoriesEndInAnError)
{
    auto const one = std::vector<TestEntry>{{.raw_name = "a.txt", .data = "A"}};
    auto garbage_after = build({.entries = one});
    struct Row {
        char const* name;
        std::string bytes;
        std::optional<std::size_t> entries;
        std::string error;
    };
    Row const rows[] = {
        {"directory of 64 MiB and one byte", build({.entries = one, .directory_size = 67'108'865}), std::nullopt,
         "the archive's table of contents is too large (67108865 bytes)"},
        {"directory larger than the file", build({.entries = one, .directory_size = 5000}), std::nullopt,
         "damaged ZIP archive (central directory size is larger than the file)"},
        {"huge entry count", build({.entries = one, .count = 65535}), 1, ""},
        {"ZIP64 count of 2^64-1", build({.entries = one, .zip64 = true, .count = ~0ull}), 1, ""},
        {"name length past the directory", build({.entries = {{.raw_name = "a", .name_length = 60000}}}), std::nullopt,
         "damaged ZIP archive (truncated central directory)"},
        {"directory that is not one", build({.entries = one, .directory_size = 60}), std::nullopt,
         "damaged ZIP archive (central directory not found)"},
        {"ZIP64 locator past the end", build({.entries = one, .zip64 = true, .locator_offset = ~0ull - 10}),
         std::nullopt, "damaged ZIP64 archive (bad end-of-central-directory locator)"},
        {"ZIP64 locator at no record", build({.entries = one, .zip64 = true, .locator_offset = 0}), std::nullopt,
         "damaged ZIP64 archive (no ZIP64 end-of-central-directory record)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        MemorySource source{row.bytes};
        auto listing = list(source);
        EXPECT_LE(source.reads, 3);
        if (!row.entries) {
            ASSERT_FALSE(listing);
            EXPECT_EQ(listing.error(), row.error);
            continue;
        }
        ASSERT_TRUE(listing) << listing.error();
        EXPECT_EQ(listing->entries.size(), *row.entries);
    }
}

TEST_F(ZipPreviewTest, zip64SizesComeFromTheExtraField)
{
    TestArchive archive{.entries = {{.raw_name = "big.bin", .data = std::string(300, 'b'), .zip64_sizes = true},
                                    {.raw_name = "small.txt", .data = "s"}},
                        .comment = "sixty-four",
                        .zip64 = true};
    MemorySource source{build(archive)};
    auto listing = list(source);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(source.reads, 1);  // the record and the directory lie inside the tail
    ASSERT_EQ(listing->entries.size(), 2u);
    EXPECT_EQ(listing->entries[0].size, 300u);
    EXPECT_EQ(listing->entries[0].compressed_size, 300u);
    EXPECT_EQ(listing->total_size, 301u);
    EXPECT_EQ(listing->comment, "sixty-four");
}

TEST_F(ZipPreviewTest, zip64ExtraFieldHoldsOnlyTheSizesThatOverflowed)
{
    std::string compressed_only;
    put(compressed_only, 5'000'000'000ull, 8);
    std::string two_huge;
    put(two_huge, ~0ull - 1, 8);
    put(two_huge, 1, 8);
    TestArchive archive{.entries = {
                            {.raw_name = "c.bin",
                             .data = "cc",
                             .extra = extra_field(0x0001, compressed_only),
                             .stored_compressed = 0xFFFFFFFF},
                            {.raw_name = "h1.bin", .extra = extra_field(0x0001, two_huge)},
                        }};
    // The second entry claims 2^64 - 2 bytes through a crafted extra field: mark it as ZIP64.
    auto bytes = build(archive);
    auto const second = bytes.find("h1.bin", bytes.find("PK\x01\x02"));
    ASSERT_NE(second, std::string::npos);
    for (std::size_t i = 0; i < 4; ++i) bytes[second - 46 + 24 + i] = '\xFF';
    auto listing = list(bytes);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->entries.size(), 2u);
    EXPECT_EQ(listing->entries[0].size, 2u);
    EXPECT_EQ(listing->entries[0].compressed_size, 5'000'000'000u);
    EXPECT_EQ(listing->entries[1].size, ~0ull - 1);
    EXPECT_EQ(listing->total_size, ~0ull);  // the sum stops at the largest number
}

TEST_F(ZipPreviewTest, aDirectoryOfTinyRecordsStaysQuick)
{
    TestArchive archive;
    archive.entries.resize(200'000, TestEntry{.raw_name = ""});
    auto const started = zorv::test::cpu_time();
    auto listing = list(build(archive));
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->entries.size(), 200'000u);
    EXPECT_LT(zorv::test::cpu_time() - started, std::chrono::seconds{10});
}

// A name of 32,000 levels would become 32,000 nested folders in the preview; the listing hands
// over at most the deepest and longest name a tree can show, cut and marked, never dropped.
TEST_F(ZipPreviewTest, deepAndLongNamesAreCutAndMarked)
{
    std::string deep;
    for (int i = 0; i < 32'000; ++i) deep += i == 0 ? "a" : "/a";
    std::string const long_level(65'000, 'x');
    std::string const unicode_level = [] {
        std::string out;
        while (out.size() < 60'000) out += "\xC3\xA9";  // é, two bytes: the cut must not split one
        return out;
    }();
    TestArchive archive{.entries = {
                            {.raw_name = deep, .data = "d"},
                            {.raw_name = deep + "/"},
                            {.raw_name = "top/" + long_level},
                            {.raw_name = "u", .extra = unicode_path("u", unicode_level)},
                            {.raw_name = "kept/b.txt"},
                        }};
    auto listing = list(build(archive));
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->entries.size(), 5u);

    std::string sixty_four{"a"};
    for (int i = 1; i < 64; ++i) sixty_four += "/a";
    auto const mark = std::string{zp::CutMark};
    auto const& e = listing->entries;
    EXPECT_EQ(e[0].name, sixty_four + mark);
    EXPECT_FALSE(e[0].is_dir);
    EXPECT_EQ(e[1].name, sixty_four + mark);
    EXPECT_TRUE(e[1].is_dir);  // decided before the cut took the trailing slash away
    EXPECT_EQ(e[2].name, "top/" + long_level.substr(0, zp::MaxNameBytes - 4 - mark.size()) + mark);
    EXPECT_EQ(e[3].name.size(), zp::MaxNameBytes - 1);  // 2046 whole characters and the mark
    EXPECT_TRUE(e[3].name.starts_with("\xC3\xA9") && e[3].name.ends_with("\xC3\xA9" + mark));
    EXPECT_EQ(e[4].name, "kept/b.txt");
    EXPECT_EQ(listing->total_size, 1u);
}

TEST(ZipNameBound, countsLevelsAsTheTreeDoes)
{
    auto const levels = [](int n, char const* between) {
        std::string out;
        for (int i = 0; i < n; ++i) out += std::string{i == 0 ? "" : between} + "d";
        return out;
    };
    auto const mark = std::string{zp::CutMark};
    struct Row {
        char const* name;
        std::string in;
        std::string out;
    };
    Row const rows[] = {
        {"64 levels stay whole", levels(64, "/"), levels(64, "/")},
        {"a folder's trailing slash is no level", levels(64, "/") + "/", levels(64, "/") + "/"},
        {"65 levels lose the last", levels(65, "/"), levels(64, "/") + mark},
        {"backslashes separate too", levels(65, "\\"), levels(64, "\\") + mark},
        {"empty and dot levels do not count", "./" + levels(64, "//./"), "./" + levels(64, "//./")},
        {"exactly the longest name stays", std::string(zp::MaxNameBytes, 'n'), std::string(zp::MaxNameBytes, 'n')},
        {"one byte more is cut", std::string(zp::MaxNameBytes + 1, 'n'),
         std::string(zp::MaxNameBytes - mark.size(), 'n') + mark},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(zp::bound_name(row.in), row.out);
    }
}

TEST(ZipPresentRanges, followSavedRowsAsTheyAre)
{
    std::vector<zorv_core::store::SavedSegment> const rows{
        {.start = 500, .end = 999, .downloaded = 100},  // cut by its done count
        {.start = 0, .end = 99, .downloaded = 400},     // cut after its end
        {.start = 100, .end = std::nullopt, .downloaded = 0},
        {.start = 1000, .end = std::nullopt, .downloaded = 50},
        {.start = -5, .end = 10, .downloaded = 5},  // a damaged row
    };
    EXPECT_EQ(zp::present_ranges(rows), (std::vector<zp::PresentRange>{{500, 600}, {0, 100}, {1000, 1050}}));
}

// The whole road over the network: a remote archive (ZIP64, a comment, a directory too big for
// the tail) read with ranged requests, then a partly downloaded copy that needs the server only
// for what is missing.
class RemoteZipTest : public ZipPreviewTest {
protected:
    void SetUp() override
    {
        TestArchive archive{.comment = "remote comment", .zip64 = true};
        for (int i = 0; i < 1500; ++i) {
            archive.entries.push_back({.raw_name = "folder/entry-with-a-rather-long-name-" + std::to_string(i) + ".txt",
                                       .data = std::to_string(i)});
        }
        archive.entries.push_back({.raw_name = "huge.iso", .data = std::string(70'000, 'h'), .zip64_sizes = true});
        bytes_ = build(archive);
        resource_ = Resource::text(bytes_);
        server_.route("/a.zip", [this](ReceivedRequest const& request) {
            auto reply = serve_resource(request, *resource_);
            if (stall_) reply.stall_after = 0;
            return reply;
        });
    }

    std::string bytes_;
    std::optional<Resource> resource_;
    std::atomic<bool> stall_{false};
    HttpServer server_;
};

TEST_F(RemoteZipTest, readsTailAndDirectoryWithTwoRangedRequests)
{
    zp::HttpRangeSource remote{http_source_for(server_.url("/a.zip"), bytes_.size()), bytes_.size()};
    auto listing = list(remote);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->entries.size(), 1501u);
    EXPECT_EQ(listing->entries.back().name, "huge.iso");
    EXPECT_EQ(listing->entries.back().size, 70'000u);
    EXPECT_EQ(listing->comment, "remote comment");

    auto const requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto const size = bytes_.size();
    EXPECT_EQ(requests[0].header("range"),
              "bytes=" + std::to_string(size - zp::MaxTailBytes) + "-" + std::to_string(size - 1));
    auto const range = requests[1].header("range").value_or("");
    EXPECT_TRUE(range.starts_with("bytes=")) << range;
}

TEST_F(RemoteZipTest, partialFileServesWhatItHoldsAndTheServerTheRest)
{
    zorv::test::TempFolder folder;
    auto const part = folder / "a.zip.zorvpart";
    {
        // Only the last 70,000 bytes are on disk; the rest of the file is zeros.
        std::string content(bytes_.size(), '\0');
        std::copy(bytes_.end() - 70'000, bytes_.end(), content.end() - 70'000);
        std::ofstream{part, std::ios::binary} << content;
    }
    zp::PartialSource::FilePart const file{part, {{bytes_.size() - 70'000, bytes_.size()}}};

    zp::PartialSource offline{bytes_.size(), file, nullptr};
    auto refused = list(offline);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), zp::NotDownloadedYet);
    EXPECT_EQ(server_.request_count(), 0u);

    auto remote =
        std::make_unique<zp::HttpRangeSource>(http_source_for(server_.url("/a.zip"), bytes_.size()), bytes_.size());
    zp::PartialSource online{bytes_.size(), file, std::move(remote)};
    auto listing = list(online);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->entries.size(), 1501u);
    EXPECT_EQ(server_.request_count(), 1u);  // only the directory
}

TEST_F(RemoteZipTest, aStalledServerEndsTheReadAtItsLimit)
{
    stall_ = true;
    zp::HttpRangeSource remote{http_source_for(server_.url("/a.zip"), bytes_.size()), bytes_.size(),
                               std::chrono::milliseconds{300}};
    auto listing = list(remote);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "the server did not answer within 30 seconds");
}

TEST_F(ZipPreviewTest, fileSourceReadsLocalFilesAndNamesTheFailure)
{
    zorv::test::TempFolder folder;
    auto const path = folder / "x.zip";
    auto const bytes = build({.entries = {{.raw_name = "one", .data = "1"}}});
    std::ofstream{path, std::ios::binary} << bytes;
    auto source = zp::FileSource::open(path);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ((*source)->size(), bytes.size());
    auto listing = list(**source);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(names_of(*listing), std::vector<std::string>{"one"});

    auto missing = zp::FileSource::open(folder / "missing.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "cannot read " + (folder / "missing.zip").string() + ": No such file or directory (os error 2)");
    zp::FileSource gone{folder / "gone.zip", 100};
    auto failed = list(gone);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "cannot read " + (folder / "gone.zip").string() + ": No such file or directory (os error 2)");
}
