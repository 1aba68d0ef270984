/*
 * Checks the small rules behind answering a request with part of a file, each by itself and
 * without running a whole answer. They cover how many bytes are wanted, how many are there without
 * a gap, whether a short piece should wait for more, and reading an exact range from disk. Offsets
 * are 64-bit and range ends are inclusive, so many cases sit on the last byte, one past it, or at
 * the numeric maximum. The file tests write real files into a temporary folder.
 */
#include "core/play/respond.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

namespace play = zorv_core::play;
namespace segments = zorv_core::segments;

TEST(MimeForName, ByTheLowerCasedExtensionAfterAnExactPartSuffix)
{
    struct MimeCase {
        char const* name;
        char const* type;
    };
    // An exact ".part" is removed first and the extension is looked up afterwards: "song.m4a.part"
    // becomes "song.m4a" and gives audio/mp4. Only the last path component counts, so the folder's
    // ".mp4" is ignored, and a leading dot does not start an extension.
    MimeCase const cases[] = {
        {"movie.MKV", "video/x-matroska"},
        {"song.m4a.part", "audio/mp4"},
        {"song.M4A.PART", "application/octet-stream"},  // ".part" is case-sensitive
        {"noext", "application/octet-stream"},
        {".hidden", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"/folder.mp4/clip.ts", "video/mp2t"},
        {"a.m2ts", "video/mp2t"},
        {"a.mov", "video/quicktime"},
        {"a.webm", "video/webm"},
        {"a.weba", "audio/webm"},
        {"a.opus", "audio/opus"},
        {"a.flac", "audio/flac"},
        {"a.mpeg", "video/mpeg"},
        {"a.3gp", "video/3gpp"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(play::mime_for_name(c.name), c.type) << c.name;
    }
}

TEST(WantedLength, SaturatesInsteadOfWrapping)
{
    constexpr auto Max = std::numeric_limits<std::uint64_t>::max();
    struct WantedCase {
        std::uint64_t first;
        std::optional<std::uint64_t> last;
        std::uint64_t max_piece;
        std::uint64_t wanted;
    };
    // The length is last - first + 1, capped at max_piece. For 0 to Max that sum would wrap to 0,
    // so it has to saturate at Max before the cap. An end before the start gives 0 instead of a
    // huge unsigned difference.
    WantedCase const cases[] = {
        {0, std::nullopt, 1'048'576, 1'048'576},
        {0, 99, 1'048'576, 100},
        {100, 199, 1'048'576, 100},
        {0, Max, 1'048'576, 1'048'576},  // "everything" is not 0
        {0, Max, Max, Max},
        {1, Max, Max, Max},
        {500, 100, 1'048'576, 0},  // an end before the start
        {7, 7, 1'048'576, 1},
        {Max, Max, 10, 1},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(play::wanted_length(c.first, c.last, c.max_piece), c.wanted)
            << c.first << "-" << (c.last ? std::to_string(*c.last) : "") << " / " << c.max_piece;
    }
}

// A short piece of a growing file waits for more, unless nothing more can come: the piece ends
// the file, or the file is finished.
TEST(ShortReadWaits, OnlyWhenMoreOfTheFileCanStillCome)
{
    constexpr std::uint64_t Total = 23'406'994;
    struct ShortReadCase {
        char const* name;
        std::uint64_t first;
        std::uint64_t n;
        std::uint64_t wanted;
        std::optional<std::uint64_t> total;
        bool finished;
        bool waits;
    };
    // 262,144 bytes go out although 1,048,576 were wanted, while 4096 wait, so a piece need not be
    // complete to be big enough. At the end of the file, first + n is compared with the total:
    // 23,379,634 + 27,360 reaches it exactly, and one byte fewer still waits.
    ShortReadCase const cases[] = {
        {"a short piece mid-file", 1'000'000, 4096, 1'048'576, Total, false, true},
        {"a full piece", 1'000'000, 262'144, 1'048'576, Total, false, false},
        {"all that was asked", 1'000'000, 100, 100, Total, false, false},
        {"the index at the end, whole", Total - 27'360, 27'360, 1'048'576, Total, false, false},
        {"the end, one byte short", Total - 27'360, 27'359, 1'048'576, Total, false, true},
        {"no length known", 1'000'000, 4096, 1'048'576, std::nullopt, false, true},
        {"a finished file", 1'000'000, 4096, 1'048'576, Total, true, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(play::short_read_waits(c.first, c.n, c.wanted, c.total, c.finished), c.waits) << c.name;
    }
}

TEST(AvailableInRows, CountsTheUnbrokenDownloadedRunFromTheOffset)
{
    // The end is the range's last byte, not one past it, and is empty when the size is unknown.
    auto row = [](std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t downloaded) {
        segments::Segment s;
        s.start = start;
        s.end = end;
        s.downloaded = downloaded;
        return s;
    };
    // 300 KiB done from 0, a gap, then a range from 512 KiB with 100 bytes done.
    std::vector<segments::Segment> const gapped{row(0, 524'287, 307'200), row(524'288, 999'999, 100)};
    // Two complete ranges and a third half done.
    std::vector<segments::Segment> const joined{row(0, 99, 100), row(100, 199, 100), row(200, 299, 50)};
    // A download of unknown size: one open range.
    std::vector<segments::Segment> const open{row(0, std::nullopt, 1000)};
    struct RowsCase {
        std::vector<segments::Segment> const* rows;
        std::uint64_t offset;
        std::uint64_t available;
    };
    // Counting runs on into the next range only when the current one is complete. From 150 in the
    // joined rows, 50 bytes remain in the second range and 50 are done in the third, giving 100.
    // In the gapped rows, counting from 1000 stops at 307,200 and gives 306,200; the 100 bytes
    // beyond the gap are not added.
    RowsCase const cases[] = {
        {&gapped, 0, 307'200},   {&gapped, 1000, 306'200}, {&gapped, 307'200, 0}, {&gapped, 400'000, 0},
        {&gapped, 524'288, 100}, {&gapped, 524'388, 0},    {&joined, 0, 250},     {&joined, 150, 100},
        {&joined, 250, 0},       {&joined, 5000, 0},       {&open, 0, 1000},      {&open, 999, 1},
        {&open, 1000, 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(play::available_in_rows(*c.rows, c.offset), c.available) << c.offset;
    }
    EXPECT_EQ(play::available_in_rows({}, 0), 0u);
}

TEST(FileSource, FinishedAndGrowingFilesAreReadUpToTheirLengthOnDisk)
{
    zorv::test::TempFolder temp;
    auto const path = temp / "clip.mp4";
    zorv::test::write_file(path, std::string(1000, 'x'));
    // A growing source built without a size or segment rows goes by the file's length, just as a
    // finished one does.
    for (auto availability : {play::FileSource::Availability{play::FileSource::Finished{}},
                              play::FileSource::Availability{play::FileSource::Growing{false}}}) {
        play::FileSource source{.size = std::nullopt, .path = path, .availability = availability, .focus = {}};
        EXPECT_EQ(source.available_from(0), 1000u);
        EXPECT_EQ(source.available_from(999), 1u);
        EXPECT_EQ(source.available_from(1000), 0u);
        EXPECT_EQ(source.available_from(5000), 0u);
    }
    // The stated size of 10 does not count as available when the file is absent.
    play::FileSource missing{
        .size = 10, .path = temp / "gone", .availability = play::FileSource::Finished{}, .focus = {}};
    EXPECT_EQ(missing.available_from(0), 0u);
}

TEST(ReadRange, ReadsExactlyTheBytesAskedForOrFails)
{
    zorv::test::TempFolder temp;
    auto const path = temp / "f.bin";
    zorv::test::write_file(path, "0123456789");
    // The second number is a length, not an end: five bytes from offset 2.
    EXPECT_EQ(play::read_range(path, 2, 5).value(), "23456");
    // An empty read at the very end of the file succeeds, so a zero length is not taken for a
    // failure.
    EXPECT_EQ(play::read_range(path, 10, 0).value(), "");
    // Bytes 8 and 9 exist, but a partial read is reported as a failure and not returned as a
    // shorter string.
    EXPECT_FALSE(play::read_range(path, 8, 5).has_value());  // the file ends earlier
    EXPECT_FALSE(play::read_range(temp / "missing", 0, 1).has_value());
}

}  // namespace
