#include "core/base/util.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace util = zorv_core::util;
using namespace std::string_literals;

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The pieces one after another. Written as appends because g++ 12 at -O3 warns falsely about
// `"text" + std::string` (-Wrestrict, GCC bug 105651), and warnings are errors.
std::string joined(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces) {
        out += piece;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Text rules

TEST(TextRulesTest, trimsExactlyTheUnicodeWhiteSpaceCharacters)
{
    // All 25 White_Space code points, as UTF-8.
    std::string const all_white =
        "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
        "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
        "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
        "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    EXPECT_EQ(util::trim_white_space(all_white + "a b" + all_white), "a b");
    EXPECT_FALSE(util::has_non_white_space(all_white));

    // Look-alikes that are not White_Space stay: zero-width space, the Mongolian vowel
    // separator (White_Space until Unicode 6.3), the byte-order mark, and a lone stray byte.
    for (std::string const& kept : {"\xE2\x80\x8B"s, "\xE1\xA0\x8E"s, "\xEF\xBB\xBF"s, "\xA0"s}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(util::trim_white_space(" " + kept + " "), kept);
        EXPECT_TRUE(util::has_non_white_space(kept));
    }
}

TEST(TextRulesTest, trimSpacesTakesOnlyAsciiWhiteSpace)
{
    EXPECT_EQ(util::trim_spaces(" \t\n\v\f\r a\tb \r\n"), "a\tb");
    EXPECT_EQ(util::trim_spaces(" \t "), "");
    // Unicode spaces, NUL and the other control characters are data to a protocol field.
    for (std::string const& kept : {"\xC2\xA0"s, "\xE3\x80\x80"s, std::string(1, '\0'), "\x1F"s, "\x08"s}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(util::trim_spaces(" " + kept + " "), kept);
    }
}

TEST(TextRulesTest, parseDecimalReadsOnlyAWholeUnsignedNumber)
{
    struct Row {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    std::vector<Row> const rows{
        {"0", 0},
        {" \t+42\r\n", 42},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},  // past 64 bits
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"\xC2\xA0"
         "7",
         std::nullopt},  // a Unicode space is not trimmed
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(util::parse_decimal(row.text), row.value);
    }
}

