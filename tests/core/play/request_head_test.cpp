/*
 * Checks the text side of the player's HTTP exchange by calling its functions directly, without a
 * socket. On the way in, head_status tells when the received bytes hold a whole request head, and
 * parse_request_head then takes the method, target and range from it. On the way out, reply_head
 * turns a reply, its route and the requested range into header text, while status_only_head writes
 * a bodyless answer. Heads are mostly compared as whole strings, so a changed header order or
 * spelling fails here too.
 */
#include "core/play/server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace play = zorv_core::play;

// The limit applies to bytes in which no end was found. Exactly HeadLimitBytes may still grow into
// a head, one byte more is refused, and 40,000 bytes followed by the blank line still count as
// complete.
TEST(RequestHead, EndsAtTheBlankLineAndIsRefusedPastItsLimit)
{
    struct HeadCase {
        std::string received;
        play::HeadStatus status;
    };
    HeadCase const cases[] = {
        {"", play::HeadStatus::Incomplete},
        {"\r\n\r", play::HeadStatus::Incomplete},
        {"\r\n\r\n", play::HeadStatus::Complete},
        {"GET / HTTP/1.1\r\nHost: x\r\n", play::HeadStatus::Incomplete},
        {"GET / HTTP/1.1\r\n\r\nbody after the head", play::HeadStatus::Complete},
        {"GET / HTTP/1.1\n\n", play::HeadStatus::Incomplete},  // bare line feeds do not end a head
        {std::string(play::HeadLimitBytes, 'a'), play::HeadStatus::Incomplete},
        {std::string(play::HeadLimitBytes + 1, 'a'), play::HeadStatus::TooLarge},
        {std::string(40'000, 'a'), play::HeadStatus::TooLarge},
        {std::string(40'000, 'a') + "\r\n\r\n", play::HeadStatus::Complete},  // the end counts first
    };
    for (auto const& c : cases) {
        EXPECT_EQ(play::head_status(c.received), c.status) << c.received.substr(0, 40);
    }
}

TEST(RequestHead, AnEndSplitAcrossReadsIsFoundWhenEarlierBytesWereSearched)
{
    // Byte by byte: each call only looks at what is new (and the three bytes before it).
    std::string const head = "GET /t/1/file HTTP/1.1\r\nRange: bytes=0-\r\n\r\n";
    std::string received;
    std::size_t searched = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        received += head[i];
        auto const status = play::head_status(received, searched);
        // Must be updated after the call, because it stands for the bytes earlier calls have seen.
        // The head is 43 bytes long, so the last call gets searched = 42, while the blank line's
        // four bytes begin at 39. A search starting at 42 itself would miss them; stepping back
        // three finds them.
        searched = received.size();
        EXPECT_EQ(status, i + 1 == head.size() ? play::HeadStatus::Complete : play::HeadStatus::Incomplete) << i;
    }
}

// Parsing is lenient: a missing version is accepted, and a line without a space becomes the method
// with an empty target.
TEST(RequestHead, ParsesMethodTargetAndTheFirstRangeHeader)
{
    struct ParseCase {
        std::string received;
        std::string method;
        std::string target;
        std::optional<std::string> range;
    };
    // The header name is matched whole and without regard to case, so "Ranges", "X-Range" and a
    // "range" line without a colon give no range. Spaces and tabs around the value are dropped,
    // and the first of two Range headers wins. Each of the invalid UTF-8 bytes FF and FE in a
    // target becomes its own replacement character, the bytes EF BF BD.
    ParseCase const cases[] = {
        {"GET /a/1/file?x=1 HTTP/1.1\r\nHost: h\r\nrange:  bytes=100-199 \t\r\n\r\n", "GET", "/a/1/file?x=1",
         "bytes=100-199"},
        {"HEAD /p HTTP/1.0\r\nRANGE:bytes=0-\r\nRange: bytes=5-\r\n\r\n", "HEAD", "/p", "bytes=0-"},
        {"GET /only-target\r\n\r\n", "GET", "/only-target", std::nullopt},
        {"NOSPACE\r\n\r\n", "NOSPACE", "", std::nullopt},
        {"POST /x HTTP/1.1\r\nRanges: bytes=1-2\r\nX-Range: bytes=3-4\r\nrange\r\n\r\n", "POST", "/x", std::nullopt},
        // Header lines end at the blank line: a body that looks like a header is not read.
        {"GET /x HTTP/1.1\r\n\r\nRange: bytes=1-2\r\n", "GET", "/x", std::nullopt},
        {"GET /\xff\xfe HTTP/1.1\r\n\r\n", "GET", "/\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
    };
    for (auto const& c : cases) {
        auto const head = play::parse_request_head(c.received);
        EXPECT_EQ(head.method, c.method) << c.received;
        EXPECT_EQ(head.target, c.target) << c.received;
        EXPECT_EQ(head.range, c.range) << c.received;
    }
}

TEST(RequestHead, ReasonPhrasesAndStatusOnlyHeads)
{
    EXPECT_EQ(play::reason_phrase(206), "Partial Content");
    EXPECT_EQ(play::reason_phrase(405), "Method Not Allowed");
    EXPECT_EQ(play::reason_phrase(416), "Range Not Satisfiable");
    // Codes without a phrase of their own fall back to "Error", which includes a standard one such
    // as 500.
    EXPECT_EQ(play::reason_phrase(499), "Error");
    EXPECT_EQ(play::reason_phrase(500), "Error");
    // The explicit zero length tells the client that no body follows.
    EXPECT_EQ(play::status_only_head(404),
              "HTTP/1.1 404 Not Found\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: "
              "sandbox\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ReplyHead, FollowsTheSizeOfTheReplyAndTheRangeOfTheRequest)
{
    // Each piece claims status 206 and has a two-byte body, whatever its size kind. This shows
    // which parts of the head come from the reply itself and which are worked out from the size
    // and the range.
    auto piece = [](play::ReplySize size) {
        play::Reply reply;
        reply.status = 206;
        reply.content_type = "video/mp4";
        reply.body = "xx";
        reply.size = size;
        return reply;
    };
    play::PlayRoute const file{play::PlayRoute::File{}};
    play::PlayRoute const playlist{play::PlayRoute::HlsMaster{}};
    auto const total = play::ReplySize::of_total(3'000'000);
    // Every answer, also an error, forbids guessing its type and showing it as a page of this origin;
    // only the program's own page origin may read it from a script.
    std::string const safe = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";
    std::string const common =
        safe + "Content-Type: video/mp4\r\nAccess-Control-Allow-Origin: zorvapp://localhost\r\nConnection: close\r\n";
    struct ReplyHeadCase {
        play::Reply reply;
        play::PlayRoute route;
        bool had_range;
        std::uint64_t first;
        std::optional<std::uint64_t> last;
        std::string head;
    };
    auto const too_far = [] {
        auto r = play::Reply::status_text(416);
        r.size = play::ReplySize::of_total(3'000'000);
        return r;
    }();
    // With a known total, the range decides both status and length: no range gives 200 and
    // 3,000,000 bytes, although the piece says 206. An open end from 2,999,000 stops at 2,999,999,
    // leaving 1000 bytes. An end past the file is cut to 2,999,999. For the largest 64-bit end,
    // the cut has to come before one is added for the length, or the sum would wrap to 0.
    ReplyHeadCase const cases[] = {
        {piece(total), file, false, 0, std::nullopt,
         "HTTP/1.1 200 OK\r\n" + common + "Accept-Ranges: bytes\r\nContent-Length: 3000000\r\n\r\n"},
        {piece(total), file, true, 100, 199,
         "HTTP/1.1 206 Partial Content\r\n" + common +
             "Accept-Ranges: bytes\r\nContent-Length: 100\r\nContent-Range: bytes 100-199/3000000\r\n\r\n"},
        {piece(total), file, true, 2'999'000, std::nullopt,
         "HTTP/1.1 206 Partial Content\r\n" + common +
             "Accept-Ranges: bytes\r\nContent-Length: 1000\r\nContent-Range: bytes 2999000-2999999/3000000\r\n\r\n"},
        {piece(total), file, true, 0, 9'999'999,
         "HTTP/1.1 206 Partial Content\r\n" + common +
             "Accept-Ranges: bytes\r\nContent-Length: 3000000\r\nContent-Range: bytes 0-2999999/3000000\r\n\r\n"},
        {piece(total), file, true, 0, 18'446'744'073'709'551'615ULL,
         "HTTP/1.1 206 Partial Content\r\n" + common +
             "Accept-Ranges: bytes\r\nContent-Length: 3000000\r\nContent-Range: bytes 0-2999999/3000000\r\n\r\n"},
        // An open size: always 200, no length, no range lines, whatever the range.
        {piece(play::ReplySize::open()), file, true, 500, std::nullopt, "HTTP/1.1 200 OK\r\n" + common + "\r\n"},
        // A whole answer: its own status and the body's length; no Accept-Ranges off the file routes.
        {piece(play::ReplySize::whole()), playlist, true, 0, std::nullopt,
         "HTTP/1.1 206 Partial Content\r\n" + common + "Content-Length: 2\r\n\r\n"},
        {play::Reply::status_text(200), file, true, 500, 100,
         "HTTP/1.1 200 OK\r\n" + safe +
             "Content-Type: text/plain\r\nAccess-Control-Allow-Origin: zorvapp://localhost\r\nConnection: "
             "close\r\nContent-Length: 0\r\n\r\n"},
        {too_far, file, true, 5'000'000, std::nullopt,
         "HTTP/1.1 416 Range Not Satisfiable\r\n" + safe +
             "Content-Length: 0\r\nContent-Range: bytes */3000000\r\nConnection: close\r\n\r\n"},
        {play::Reply::status_text(499), file, false, 0, std::nullopt,
         "HTTP/1.1 499 Error\r\n" + safe + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(play::reply_head(c.reply, c.route, c.had_range, c.first, c.last, "zorvapp://localhost"), c.head)
            << c.head;
    }
    // Without a page origin no origin may read it.
    EXPECT_EQ(play::reply_head(piece(play::ReplySize::open()), file, false, 0, std::nullopt),
              "HTTP/1.1 200 OK\r\n" + safe + "Content-Type: video/mp4\r\nConnection: close\r\n\r\n");
}

// When a reply points at a file span, its body string is empty, so the length has to come from the
// span. 2,147,483,648 is one more than a signed 32-bit integer can hold, which would expose a
// narrowing on the way.
TEST(ReplyHead, ABodyLeftInItsFileCountsItsSpan)
{
    auto reply = play::Reply::with_body("application/octet-stream", "");
    reply.file = play::FileSpan{"/nowhere", 0, 2'147'483'648ULL};
    // The playlist route and the lack of a range keep range handling out of this case.
    auto const head = play::reply_head(reply, play::PlayRoute{play::PlayRoute::HlsMaster{}}, false, 0, std::nullopt);
    EXPECT_NE(head.find("Content-Length: 2147483648\r\n"), std::string::npos) << head;
}

}  // namespace
