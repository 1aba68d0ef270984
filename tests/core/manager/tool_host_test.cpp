// The manager as the yt-dlp install's host: its client fetches from the release server, its event
// channel carries the progress, its store keeps the time of the install.
#include "core/manager/tool_host.hpp"

#include "media/tools.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace tools = zorv_media::tools;
namespace manager = zorv_core::manager;

class ManagerToolHost : public zorv::test::OpenedManagerTest {};

TEST_F(ManagerToolHost, installReportsThroughTheManager)
{
    tools::BUSY.store(false);
    open();
    std::string const program = "#!/bin/sh\necho 2026.03.03\nexit 0\n";
    server.route("/dl/SHA2-256SUMS",
                 [&](auto const&) { return zorv::test::Reply::text(200, zorv::test::sha256(program) + "  yt-dlp\n"); });
    server.route("/dl/yt-dlp", [&](auto const&) { return zorv::test::Reply::text(200, program); });
    auto host = manager::tool_host(
        mgr, {.release_base = server.url("/dl"), .asset_name = "yt-dlp", .program_address = server.url("/dl/yt-dlp")});
    EXPECT_EQ(host->data_dir(), data_dir());

    auto const before = mgr->clock().unix_ms();
    auto const status = runtime.spawn(tools::install_ytdlp(host)).wait();

    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->managed);
    EXPECT_EQ(status->version, "2026.03.03");
    EXPECT_EQ(status->path, (data_dir() / "bin" / "yt-dlp").string());
    auto const progress = only<manager::ManagerEvent::ToolProgress>(events());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().tool, "yt-dlp");
    EXPECT_EQ(progress.back().downloaded, program.size());
    EXPECT_EQ(progress.back().total, program.size());
    auto const stored = mgr->store().kv_get("ytdlp_updated_at");
    ASSERT_TRUE(stored);
    EXPECT_GE(std::stoll(*stored), before);
}

}  // namespace
