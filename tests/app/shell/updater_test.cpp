/*
 * Checks the decisions of the updater on plain values: texts, versions, times and manifests go in
 * as literals, so each result follows from its inputs. A manifest runs through read_manifest,
 * which compares its version with the running one and gives an error, no update or an offer;
 * update_info then turns the offer into the record for the pages. The minisign tests take the next
 * step and check a package against a key file, its signature and the claims made for it. They sign
 * with a Signer of their own, so that every refusal comes from one chosen difference.
 */
#include "app/shell/updater.hpp"
#include "app/shell/minisign.hpp"
#include "tests/app/shell/minisign_signer.hpp"
#include "tests/support/log_capture.hpp"

#include "core/base/json_codecs.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace zorv_lib::updater {
namespace {

using namespace std::chrono_literals;

// An address in brackets goes together with the space before it, and a " for url" left at the end
// goes too. Brackets that hold no http address, or are never closed, stay as they are. In the last
// case "for url" remains: it has seven characters, while the ending looked for has eight with its
// leading space.
TEST(UpdaterTest, errorTextsLoseTheirAddresses)
{
    struct Case {
        char const* input;
        char const* output;
    };
    Case const cases[] = {
        {"error sending request for url (https://u.example/latest.json)", "error sending request"},
        {"error sending request (https://u.example/x) and then (http://y) end", "error sending request and then end"},
        {"no address (http unclosed", "no address (http unclosed"},
        {"kept (not an address)", "kept (not an address)"},
        {"for url (http://a)", "for url"},  // too short to be " for url" after trimming
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_text(c.input), c.output);
    }
}

TEST(UpdaterTest, foundUpdatesBecomeTheRecordThePagesRead)
{
    // The number 7 is no changelog text, so the field becomes null instead of failing the whole
    // record. Missing notes become an empty string, not null, and the date comes from pub_date.
    auto const info = update_info("2.0.0", "2.1.0", std::nullopt,
                                  R"({"version":"2.1.0","pub_date":"2026-01-02T03:04:05Z","changelog":7})");
    EXPECT_EQ(zorv_core::json::to_text(info),
              R"({"current":"2.0.0","version":"2.1.0","notes":"","changelog":null,"date":"2026-01-02T03:04:05Z"})");
    // Without pub_date there is no date, yet the record is still made. The changelog keeps its
    // line break.
    auto const full = update_info("1", "2", "n", R"({"changelog":"## 2\n- x"})");
    EXPECT_EQ(full.changelog, "## 2\n- x");
    EXPECT_EQ(full.date, std::nullopt);
    EXPECT_EQ(full.notes, "n");

    struct Case {
        char const* version;
        char const* shown;
    };
    // A final ".0" goes only as the third number of a plain version: 2.10.0 becomes 2.10 and not
    // 2.1, and 2.1.0-beta stays whole because its zero is not at the end.
    Case const versions[] = {
        {"2.1.0", "2.1"}, {"2.10.0", "2.10"}, {"2.1.0-beta", "2.1.0-beta"}, {"2.1", "2.1"}, {"2.1.1", "2.1.1"}};
    for (auto const& c : versions) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(short_version(c.version), c.shown);
    }
    // Blank text counts as no text, whichever white space it is made of.
    EXPECT_FALSE(can_update(" \n\t"));
    EXPECT_TRUE(can_update("x"));
}

TEST(UpdaterTest, checksComeHourlyAndAnnouncementsDaily)
{
    // A fixed start well after the epoch lets the test go back in time and keeps the real clock
    // out of it.
    auto const t0 = WallClock::time_point{} + 1000h;
    EXPECT_TRUE(check_due(std::nullopt, t0));
    // The limit is inclusive: 3000 seconds are too few, exactly 3600 are enough. A last check that
    // lies in the future is due at once, or a clock set back would stop the checks until it had
    // caught up.
    EXPECT_FALSE(check_due(t0, t0 + 3000s));
    EXPECT_TRUE(check_due(t0, t0 + 3600s));
    EXPECT_TRUE(check_due(t0, t0 - 1s)) << "a clock that went back";

    // The calls build on each other, so their order matters: a claim that succeeds also records
    // the version and its time. 2.2.0 is claimed at 23h and may be claimed again at 47h, exactly
    // 24 hours later.
    Announcements announcements;
    EXPECT_TRUE(announcements.claim("2.1.0", t0));
    EXPECT_FALSE(announcements.claim("2.1.0", t0 + 23h));
    EXPECT_TRUE(announcements.claim("2.2.0", t0 + 23h)) << "another version at once";
    EXPECT_TRUE(announcements.claim("2.2.0", t0 + 47h));
    // Remembering records a version as a successful claim does, but without asking, so the claim
    // an hour later is refused.
    announcements.remember("3.0.0", t0 + 50h);  // a manual check showed it
    EXPECT_FALSE(announcements.claim("3.0.0", t0 + 51h));
}

