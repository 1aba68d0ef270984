// The FTP sources against real servers: pyftpdlib on 127.0.0.1 and [::1] for the direct source,
// and squid in front of it for the source that goes through an HTTP proxy. The scripted
// servers elsewhere pin exact replies; these catch what a real implementation does otherwise.
#include "core/ftp/proxy.hpp"
#include "core/ftp/source.hpp"

#include "tests/core/ftp/ftp_test_util.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ftp_daemon.hpp"
#include "tests/support/squid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace ftp = zorv_core::ftp;
namespace src = zorv_core::http_source;
using namespace std::chrono_literals;
using zorv::test::FtpDaemon;
using zorv::test::FtpDaemonOptions;
using zorv::test::pattern;
using zorv::test::read_body;
using zorv::test::run_task;

namespace {

using zorv::test::eventually;

std::vector<std::string> verbs(std::vector<FtpDaemon::Command> const& commands)
{
    std::vector<std::string> out;
    for (auto const& c : commands) out.push_back(c.line.substr(0, c.line.find(' ')));
    return out;
}

bool has(std::vector<std::string> const& list, std::string const& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// The whole file, then its tail from an offset, over each address family and login; the
// passive mode follows the family (EPSV only over IPv6).
TEST(FtpRealServer, directSourceReadsWholeFileAndTailAcrossFamiliesAndLogins)
{
    struct Row {
        std::string name;
        FtpDaemonOptions options;
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::string passive;
        std::string login;
    };
    std::vector<Row> const rows{
        {"IPv4, anonymous", {}, std::nullopt, std::nullopt, "PASV", "USER anonymous"},
        {"IPv6, anonymous", {.ipv6 = true}, std::nullopt, std::nullopt, "EPSV", "USER anonymous"},
        {"IPv4, named user",
         {.user = "carol", .password = "p\xC3\xA4ss w0rd"},
         "carol",
         "p\xC3\xA4ss w0rd",
         "PASV",
         "USER carol"},
    };
    auto const bytes = pattern(700'000);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        FtpDaemon daemon{row.options};
        ZORV_REQUIRE_STARTED(daemon);
        zorv::test::write_file(daemon.root() / "data file.bin", bytes);

        auto made = ftp::FtpSource::create(
            {.address = daemon.url("/data%20file.bin"), .user = row.user, .password = row.password, .time_limit = 10s});
        ASSERT_TRUE(made) << made.error();
        auto& source = **made;
        auto opened = run_task(source.open());
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->size, bytes.size());
        EXPECT_TRUE(opened->ranges);
        EXPECT_TRUE(opened->last_modified);
        auto whole = run_task(read_body(*opened->body));
        ASSERT_TRUE(whole) << whole.error().text();
        EXPECT_TRUE(*whole == bytes);
        opened->body.reset();

        source.update(bytes.size(), *opened);
        auto tail = run_task(source.fetch_range({.start = 123'457}));
        ASSERT_TRUE(tail) << tail.error().text();
        auto rest = run_task(read_body(**tail));
        ASSERT_TRUE(rest) << rest.error().text();
        EXPECT_TRUE(*rest == bytes.substr(123'457));
        tail->reset();

        auto const seen = daemon.commands();
        auto const seen_verbs = verbs(seen);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().line, row.login);
        EXPECT_TRUE(has(seen_verbs, row.passive));
        EXPECT_FALSE(has(seen_verbs, row.passive == "EPSV" ? "PASV" : "EPSV"));
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto const& c) { return c.line == "REST 123457"; }));
        EXPECT_FALSE(source.epsv_refused());
    }
}

TEST(FtpRealServer, wrongPasswordAndMissingFileEndTheDownload)
{
    FtpDaemon daemon{{.user = "carol", .password = "right"}};
    ZORV_REQUIRE_STARTED(daemon);
    zorv::test::write_file(daemon.root() / "f.bin", "x");
    struct Row {
        std::string name;
        std::string path;
        std::optional<std::string> user;
        std::string text_start;
    };
    std::vector<Row> const rows{
        {"wrong password", "/f.bin", "carol", "FTP login failed: 530"},
        {"missing file", "/nothing.bin", std::nullopt, "FTP: file not found (550"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto made = ftp::FtpSource::create(
            {.address = daemon.url(row.path), .user = row.user, .password = "wrong", .time_limit = 10s});
        ASSERT_TRUE(made) << made.error();
        auto opened = run_task((*made)->open());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, src::SourceError::Kind::Permanent);
        EXPECT_TRUE(opened.error().text().starts_with(row.text_start)) << opened.error().text();
    }
}

// GET ftp:// through squid gives the whole file. (squid 5.7 cannot be trusted with a ranged
// ftp:// request: it skips the offset twice when the FTP server takes REST, and answers 200 or
// stalls when the server refuses it; the range rules are pinned against a scripted proxy.)
TEST(FtpRealServer, proxySourceThroughSquidReadsTheWholeFile)
{
    FtpDaemon daemon;
    ZORV_REQUIRE_STARTED(daemon);
    zorv::test::SquidProxy squid;
    ZORV_REQUIRE_STARTED(squid);
    auto const bytes = pattern(600'000);
    zorv::test::write_file(daemon.root() / "f.bin", bytes);

    zorv_core::settings::ProxyServer const server{
        .host = "127.0.0.1", .port = squid.port(), .user = "", .password = ""};
    auto made = ftp::proxy::FtpProxySource::create({.address = daemon.url("/f.bin"), .time_limit = 10s}, server, "",
                                                   "Zorv-test");
    ASSERT_TRUE(made) << made.error();
    auto opened = run_task((*made)->open());
    ASSERT_TRUE(opened) << opened.error().text() << "\n" << squid.log();
    EXPECT_EQ(opened->size, bytes.size());
    EXPECT_EQ(opened->mime, "application/macbinary");  // squid's guess from the name
    auto whole = run_task(read_body(*opened->body));
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_TRUE(*whole == bytes);

    // It went through squid, which spoke FTP for us.
    ASSERT_TRUE(eventually([&] { return !squid.access_log().empty(); }, 10s));
    EXPECT_NE(squid.access_log().front().find("GET " + daemon.url("/f.bin")), std::string::npos);
    EXPECT_FALSE(daemon.commands().empty());
}
