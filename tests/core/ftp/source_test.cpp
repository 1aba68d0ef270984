/*
 * Drives the FTP source through address parsing, opening, resuming and failing, mostly against a
 * scripted server that can replace a reply, hang up, stay silent or cut the data connection. A
 * test sets up the server, builds a source for its URL, then runs open or fetch_range as a task
 * and reads the body. The outcome is checked from two sides: the result or error the source gives,
 * and the verbs the server recorded for each control connection, numbered from 0 in the order they
 * were made. The order of verbs is part of what is pinned. Size and EPSV knowledge stays in the
 * source between calls, so the order of calls inside a test matters.
 */
#include "core/ftp/source.hpp"

#include "tests/core/ftp/ftp_test_util.hpp"
#include "tests/support/ftp_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace ftp = zorv_core::ftp;
namespace src = zorv_core::http_source;
using Kind = src::SourceError::Kind;
using namespace std::chrono_literals;
using zorv::test::FtpServer;
using zorv::test::pattern;
using zorv::test::read_body;
using zorv::test::run_task;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Starts an opening and gives it up after `after`, as the engine does with a request that
// takes too long; true when it was given up.
boost::asio::awaitable<bool> abandon_open(ftp::FtpSource& source, std::chrono::milliseconds after)
{
    // The timer needs the executor of the running coroutine, so that both sides of the race below
    // run in the same context.
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, after};
    // Calling open only creates the awaitable; the opening starts when the combined wait below
    // launches both sides.
    auto opening = source.open();
    // The || operator cancels the side that loses and resumes once both have ended, so a given-up
    // opening has already unwound when the caller goes on. The variant index names the winner: 0
    // for open, 1 for the timer. An opening that finishes with an error value still counts as
    // index 0.
    auto result = co_await (std::move(opening) || timer.async_wait(boost::asio::use_awaitable));
    co_return result.index() == 1;
}

// The url must be one that create accepts, because the result is unwrapped here. Passing expected
// lets a test call fetch_range without an open before it.
std::unique_ptr<ftp::FtpSource> source_for(std::string url, std::optional<std::uint64_t> expected = std::nullopt,
                                           std::chrono::milliseconds limit = 10s)
{
    auto made = ftp::FtpSource::create({.address = std::move(url), .time_limit = limit, .expected_size = expected});
    // The ASSERT macros return without a value, which a function returning a pointer cannot do, so
    // the check here is the non-fatal one.
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
}

src::RangeSpec from(std::uint64_t start) { return {.start = start}; }

}  // namespace

