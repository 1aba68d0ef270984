/*
 * Exercises HttpAuth by feeding it 401 challenges and inspecting the Authorization values it then
 * produces. A challenge goes in through on_unauthorized, whose result says whether another try is
 * worthwhile; scheme exposes what was picked, and authorization builds the header for a method and
 * URL. The order matters, because the object remembers the last accepted challenge and counts the
 * digest requests made with it, so table-driven cases build a new object per row. Digest headers
 * are compared with published values or handed to the test server's own verifier.
 */
#include "core/http/auth.hpp"

#include "tests/support/http_server.hpp"

#include <gtest/gtest.h>

namespace http = zorv_core::http;

namespace {

// The default credentials are those of the RFC example. The third constructor argument supplies
// the cnonce; fixing it makes the whole header predictable, since the digest response is hashed
// over that value.
http::HttpAuth fixed(std::string user = "Mufasa", std::string password = "Circle of Life")
{
    return http::HttpAuth{std::move(user), std::move(password),
                          [] { return std::string{"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"}; }};
}

}  // namespace

// The examples of RFC 7616, section 3.9.1, for both algorithms.
TEST(HttpAuth, digestMatchesTheRfcExamples)
{
    struct Row {
        char const* algorithm;
        char const* response;
    };
    for (auto const& [algorithm, response] :
         {Row{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
          Row{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
        SCOPED_TRACE(algorithm);
        // Needed anew for each algorithm: a reused object would carry over the state of the
        // previous row, while the expected header has nc=00000001.
        auto auth = fixed();
        std::string challenge =
            std::string{"Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm="} + algorithm +
            ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
        EXPECT_TRUE(auth.on_unauthorized({challenge}));
        // Comparing the entire string pins parameter order and quoting too: algorithm, qop and nc
        // go out bare, the rest quoted. From the offered "auth, auth-int" only auth is chosen, and
        // the uri is the path without scheme and host.
        EXPECT_EQ(
            auth.authorization("GET", "http://www.example.org/dir/index.html"),
            std::string{"Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", algorithm="} +
                algorithm + ", response=\"" + response +
                "\", qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
                "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
    }
}

TEST(HttpAuth, choosesTheChallengeAndKnowsWhenRetryingCannotHelp)
{
    struct Row {
        char const* name;
        std::vector<std::vector<std::string_view>> answers;  // successive 401 answers
        // Holds one expected result per entry of answers, as the loop below uses the same index
        // for both.
        std::vector<bool> retry;
        char const* scheme;  // "none", "basic", "digest"
    };
    // Repeating Basic, or Digest with an unchanged nonce, returns false because the same
    // credentials were already refused. A changed nonce or a switch of scheme earns another try.
    // Digest wins over Basic in either order, scheme names must match as whole words, and a Digest
    // without a nonce or a challenge with non-ASCII bytes is passed over.
    Row const rows[] = {
        {"basic twice", {{"Basic realm=\"x\""}, {"Basic realm=\"x\""}}, {true, false}, "basic"},
        {"basic alone as a word", {{"Basic"}}, {true}, "basic"},
        {"digest after basic in one answer",
         {{"Basic realm=\"x\"", "Digest realm=\"x\", nonce=\"n\""}},
         {true},
         "digest"},
        {"digest before basic in one answer",
         {{"Digest realm=\"x\", nonce=\"n\"", "Basic realm=\"x\""}},
         {true},
         "digest"},
        {"same nonce again", {{"Digest nonce=\"n\""}, {"Digest nonce=\"n\""}}, {true, false}, "digest"},
        {"new nonce", {{"Digest nonce=\"n\""}, {"Digest nonce=\"m\", stale=true"}}, {true, true}, "digest"},
        {"digest without nonce", {{"Digest realm=\"x\""}}, {false}, "none"},
        {"back from digest to basic", {{"Digest nonce=\"n\""}, {"Basic realm=\"x\""}}, {true, true}, "basic"},
        {"not plain text", {{"Basic realm=\"\xC3\xA9\""}}, {false}, "none"},
        {"unknown scheme", {{"Negotiate"}}, {false}, "none"},
        {"schemes that only begin alike", {{"Digestive nonce=\"n\"", "Basically"}}, {false}, "none"},
        {"a tab after the scheme", {{"Digest\tnonce=\"n\""}}, {true}, "digest"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        http::HttpAuth auth{"u", "p"};
        for (std::size_t i = 0; i < row.answers.size(); ++i)
            EXPECT_EQ(auth.on_unauthorized(row.answers[i]), row.retry[i]) << i;
        // Read after the last answer, so it also shows that a refused retry leaves the earlier
        // choice in place: "same nonce again" still ends as digest.
        auto scheme = auth.scheme();
        std::string name = std::holds_alternative<http::AuthNone>(scheme)    ? "none"
                           : std::holds_alternative<http::AuthBasic>(scheme) ? "basic"
                                                                             : "digest";
        EXPECT_EQ(name, row.scheme);
    }
    // With an empty user name there is nothing to log in with, so even a valid challenge is
    // declined and no header follows.
    http::HttpAuth anonymous{"", "p"};
    EXPECT_FALSE(anonymous.on_unauthorized({"Basic realm=\"x\""}));
    EXPECT_FALSE(anonymous.authorization("GET", "http://h/").has_value());
}

TEST(HttpAuth, readsDigestParameters)
{
    struct Row {
        char const* challenge;
        http::DigestChallenge expected;
    };
    // Expected fields are realm, nonce, algorithm, opaque and qop. A missing realm reads as empty
    // and a missing algorithm as MD5, while a given algorithm keeps its spelling. Parameter names
    // ignore case, the last duplicate wins, and auth is preferred to auth-int wherever it stands
    // in the list. In the escape row the header carries a\\b\c, which becomes a\bc: the first pair
    // yields one backslash, and \c yields c.
    Row const rows[] = {
        {"Digest nonce=abc", {"", "abc", "MD5", std::nullopt, std::nullopt}},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", algorithm=sha-256-sess",
         {"r", "n", "sha-256-sess", std::nullopt, "auth-int"}},
        // A quoted value is the text between the quotes with its backslash escapes undone.
        {"DIGEST Realm = \"a \\\"quoted\\\" b\" , NONCE=\"n\", qop=\"auth-int, auth\", opaque=o",
         {"a \"quoted\" b", "n", "MD5", "o", "auth"}},
        {"Digest nonce=\"a\\\\b\\c\"", {"", "a\\bc", "MD5", std::nullopt, std::nullopt}},
        {"Digest nonce=\"first\", nonce=\"second\"", {"", "second", "MD5", std::nullopt, std::nullopt}},
    };
    for (auto const& [challenge, expected] : rows) {
        SCOPED_TRACE(challenge);
        http::HttpAuth auth{"u", "p"};
        EXPECT_TRUE(auth.on_unauthorized({challenge}));
        auto scheme = auth.scheme();
        // Has to be fatal, as std::get on the next line would throw for another alternative.
        ASSERT_TRUE(std::holds_alternative<http::DigestChallenge>(scheme));
        EXPECT_EQ(std::get<http::DigestChallenge>(scheme), expected);
    }
}

// Values from the server (and the user name) may hold quotes and backslashes: they are escaped
// so that the header keeps its parameters, and the server still verifies the digest. A value
// that cannot be written safely sends no header at all.
TEST(HttpAuth, digestValuesAreEscapedOrNotSent)
{
    struct Row {
        char const* name;
        std::string user;
        std::string challenge;
        std::string realm;  // as the server means it, for its own check
        std::string nonce;
        bool sent;
        std::string part;  // a piece the header holds
    };
    Row const rows[] = {
        {"quote in a quoted realm", "u", R"(Digest realm="a \"q\" b", nonce="n")", R"(a "q" b)", "n", true,
         R"(realm="a \"q\" b")"},
        {"quote in a bare nonce", "u", R"(Digest realm="r", nonce=n"1)", "r", R"(n"1)", true, R"(nonce="n\"1")"},
        {"backslash in the opaque", "u", R"(Digest realm="r", nonce="n", opaque="x\\y")", "r", "n", true,
         R"(opaque="x\\y")"},
        {"quote and backslash in the user name", R"(an"n\)", R"(Digest realm="r", nonce="n", qop="auth")", "r", "n",
         true, R"(username="an\"n\\")"},
        {"parameters smuggled into the algorithm", "u", R"(Digest realm="r", nonce="n", algorithm="MD5, qop=x")", "r",
         "n", false, ""},
        {"parameters smuggled into the qop", "u", R"(Digest realm="r", nonce="n", qop="auth x=1")", "r", "n", false,
         ""},
        {"line break in the user name", "u\r\nx: y", R"(Digest realm="r", nonce="n")", "r", "n", false, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        http::HttpAuth auth{row.user, "p"};
        // Even the rows that send nothing are accepted here; the refusal comes only when
        // authorization has to write the header.
        ASSERT_TRUE(auth.on_unauthorized({row.challenge}));
        auto header = auth.authorization("GET", "http://h/f");
        ASSERT_EQ(header.has_value(), row.sent) << header.value_or("");
        if (!header) continue;
        EXPECT_NE(header->find(row.part), std::string::npos) << *header;
        zorv::test::ReceivedRequest request;
        request.method = "GET";
        request.target = "/f";
        request.headers = {{"authorization", *header}};
        // The verifier gets the unescaped realm and nonce, so this passes only if the hash covers
        // the plain values, such as a "q" b, while the header carries the escaped ones.
        EXPECT_TRUE(zorv::test::digest_authorized(request, row.user, "p", row.realm, row.nonce)) << *header;
    }
}

TEST(HttpAuth, digestRequestsCountAndVerifyAtAServer)
{
    // No cnonce source is passed, so the built-in one is used.
    http::HttpAuth auth{"user", "pass"};
    ASSERT_TRUE(auth.on_unauthorized({"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=MD5-sess"}));
    auto first = auth.authorization("GET", "http://h:8080/a/b?x=1&y=2#frag");
    auto second = auth.authorization("GET", "http://h:8080/a/b?x=1&y=2#frag");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->find("nc=00000001"), std::string::npos);
    EXPECT_NE(second->find("nc=00000002"), std::string::npos);
    EXPECT_NE(first->find("uri=\"/a/b?x=1&y=2\""), std::string::npos);
    // nc stands before cnonce in the header, so the differing counters are outside the compared
    // tails and the cnonce itself must have changed.
    EXPECT_NE(first->substr(first->find("cnonce")), second->substr(second->find("cnonce")));

    // The server side of the test fixture checks the response independently.
    zorv::test::ReceivedRequest request;
    request.method = "GET";
    request.target = "/a/b?x=1&y=2";
    request.headers = {{"authorization", *second}};
    EXPECT_TRUE(zorv::test::digest_authorized(request, "user", "pass", "r", "n1"));
    // Shows that the verifier really depends on the password and does not accept any well-formed
    // header.
    EXPECT_FALSE(zorv::test::digest_authorized(request, "user", "wrong", "r", "n1"));

    // A new challenge starts counting again; without qop the short form is sent.
    ASSERT_TRUE(auth.on_unauthorized({"Digest realm=\"r\", nonce=\"n2\""}));
    // A URL without a path must still give the uri "/".
    auto plain = auth.authorization("GET", "http://h");
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("uri=\"/\""), std::string::npos);
    EXPECT_EQ(plain->find("nc="), std::string::npos);
    EXPECT_EQ(plain->find("cnonce"), std::string::npos);
    // The comma matters: without it, a leftover MD5-sess from the previous challenge would match
    // too.
    EXPECT_NE(plain->find("algorithm=MD5,"), std::string::npos);
}

TEST(HttpAuth, basicAndHashes)
{
    http::HttpAuth auth{"Aladdin", "open sesame"};
    // Before any challenge there is no scheme, hence no header.
    EXPECT_FALSE(auth.authorization("GET", "http://h/").has_value());
    ASSERT_TRUE(auth.on_unauthorized({"Basic realm=\"WallyWorld\""}));
    // The Base64 text is "Aladdin:open sesame", user and password joined by a colon.
    EXPECT_EQ(auth.authorization("GET", "http://h/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(http::digest_hash("md5", ""), "d41d8cd98f00b204e9800998ecf8427e");
    // The -sess suffix and letter case do not affect the choice of hash: this is plain SHA-256 of
    // "abc".
    EXPECT_EQ(http::digest_hash("sha-256-sess", "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // MD5 gives 16 bytes, or 32 hex digits; a real SHA-512 would give 128.
    EXPECT_EQ(http::digest_hash("SHA-512", "").size(), 32u);  // unknown names fall back to MD5
    http::HttpAuth broken{"line\nbreak", "p"};
    ASSERT_TRUE(broken.on_unauthorized({"Digest nonce=\"n\""}));
    EXPECT_FALSE(broken.authorization("GET", "http://h/").has_value());
}