TEST(TextRulesTest, parseDigitsTakesBareDigitsThatFitTheType)
{
    // A port-sized type shows the edge: one past its largest value is refused, not wrapped to a
    // small port or clamped to 65535; leading zeros never count toward the width.
    struct Row {
        std::string text;
        std::optional<std::uint16_t> value;
    };
    std::vector<Row> const rows{
        {"65535", 65535},
        {"65536", std::nullopt},
        {"131152", std::nullopt},  // 80 past 2^17: wrapping would give 80
        {"000000000000000000000000080", 80},
        {"0", 0},
        {"", std::nullopt},
        {"+80", std::nullopt},  // the callers that allow a sign strip it themselves
        {"-0", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"8O", std::nullopt},
        {"Ù¨", std::nullopt},  // a non-ASCII digit
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(util::parse_digits<std::uint16_t>(row.text), row.value);
    }
    EXPECT_EQ(util::parse_digits<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(util::parse_digits<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(TextRulesTest, visibleAsciiAllowsTabButNoOtherControlOrHighByte)
{
    EXPECT_TRUE(util::visible_ascii(""));
    EXPECT_TRUE(util::visible_ascii("attachment; filename=\"a b.zip\"\t~"));
    for (std::string const& refused : {"a\rb"s, "a\nb"s, std::string(1, '\0'), "\x7F"s, "caf\xC3\xA9"s}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(util::visible_ascii(refused));
    }
}

TEST(TextRulesTest, lowerCasesOnlyAsciiLetters)
{
    EXPECT_EQ(util::ascii_lower("AbC-\xC3\x89T\xC3\x89.ZIP"), "abc-\xC3\x89t\xC3\x89.zip");
}

TEST(TextRulesTest, readsIllFormedUtf8AsReplacementCharacters)
{
    std::string const fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    Case const cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9.pdf", "caf" + fffd + ".pdf"},  // Latin-1 byte
        {"\xF0\x9F\x98", fffd},                  // truncated: one maximal subpart
        {"\xF0\x9F\x98x", fffd + "x"},
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate is no prefix
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"a\0b"s, "a\0b"s},
    };
    for (auto const& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(util::utf8_lossy(bytes), text);
        EXPECT_EQ(util::is_valid_utf8(bytes), bytes == text);
    }
}

// ---------------------------------------------------------------------------------------------
// File names

TEST(TextRulesTest, decodesBase64StrictlyInEitherAlphabet)
{
    using util::Base64Alphabet;
    struct Row {
        std::string_view text;
        Base64Alphabet alphabet;
        bool padding_optional;
        std::optional<std::string> bytes;
    };
    for (auto const& row : std::vector<Row>{
             {"", Base64Alphabet::standard, false, ""},
             {"TWFu", Base64Alphabet::standard, false, "Man"},
             {"TWE=", Base64Alphabet::standard, false, "Ma"},
             {"TQ==", Base64Alphabet::standard, false, "M"},
             {"TQ", Base64Alphabet::standard, false, std::nullopt},  // the closing '=' is required
             {"TQ", Base64Alphabet::standard, true, "M"},
             {"TQ=", Base64Alphabet::standard, true, std::nullopt},    // half the padding
             {"TR==", Base64Alphabet::standard, false, std::nullopt},  // stray bits in the last letter
             {"T", Base64Alphabet::standard, true, std::nullopt},
             {"TW=u", Base64Alphabet::standard, false, std::nullopt},
             {"+/+/", Base64Alphabet::standard, false, "\xfb\xff\xbf"},
             {"-_-_", Base64Alphabet::url_safe, false, "\xfb\xff\xbf"},
             {"-_-_", Base64Alphabet::standard, false, std::nullopt},
             {"+/+/", Base64Alphabet::url_safe, false, std::nullopt},
             {"TW Fu", Base64Alphabet::standard, true, std::nullopt},
         }) {
        EXPECT_EQ(util::decode_base64(row.text, row.alphabet, row.padding_optional), row.bytes) << row.text;
    }
}

TEST(SanitizeFileNameTest, makesOneSafePathComponent)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    Case const cases[] = {
        {"", "download"},
        {" . ", "download"},
        {"...", "download"},
        {"..", "download"},
        {"report.pdf", "report.pdf"},
        {"???", "___"},
        {"a:b*c", "a_b_c"},
        {R"(<a>"b"|c\d/e)", "_a__b__c_d_e"},
        {".hidden", "hidden"},
        {"name. . ", "name"},
        {"name.\xE3\x80\x80", "name"},  // ideographic space is trimmed before the dots go
        {". .name. .", "name"},         // and again once the dots are gone
        {".\xE3\x80\x80.x", "x"},
        // Paths never survive as paths.
        {"../", "_"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {R"(..\..\boot.ini)", "_.._boot.ini"},
        {"/", "_"},
        // Control characters, NUL and DEL become '_' before trimming, so they are not trimmed.
        {"a\0b.txt"s, "a_b.txt"},
        {"\tname\n", "_name_"},
        {"\x01\x1F\x7F", "___"},
        // C1 controls and other characters at or above U+0080 stay.
        {"a\xC2\x80\xC2\x9F"
         "b",
         "a\xC2\x80\xC2\x9F"
         "b"},
        {"\xC2\xA0\xE2\x80\x83r\xC3\xA9sum\xC3\xA9.pdf\xC2\x85", "r\xC3\xA9sum\xC3\xA9.pdf"},
        // Invisible format characters go: the bidi overrides, embeddings, isolates and marks
        // (a right-to-left override would show "\u202Egpj.exe" as "exe.jpg"), the zero-width
        // space and no-break space, soft hyphens, tags; the joiners that scripts need stay.
        {"\xE2\x80\xAEgpj.exe", "gpj.exe"},
        {"a\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
         "b.txt",
         "ab.txt"},
        {"a\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9"
         "b.txt",
         "ab.txt"},
        {"a\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"
         "b.txt",
         "ab.txt"},
        {"\xE2\x80\x8Bzero\xC2\xAD\xE2\x81\xA0.txt\xEF\xBB\xBF", "zero.txt"},
        {"clip\xF3\xA0\x80\x81\xF3\xA0\x81\xA5\xF3\xA0\x81\xB8\xF3\xA0\x81\xA5.mp4", "clip.mp4"},
        {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB1\xD9\x88\xD9\x85 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.txt",
         "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB1\xD9\x88\xD9\x85 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.txt"},
        // Gone before the trimming, they cannot shield a dot or a space from it, nor a device name.
        {".\xE2\x80\x8E.\xE2\x80\x8Fname. \xE2\x80\xAE.", "name"},
        {"\xE2\x80\xAE\xE2\x81\xA6", "download"},
        {"c\xE2\x80\x8Bon.txt", "_con.txt"},
        // A stray byte is not UTF-8 and becomes U+FFFD.
        {"caf\xE9.pdf", "caf\xEF\xBF\xBD.pdf"},
        // Reserved device names, whatever follows the first dot.
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"con.tar.gz", "_con.tar.gz"},
        {"Nul .txt", "_Nul .txt"},
        {"LPT1 .log", "_LPT1 .log"},
        {"com1.txt", "_com1.txt"},
        {"aux", "_aux"},
        {"prn.", "_prn"},
        {"conin$", "_conin$"},
        {"CONOUT$.log", "_CONOUT$.log"},
        {"com0", "_com0"},
        {"lpt9.doc", "_lpt9.doc"},
        {"com\xC2\xB9", "_com\xC2\xB9"},
        {"LPT\xC2\xB3.txt", "_LPT\xC2\xB3.txt"},
        {"...nul", "_nul"},  // leading dots go first, then the stem is tested
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"COM10", "COM10"},
        {"LPT\xC2\xB4", "LPT\xC2\xB4"},  // only superscripts one to three
        {" con", "_con"},
        {"x.con", "x.con"},
        {"NUL_.txt", "NUL_.txt"},
        {"\xC3\xA7on", "\xC3\xA7on"},  // non-ASCII letters are not upper-cased
    };
    for (auto const& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(util::sanitize_file_name(name), expected);
    }
}

