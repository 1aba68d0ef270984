#include "core/ipc/connection.hpp"

#include "core/base/json_value.hpp"
#include "core/base/peer_proof.hpp"
#include "tests/core/ipc/channel_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

namespace zt = zorv::test;
namespace ipc = zorv_core::ipc;

namespace {

class IpcConnection : public zt::ChannelTest {};

std::string padded_to(std::string line, std::size_t size)
{
    line.resize(size, ' ');
    return line;
}

}  // namespace

// Every kind of first line, each on a connection of its own. "accepted" means the exact success
// line and then a working channel; "refused" the exact refusal bytes and the close; "closed" the
// close with nothing written.
TEST_F(IpcConnection, theFirstLineIsJudgedByTypeAndTokenAlone)
{
    auto const info = listen();
    auto const& token = info.token;
    auto changed_last = token;
    changed_last.back() = changed_last.back() == '0' ? '1' : '0';
    auto upper = token;
    auto const letter = upper.find_first_of("abcdef");
    ASSERT_NE(letter, std::string::npos);  // 64 random hex digits without a letter: practically never
    upper[letter] = static_cast<char>(std::toupper(upper[letter]));
    auto const auth = zt::auth_line(token);
    auto const ping = std::string{R"({"type":"ping","id":"after"})"};

    enum class Outcome { accepted, refused, closed };
    struct Row {
        std::string name;
        std::string bytes;  // what the client sends first
        bool end = false;   // then ends its sending direction
        Outcome outcome;
        std::string from = "127.0.0.1";
    };
    std::vector<Row> const rows{
        {"right token", auth + "\n", false, Outcome::accepted},
        {"from another loopback address", auth + "\n", false, Outcome::accepted, "127.0.0.2"},
        {"carriage return before the line feed", auth + "\r\n", false, Outcome::accepted},
        {"other members ignored", R"({"token":")" + token + R"(","type":"auth","x":[1]})" + "\n", false,
         Outcome::accepted},
        {"exactly 4096 bytes", padded_to(auth, 4096) + "\n", false, Outcome::accepted},
        {"last character changed", zt::auth_line(changed_last) + "\n", false, Outcome::refused},
        {"an upper-case hex digit", zt::auth_line(upper) + "\n", false, Outcome::refused},
        {"one character short", zt::auth_line(token.substr(1)) + "\n", false, Outcome::refused},
        {"one character long", zt::auth_line(token + "0") + "\n", false, Outcome::refused},
        {"type AUTH", R"({"type":"AUTH","token":")" + token + "\"}\n", false, Outcome::refused},
        {"token not a text",
         R"({"type":"auth","token":1})"
         "\n",
         false, Outcome::refused},
        {"not JSON", "hello\n", false, Outcome::refused},
        {"an array", "[\"auth\"]\n", false, Outcome::refused},
        {"closed before any byte", "", true, Outcome::refused},
        {"the only line without line feed", auth, true, Outcome::accepted},
        {"4097 bytes", padded_to(auth, 4097) + "\n", false, Outcome::closed},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = zt::IpcClient::connect(info.port, row.from);
        ASSERT_TRUE(client.send_raw(row.bytes));
        if (row.end) client.shutdown_send();
        switch (row.outcome) {
        case Outcome::accepted: {
            EXPECT_EQ(client.read_line(), R"({"type":"auth","ok":true})");
            if (row.end) break;
            client.send(ping);
            auto const pong = client.read_message();
            ASSERT_TRUE(pong.has_value());
            EXPECT_EQ((*pong)["id"], "after");
            break;
        }
        case Outcome::refused: EXPECT_EQ(client.read_until_closed(), std::string{ipc::AuthRefused}); break;
        case Outcome::closed: EXPECT_EQ(client.read_until_closed(), ""); break;
        }
    }
    // A refused or closed peer never got an entry.
    EXPECT_TRUE(mgr->browsers().connected().empty());
}

// A peer that sends its handshake and first message in one packet gets the success line first.
TEST_F(IpcConnection, aHandshakeAndAPingInOnePacketAreAnsweredInOrder)
{
    auto const info = listen();
    auto client = zt::IpcClient::connect(info.port);
    ASSERT_TRUE(client.send_raw(zt::auth_line(info.token) + "\n" + R"({"type":"ping","id":5})" + "\n"));
    EXPECT_EQ(client.read_line(), R"({"type":"auth","ok":true})");
    EXPECT_EQ(client.read_line(), R"({"appVersion":"1.0.0","id":5,"type":"pong"})");
}

