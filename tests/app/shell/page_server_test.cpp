/*
 * Checks how the window's requests become files and headers. serve turns an address into a key,
 * tries it and its fallbacks through a lookup, and adds a content type and, for HTML, a policy
 * that names the script hashes. The fixture's lookup notes each key asked for, so the order of the
 * fallbacks can be compared as well as the result. The later tests read the table of files built
 * into the program and work out its script hashes again from the bytes it serves.
 */
#include "app/shell/page_server.hpp"
#include "app/shell/web_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using zorv_lib::page_server::Answer;
namespace page_server = zorv_lib::page_server;

// sizeof counts the closing zero too, so the fixture takes one byte less.
constexpr char Png[] = "\x89PNG\r\n\x1a\n....";

struct PageServerTest : ::testing::Test {
    // std::less<> lets find take the string_view of a request without building a string first.
    std::map<std::string, std::string, std::less<>> files{
        {"/index.html", "<!doctype html><html lang=\"en\"></html>"},
        {"/assets/index-DQrSkePB.js", "console.log(1)"},
        {"/assets/index-9WP22Dy9.css", "body{}"},
        {"/assets/firefox-CMBpBCFB.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/assets/logo-4jTn1NPf.png", std::string(Png, sizeof Png - 1)},
        {"/about.html", "<html>about</html>"},
        {"/docs/index.html", "<!DOCTYPE html>docs"},
        {"/assets/é.js", "1"},
    };
    std::vector<std::string> requested;
    std::vector<std::string_view> hashes{"'sha256-AAA='", "'sha256-BBB='"};

