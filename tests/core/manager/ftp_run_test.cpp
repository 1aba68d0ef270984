// ftp:// downloads run through the manager like HTTP ones: several connections that each resume
// with REST, a pause that the next start continues, the download's own login, and failures that
// end the run with the FTP source's own sentence. The scripted server shows the exact commands;
// pyftpdlib and squid show the same against real programs, a server killed midway included.
#include "core/manager/manager_core.hpp"
#include "core/manager/run_resume.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/core/ftp/ftp_test_util.hpp"
#include "tests/support/ftp_daemon.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/squid.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::FtpServer;
using zorv::test::pattern;
using zorv::test::sha256;
namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using store::DownloadStatus;
using zorv::test::FtpDaemon;

class FtpRunTest : public zorv::test::OpenedManagerTest {
protected:
    store::DownloadRecord ftp_record(std::uint64_t id, std::string url) const
    {
        auto r = record(id, "/unused");
        r.url = std::move(url);
        r.kind = store::DownloadKind::ftp;
        return r;
    }

    // Starts download `id` and waits until it has completed or failed; gives its record.
    store::DownloadRecord run_to_end(std::uint64_t id)
    {
        mgr->start({id});
        EXPECT_TRUE(eventually([&] { return finished(id); }, 90s));
        return *mgr->downloads().get_download(id);
    }

    bool finished(std::uint64_t id) const
    {
        auto const s = status(id);
        return (s == DownloadStatus::completed || s == DownloadStatus::failed) && !running(id);
    }

    // The REST offsets each connection from `first` on sent before its RETR (0 when none).
    static std::vector<std::uint64_t> retrieval_offsets(FtpServer const& ftp, std::size_t first = 0)
    {
        std::map<std::size_t, std::uint64_t> rest;
        std::vector<std::uint64_t> offsets;
        for (auto const& command : ftp.received()) {
            if (command.connection < first) continue;
            if (command.line.starts_with("REST ")) rest[command.connection] = std::stoull(command.line.substr(5));
            if (command.line.starts_with("RETR ")) offsets.push_back(rest[command.connection]);
        }
        return offsets;
    }

    FtpServer ftp{{.file = pattern(3 << 20), .bytes_per_second = 768 << 10}};
};

// A fresh download opens more connections, each asking for its part with REST, and the file
// on disk is the server's, byte for byte.
TEST_F(FtpRunTest, downloadUsesSeveralConnectionsAndCompletes)
{
    open();
    add(ftp_record(1, ftp.url("/pub/file.bin")));
    auto const done = run_to_end(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_TRUE(zorv::test::read_bytes(manager::save_path(done)) == pattern(3 << 20));
    EXPECT_EQ(done.size, 3u << 20);
    EXPECT_EQ(done.resumable, true);

    auto const offsets = retrieval_offsets(ftp);
    ASSERT_GE(offsets.size(), 2u) << "one connection did all the work";
    EXPECT_EQ(offsets.front(), 0u);
    EXPECT_TRUE(std::all_of(offsets.begin() + 1, offsets.end(), [](auto o) { return o > 0; }));
    // Anonymous, binary, and never the client's idea of a directory change.
    auto const verbs = ftp.verbs_of(0);
    EXPECT_EQ(std::vector<std::string>(verbs.begin(), verbs.begin() + 3),
              (std::vector<std::string>{"USER", "PASS", "TYPE"}));
    EXPECT_EQ(ftp.commands().front(), "USER anonymous");
    EXPECT_TRUE(ftp.wait_for_no_connections());
}

// A paused download keeps its ranges; the next start asks only for what is missing.
TEST_F(FtpRunTest, pausedDownloadContinuesWhereItStopped)
{
    ftp.configure([](auto& o) { o.bytes_per_second = 128 << 10; });
    auto& m = open();
    add(ftp_record(1, ftp.url("/pub/file.bin")));
    m.start({1});
    ASSERT_TRUE(eventually(
        [&] { return !m.store().load_segments(1).empty() && m.downloads().get_download(1)->downloaded > 0; }));
    m.pause({1});
    ASSERT_TRUE(eventually([&] { return !running(1); }));
    auto const paused = *m.downloads().get_download(1);
    ASSERT_EQ(paused.status, DownloadStatus::stopped);
    EXPECT_LT(paused.downloaded, 3u << 20);
    EXPECT_TRUE(ftp.wait_for_no_connections());

    auto const before = ftp.connections_accepted();
    ftp.configure([](auto& o) { o.bytes_per_second = 0; });
    auto const done = run_to_end(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_TRUE(zorv::test::read_bytes(manager::save_path(done)) == pattern(3 << 20));
    auto const offsets = retrieval_offsets(ftp, before);
    ASSERT_FALSE(offsets.empty());
    for (auto offset : offsets) EXPECT_GT(offset, 0u) << "the second run fetched the file from its start";
}

// A server that refuses REST can still be read from the first byte to the last: the run starts
// again with one connection and completes.
TEST_F(FtpRunTest, serverRefusingRestIsReadByOneConnectionFromTheStart)
{
    ftp.configure([](auto& o) { o.replies["REST"] = "502 REST not implemented\r\n"; });
    auto& m = open();
    add(ftp_record(1, ftp.url("/pub/file.bin")));
    auto const done = run_to_end(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_TRUE(zorv::test::read_bytes(manager::save_path(done)) == pattern(3 << 20));
    auto const log = m.downloads().download_detail(1)->log;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](auto const& line) {
        return line.find(manager::SingleConnectionPrefix) != std::string::npos;
    }));
}