// No server runs in this test: the accessors are read straight after create, so parsing, decoding
// and the choice of login must be done by then.
TEST(FtpAddress, readsAddressesAndLogins)
{
    struct Row {
        char const* url;
        // No override and an empty one both leave the URL's user in place, as the row with "" and
        // "new" shows: the user stays "user" while the password becomes "new".
        std::optional<std::string> user_override;
        std::optional<std::string> password_override;
        char const* host;
        std::uint16_t port;
        char const* user;
        char const* password;
        char const* path;
    };
    // The expected values pin the normal form: scheme in any case, host in lower case, query and
    // fragment dropped, port 21 and path "/" when absent, brackets kept around an IPv6 host.
    // Percent escapes are decoded in the login and the path, so us%65r:p%41ss gives user and pAss.
    // A user without a password gets an empty one, not the anonymous default.
    Row const rows[] = {
        {"FTP://Example.COM/pub/a%20b.iso?q=1#frag",
         {},
         {},
         "example.com",
         21,
         "anonymous",
         "zorv@example.com",
         "/pub/a b.iso"},
        {"ftp://example.com:21/x", {}, {}, "example.com", 21, "anonymous", "zorv@example.com", "/x"},
        {"ftp://example.com:2121", {}, {}, "example.com", 2121, "anonymous", "zorv@example.com", "/"},
        {"ftp://us%65r:p%41ss@[::1]/f", {}, {}, "[::1]", 21, "user", "pAss", "/f"},
        {"ftp://user@h/f", {}, {}, "h", 21, "user", "", "/f"},
        {"ftp://user:secret@h/f", "other", {}, "h", 21, "other", "secret", "/f"},
        {"ftp://user:secret@h/f", "", "new", "h", 21, "user", "new", "/f"},
        // A password alone does not leave the anonymous login.
        {"ftp://h/f", {}, "ignored", "h", 21, "anonymous", "zorv@example.com", "/f"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        auto made =
            ftp::FtpSource::create({.address = row.url, .user = row.user_override, .password = row.password_override});
        ASSERT_TRUE(made) << made.error();
        auto const& source = **made;
        EXPECT_EQ(source.host(), row.host);
        EXPECT_EQ(source.port(), row.port);
        EXPECT_EQ(source.user(), row.user);
        EXPECT_EQ(source.password(), row.password);
        EXPECT_EQ(source.path(), row.path);
    }

    struct Bad {
        char const* url;
        char const* error;
    };
    // Other schemes are turned down by create itself. For the escapes, the check has to come after
    // decoding, since %0D%0A and %00 are harmless text until then; the message says which part
    // held the character.
    Bad const bad[] = {
        {"ftps://example.com/f", "only ftp:// URLs are supported (FTPS is not)"},
        {"http://example.com/f", "only ftp:// URLs are supported (FTPS is not)"},
        // Decoded line breaks would add commands of their own to SIZE, RETR, USER or PASS.
        {"ftp://h/a%0D%0ADELE%20b", "invalid FTP URL: line break or NUL in the path"},
        {"ftp://h/a%0Ab", "invalid FTP URL: line break or NUL in the path"},
        {"ftp://u%0Ax:p@h/f", "invalid FTP URL: line break or NUL in the user name"},
        {"ftp://u:p%00@h/f", "invalid FTP URL: line break or NUL in the password"},
    };
    for (auto const& row : bad) {
        SCOPED_TRACE(row.url);
        auto made = ftp::FtpSource::create({.address = row.url});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), row.error);
    }
    // The space makes the host unparsable. Only the start of the message is compared, so the
    // detail after it may vary.
    auto broken = ftp::FtpSource::create({.address = "ftp://exa mple.com/"});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("invalid FTP URL: ")) << broken.error();
}

