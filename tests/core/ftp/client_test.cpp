#include "core/ftp/client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ftp = zorv_core::ftp;

TEST(FtpClient, parsesRepliesOneAtATime)
{
    struct Row {
        char const* bytes;
        bool complete;  // a whole reply is at the front
        int code = 0;
        char const* text = "";
        std::size_t used = 0;
    };
    Row const rows[] = {
        {"220 Ready\r\n", true, 220, "Ready", 11},
        {"220 Ready\r\n331 more", true, 220, "Ready", 11},
        {"200\r\n", true, 200, "", 5},
        {"230 bare line feed\n", true, 230, "bare line feed", 19},
        {"220 Rea", false},
        {"230-Welcome\r\n230-to the\r\n230 server\r\n", true, 230, "Welcome to the server", 37},
        // Inner lines may lack the prefix or carry another code; only "230 " ends the reply.
        {"230-Hello\r\n 550 files lost\r\n230-x\r\n230 ok\r\n", true, 230, "Hello 550 files lost x ok", 43},
        {"230-Hello\r\n230-still going\r\n", false},
        {"530-Sorry\r\n530 Login incorrect.\r\n", true, 530, "Sorry Login incorrect.", 33},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.bytes);
        auto parsed = ftp::parse_reply(row.bytes);
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->has_value(), row.complete);
        if (!row.complete) continue;
        auto const& [reply, used] = **parsed;
        EXPECT_EQ(reply.code, row.code);
        EXPECT_EQ(reply.text, row.text);
        EXPECT_EQ(used, row.used);
    }
    for (char const* bad : {"hello\r\n", "22 short\r\n", "2200 four digits\r\n", "700 no such class\r\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ftp::parse_reply(bad));
    }
    EXPECT_FALSE(ftp::parse_reply(std::string(70000, 'x')));
    EXPECT_EQ((ftp::Reply{530, "Login incorrect."}.display()), "530 Login incorrect.");
}

TEST(FtpClient, aReplyReaderGivesTheSameRepliesHoweverTheBytesArrive)
{
    std::string const bytes = "220-Welcome\r\n inner\r\n220 ready\r\n331 Password\r\n230 ok\n227 (1,2,3,4,5,6)\r\n";
    std::vector<ftp::Reply> const expected{
        {220, "Welcome inner ready"}, {331, "Password"}, {230, "ok"}, {227, "(1,2,3,4,5,6)"}};
    for (std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        ftp::ReplyReader reader;
        std::vector<ftp::Reply> replies;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            reader.feed(std::string_view{bytes}.substr(at, piece));
            while (true) {
                auto reply = reader.next();
                ASSERT_TRUE(reply) << reply.error();
                if (!*reply) break;
                replies.push_back(**reply);
            }
        }
        EXPECT_EQ(replies, expected);
        EXPECT_EQ(reader.pending(), 0u);
    }

    // The limit covers the whole reply, however many lines it is cut into.
    ftp::ReplyReader endless;
    endless.feed("230-start\r\n");
    std::optional<std::string> failure;
    for (int line = 0; line < 20000 && !failure; ++line) {
        endless.feed("more\r\n");
        if (auto reply = endless.next(); !reply) failure = reply.error();
    }
    EXPECT_EQ(failure, "the server's reply is too long");
}

TEST(FtpClient, readsPassiveRepliesAndModificationTimes)
{
    EXPECT_EQ(ftp::parse_pasv("Entering Passive Mode (127,0,0,1,4,1)."), 1025);
    EXPECT_EQ(ftp::parse_pasv("=127,0,0,1,195,80"), 50000);
    EXPECT_EQ(ftp::parse_pasv("Entering Passive Mode (127,0,0,1,4)"), std::nullopt);
    EXPECT_EQ(ftp::parse_pasv("Entering Passive Mode (127,0,0,256,4,1)"), std::nullopt);
    EXPECT_EQ(ftp::parse_pasv("Entering Passive Mode (127,0,0,1,0,0)"), std::nullopt);
    EXPECT_EQ(ftp::parse_epsv("Entering Extended Passive Mode (|||6446|)"), 6446);
    EXPECT_EQ(ftp::parse_epsv("Entering Extended Passive Mode (!!!6446!)"), 6446);
    EXPECT_EQ(ftp::parse_epsv("Entering Extended Passive Mode (|||70000|)"), std::nullopt);
    EXPECT_EQ(ftp::parse_epsv("Entering Extended Passive Mode (||6446|)"), std::nullopt);

    struct Row {
        char const* mdtm;
        std::optional<std::string> text;
    };
    Row const rows[] = {
        {"20030701105237", "Tue, 1 Jul 2003 10:52:37 +0000"},
        {"20240229235959.123", "Thu, 29 Feb 2024 23:59:59 +0000"},
        {"20031301105237", std::nullopt},  // month 13
        {"20230229000000", std::nullopt},  // no 29 February
        {"00000726112215", std::nullopt},  // no year 0
        {"00010101000000", "Mon, 1 Jan 0001 00:00:00 +0000"},
        {"20030701245237", std::nullopt},
        {"20030701106037", std::nullopt},
        {"2003070110523", std::nullopt},
        {"2003070110523x", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.mdtm);
        EXPECT_EQ(ftp::mdtm_to_rfc2822(row.mdtm), row.text);
    }
}

TEST(FtpClient, findsLineBreaksAndNul)
{
    EXPECT_FALSE(ftp::has_line_break("/pub/a b.iso"));
    EXPECT_TRUE(ftp::has_line_break("/a\r"));
    EXPECT_TRUE(ftp::has_line_break("/a\nDELE b"));
    EXPECT_TRUE(ftp::has_line_break(std::string{"/a\0b", 4}));
}