// The download's own user logs in with the password stored for the download; an address of an
// older record stored with the kind http still goes the FTP way.
TEST_F(FtpRunTest, downloadLogsInWithItsOwnUserAndStoredPassword)
{
    ftp.configure([](auto& o) {
        o.user = "alice";
        o.password = "s3cret";
        o.bytes_per_second = 0;
    });
    open();
    auto r = ftp_record(1, ftp.url("/pub/file.bin"));
    r.kind = store::DownloadKind::http;
    r.user = "alice";
    add(r);
    ASSERT_TRUE(credentials->set("download:1", {.password = "s3cret", .proxy = std::nullopt}));
    auto const done = run_to_end(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    auto const commands = ftp.commands();
    EXPECT_EQ(commands.at(0), "USER alice");
    EXPECT_EQ(commands.at(1), "PASS s3cret");
}

TEST_F(FtpRunTest, failuresEndTheRunWithTheSourcesSentence)
{
    struct Row {
        std::string name;
        std::string path;
        std::function<void(zorv::test::FtpServerOptions&)> script;
        std::string error_start;
        bool reaches_server;
    };
    std::vector<Row> const rows{
        {"missing file", "/pub/nothing.bin", [](auto&) {}, "FTP: file not found (550", true},
        {"wrong login", "/pub/file.bin", [](auto& o) { o.user = "bob"; }, "FTP login failed: 530", true},
        {"line break in the path", "/pub/a%0D%0ADELE%20b", [](auto&) {}, "invalid FTP URL: ", false},
    };
    open();
    std::uint64_t id = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ++id;
        auto const before = ftp.connections_accepted();
        ftp.configure([&](auto& o) {
            o = zorv::test::FtpServerOptions{.file = pattern(3 << 20)};
            row.script(o);
        });
        add(ftp_record(id, ftp.url(row.path)));
        auto const failed = run_to_end(id);
        EXPECT_EQ(failed.status, DownloadStatus::failed);
        EXPECT_TRUE(failed.error.value_or("").starts_with(row.error_start)) << failed.error.value_or("");
        EXPECT_EQ(ftp.connections_accepted() > before, row.reaches_server);
    }
}

// Against pyftpdlib: the files are written into its folder, and its log tells the commands of
// each control connection.
class FtpRealRunTest : public FtpRunTest {
protected:
    // The REST offsets of the retrievals, one per connection that sent RETR.
    static std::vector<std::uint64_t> daemon_offsets(FtpDaemon const& daemon)
    {
        std::map<std::string, std::uint64_t> rest;
        std::vector<std::uint64_t> offsets;
        for (auto const& command : daemon.commands()) {
            if (command.line.starts_with("REST ")) rest[command.session] = std::stoull(command.line.substr(5));
            if (command.line.starts_with("RETR ")) offsets.push_back(rest[command.session]);
        }
        return offsets;
    }

