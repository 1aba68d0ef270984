#include "core/base/local_names.hpp"

#include "core/base/text.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace local_names = zorv_core::local_names;
namespace text = zorv_core::text;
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
// File names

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
        // White space other than the controls is trimmed; a control (NEL) at the end is not.
        {"\xC2\xA0\xE2\x80\x83r\xC3\xA9sum\xC3\xA9.pdf\xE3\x80\x80", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"r\xC3\xA9sum\xC3\xA9.pdf\xC2\x85", "r\xC3\xA9sum\xC3\xA9.pdf_"},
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
        EXPECT_EQ(local_names::sanitize_file_name(name), expected);
    }
}

// Each class of character that must not reach a name, one code point each inside "a…b.txt": the
// controls and separators become "_", the invisible characters go, and what scripts and emoji
// need stays. The same rule holds for a name a server sends and one the user types.
TEST(SanitizeFileNameTest, controlsBecomeUnderscoresAndInvisibleCharactersGo)
{
    enum class Becomes { underscore, nothing, itself };
    struct Case {
        char const* what;
        char32_t code_point;
        Becomes becomes;
    };
    constexpr Case cases[] = {
        {"C0 control", 0x1B, Becomes::underscore},
        {"DEL", 0x7F, Becomes::underscore},
        {"C1: first", 0x80, Becomes::underscore},
        {"C1: next line", 0x85, Becomes::underscore},
        {"C1: control sequence introducer", 0x9B, Becomes::underscore},
        {"C1: last", 0x9F, Becomes::underscore},
        {"line separator", 0x2028, Becomes::underscore},
        {"paragraph separator", 0x2029, Becomes::underscore},
        {"right-to-left override", 0x202E, Becomes::nothing},
        {"soft hyphen", 0xAD, Becomes::nothing},
        {"combining grapheme joiner", 0x34F, Becomes::nothing},
        {"Hangul choseong filler", 0x115F, Becomes::nothing},
        {"Hangul jungseong filler", 0x1160, Becomes::nothing},
        {"Hangul filler", 0x3164, Becomes::nothing},
        {"halfwidth Hangul filler", 0xFFA0, Becomes::nothing},
        {"Khmer inherent vowel", 0x17B4, Becomes::nothing},
        {"Mongolian free variation selector", 0x180B, Becomes::nothing},
        {"variation selector", 0xFE0F, Becomes::nothing},
        {"variation selector supplement", 0xE0100, Becomes::nothing},
        {"reserved ignorable", 0x2065, Becomes::nothing},
        {"reserved ignorable, specials", 0xFFF0, Becomes::nothing},
        {"reserved ignorable, tags block", 0xE0FFF, Becomes::nothing},
        {"interlinear annotation anchor", 0xFFF9, Becomes::nothing},
        {"zero-width non-joiner", 0x200C, Becomes::itself},
        {"zero-width joiner", 0x200D, Becomes::itself},
        {"no-break space", 0xA0, Becomes::itself},
        {"Latin-1 letter", 0xE9, Becomes::itself},
        {"Hangul syllable", 0xAC00, Becomes::itself},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string character;
        text::append_utf8(character, c.code_point);
        auto const name = joined({"a", character, "b.txt"});
        std::string const expected = c.becomes == Becomes::underscore ? "a_b.txt"
                                     : c.becomes == Becomes::nothing  ? "ab.txt"
                                                                      : name;
        EXPECT_EQ(local_names::sanitize_file_name(name), expected);
        // The forbidden ones on their own as well, as the first step gives them.
        std::string const replaced = c.becomes == Becomes::underscore ? "a_b.txt" : name;
        EXPECT_EQ(local_names::replace_forbidden_chars(name), replaced);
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
        // space, thin space), with the dots and spaces around it, and before a kept extension.
        {std::string(198, 'a') + "\xC2\xA0" + std::string(10, 'b'), std::string(198, 'a')},
        {std::string(193, 'a') + "\xE2\x80\x83 menu.PDF", std::string(193, 'a') + ".pdf"},
        {std::string(194, 'a') + " \xE2\x80\x89." + "\xE2\x80\x83" + std::string(12, 'c'), std::string(194, 'a')},
        {"x" + repeat("\xE3\x80\x80", 80) + "y", "x"},
    };
    for (auto const& [name, expected] : cases) {
        SCOPED_TRACE(name.size());
        std::string const result = local_names::sanitize_file_name(name);
        EXPECT_EQ(result, expected);
        EXPECT_LE(result.size(), local_names::MaxFileNameBytes);
        EXPECT_TRUE(text::is_valid_utf8(result));
        // A safe name stays as it is when it is made safe again.
        EXPECT_EQ(local_names::sanitize_file_name(result), result);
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
        EXPECT_EQ(local_names::file_extension(path), extension);
    }
}

