/*
 * Checks the rule that decides whether a download offered by the browser is taken. Table rows go
 * through judge() with small settings built per row and are compared with the expected verdict.
 * The rows pin the order of the checks: web page first, then file type, then size. The other tests
 * cover the helpers beside judge(): the schemes, the type test, the refusal texts and the JSON
 * table with the rule's constants.
 */
#include "core/settings/capture_rule.hpp"

#include "core/base/json.hpp"
#include "core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace capture_rule = zorv_core::capture_rule;
using capture_rule::Verdict;
using zorv_core::settings::Settings;

// Serves both as a minimum in KiB and as a size in bytes, the two units that judge() has to bring
// together.
constexpr auto Most = std::numeric_limits<std::uint64_t>::max();

// The list holds just zip and pdf, so a row taken with another extension proves that the list was
// not what let it in.
Settings with(std::uint64_t min_size_kb)
{
    Settings settings;
    settings.capture_extensions = {"zip", "pdf"};
    settings.capture_min_size_kb = min_size_kb;
    return settings;
}

TEST(CaptureRule, judgesTheTypeThenTheSizeAfterAWebPage)
{
    // An absent size means unknown and is not the same as 0: with a minimum of 1 KiB, 0 is too
    // small while an absent size would pass.
    struct Case {
        std::string_view what;
        std::uint64_t min_kb;
        std::string_view name;
        std::optional<std::uint64_t> size;
        std::optional<std::string_view> mime;
        Verdict verdict;
    };
    // The size rows sit on the boundary: 2 KiB is 2048 bytes, so 2047 is refused and 2048 taken.
    // The last row shows why a plain multiplication will not do: 2^60 KiB times 1024 is 2^70,
    // which wraps to 0 in 64 bits and would let any size through.
    Case const cases[] = {
        {"listed, letter case aside", 0, "Archive.ZIP", std::nullopt, std::nullopt, Verdict::take},
        {"the last dot counts", 0, "report.tar.pdf", std::nullopt, std::nullopt, Verdict::take},
        {"an address's path", 0, "/files/a.b/setup.pdf", std::nullopt, std::nullopt, Verdict::take},
        {"a backslash separates too", 0, "C:\\dl\\x.zip", std::nullopt, std::nullopt, Verdict::take},
        {"a stream manifest, not listed", 0, "/live/index.M3U8", std::nullopt, std::nullopt, Verdict::take},
        {"the other manifest", 0, "/dash/stream.mpd", std::nullopt, std::nullopt, Verdict::take},
        {"not listed", 0, "setup.exe", std::nullopt, std::nullopt, Verdict::file_type},
        {"no extension", 0, "archive", std::nullopt, std::nullopt, Verdict::file_type},
        {"a leading dot is no extension", 0, ".zip", std::nullopt, std::nullopt, Verdict::file_type},
        {"a final dot is none either", 0, "archive.zip.", std::nullopt, std::nullopt, Verdict::file_type},
        {"the dot in a folder does not count", 0, "/v1.zip/file", std::nullopt, std::nullopt, Verdict::file_type},
        {"a page, whatever its name", 0, "a.zip", std::nullopt, "text/html; charset=utf-8", Verdict::web_page},
        {"a page before its size", 5, "a.exe", 1, "text/html", Verdict::web_page},
        {"eight characters are no page", 0, "a.zip", std::nullopt, "text/htm", Verdict::take},
        {"a file's own type", 0, "a.zip", std::nullopt, "application/zip", Verdict::take},
        {"one byte under the minimum", 2, "a.zip", 2047, std::nullopt, Verdict::too_small},
        {"at the minimum", 2, "a.zip", 2048, std::nullopt, Verdict::take},
        {"empty under any minimum", 1, "a.zip", 0, std::nullopt, Verdict::too_small},
        {"no minimum", 0, "a.zip", 0, std::nullopt, Verdict::take},
        {"an unknown size passes", 2, "a.zip", std::nullopt, std::nullopt, Verdict::take},
        {"the type before the size", 2, "a.exe", 1, std::nullopt, Verdict::file_type},
        // A minimum this large overflows when turned into bytes: it must still refuse.
        {"the largest minimum", Most, "a.zip", Most, std::nullopt, Verdict::too_small},
        {"a minimum past 2^54 KiB", std::uint64_t{1} << 60, "a.zip", Most / 2, std::nullopt, Verdict::too_small},
    };
    for (auto const& c : cases) {
        auto const verdict = capture_rule::judge(with(c.min_kb), {.name = c.name, .size = c.size, .mime = c.mime});
        EXPECT_EQ(verdict, c.verdict) << c.what;
    }
}

TEST(CaptureRule, takesOnlyWhatZorvFetches)
{
    // Schemes are compared without regard to letter case.
    for (auto const scheme : {"http", "https", "ftp", "HTTPS", "Ftp"})
        EXPECT_TRUE(capture_rule::fetches_scheme(scheme));
    // The whole scheme must match: "ftps" and "httpx" begin with accepted schemes and are still
    // refused.
    for (auto const scheme : {"", "blob", "data", "file", "ftps", "httpx", "ws"}) {
        EXPECT_FALSE(capture_rule::fetches_scheme(scheme)) << scheme;
    }
    // An empty entry in the user's list never makes a name without extension a captured type.
    EXPECT_FALSE(capture_rule::takes_type({"", "zip"}, ""));
    // Stream manifests are taken even when the user's list is empty.
    EXPECT_TRUE(capture_rule::takes_type({}, "mpd"));
}

TEST(CaptureRule, saysWhyItRefuses)
{
    EXPECT_EQ(capture_rule::refusal_text(Verdict::web_page, "a.zip"), "the link leads to a web page");
    // The extension is put in lower case for the message, so "Setup.EXE" is reported as .exe.
    EXPECT_EQ(capture_rule::refusal_text(Verdict::file_type, "Setup.EXE"), "Zorv does not take .exe files");
    // A name without a dot has no extension to show, so the message carries the name itself and no
    // dot in front.
    EXPECT_EQ(capture_rule::refusal_text(Verdict::file_type, "download"), "Zorv does not take download files");
    EXPECT_EQ(capture_rule::refusal_text(Verdict::too_small, "a.zip"),
              "the file is smaller than Zorv's capture minimum");
    EXPECT_EQ(capture_rule::refusal_text(Verdict::take, "a.zip"), "");
}

// The extension reads these members by name: a renamed member would leave it without a rule.
TEST(CaptureRule, theExtensionsTableKeepsItsMemberNames)
{
    // The comparison is on the exact text, so it fixes the order of the members and of the list
    // entries as well as the names.
    EXPECT_EQ(zorv_core::json::dump(capture_rule::table()),
              R"({"schemes":["ftp","http","https"],)"
              R"("scriptExtensions":["pl","do","php","asp","jsp","cgi","aspx","action"],)"
              R"("streamManifests":["m3u8","mpd"],"webPageType":"text/html"})");
}

}  // namespace