TEST(SanitizeFileNameTest, capsAt200BytesKeepingAShortExtensionAndWholeCharacters)
{
    std::string const euro = "\xE2\x82\xAC";       // 3 bytes
    std::string const smile = "\xF0\x9F\x98\x80";  // 4 bytes
    struct Case {
        std::string name;
        std::string expected;
    };
    Case const cases[] = {
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(250, 'a') + ".MKV", std::string(196, 'a') + ".mkv"},
        {std::string(300, 'a'), std::string(200, 'a')},
        {std::string(250, 'a') + ".abcdefghijkl", std::string(187, 'a') + ".abcdefghijkl"},
        // An extension longer than 12 bytes is cut with the rest.
        {std::string(190, 'a') + "." + std::string(20, 'b'), std::string(190, 'a') + "." + std::string(9, 'b')},
        // 200 is not a multiple of 3: the cut stops at 198 bytes, never inside a character.
        {repeat(euro, 100), repeat(euro, 66)},
        {repeat(euro, 100) + ".Txt", repeat(euro, 65) + ".txt"},
        {repeat(smile, 60) + ".mp4", repeat(smile, 49) + ".mp4"},
        {joined({"a", repeat(smile, 60)}), joined({"a", repeat(smile, 49)})},
        // The '_' of a reserved name counts against the limit.
        {joined({"con.", std::string(250, 'x')}), joined({"_con.", std::string(195, 'x')})},
        // Dots and spaces where the cut falls go, and what is left is looked at again.
        {std::string(199, 'a') + " . " + std::string(50, 'b'), std::string(199, 'a')},
        {std::string(195, 'a') + ". ..." + std::string(20, 'c') + ".TXT", std::string(195, 'a') + ".txt"},
        {"CON" + std::string(300, ' ') + "x", "_CON"},
        // White space other than the space goes where the cut falls too (no-break space, em
        // space, next line), with the dots and spaces around it, and before a kept extension.
        {std::string(198, 'a') + "\xC2\xA0" + std::string(10, 'b'), std::string(198, 'a')},
        {std::string(193, 'a') + "\xE2\x80\x83 menu.PDF", std::string(193, 'a') + ".pdf"},
        {std::string(194, 'a') + " \xC2\x85." + "\xE2\x80\x83" + std::string(12, 'c'), std::string(194, 'a')},
        {"x" + repeat("\xE3\x80\x80", 80) + "y", "x"},
    };
    for (auto const& [name, expected] : cases) {
        SCOPED_TRACE(name.size());
        std::string const result = util::sanitize_file_name(name);
        EXPECT_EQ(result, expected);
        EXPECT_LE(result.size(), util::MaxFileNameBytes);
        EXPECT_TRUE(util::is_valid_utf8(result));
        // A safe name stays as it is when it is made safe again.
        EXPECT_EQ(util::sanitize_file_name(result), result);
    }
}