TEST(FtpSource, downloadsAndResumesAFile)
{
    auto const file = pattern(300'000);
    FtpServer server{{.file = file, .user = "alice", .password = "s3cret"}};
    auto made = ftp::FtpSource::create({.address = server.url("/pub/file.bin"), .user = "alice", .password = "s3cret"});
    ASSERT_TRUE(made) << made.error();
    auto& source = **made;

    auto opened = run_task(source.open());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->size, file.size());
    EXPECT_TRUE(opened->ranges);
    EXPECT_EQ(opened->final_url, server.url("/pub/file.bin"));
    EXPECT_EQ(opened->last_modified, "Tue, 1 Jul 2003 10:52:37 +0000");
    // Reads only part of the 300,000 bytes. The code below uses first->size() as the offset, so
    // the test does not depend on the read stopping at exactly 100,000.
    auto first = run_task(read_body(*opened->body, 100'000));
    ASSERT_TRUE(first) << first.error().text();
    // Dropping the reader closes the data and the control connection at once.
    opened->body.reset();
    EXPECT_TRUE(server.wait_for_no_connections());

    // Records the full size as the expected one, so the resume compares it with the server's SIZE
    // reply before asking for data.
    source.update(file.size(), {});
    auto rest = run_task(source.fetch_range(from(first->size())));
    ASSERT_TRUE(rest) << rest.error().text();
    auto tail = run_task(read_body(**rest));
    ASSERT_TRUE(tail) << tail.error().text();
    // The two parts must join without a gap or an overlap, which proves that the offset was
    // honoured and not merely accepted.
    EXPECT_EQ(*first + *tail, file);

    using Verbs = std::vector<std::string>;
    // Opening asks for SIZE and MDTM, while the resume on the second connection skips MDTM and
    // adds REST. REST comes before PASV, so a refusal is known before a data connection is set up.
    EXPECT_EQ(server.verbs_of(0), (Verbs{"USER", "PASS", "TYPE", "SIZE", "MDTM", "PASV", "RETR"}));
    EXPECT_EQ(server.verbs_of(1), (Verbs{"USER", "PASS", "TYPE", "SIZE", "REST", "PASV", "RETR"}));
    auto const commands = server.commands();
    // The verb lists leave out arguments, so the offset sent with REST is checked in the full
    // command lines.
    EXPECT_NE(std::find(commands.begin(), commands.end(), fmt::format("REST {}", first->size())), commands.end());
}

TEST(FtpSource, connectsToTheControlPeerWhateverPasvNames)
{
    // 127.0.0.2 refuses: only a client that ignores the PASV host reaches the data port.
    FtpServer server{{.file = "payload", .pasv_host = "127,0,0,2"}};
    auto source = source_for(server.url("/pub/file.bin"));
    auto opened = run_task(source->open());
    ASSERT_TRUE(opened) << opened.error().text();
    // The fallback text turns a read error into a plain mismatch instead of unwrapping a failed
    // result.
    EXPECT_EQ(run_task(read_body(*opened->body)).value_or("failed"), "payload");
}

TEST(FtpSource, judgesFailuresByTheReplyCode)
{
    // Here replies maps a verb to the raw reply sent for it, and an empty greeting keeps the
    // server's normal one. The message is compared in full.
    struct Row {
        char const* name;
        std::map<std::string, std::string> replies;
        std::string greeting;
        Kind kind;
        char const* message;
    };
    // The verdict depends on the step as well as the code: 530 to PASS and 550 to RETR are
    // permanent, yet 504 to TYPE is retryable although it is also a 5xx. Only the leading code
    // counts, so "error 530" inside a 421 text or "img550" inside a 425 text must not make the
    // failure permanent. A multi-line reply is joined into one line: "530-Sorry" and "530 Login
    // incorrect." become "530 Sorry Login incorrect."
    Row const rows[] = {
        {"greeting 421", {}, "421 Too many users\r\n", Kind::Retryable, "FTP connect failed: 421 Too many users"},
        {"login 530",
         {{"PASS", "530 Login incorrect.\r\n"}},
         "",
         Kind::Permanent,
         "FTP login failed: 530 Login incorrect."},
        {"multi-line 530",
         {{"PASS", "530-Sorry\r\n530 Login incorrect.\r\n"}},
         "",
         Kind::Permanent,
         "FTP login failed: 530 Sorry Login incorrect."},
        {"530 in a 421 text",
         {{"USER", "421 Closing, error 530 at line 2\r\n"}},
         "",
         Kind::Retryable,
         "FTP login: 421 Closing, error 530 at line 2"},
        {"TYPE refused", {{"TYPE", "504 Not here\r\n"}}, "", Kind::Retryable, "FTP TYPE I: 504 Not here"},
        {"RETR 550",
         {{"RETR", "550 No such file.\r\n"}},
         "",
         Kind::Permanent,
         "FTP: file not found (550 No such file.)"},
        {"550 in a 425 text",
         {{"RETR", "425 Can't open data connection for /pub/img550.iso\r\n"}},
         "",
         Kind::Retryable,
         "FTP RETR: 425 Can't open data connection for /pub/img550.iso"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        FtpServer server{{.file = "x"}};
        server.configure([&](auto& options) {
            options.replies = row.replies;
            if (!row.greeting.empty()) options.greeting = row.greeting;
        });
        auto source = source_for(server.url("/pub/file.bin"));
        auto opened = run_task(source->open());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, row.kind);
        EXPECT_EQ(opened.error().message, row.message);
    }

    // A multi-line greeting ends at the line with a space after the code. Reading only the first
    // line would leave the rest to be taken as the reply to USER.
    FtpServer server{{.file = "x", .greeting = "220-Welcome\r\n220-to the\r\n220 test\r\n", .ask_password = false}};
    auto source = source_for(server.url("/pub/file.bin"));
    auto opened = run_task(source->open());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(server.verbs_of(0).at(1), "TYPE");  // 230 to USER: no PASS
}

TEST(FtpSource, tellsARefusedResumeFromABrokenConnection)
{
    struct Row {
        char const* name;
        std::optional<std::string> rest_reply;  // none: hang up at REST
        Kind kind;
        char const* message;
    };
    // A 5xx reply to REST means that the server cannot resume, and it carries no message. A 421 or
    // a lost connection says nothing about resuming, so those stay retryable.
    Row const rows[] = {
        {"502", "502 Command not implemented\r\n", Kind::NotResumable, ""},
        {"554", "554 Restart not valid\r\n", Kind::NotResumable, ""},
        {"421", "421 Service closing\r\n", Kind::Retryable, "FTP REST: 421 Service closing"},
        {"dropped", std::nullopt, Kind::Retryable, "FTP REST: the server closed the connection"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        FtpServer server{{.file = pattern(1000)}};
        server.configure([&](auto& options) {
            if (row.rest_reply)
                options.replies["REST"] = *row.rest_reply;
            else
                options.hang_up_on.insert("REST");
        });
        // The expected size equals the real one and 500 lies inside it, so the size checks pass
        // and the exchange gets as far as REST.
        auto source = source_for(server.url("/pub/file.bin"), 1000);
        auto fetched = run_task(source->fetch_range(from(500)));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().kind, row.kind);
        EXPECT_EQ(fetched.error().message, row.message);
        auto const verbs = server.verbs_of(0);
        // After a failed REST, a RETR would send the file from byte 0, and those bytes would be
        // taken for the ones at offset 500.
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "RETR"), 0);
    }
}