    void put(FtpDaemon const& daemon, std::string const& name, std::string const& bytes) const
    {
        std::ofstream out{daemon.root() / name, std::ios::binary};
        out << bytes;
    }

    void change_settings(std::function<void(settings::Settings&)> const& change)
    {
        auto s = mgr->settings();
        change(s);
        settings::apply_settings(*mgr->settings_snapshot(), s);
    }
};

TEST_F(FtpRealRunTest, fourConnectionsFetchTheServersFile)
{
    FtpDaemon daemon{{.bytes_per_second = 512 << 10}};
    ZORV_REQUIRE_STARTED(daemon);
    auto const bytes = pattern(4 << 20);
    put(daemon, "big file.bin", bytes);
    open();
    add(ftp_record(1, daemon.url("/big%20file.bin")));
    auto const done = run_to_end(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_EQ(sha256(zorv::test::read_bytes(manager::save_path(done))), sha256(bytes));
    auto const offsets = daemon_offsets(daemon);
    EXPECT_GE(offsets.size(), 2u);
    EXPECT_LE(std::count(offsets.begin(), offsets.end(), 0u), 1);
}

// The server dies while four connections read; once it is back on the same port the run goes
// on from the ranges it has, without starting the file again.
TEST_F(FtpRealRunTest, serverKilledMidwayIsResumedFromTheSavedRanges)
{
    FtpDaemon daemon{{.bytes_per_second = 256 << 10}};
    ZORV_REQUIRE_STARTED(daemon);
    auto const bytes = pattern(4 << 20);
    put(daemon, "f.bin", bytes);
    auto& m = open();
    change_settings([](auto& s) { s.retry_delay_secs = 1; });
    add(ftp_record(1, daemon.url("/f.bin")));
    m.start({1});
    ASSERT_TRUE(eventually(
        [&] { return !m.store().load_segments(1).empty() && m.downloads().get_download(1)->downloaded > 0; }));

    daemon.kill();
    ASSERT_TRUE(daemon.restart({})) << daemon.failure();
    // Retries that met the closed port may have used up the run; a new start continues it.
    ASSERT_TRUE(eventually([&] { return finished(1); }, 90s));
    auto const done = status(1) == DownloadStatus::failed ? run_to_end(1) : *m.downloads().get_download(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_EQ(sha256(zorv::test::read_bytes(manager::save_path(done))), sha256(bytes));
    auto const after = daemon_offsets(daemon);
    ASSERT_FALSE(after.empty());
    for (auto offset : after) EXPECT_GT(offset, 0u) << "the file was fetched again from its first byte";
    auto const log = m.downloads().download_detail(1)->log;
    for (auto const& line : log) EXPECT_EQ(line.find(manager::FromTheBeginningPrefix), std::string::npos) << line;
}

// With an FTP proxy in the settings the download is a GET of the ftp:// address to squid.
// One connection only: squid 5.7 corrupts ranged ftp:// answers (see the source tests).
TEST_F(FtpRealRunTest, downloadThroughSquidMatchesTheFile)
{
    FtpDaemon daemon;
    ZORV_REQUIRE_STARTED(daemon);
    zorv::test::SquidProxy squid;
    ZORV_REQUIRE_STARTED(squid);
    auto const bytes = pattern(3 << 20);
    put(daemon, "f.bin", bytes);
    open();
    change_settings([&](auto& s) {
        s.proxy.mode = "manual";
        s.proxy.ftp = settings::ProxyServer{.host = "127.0.0.1", .port = squid.port(), .user = "", .password = ""};
        s.proxy.bypass = "";
    });
    auto r = ftp_record(1, daemon.url("/f.bin"));
    r.max_connections = 1;
    add(r);
    auto const done = run_to_end(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("") << "\n" << squid.log();
    EXPECT_EQ(sha256(zorv::test::read_bytes(manager::save_path(done))), sha256(bytes));
    std::vector<std::string> log;
    ASSERT_TRUE(eventually([&] {
        log = squid.access_log();
        return !log.empty();
    }));
    for (auto const& line : log) EXPECT_NE(line.find("GET " + daemon.url("/f.bin")), std::string::npos) << line;
}

}  // namespace