TEST(FileExtensionTest, takesTheLowerCasedTextAfterTheLastDotOfTheLastComponent)
{
    struct Case {
        std::string_view path;
        std::string_view extension;
    };
    Case const cases[] = {
        {"archive.tar.gz", "gz"},
        {"a.tar.GZ", "gz"},
        {"PHOTO.JPG", "jpg"},
        {R"(C:\dir.d\file)", ""},  // '\' separates components on every platform
        {"/home/u/dir.d/file", ""},
        {R"(dir\name.TXT)", "txt"},
        {".bashrc", ""},
        {"dir/.profile", ""},
        {"file.", ""},
        {"file", ""},
        {"", ""},
        {"..", ""},
        {"x.\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // only ASCII letters are lower-cased
    };
    for (auto const& [path, extension] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(util::file_extension(path), extension);
    }
}

TEST(PathRulesTest, partPathAppendsTheSuffixToTheWholePath)
{
    EXPECT_EQ(util::part_path("video.mp4"), fs::path("video.mp4.zorvpart"));
    EXPECT_EQ(util::part_path("/home/u/Downloads/a b.tar.gz").native(), "/home/u/Downloads/a b.tar.gz.zorvpart");
    EXPECT_EQ(util::part_path("/home/u/Downloads/noext").native(), "/home/u/Downloads/noext.zorvpart");
}

TEST(PathRulesTest, joinAddsOneSeparatorAndNeverLetsTheNameReplaceTheFolder)
{
    EXPECT_EQ(util::join_path("/home/u/Downloads", "a.zip").native(), "/home/u/Downloads/a.zip");
    EXPECT_EQ(util::join_path("/home/u/Downloads/", "a.zip").native(), "/home/u/Downloads/a.zip");
    EXPECT_EQ(util::join_path("/srv", "/etc/passwd").native(), "/srv//etc/passwd");
}

TEST(PathRulesTest, samePathComparesComponentsWithCaseSignificant)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    Case const cases[] = {
        {"/home/u/a.zip", "/home/u/a.zip", true},
        {"/home//u/a.zip", "/home/u/a.zip", true},
        {"/home/u/", "/home/u", true},
        {"/home/./u/a.zip", "/home/u/a.zip", true},
        {"/home/u/Report.PDF", "/home/u/report.pdf", false},
        {"home/u/a.zip", "/home/u/a.zip", false},
        {"/home/u/../v/a.zip", "/home/v/a.zip", false},  // the disk is never asked
        {"/home/u/a.zip", "/home/u/a.zip.zorvpart", false},
        {"/home/u/a b", "/home/u/a  b", false},
        {"/", "//.", true},
        {"./a", "a/", true},
        {"/ab/c", "/a/bc", false},
    };
    for (auto const& [a, b, same] : cases) {
        SCOPED_TRACE(std::string(a) + " | " + std::string(b));
        EXPECT_EQ(util::same_path(a, b), same);
        EXPECT_EQ(util::same_path(b, a), same);
        // The key that indexes downloads by target agrees with the comparison.
        EXPECT_EQ(util::path_key(a) == util::path_key(b), same);
    }
}

// ---------------------------------------------------------------------------------------------
// Free paths, against a real folder and a stand-in for the manager's downloads.

// Creates an empty-looking file (one byte) in `folder`.
void touch(zorv::test::TempFolder const& folder, std::string_view name)
{
    std::ofstream(folder / std::string{name}).put('x');
}

struct Download {
    std::uint64_t id;
    fs::path target;
    bool completed = false;
};