TEST(PathRulesTest, partPathAppendsTheSuffixToTheWholePath)
{
    EXPECT_EQ(local_names::part_path("video.mp4"), fs::path("video.mp4.zorvpart"));
    EXPECT_EQ(local_names::part_path("/home/u/Downloads/a b.tar.gz").native(), "/home/u/Downloads/a b.tar.gz.zorvpart");
    EXPECT_EQ(local_names::part_path("/home/u/Downloads/noext").native(), "/home/u/Downloads/noext.zorvpart");
}

TEST(PathRulesTest, joinAddsOneSeparatorAndNeverLetsTheNameReplaceTheFolder)
{
    EXPECT_EQ(local_names::join_path("/home/u/Downloads", "a.zip").native(), "/home/u/Downloads/a.zip");
    EXPECT_EQ(local_names::join_path("/home/u/Downloads/", "a.zip").native(), "/home/u/Downloads/a.zip");
    EXPECT_EQ(local_names::join_path("/srv", "/etc/passwd").native(), "/srv//etc/passwd");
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
        EXPECT_EQ(local_names::same_path(a, b), same);
        EXPECT_EQ(local_names::same_path(b, a), same);
        // The key that indexes downloads by target agrees with the comparison.
        EXPECT_EQ(local_names::path_key(a) == local_names::path_key(b), same);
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

class FakeDownloads final : public local_names::DownloadTargets {
public:
    std::vector<Download> downloads;
    bool everything_in_use = false;

    bool path_in_use(std::uint64_t leave_out, fs::path const& path) const override
    {
        if (everything_in_use) {
            return true;
        }
        for (auto const& d : downloads) {
            if (d.id != leave_out && !d.completed && local_names::same_path(d.target, path)) {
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

    EXPECT_EQ(local_names::free_file_path(none, 7, folder.path(), "report.pdf"), in("report.pdf"));

    touch(folder, "report.pdf");
    EXPECT_FALSE(local_names::is_free_path(none, 7, in("report.pdf")));
    EXPECT_EQ(local_names::free_file_path(none, 7, folder.path(), "report.pdf"), in("report (1).pdf"));

    // The partial file of a candidate takes it too.
    touch(folder, "report (1).pdf.zorvpart");
    touch(folder, "report (2).pdf");
    EXPECT_EQ(local_names::free_file_path(none, 7, folder.path(), "report.pdf"), in("report (3).pdf"));

    // Numbered names carry the extension in lower case; names are compared with their case.
    touch(folder, "Report.PDF");
    EXPECT_EQ(local_names::free_file_path(none, 7, folder.path(), "Report.PDF"), in("Report (1).pdf"));
    EXPECT_EQ(local_names::free_file_path(none, 7, folder.path(), "REPORT.pdf"), in("REPORT.pdf"));

    touch(folder, "README");
    EXPECT_EQ(local_names::free_file_path(none, 7, folder.path(), "README"), in("README (1)"));
}

TEST(FreeFilePathTest, onlyAPartialFileOnDiskStillTakesThePlainName)
{
    zorv::test::TempFolder folder;
    FakeDownloads none;
    touch(folder, "report.pdf.zorvpart");
    EXPECT_EQ(local_names::free_file_path(none, 1, folder.path(), "report.pdf"), folder.path() / "report (1).pdf");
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
    EXPECT_EQ(local_names::free_file_path(list, 9, folder.path(), "a.zip"), in("a (1).zip"));
    EXPECT_EQ(local_names::free_file_path(list, 1, folder.path(), "a.zip"), in("a.zip"));
    EXPECT_TRUE(local_names::is_free_path(list, 1, in("a.zip")));
    EXPECT_FALSE(local_names::is_free_path(list, local_names::DownloadTargets::NoDownload, in("a.zip")));
    // The same path written differently is the same target.
    EXPECT_EQ(local_names::free_file_path(list, 9, folder.path(), "c.zip"), in("c (1).zip"));

    // A completed download no longer claims its name; only the file it left on disk does.
    EXPECT_EQ(local_names::free_file_path(list, 9, folder.path(), "b.zip"), in("b.zip"));
    touch(folder, "b.zip");
    EXPECT_EQ(local_names::free_file_path(list, 9, folder.path(), "b.zip"), in("b (1).zip"));
}

TEST(FreeFilePathTest, aDanglingLinkIsNotAFreeName)
{
    zorv::test::TempFolder folder;
    FakeDownloads none;
    fs::create_symlink(folder.path() / "missing-target", folder.path() / "link.bin");
    EXPECT_FALSE(local_names::is_free_path(none, 1, folder.path() / "link.bin"));
    EXPECT_EQ(local_names::free_file_path(none, 1, folder.path(), "link.bin"), folder.path() / "link (1).bin");
}

TEST(FreeFilePathTest, fallsBackToARandomPrefixWhenAllNumbersAreTaken)
{
    zorv::test::TempFolder folder;
    FakeDownloads full;
    full.everything_in_use = true;
    fs::path const result = local_names::free_file_path(full, 1, folder.path(), "Report.PDF");
    EXPECT_EQ(result.parent_path(), folder.path());
    EXPECT_TRUE(std::regex_match(result.filename().native(), std::regex("[0-9a-f]{8}-Report\\.PDF"))) << result;
}

// A name found taken at the last moment: a name this program numbered goes on in its numbers,
// any other is numbered as a new one (with only what is on disk for the row: the name itself and
// `also`).
TEST(FreeFilePathTest, theNextFreeNameAfterALostRaceGoesOnInTheNumbersOfTheWantedName)
{
    struct Case {
        char const* taken;
        std::vector<char const*> also;
        char const* next;
    };
    Case const cases[] = {
        {"report (1).bin", {"report.bin"}, "report (2).bin"},
        // The unnumbered name was taken when the number was given; it is not tried again.
        {"report (1).bin", {}, "report (2).bin"},
        {"report (2).bin", {"report (1).bin"}, "report (3).bin"},
        {"Report (1).PDF", {"Report (1).pdf"}, "Report (2).pdf"},
        {"README (3)", {"README (1)"}, "README (2)"},
        {"a (1) (1).bin", {}, "a (1) (2).bin"},
        {"report.bin", {}, "report (1).bin"},
        // No number this program gives: the whole name is numbered.
        {"take (0).bin", {}, "take (0) (1).bin"},
        {"take (01).bin", {}, "take (01) (1).bin"},
        {"take (-1).bin", {}, "take (-1) (1).bin"},
        {"take (10000).bin", {}, "take (10000) (1).bin"},
        {"take ().bin", {}, "take () (1).bin"},
        {"take(1).bin", {}, "take(1) (1).bin"},
    };
    FakeDownloads none;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.taken);
        zorv::test::TempFolder folder;
        touch(folder, c.taken);
        for (auto const* name : c.also) touch(folder, name);
        EXPECT_EQ(local_names::next_free_path(none, 1, folder.path(), c.taken), folder.path() / c.next);
    }
}

TEST(FreeFilePathTest, aCappedNameWithNumberAndPartSuffixStillFitsTheFileSystem)
{
    // Names are capped at 200 bytes so that " (9999)" and ".zorvpart" stay under the 255-byte
    // limit of a path component.
    zorv::test::TempFolder folder;
    FakeDownloads none;
    std::string const name = local_names::sanitize_file_name(std::string(300, 'v') + ".mp4");
    touch(folder, name);
    fs::path const target = local_names::free_file_path(none, 1, folder.path(), name);
    EXPECT_EQ(target.filename().native(), std::string(196, 'v') + " (1).mp4");
    std::ofstream part(local_names::part_path(target));
    EXPECT_TRUE(part.is_open());
    std::string const widest = std::string(196, 'v') + " (9999).mp4" + std::string(local_names::PartSuffix);
    EXPECT_LE(widest.size(), 255u);
}

}  // namespace