TEST(UpdaterTest, versionsCompareNumbersThenPreReleases)
{
    struct Case {
        char const* a;
        char const* b;
        // Less than, equal and greater are -1, 0 and 1; no value means that one of the two texts
        // is not a valid version.
        std::optional<int> order;
    };
    // Two or three numbers are valid, a missing third counts as 0, and a leading "v" and the build
    // part after "+" do not count. Pre-releases compare part by part, numbers by value: rc.2 comes
    // before rc.10, which a comparison of texts would turn round. In the last four cases the left
    // side is invalid: one number alone, a letter for a number, an empty pre-release and a fourth
    // number.
    Case const cases[] = {
        {"2.1.0", "2.0.9", 1},
        {"2.10.0", "2.9.0", 1},  // numbers, not text
        {"v2.1", "2.1.0", 0},
        {"2.1.0+build.7", "2.1.0", 0},
        {"2.1.0", "2.1.0-rc.1", 1},  // a release above its pre-releases
        {"2.1.0-rc.2", "2.1.0-rc.10", -1},
        {"2.1.0-1", "2.1.0-alpha", -1},  // a number below a word
        {"2.1.0-alpha", "2.1.0-beta", -1},
        {"2.1.0-alpha.1", "2.1.0-alpha", 1},  // the longer list
        {"2", "2.0.0", std::nullopt},
        {"2.x.0", "2.0.0", std::nullopt},
        {"2.1.0-", "2.0.0", std::nullopt},
        {"2.1.0.4", "2.0.0", std::nullopt},
    };
    for (auto const& [a, b, order] : cases) {
        SCOPED_TRACE(std::string{a} + " vs " + b);
        EXPECT_EQ(compare_versions(a, b), order);
        // Swapping the sides must turn the sign, and 0 stays 0. Cases without an order have
        // nothing to negate, so they are checked one way round.
        if (order) {
            EXPECT_EQ(compare_versions(b, a), -*order);
        }
    }
}

TEST(UpdaterTest, manifestsOfferOnlyNewerSignedPackages)
{
    // The platform entry is put in as raw JSON, so a case can leave out the signature or blank it
    // while the rest of the manifest stays valid.
    auto const manifest = [](std::string const& version, std::string const& platform_entry) {
        return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",)" +
               R"("platforms":{"linux-x86_64":)" + platform_entry + "}}";
    };
    std::string const signed_entry = R"({"url":"https://example.org/zorv.tar.gz","signature":"c2ln"})";

    auto const found = read_manifest(manifest("2.1.0", signed_entry), "2.0.0", "linux-x86_64");
    // The result has two layers: the outer one fails for an unusable manifest, the inner one is
    // empty when there is nothing to install. Both must be checked before the offer is read.
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->url, "https://example.org/zorv.tar.gz");
    // Reading passes the signature on as text. Whether it fits a package is decided later, by
    // minisign::verify.
    EXPECT_EQ((*found)->signature, "c2ln");
    EXPECT_EQ(update_info(**found), (UpdateInfo{.current = "2.0.0",
                                                .version = "2.1.0",
                                                .notes = "Fixes",
                                                .changelog = std::nullopt,
                                                .date = "2026-12-01T10:00:00Z"}));

    struct Case {
        char const* what;
        std::string manifest;
        std::optional<std::string> error;  // none: no update
    };
    // All cases run against version 2.0.0. The version is judged first, so a manifest for 1.0.0
    // without platforms is no error, while 2.1.0 without a usable package is one. A signature of
    // nothing but white space counts as missing.
    Case const cases[] = {
        {"the same version", manifest("2.0.0", signed_entry), std::nullopt},
        {"an older version", manifest("1.9.9", signed_entry), std::nullopt},
        // Nothing to install means nothing to verify: an older entry needs no package.
        {"an older version without package", R"({"version":"1.0.0"})", std::nullopt},
        {"not JSON", "<html>", "the update manifest is not a JSON object"},
        {"no version", R"({"platforms":{}})", "the update manifest names no valid version"},
        {"no package for us", R"({"version":"2.1.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})",
         "the update manifest has no package for linux-x86_64"},
        {"unsigned", manifest("2.1.0", R"({"url":"https://example.org/p"})"),
         "the update manifest has no signature for the package of linux-x86_64"},
        {"blank signature", manifest("2.1.0", R"({"url":"https://example.org/p","signature":" \n"})"),
         "the update manifest has no signature for the package of linux-x86_64"},
    };
    // One capture spans all the cases, so the lines expected at the end stand in the order of the
    // table, and the cases with an error must add none.
    zorv::test::LogCapture const log{"zorv_lib::updater"};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const read = read_manifest(c.manifest, "2.0.0", "linux-x86_64");
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
        } else {
            ASSERT_TRUE(read) << read.error();
            EXPECT_FALSE(read->has_value());
        }
    }
    // An offer of an older release says so in the log; the same version is simply up to date.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "updater: the manifest offers 1.9.9, older than the running 2.0.0; it is not installed",
                  "updater: the manifest offers 1.0.0, older than the running 2.0.0; it is not installed"}));
}

