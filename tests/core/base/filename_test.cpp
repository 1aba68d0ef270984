/*
 * Checks how a file name is worked out for a download from a Content-Disposition header, from an
 * address and from a media type. The smaller steps are tested first, each with its own table:
 * reading the header's parameters, decoding what is in them, unquoting, taking a name from a URL,
 * and looking up extensions. The last test joins them and fixes which source wins. Expected names
 * are written as UTF-8 bytes, and the loops trace the input so that a failure names its row.
 */
#include "core/base/filename.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace filename = zorv_core::filename;
using namespace std::string_literals;

// U+FFFD in UTF-8, which takes the place of bytes that cannot be decoded. It is a std::string so
// that the table can join it to literals with +.
std::string const Replacement = "\xEF\xBF\xBD";

TEST(ContentDispositionTest, readsFilenameAndFilenameStarParameters)
{
    struct Case {
        std::string value;
        // Empty optional when the header offers no name, which lets a caller turn to another
        // source.
        std::optional<std::string> name;
    };
    // In the row with the escaped quote, the semicolon after \" is still inside the quotes, so the
    // value runs on to the real closing quote; unquoted it is a";b.txt, and the quote then becomes
    // an underscore. The declared charset decides what %E9 means: under iso-8859-1 it is é, under
    // UTF-8 it is a broken sequence. Percent escapes of filename* are decoded before the path is
    // cut, so ..%2F..%2Fetc%2Fpasswd ends as passwd. "../" has an empty last component and gives
    // nothing, while ".." has one that sanitizing empties, hence the fallback name.
    Case const cases[] = {
        {"attachment; filename=report.pdf", "report.pdf"},
        {"attachment; FileName=A.TXT", "A.TXT"},
        {"inline;filename = \"spaced out.txt\" ", "spaced out.txt"},
        {"attachment; filename=\"a;b.txt\"", "a;b.txt"},
        {"attachment; filename=\"a\\\";b.txt\"; size=3", "a_;b.txt"},  // escaped quote stays inside
        {"attachment; filename=\"a\\;b.txt\"", "a;b.txt"},
        {"attachment; filename=a.pdf; filename=b.pdf", "b.pdf"},
        // filename* wins, in either order.
        {"attachment; filename=report.pdf; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf; filename=report.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "caf\xC3\xA9.txt"},
        {"attachment; filename*=\" UTF-8 'en'%E2%82%AC rates.pdf\"", "\xE2\x82\xAC rates.pdf"},
        {"attachment; filename*=x-unknown''%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},  // read as UTF-8
        {"attachment; filename*=UTF-8''caf%E9.txt", "caf" + Replacement + ".txt"},
        // A filename* without both quotes gives nothing, and the last one decides.
        {"attachment; filename*=UTF-8%C3%A9.pdf", std::nullopt},
        {"attachment; filename=plain.pdf; filename*=UTF-8%C3%A9.pdf", "plain.pdf"},
        {"attachment; filename*=UTF-8''first.pdf; filename*=bogus; filename=plain.pdf", "plain.pdf"},
        // Continuations are not read; a plain filename still is.
        {"attachment; filename*0=\"long\"; filename*1=\"name.txt\"", std::nullopt},
        {"attachment; filename*0*=UTF-8''a; filename=b.txt", "b.txt"},
        // No name, or nothing usable.
        {"", std::nullopt},
        {"attachment", std::nullopt},
        {"attachment; filename=\"\"", std::nullopt},
        {"attachment; filename=\"   \"", std::nullopt},
        {"attachment; filename=", std::nullopt},
        // Hostile names: only the last component is used, and it is sanitized.
        {"attachment; filename=\"dir/sub/name.txt\"", "name.txt"},
        {"attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"attachment; filename=..\\..\\windows\\win.ini", "win.ini"},
        {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"attachment; filename=\"../\"", std::nullopt},
        {"attachment; filename=\"..\"", "download"},
        {"attachment; filename=\"a\x01"
         "b\x7F.txt\"",
         "a_b_.txt"},
        {"attachment; filename*=UTF-8''a%00b.txt", "a_b.txt"},
        {"attachment; filename=\"con.txt\"", "_con.txt"},
        {"attachment; filename=\"name. . \"", "name"},
        {"attachment; filename=\"abc; x=1", "_abc; x=1"},  // quotes never closed
    };
    for (auto const& [value, name] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(filename::content_disposition_name(value), name);
    }
}

TEST(ContentDispositionTest, decodesEncodedWordsAndRepairsMisreadUtf8)
{
    struct Case {
        std::string filename_value;
        std::string name;
    };
    // In Q words an underscore is a space and =E9 a byte; in B words the base64 must be exact.
    // YQ== is accepted, but in YR== the R is 17, binary 010001, and its low four bits belong to no
    // byte, so the word is refused. Sanitizing then turns ? and * into underscores and keeps =.
    // For the Latin-1 repair, C3 83 C2 A9 is the characters U+00C3 U+00A9; taken as single bytes
    // they are C3 A9, valid UTF-8 for é. A real é gives the lone byte E9, which is not valid, so
    // it stays.
    Case const cases[] = {
        {"\"=?utf-8?B?0YTQsNC50LsudHh0?=\"", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"},
        {"=?UTF-8?b?w6l0w6k=?=.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"\"=?utf-8?Q?a?= =?utf-8?Q?b.txt?=\"", "ab.txt"},  // white space between words vanishes
        {"\"=?iso-8859-1?Q?caf=E9_menu.txt?=\"", "caf\xC3\xA9 menu.txt"},
        {"\"report =?utf-8?Q?=C3=A9t=C3=A9?= final.pdf\"", "report \xC3\xA9t\xC3\xA9 final.pdf"},
        {"\"=?x-klingon?Q?caf=C3=A9.txt?=\"", "caf\xC3\xA9.txt"},  // unknown charset: UTF-8
        {"\"=?utf-8?Q?x=4?=\"", "x=4"},                            // '=' too near the end stays
        {"\"=?utf-8?B?YQ==?=.txt\"", "a.txt"},
        // Malformed words leave the value as it came, then sanitized.
        {"\"=?utf-8?Q?bad=ZZname.txt?=\"", "=_utf-8_Q_bad=ZZname.txt_="},
        {"\"=?utf-8?B?YQ?=\"", "=_utf-8_B_YQ_="},      // padding missing
        {"\"=?utf-8?B?YR==?=\"", "=_utf-8_B_YR==_="},  // stray bits in the last character
        {"\"=?utf-8?B?Y*==?=\"", "=_utf-8_B_Y_==_="},  // outside the alphabet
        {"\"=?utf-8?X?abc?=\"", "=_utf-8_X_abc_="},    // not an encoded word at all
        // Percent-encoded UTF-8; anything else percent-shaped stays.
        {"r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"100%25.txt", "100%.txt"},
        {"50%.txt", "50%.txt"},
        {"caf%E9.txt", "caf%E9.txt"},
        // UTF-8 bytes that travelled as Latin-1 characters are repaired; real Latin-1 is not.
        {"\"r\xC3\x83\xC2\xA9sum\xC3\x83\xC2\xA9.pdf\"", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"\"caf\xC3\xA9.pdf\"", "caf\xC3\xA9.pdf"},
        {"\"\xE2\x82\xAC.pdf\"", "\xE2\x82\xAC.pdf"},  // beyond U+00FF: no repair attempted
    };
    for (auto const& [value, name] : cases) {
        SCOPED_TRACE(value);
        // The row is appended right after the equals sign, so quotes written in a row belong to
        // the header and rows without them test the bare form.
        EXPECT_EQ(filename::content_disposition_name("attachment; filename=" + value), name);
    }
}

TEST(UnquoteTest, dropsQuotesAndBackslashEscapes)
{
    struct Case {
        std::string_view value;
        std::string_view unquoted;
    };
    // Outer white space goes first, then the quotes, but only as a pair around the whole value. A
    // lone quote cannot be both ends of a pair, so it stays, as does a quote that is never closed
    // or that starts in the middle.
    Case const cases[] = {
        {"  plain  ", "plain"}, {" \"a\\\"b\" ", "a\"b"},
        {"\"a\\\\b\"", "a\\b"}, {"\"abc\\\"", "abc"},  // a backslash before the closing quote goes
        {"\"\"", ""},           {"\"", "\""},
        {"\"open", "\"open"},   {"x\"y\"", "x\"y\""},
    };
    for (auto const& [value, unquoted] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(filename::unquote(value), unquoted);
    }
}

TEST(NameFromUrlTest, takesTheLastSegmentElseTheHost)
{
    struct Case {
        std::string_view url;
        std::string_view name;
    };
    // The path is cut at slashes before percent escapes are decoded, the reverse of the header's
    // order. So ..%2F..%2Fetc%2Fpasswd is one segment whose decoded slashes become underscores and
    // whose leading dots are dropped. A segment that is empty or blank after decoding gives way to
    // the host, without its port, and with no host either the name is "download". An undecodable
    // %E9 becomes U+FFFD here, whereas a plain filename parameter keeps it as written.
    Case const cases[] = {
        {"https://h.example/files/setup.exe", "setup.exe"},
        {"https://h.example/a%20b.zip", "a b.zip"},
        {"https://h.example/get.php?name=x.zip#y", "get.php"},
        {"https://h.example/dir/", "h.example"},
        {"https://h.example", "h.example"},
        {"https://h.example/%20%20", "h.example"},
        {"https://h.example/%E9t%E9.txt", "\xEF\xBF\xBDt\xEF\xBF\xBD.txt"},
        {"https://h.example/..%2F..%2Fetc%2Fpasswd", "_.._etc_passwd"},
        {"https://h.example/con.txt", "_con.txt"},
        {"https://[::1]:8080/", "[__1]"},
        {"mailto:someone@h.example", "download"},
        {"not an address", "download"},
        {"", "download"},
    };
    for (auto const& [url, name] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(filename::name_from_url(url), name);
    }
}

TEST(ExtensionForMimeTest, looksUpTheMediaTypeWithoutParameters)
{
    struct Case {
        std::string_view content_type;
        std::optional<std::string_view> extension;
    };
    // The type is cut at the semicolon, trimmed and compared without regard to case, but it must
    // match as a whole: text/htmlx is not text/html. A generic type such as
    // application/octet-stream gives nothing, so it can never add an extension to a name.
    Case const cases[] = {
        {"text/html; charset=utf-8", "html"},
        {"Application/PDF", "pdf"},
        {" video/MP4 ;codecs=avc1", "mp4"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
        {"application/x-mpegURL", "m3u8"},
        {"audio/webm", "weba"},
        {"application/octet-stream", std::nullopt},
        {"text/htmlx", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& [content_type, extension] : cases) {
        SCOPED_TRACE(content_type);
        EXPECT_EQ(filename::extension_for_mime(content_type), extension);
    }
}

TEST(ScriptExtensionTest, knowsTheEightServerScriptExtensions)
{
    for (std::string_view const name : {"a.pl", "a.do", "a.PHP", "a.asp", "a.jsp", "a.cgi", "a.aspx", "dl.action"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(filename::is_script_extension(name));
    }
    // Only the part after the last dot counts, and there must be a dot: a.php.zip is a zip, and a
    // bare "php" has no extension.
    for (std::string_view const name : {"a.php.zip", "php", "a.js", "a.phps", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(filename::is_script_extension(name));
    }
}

TEST(FileNameForResponseTest, combinesHeaderAddressesAndContentType)
{
    struct Case {
        // Absent is not the same as present but useless; the rows with an empty filename show that
        // both lead on to the address.
        std::optional<std::string_view> disposition;
        std::string_view final_url;
        std::string_view requested_url;
        std::optional<std::string_view> content_type;
        std::string_view name;
    };
    // The requested address is consulted only when the final one ends in a script extension, which
    // is why /s is ignored in the first row. With download.php, get.php and application/zip, the
    // name becomes get.php, and since that is a script extension too, the type replaces it:
    // get.zip. Without a type start.cgi stays as it is. A script name from the header is treated
    // alike, so run.php becomes run.zip, but an ordinary extension is kept even when the type
    // disagrees, as with movie.mkv.
    Case const cases[] = {
        {std::nullopt, "https://h.example/files/setup.exe", "https://h.example/s", std::nullopt, "setup.exe"},
        // A script's name falls back to the requested address, whatever its extension.
        {std::nullopt, "https://h.example/download.php?id=7", "https://h.example/files/x.zip", std::nullopt, "x.zip"},
        {std::nullopt, "https://h.example/dl.ASPX", "https://h.example/start.cgi", std::nullopt, "start.cgi"},
        {std::nullopt, "https://h.example/download.php?id=7", "https://h.example/get.php", "application/zip",
         "get.zip"},
        // The content type adds an extension only where the name has none.
        {std::nullopt, "https://h.example/page", "", "text/html; charset=utf-8", "page.html"},
        {std::nullopt, "https://h.example/doc", "", "Application/PDF", "doc.pdf"},
        {std::nullopt, "https://h.example/movie.mkv", "", "video/mp4", "movie.mkv"},
        {std::nullopt, "https://h.example/file", "", "application/octet-stream", "file"},
        {std::nullopt, "https://h.example/file", "", "binary/octet-stream", "file"},
        {std::nullopt, "https://h.example/file", "", "application/x-unknown", "file"},
        {std::nullopt, "not an address", "also not", "image/png", "download.png"},
        // The header wins; when it gives nothing the address decides.
        {"attachment; filename=\"report\"", "https://h.example/x.bin", "", "application/pdf", "report.pdf"},
        {"attachment; filename=\"\"", "https://h.example/real.bin", "", std::nullopt, "real.bin"},
        {"attachment", "https://h.example/a.zip", "", std::nullopt, "a.zip"},
        {"attachment; filename=\"=?utf-8?Q?caf=C3=A9?=\"", "https://h.example/x", "", "text/plain", "caf\xC3\xA9.txt"},
        {"attachment; filename=\"run.php\"", "https://h.example/x", "", "application/zip", "run.zip"},
    };
    for (auto const& [disposition, final_url, requested_url, content_type, name] : cases) {
        // A dash stands for a missing header in the trace.
        SCOPED_TRACE(std::string(disposition.value_or("-")) + " | " + std::string(final_url));
        EXPECT_EQ(filename::file_name_for_response(disposition, final_url, requested_url, content_type), name);
    }
}

}  // namespace