    // The returned function works on this fixture's files and requested, so it must not outlive
    // the fixture.
    page_server::Lookup lookup()
    {
        return [this](std::string_view key) -> std::optional<std::string> {
            requested.emplace_back(key);
            auto found = files.find(key);
            if (found == files.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST_F(PageServerTest, requestsBecomeKeysWithFallbacksTypesAndPolicy)
{
    struct Case {
        std::string uri;
        std::string key;
        std::string type;
        bool policy;
    };
    // The query and the fragment are cut off, percent codes are decoded, and empty and "." parts
    // are dropped before the lookup. The expected key is that of the file found, not of the one
    // asked for: a missing script reports "/index.html" and its type. The policy goes with HTML
    // alone.
    Case const cases[] = {
        {"zorvapp://localhost", "/index.html", "text/html", true},
        {"zorvapp://localhost/", "/index.html", "text/html", true},
        {"zorvapp://localhost/index.html#/", "/index.html", "text/html", true},
        {"zorvapp://localhost/index.html?x=1#/progress/7", "/index.html", "text/html", true},
        {"zorvapp://localhost/assets/index-DQrSkePB.js", "/assets/index-DQrSkePB.js", "text/javascript", false},
        {"zorvapp://localhost/assets/index-9WP22Dy9.css", "/assets/index-9WP22Dy9.css", "text/css", false},
        {"zorvapp://localhost/assets/firefox-CMBpBCFB.svg", "/assets/firefox-CMBpBCFB.svg", "image/svg+xml", false},
        {"zorvapp://localhost/assets/logo-4jTn1NPf.png", "/assets/logo-4jTn1NPf.png", "image/png", false},
        // A letter written as its percent code, and a UTF-8 name.
        {"zorvapp://localhost/assets/ind%65x-DQrSkePB.js", "/assets/index-DQrSkePB.js", "text/javascript", false},
        {"zorvapp://localhost/assets/%C3%A9.js", "/assets/é.js", "text/javascript", false},
        {"zorvapp://localhost/about", "/about.html", "text/html", true},
        {"zorvapp://localhost/docs/", "/docs/index.html", "text/html", true},
        // A folder or a missing script gets the page entry, which the module loader then refuses.
        {"zorvapp://localhost/assets/", "/index.html", "text/html", true},
        {"zorvapp://localhost/assets/missing.js", "/index.html", "text/html", true},
        {"zorvapp://localhost//assets//./index-DQrSkePB.js", "/assets/index-DQrSkePB.js", "text/javascript", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        auto const answer = page_server::serve(c.uri, lookup(), hashes);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->key, c.key);
        // The key of a new case must be in files, because operator[] would add an empty file for
        // it.
        EXPECT_EQ(answer->body, files[c.key]);
        EXPECT_EQ(answer->content_type, c.type);
        EXPECT_EQ(answer->policy.has_value(), c.policy);
    }
}

TEST_F(PageServerTest, fallbacksAreTriedInOrderAndAMissingEntryFails)
{
    (void)page_server::serve("zorvapp://localhost/nothing", lookup(), hashes);
    // The path itself, then with ".html", then as a folder, and at last the page entry. Without
    // that entry nothing is left to fall back on, so serve gives no answer.
    EXPECT_EQ(requested, (std::vector<std::string>{"/nothing", "/nothing.html", "/nothing/index.html", "/index.html"}));
    files.erase("/index.html");
    EXPECT_FALSE(page_server::serve("zorvapp://localhost/", lookup(), hashes));
}

TEST(PageKeyTest, badPercentCodesAndBrokenUtf8)
{
    // A percent sign without two hex digits after it is ordinary text, both in "%zz" and in the
    // "%4" that the address ends with.
    EXPECT_EQ(page_server::key_for("zorvapp://localhost/a%zz%4"), "/a%zz%4");
    // The byte FF cannot occur in UTF-8 and becomes U+FFFD, which is EF BF BD. The expected text
    // is split before "b" because the escape \xBD would otherwise take that letter as another hex
    // digit.
    EXPECT_EQ(page_server::key_for("zorvapp://localhost/a%FFb"),
              "/a\xEF\xBF\xBD"
              "b");
    // E2 82 begins a three-byte character that never ends; the two bytes together become one
    // U+FFFD, not two.
    EXPECT_EQ(page_server::key_for("zorvapp://localhost/%E2%82"), "/\xEF\xBF\xBD");
}

TEST(PagePolicyTest, allElevenDirectivesWithTheHashesAfterSelf)
{
    std::vector<std::string_view> const hashes{"'sha256-AAA='", "'sha256-BBB='"};
    auto const policy = page_server::page_policy(hashes);
    // The comparison is exact, so the alphabetical order of the directives counts too. The hashes
    // come with their quotes and are joined in as they are, in script-src alone.
    EXPECT_EQ(policy,
              "base-uri 'none'; "
              "connect-src ipc: http://ipc.localhost zazidode: http://zazidode.localhost http://127.0.0.1:*; "
              "default-src 'self'; font-src 'self'; form-action 'none'; frame-src 'none'; "
              "img-src 'self' data: https:; "
              "media-src 'self' blob: zazidode: http://zazidode.localhost http://127.0.0.1:*; "
              "object-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self'");
}

// The generated table of the program: every script's hash is listed and matches the bytes served.
TEST(WebFilesTest, theBuiltTableServesItsFilesAndHashesEveryScript)
{
    auto const table = zorv_lib::web_files::files();
    ASSERT_FALSE(table.empty());
    ASSERT_TRUE(zorv_lib::web_files::get("/index.html"));
    EXPECT_FALSE(zorv_lib::web_files::get("/no-such-file"));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::string{table[i].key});
        // Strictly rising keys also rule out duplicates.
        if (i > 0) {
            EXPECT_LT(table[i - 1].key, table[i].key);
        }
        auto const content = zorv_lib::web_files::get(table[i].key);
        ASSERT_TRUE(content);
        EXPECT_EQ(content->size(), table[i].size);
        if (!table[i].key.ends_with(".js")) continue;
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<unsigned char const*>(content->data()), content->size(), digest);
        // A digest of 32 bytes encodes to 44 characters and a closing zero, 45 bytes in all.
        unsigned char encoded[64];
        int const length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
        expected.push_back("'sha256-" +
                           std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'");
    }
    // The loop collected the hashes in the order of the file keys, while script_hashes lists them
    // sorted.
    std::sort(expected.begin(), expected.end());
    auto const hashes = zorv_lib::web_files::script_hashes();
    // Without any script the comparison below would hold for two empty lists and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
    for (auto const& hash : expected) {
        // Eight characters for the opening quote and "sha256-", 44 of base64 and the closing quote
        // make 53.
        EXPECT_EQ(hash.size(), 53u);
    }
}

// A build embeds the real interface unless it asked for the stand-in page: a packager's plain CMake
// build must not ship a window that only says the interface is being built.
TEST(WebFilesTest, theProgramEmbedsTheInterfaceUnlessTheBuildAskedForTheStandIn)
{
    auto const index = zorv_lib::web_files::get("/index.html");
    ASSERT_TRUE(index);
    bool const stand_in = index->find("The interface is being built") != std::string::npos;
    EXPECT_EQ(stand_in, ZORV_EMBEDS_STAND_IN != 0);
    if (!stand_in) {
        EXPECT_NE(index->find("<div id=\"root\">"), std::string::npos);
        EXPECT_NE(index->find("./assets/index-"), std::string::npos) << *index;
    }
}

TEST(WebFilesTest, damagedDataCountsAsAbsent)
{
    static constexpr unsigned char Garbage[] = {1, 2, 3, 4};
    // Four arbitrary bytes are listed as a file of 10. The key is found but its content cannot be
    // produced, and the caller must see the same as for an unknown key.
    zorv_lib::web_files::EmbeddedFile const table[] = {{"/a", Garbage, 10}};
    EXPECT_FALSE(zorv_lib::web_files::get(table, "/a"));
}

}  // namespace