class FakeDownloads final : public util::DownloadTargets {
public:
    std::vector<Download> downloads;
    bool everything_in_use = false;

    bool path_in_use(std::uint64_t leave_out, fs::path const& path) const override
    {
        if (everything_in_use) {
            return true;
        }
        for (auto const& d : downloads) {
            if (d.id != leave_out && !d.completed && util::same_path(d.target, path)) {
                return true;
            }
        }
        return false;
    }
};

TEST(FreeFilePathTest, numbersTheNameUntilNothingOnDiskOrInTheListHasIt)
{
    zorv::test::TempFolder folder;
    auto const in = [&](std::string_view name) { return folder.path() / name; };
    FakeDownloads none;

    EXPECT_EQ(util::free_file_path(none, 7, folder.path(), "report.pdf"), in("report.pdf"));

    touch(folder, "report.pdf");
    EXPECT_FALSE(util::is_free_path(none, 7, in("report.pdf")));
    EXPECT_EQ(util::free_file_path(none, 7, folder.path(), "report.pdf"), in("report (1).pdf"));

    // The partial file of a candidate takes it too.
    touch(folder, "report (1).pdf.zorvpart");
    touch(folder, "report (2).pdf");
    EXPECT_EQ(util::free_file_path(none, 7, folder.path(), "report.pdf"), in("report (3).pdf"));

    // Numbered names carry the extension in lower case; names are compared with their case.
    touch(folder, "Report.PDF");
    EXPECT_EQ(util::free_file_path(none, 7, folder.path(), "Report.PDF"), in("Report (1).pdf"));
    EXPECT_EQ(util::free_file_path(none, 7, folder.path(), "REPORT.pdf"), in("REPORT.pdf"));

    touch(folder, "README");
    EXPECT_EQ(util::free_file_path(none, 7, folder.path(), "README"), in("README (1)"));
}

TEST(FreeFilePathTest, onlyAPartialFileOnDiskStillTakesThePlainName)
{
    zorv::test::TempFolder folder;
    FakeDownloads none;
    touch(folder, "report.pdf.zorvpart");
    EXPECT_EQ(util::free_file_path(none, 1, folder.path(), "report.pdf"), folder.path() / "report (1).pdf");
}

TEST(FreeFilePathTest, countsTheTargetsOfOtherUnfinishedDownloads)
{
    zorv::test::TempFolder folder;
    auto const in = [&](std::string_view name) { return folder.path() / name; };
    FakeDownloads list;
    list.downloads = {
        {.id = 1, .target = in("a.zip")},
        {.id = 2, .target = in("b.zip"), .completed = true},
        {.id = 3, .target = folder.path() / "." / "c.zip"},
    };

    // Another download's name is taken even with nothing on disk; its own is not.
    EXPECT_EQ(util::free_file_path(list, 9, folder.path(), "a.zip"), in("a (1).zip"));
    EXPECT_EQ(util::free_file_path(list, 1, folder.path(), "a.zip"), in("a.zip"));
    EXPECT_TRUE(util::is_free_path(list, 1, in("a.zip")));
    EXPECT_FALSE(util::is_free_path(list, util::DownloadTargets::NoDownload, in("a.zip")));
    // The same path written differently is the same target.
    EXPECT_EQ(util::free_file_path(list, 9, folder.path(), "c.zip"), in("c (1).zip"));

    // A completed download no longer claims its name; only the file it left on disk does.
    EXPECT_EQ(util::free_file_path(list, 9, folder.path(), "b.zip"), in("b.zip"));
    touch(folder, "b.zip");
    EXPECT_EQ(util::free_file_path(list, 9, folder.path(), "b.zip"), in("b (1).zip"));
}

TEST(FreeFilePathTest, aDanglingLinkIsNotAFreeName)
{
    zorv::test::TempFolder folder;
    FakeDownloads none;
    fs::create_symlink(folder.path() / "missing-target", folder.path() / "link.bin");
    EXPECT_FALSE(util::is_free_path(none, 1, folder.path() / "link.bin"));
    EXPECT_EQ(util::free_file_path(none, 1, folder.path(), "link.bin"), folder.path() / "link (1).bin");
}

