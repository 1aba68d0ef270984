// The manager as the yt-dlp install's host: its client fetches from the release server, its event
// channel carries the progress, its store keeps the time of the install.
#include "core/manager/tool_host.hpp"

#include "core/media/tools.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/openpgp_signer.hpp"
#include "tests/support/sha256.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

namespace tools = zorv_core::media::tools;
namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;

class ManagerToolHost : public zorv::test::OpenedManagerTest {};

TEST_F(ManagerToolHost, installReportsThroughTheManager)
{
    // BUSY lives at namespace scope and so outlasts a single test; it is cleared first so that no
    // value left by an earlier install carries into this one.
    tools::BUSY.store(false);
    open();
    // The program is a real shell script because the version in the status comes from what it
    // prints: the 2026.03.03 here is the value compared below.
    std::string const program = "#!/bin/sh\necho 2026.03.03\nexit 0\n";
    // One line in the sha256sum form: the digest, two spaces, the file name. The name has to match
    // asset_name for the digest to be found.
    std::string const sums = zorv::test::sha256(program) + "  yt-dlp\n";
    zorv::test::OpenPgpSigner const signer;
    server.route("/dl/SHA2-256SUMS", [&](auto const&) { return zorv::test::Reply::text(200, sums); });
    // The signature covers the exact text the sums route serves, so both handlers use the same
    // string. They hold the test's locals by reference.
    server.route("/dl/SHA2-256SUMS.sig", [&](auto const&) { return zorv::test::Reply::text(200, signer.sign(sums)); });
    server.route("/dl/yt-dlp", [&](auto const&) { return zorv::test::Reply::text(200, program); });
    auto host = manager::tool_host(mgr, {.release_base = server.url("/dl"),
                                         .asset_name = "yt-dlp",
                                         .program_address = server.url("/dl/yt-dlp"),
                                         .signing_key = signer.key_hex()});
    EXPECT_EQ(host->data_dir(), data_dir());

    // Read from the manager's own clock before the install, so the stored time can be compared
    // without a tolerance; an install within the same millisecond still passes.
    auto const before = mgr->clock().unix_ms();
    auto const status = runtime.spawn(tools::install_ytdlp(host)).wait();

    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->managed);
    EXPECT_EQ(status->version, "2026.03.03");
    EXPECT_EQ(status->path, (data_dir() / "bin" / "yt-dlp").string());
    // back() needs at least one event. The last one has to report the whole program, with
    // downloaded and total both equal to its size.
    auto const progress = only<manager::ManagerEvent::ToolProgress>(events());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().tool, "yt-dlp");
    EXPECT_EQ(progress.back().downloaded, program.size());
    EXPECT_EQ(progress.back().total, program.size());
    // The store keeps the time as decimal text in Unix milliseconds, hence the conversion before
    // the comparison.
    auto const stored = mgr->store().kv_get("ytdlp_updated_at");
    ASSERT_TRUE(stored);
    EXPECT_GE(std::stoll(*stored), before);
}

// The downloads may be set to accept any certificate; the program Zorv runs for every video is
// still fetched only from a server whose certificate checks out, so a self-signed one is refused.
TEST_F(ManagerToolHost, theToolsClientChecksCertificatesWhateverTheDownloadsAccept)
{
    tools::BUSY.store(false);
    open();
    auto loose = mgr->settings();
    loose.ignore_cert_errors = true;
    settings::apply_settings(*mgr->settings_snapshot(), loose);
    zorv::test::HttpServer release{{.tls = true}};
    std::string const program = "#!/bin/sh\necho 2026.03.03\nexit 0\n";
    // Counts requests that reach a handler. With the certificate refused the connection ends
    // before a request is sent, so the count has to stay at zero.
    std::atomic<int> asked{0};
    release.route("/dl/SHA2-256SUMS", [&](auto const&) {
        ++asked;
        return zorv::test::Reply::text(200, zorv::test::sha256(program) + "  yt-dlp\n");
    });
    release.route("/dl/yt-dlp", [&](auto const&) {
        ++asked;
        return zorv::test::Reply::text(200, program);
    });
    auto host = manager::tool_host(mgr, {.release_base = release.url("/dl"),
                                         .asset_name = "yt-dlp",
                                         .program_address = release.url("/dl/yt-dlp"),
                                         .signing_key = tools::YtdlpSource::build().signing_key});

    auto const installed = runtime.spawn(tools::install_ytdlp(host)).wait();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("cannot reach the yt-dlp download server: ")) << installed.error();
    // Called directly because the install already stops at the checksums and would not get as far
    // as the program. The digest passed is the right one, so the failure can only come from the
    // connection.
    auto const downloaded =
        runtime.spawn(tools::download_ytdlp(host, release.url("/dl/yt-dlp"), zorv::test::sha256(program))).wait();
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().starts_with("cannot reach the download server: ")) << downloaded.error();
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "bin" / "yt-dlp"));
    EXPECT_TRUE(mgr->settings().ignore_cert_errors);  // the downloads' own setting stays as it was
}

}  // namespace