// A host that asks first gets the HMAC of its nonce under the token, then goes on with the auth
// line; a program that does not hold the token could not give it. Asked again after the
// handshake, the question is just a line that is no message.
TEST_F(IpcConnection, aProofRequestFirstIsAnsweredAndTheHandshakeFollows)
{
    auto const info = listen();
    std::string const nonce(64, '7');
    auto client = zt::IpcClient::connect(info.port);
    ASSERT_TRUE(client.send_raw(zorv_core::proof::prove_line(nonce)));
    auto const answer = client.read_line().value_or("");
    EXPECT_EQ(zorv_core::proof::judge_answer(answer + "\n", info.token, nonce), zorv_core::proof::Answer::proven)
        << answer;
    ASSERT_TRUE(client.send_raw(zt::auth_line(info.token) + "\n" + zorv_core::proof::prove_line(nonce) +
                                R"({"type":"ping","id":5})" + "\n"));
    EXPECT_EQ(client.read_line(), R"({"type":"auth","ok":true})");
    EXPECT_EQ(client.read_line(), R"({"appVersion":"1.0.0","id":5,"type":"pong"})");

    // A proof does not stand in for the token.
    auto stranger = zt::IpcClient::connect(info.port);
    ASSERT_TRUE(stranger.send_raw(zorv_core::proof::prove_line(nonce) + zorv_core::proof::prove_line(nonce)));
    (void)stranger.read_line();
    EXPECT_EQ(stranger.read_until_closed(), "{\"type\":\"auth\",\"ok\":false}\n");
}

// A silent peer is closed unanswered once the handshake's time is up, and the ending is logged
// at debug level only.
TEST_F(IpcConnection, aSilentPeerIsClosedWhenTheHandshakeTimeIsUp)
{
    zt::LogCapture log{"zorv_core::ipc"};
    auto const logger = zorv::log::target("zorv_core::ipc");
    auto const level = logger->level();
    logger->set_level(spdlog::level::debug);
    auto const info = listen({.handshake_limit = std::chrono::milliseconds{150}});
    auto client = zt::IpcClient::connect(info.port);
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(zt::eventually([&] {
        return log.has(spdlog::level::debug, "ipc connection ended: deadline has elapsed");
    })) << log.dump();
    logger->set_level(level);
}

// After the handshake: the longest line is handled, blank lines, lines that are not JSON and a
// second handshake are skipped, invalid UTF-8 becomes U+FFFD, and a last line without line feed
// is still handled.
TEST_F(IpcConnection, laterLinesUpToTheLimitAreHandledAndOddOnesSkipped)
{
    listen();
    auto client = authenticated();
    client.send("");
    client.send("   \t ");
    client.send("{not json");
    client.send(zt::auth_line("whatever"));
    client.send(R"({"type":"ping","id":"a)"
                "\xff\xfe"
                R"(b"})");
    auto const lossy = client.read_message();
    ASSERT_TRUE(lossy.has_value());
    EXPECT_EQ((*lossy)["id"],
              "a\xef\xbf\xbd\xef\xbf\xbd"
              "b");

    ASSERT_TRUE(client.send(padded_to(R"({"type":"ping","id":"longest"})", ipc::MessageLineLimit)));
    auto const longest = client.read_message();
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ((*longest)["id"], "longest");

    // The connection ends with the stream and drops what is still queued for it, so the last
    // line shows by its effect rather than by an answer.
    events();
    ASSERT_TRUE(client.send_raw(R"({"type":"show"})"));
    client.shutdown_send();
    EXPECT_TRUE(client.read_until_closed().has_value());
    EXPECT_EQ(only<zorv_core::manager::ManagerEvent::ShowMain>(events()).size(), 1U);
}

// One byte over the limit ends that connection and its entry; another connection goes on.
TEST_F(IpcConnection, aLineOverTheLimitEndsOnlyItsConnection)
{
    listen();
    auto other = greeted("chrome");
    auto client = greeted("firefox");
    ASSERT_EQ(mgr->browsers().connected().size(), 2U);

    // The server stops reading at the limit, so the rest of the line may not go out.
    client.send(padded_to(R"({"type":"ping","id":"too long"})", ipc::MessageLineLimit + 1));
    EXPECT_EQ(client.read_until_closed(), "");
    ASSERT_TRUE(zt::eventually([&] { return mgr->browsers().connected().size() == 1; }));
    EXPECT_EQ(mgr->browsers().connected().front().browser, "chrome");
    EXPECT_TRUE(lines_before_pong(other).empty());
}

TEST(IpcToken, equalTextsOnlyMatch)
{
    EXPECT_TRUE(ipc::token_matches("", ""));
    EXPECT_TRUE(ipc::token_matches("0a1b", "0a1b"));
    EXPECT_FALSE(ipc::token_matches("0a1c", "0a1b"));
    EXPECT_FALSE(ipc::token_matches("1a1b", "0a1b"));
    EXPECT_FALSE(ipc::token_matches("0a1", "0a1b"));
    EXPECT_FALSE(ipc::token_matches("0a1b0", "0a1b"));
    EXPECT_FALSE(ipc::token_matches("0A1B", "0a1b"));
}