TEST(MinisignTest, onlyThePackageTheKeySignedPasses)
{
    Signer const signer;
    std::string const package = "package bytes";
    minisign::Claims const claims{.file = "zorv.tar.gz", .version = "2.1.0", .platform = "linux-x86_64"};
    auto const comment = release_comment("zorv.tar.gz", "2.1.0", "linux-x86_64");
    // Minisign has two signature kinds, "ED" over a hash of the data and "Ed" over the data
    // itself; both must be accepted, and both must fail once a byte is added.
    for (bool const prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        auto const signature = signer.sign(package, prehashed, comment);
        EXPECT_TRUE(minisign::verify(signer.key_file(), signature, package, claims));
        EXPECT_FALSE(minisign::verify(signer.key_file(), signature, package + "!", claims));
    }

    Signer other;
    // With equal ids the check for the right key passes, so the refusal has to come from the
    // signature itself.
    other.key_id = signer.key_id;  // same id, another key
    EXPECT_FALSE(minisign::verify(signer.key_file(), other.sign(package, true, comment), package, claims));
    // The copy keeps the key pair of `other` and differs from it in the id alone. The signature
    // would fit the key, so this error shows that the id is compared as well.
    Signer renamed = other;
    renamed.key_id[0] = 9;
    auto const wrong_id = minisign::verify(other.key_file(), renamed.sign(package, true, comment), package, claims);
    ASSERT_FALSE(wrong_id);
    EXPECT_EQ(wrong_id.error(), "the package was signed with another key");

    // A trusted comment changed after signing, here to claim a newer version.
    auto signature_file = signer.sign(package, true, release_comment("zorv.tar.gz", "1.9.0", "linux-x86_64"));
    // Base64 text is longer than the bytes it stands for, so a buffer of its size is large enough;
    // the decoder reports the real length, and the resize cuts off the rest.
    std::string decoded(signature_file.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), signature_file.data(),
                      signature_file.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    decoded.resize(length);
    // Both texts have 13 characters, so everything after them keeps its place. The signature over
    // the package still holds; what breaks is the second signature, which covers the trusted
    // comment.
    decoded.replace(decoded.find("version:1.9.0"), 13, "version:2.1.0");
    auto const swapped = minisign::verify(signer.key_file(), minisign::base64(decoded), package, claims);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "the signature's trusted comment does not match");
    EXPECT_FALSE(minisign::verify("not base64!", signature_file, package, claims));
}

TEST(MinisignTest, theTrustedCommentMustNameTheOfferedFileVersionAndPlatform)
{
    Signer const signer;
    std::string const package = "package bytes";
    minisign::Claims const claims{.file = "zorv-2.1.0.tar.gz", .version = "2.1.0", .platform = "linux-x86_64"};
    struct Case {
        char const* comment;
        char const* error;  // none: accepted
    };
    Case const cases[] = {
        {"timestamp:1\tfile:zorv-2.1.0.tar.gz\tversion:2.1.0\tplatform:linux-x86_64", nullptr},
        {"platform:linux-x86_64\thashed\tversion:2.1.0\tfile:zorv-2.1.0.tar.gz\tnote:a:b", nullptr},
        {"timestamp:1\tfile:zorv-2.1.0.tar.gz", "the signature's trusted comment names no version"},
        {"timestamp:1\tversion:2.1.0\tplatform:linux-x86_64", "the signature's trusted comment names no file"},
        {"file:zorv-2.1.0.tar.gz\tversion:2.1.0", "the signature's trusted comment names no platform"},
        {"file:zorv-1.9.0.tar.gz\tversion:2.1.0\tplatform:linux-x86_64",
         "the signature is for the file \"zorv-1.9.0.tar.gz\", not \"zorv-2.1.0.tar.gz\""},
        {"file:zorv-2.1.0.tar.gz\tversion:1.9.0\tplatform:linux-x86_64",
         "the signature is for version \"1.9.0\", not \"2.1.0\""},
        {"file:zorv-2.1.0.tar.gz\tversion:2.1.0.1\tplatform:linux-x86_64",
         "the signature is for version \"2.1.0.1\", not \"2.1.0\""},
        {"file:zorv-2.1.0.tar.gz\tversion:2.1.0\tplatform:linux-aarch64",
         "the signature is for the platform \"linux-aarch64\", not \"linux-x86_64\""},
        {"file:zorv-2.1.0.tar.gz\tversion:1.9.0\tversion:2.1.0\tplatform:linux-x86_64",
         "the signature's trusted comment names the version twice"},
        {"file:zorv-2.1.0.tar.gz version:2.1.0 platform:linux-x86_64",
         "the signature is for the file \"zorv-2.1.0.tar.gz version:2.1.0 platform:linux-x86_64\", not "
         "\"zorv-2.1.0.tar.gz\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.comment);
        // Each comment is signed with the right key, so both signatures hold and the outcome
        // depends on the fields alone.
        auto const verified =
            minisign::verify(signer.key_file(), signer.sign(package, true, c.comment), package, claims);
        if (c.error == nullptr) {
            EXPECT_TRUE(verified) << verified.error();
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace zorv_lib::updater