TEST(FtpSource, checksTheRangeAgainstTheExpectedSize)
{
    FtpServer server{{.file = pattern(1200)}};
    auto source = source_for(server.url("/pub/file.bin"), 1200);
    // Offset 1200 of an expected 1200 leaves nothing to fetch. The verbs below end at TYPE, so
    // this is decided after login from the expected size alone, without asking for SIZE.
    auto complete = run_task(source->fetch_range(from(1200)));
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error().kind, Kind::AlreadyComplete);
    using Verbs = std::vector<std::string>;
    EXPECT_EQ(server.verbs_of(0), (Verbs{"USER", "PASS", "TYPE"}));

    // The expected size is now 1000 while the server still reports 1200, so even a fetch from
    // offset 0 must fail rather than mix two versions of the file.
    source->update(1000, {});
    auto changed = run_task(source->fetch_range(from(0)));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, Kind::Changed);
    EXPECT_EQ(changed.error().message, "the file size changed on the server (1000 \u2192 1200 bytes)");

    // Without an expected size the server's size is not kept, and offset 0 sends no REST.
    source->update(std::nullopt, {});
    auto whole = run_task(source->fetch_range(from(0)));
    ASSERT_TRUE(whole) << whole.error().text();
    // Index 2 is the third connection, because the two failed fetches above each used one of their
    // own.
    EXPECT_EQ(server.verbs_of(2), (Verbs{"USER", "PASS", "TYPE", "SIZE", "PASV", "RETR"}));
}

TEST(FtpSource, readsTheFinalReplyOnlyWhenTheSizeIsUnknown)
{
    struct Row {
        char const* name;
        bool size_known;
        char const* final_reply;
        std::optional<std::string> error;  // none: the body ends normally
    };
    // Without a size, the final reply is the only sign that a transfer was cut short, so 426 and
    // 451 become errors, while a missing reply is accepted as the end. With a known size the same
    // 426 is not reported: the body ends normally after 3000 bytes, and the caller can see the
    // shortfall against the 5000 it was told.
    Row const rows[] = {
        {"unknown size, aborted", false, "426 Connection closed; transfer aborted.\r\n",
         "FTP RETR: 426 Connection closed; transfer aborted."},
        {"unknown size, 451", false, "451 Local error\r\n", "FTP RETR: 451 Local error"},
        {"unknown size, complete", false, "226 Transfer complete\r\n", std::nullopt},
        {"unknown size, no reply", false, "", std::nullopt},
        {"known size, aborted", true, "426 Connection closed; transfer aborted.\r\n", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The data connection closes in an orderly way after 3000 of the 5000 bytes, so the close
        // itself looks the same in each row.
        FtpServer server{{.file = pattern(5000), .drop_after = 3000, .final_reply = row.final_reply}};
        if (!row.size_known) server.configure([](auto& options) { options.replies["SIZE"] = "502 No SIZE\r\n"; });
        // A short limit keeps the "no reply" row quick: the wait is the shorter of 5 s and it.
        auto source = source_for(server.url("/pub/file.bin"), std::nullopt, 1s);
        auto opened = run_task(source->open());
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->size.has_value(), row.size_known);
        // Ranges are offered only when SIZE succeeded.
        EXPECT_EQ(opened->ranges, row.size_known);
        auto body = run_task(read_body(*opened->body));
        if (row.error) {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error().kind, Kind::Retryable);
            EXPECT_EQ(body.error().message, *row.error);
        } else {
            ASSERT_TRUE(body) << body.error().text();
            EXPECT_EQ(body->size(), 3000u);
        }
    }
}