TEST(FreeFilePathTest, fallsBackToARandomPrefixWhenAllNumbersAreTaken)
{
    zorv::test::TempFolder folder;
    FakeDownloads full;
    full.everything_in_use = true;
    fs::path const result = util::free_file_path(full, 1, folder.path(), "Report.PDF");
    EXPECT_EQ(result.parent_path(), folder.path());
    EXPECT_TRUE(std::regex_match(result.filename().native(), std::regex("[0-9a-f]{8}-Report\\.PDF"))) << result;
}

TEST(FreeFilePathTest, aCappedNameWithNumberAndPartSuffixStillFitsTheFileSystem)
{
    // Names are capped at 200 bytes so that " (9999)" and ".zorvpart" stay under the 255-byte
    // limit of a path component.
    zorv::test::TempFolder folder;
    FakeDownloads none;
    std::string const name = util::sanitize_file_name(std::string(300, 'v') + ".mp4");
    touch(folder, name);
    fs::path const target = util::free_file_path(none, 1, folder.path(), name);
    EXPECT_EQ(target.filename().native(), std::string(196, 'v') + " (1).mp4");
    std::ofstream part(util::part_path(target));
    EXPECT_TRUE(part.is_open());
    std::string const widest = std::string(196, 'v') + " (9999).mp4" + std::string(util::PartSuffix);
    EXPECT_LE(widest.size(), 255u);
}

// ---------------------------------------------------------------------------------------------

TEST(RandomHexTest, writesTwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(util::random_hex(0), "");
    for (std::size_t const n : {1u, 4u, 32u}) {
        SCOPED_TRACE(n);
        std::string const hex = util::random_hex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]*"))) << hex;
    }
    EXPECT_NE(util::random_hex(32), util::random_hex(32));
}

// ---------------------------------------------------------------------------------------------
// Patterns

TEST(WildcardMatchTest, matchesTheWholeTextIgnoringCase)
{
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    Case const cases[] = {
        {"a*c", "abc", true},
        {"a*c", "ac", true},
        {"a*c", "a*bc", true},
        {"a*c", "abcd", false},
        {"?", "", false},
        {"?", "x", true},
        {"?", "\xC3\xA9", true},  // one character, two bytes
        {"*", "", true},
        {"*", "*abc", true},
        {"", "", true},
        {"", "a", false},
        {"ABC", "abc", true},
        {"a?c", "ac", false},
        {"ab*", "a", false},
        {"**", "x", true},
        {"a*bc", "abcbc", true},  // the first "bc" is a false start
        {"*a*b", "xaxxb", true},
        {"*.a.example", "dl.a.example", true},
        {"*.a.example", "a.example", false},
        {"\xC3\x89"
         "COLE*",
         "\xC3\xA9"
         "cole.pdf",
         true},  // full Unicode lower-casing
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", true},
    };
    for (auto const& [pattern, text, matches] : cases) {
        SCOPED_TRACE(std::string(pattern) + " ~ " + std::string(text));
        EXPECT_EQ(util::wildcard_match(pattern, text), matches);
    }
}

// Whole-text wildcard matching by dynamic programming: slow, but plainly right.
bool reference_wildcard_match(std::string_view p, std::string_view t)
{
    std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(t.size() + 1, false));
    m[0][0] = true;
    for (std::size_t i = 1; i <= p.size(); ++i) {
        for (std::size_t j = 0; j <= t.size(); ++j) {
            if (p[i - 1] == '*') {
                m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            } else if (j > 0) {
                m[i][j] = m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == t[j - 1]);
            }
        }
    }
    return m[p.size()][t.size()];
}

TEST(WildcardMatchTest, agreesWithAnExhaustiveMatcherOnRandomCases)
{
    std::mt19937 random(20261216);
    auto const text_of = [&](std::string_view alphabet, std::size_t max_length) {
        std::string s(random() % (max_length + 1), ' ');
        for (char& c : s) {
            c = alphabet[random() % alphabet.size()];
        }
        return s;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string const pattern = text_of("ab*?", 7);
        std::string const text = text_of("ab*", 9);
        SCOPED_TRACE(pattern + " ~ " + text);
        ASSERT_EQ(util::wildcard_match(pattern, text), reference_wildcard_match(pattern, text));
    }
}

}  // namespace