TEST(FtpSource, fallsBackToPasvWhenAnIpv6ServerRefusesEpsv)
{
    FtpServer server{{.file = "over six", .ipv6 = true}};
    server.configure([](auto& options) { options.replies["EPSV"] = "500 EPSV not understood\r\n"; });
    auto source = source_for(server.url("/pub/file.bin"));
    EXPECT_EQ(source->host(), "[::1]");
    auto opened = run_task(source->open());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(run_task(read_body(*opened->body)).value_or("failed"), "over six");
    // The refusal is remembered in the source, not just for the connection where it happened.
    EXPECT_TRUE(source->epsv_refused());
    using Verbs = std::vector<std::string>;
    // PASV follows EPSV on the same control connection, so the fallback costs no second login.
    EXPECT_EQ(server.verbs_of(0), (Verbs{"USER", "PASS", "TYPE", "SIZE", "MDTM", "EPSV", "PASV", "RETR"}));

    auto again = run_task(source->fetch_range(from(0)));
    ASSERT_TRUE(again) << again.error().text();
    // The later fetch goes straight to PASV because the refusal was remembered.
    EXPECT_EQ(server.verbs_of(1), (Verbs{"USER", "PASS", "TYPE", "SIZE", "PASV", "RETR"}));

    // An IPv4 server never sees EPSV, and its 500 gets no second attempt.
    FtpServer v4{{.file = "x"}};
    v4.configure([](auto& options) { options.replies["PASV"] = "500 No\r\n"; });
    auto plain = source_for(v4.url("/pub/file.bin"));
    auto refused = run_task(plain->open());
    ASSERT_FALSE(refused);
    // A refused PASV is reported under the RETR step, although the verbs below show that RETR was
    // never sent.
    EXPECT_EQ(refused.error().message, "FTP RETR: 500 No");
    EXPECT_EQ(v4.verbs_of(0), (Verbs{"USER", "PASS", "TYPE", "SIZE", "MDTM", "PASV"}));
}

TEST(FtpSource, givesUpWhenTheServerIsTooSlowToLogIn)
{
    FtpServer server{{.file = "x", .greeting_delay = 3s}};
    auto source = source_for(server.url("/pub/file.bin"), std::nullopt, 300ms);
    // The greeting would come after 3 s and the download open: only the 300 ms limit fails it.
    auto opened = run_task(source->open());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Retryable);
    EXPECT_EQ(opened.error().message, "FTP connection timed out");
}

TEST(FtpSource, givingUpOrBreakingOffClosesTheConnections)
{
    FtpServer server{{.file = "x"}};
    // The server takes RETR but does not answer it, which leaves the opening waiting with its
    // control connection in use.
    server.configure([](auto& options) { options.silent_on.insert("RETR"); });
    auto source = source_for(server.url("/pub/file.bin"));
    // The 300 ms are far below the source's own limit of 10 s, so it is the outside timer that
    // ends the opening.
    EXPECT_TRUE(run_task(abandon_open(*source, 300ms)));
    EXPECT_TRUE(server.wait_for_no_connections());
    // Proves that the opening had got as far as RETR when it was dropped, not that it was still
    // logging in.
    EXPECT_EQ(server.verbs_of(0).back(), "RETR");

    // A data connection reset in the middle of the file is a failure worth retrying.
    FtpServer reset{{.file = pattern(100'000), .drop_after = 1000, .reset_data = true}};
    auto broken = source_for(reset.url("/pub/file.bin"));
    auto opened = run_task(broken->open());
    ASSERT_TRUE(opened) << opened.error().text();
    auto body = run_task(read_body(*opened->body));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, Kind::Retryable);
    EXPECT_TRUE(body.error().message.starts_with("FTP read: ")) << body.error().message;
}
