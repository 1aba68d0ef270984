// In proxy mode "pac" a download's requests go where the proxy auto-config script says: here a
// real tinyproxy on loopback, which fetches the file from the test server. The Via header the
// proxy adds, and the proxy's own log, show every request of the run passed through it.
#include "core/manager/download_views.hpp"
#include "core/manager/manager_core.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/tinyproxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::sha256;
namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using store::DownloadStatus;

class PacRunTest : public zorv::test::OpenedManagerTest {
protected:
    void change_settings(std::function<void(settings::Settings&)> const& change)
    {
        auto s = mgr->settings();
        change(s);
        settings::apply_settings(*mgr->settings_snapshot(), s);
    }

    bool finished(std::uint64_t id) const
    {
        auto const s = status(id);
        return (s == DownloadStatus::completed || s == DownloadStatus::failed) && !running(id);
    }
};

// The loopback address is not sent direct on its own: in this mode only the script decides.
TEST_F(PacRunTest, theScriptsProxyCarriesEveryRequestOfTheDownload)
{
    zorv::test::TinyProxy proxy;
    ZORV_REQUIRE_STARTED(proxy);
    auto const file = zorv::test::Resource::generated(3 << 20);
    server.route("/file", [&](auto const& request) { return zorv::test::serve_resource(request, file); });
    std::string const script =
        fmt::format(R"(function FindProxyForURL(u,h){{ return "PROXY 127.0.0.1:{}"; }})", proxy.port());
    server.route("/proxy.pac", [&](auto const&) {
        return zorv::test::Reply::text(200, script).header("content-type", "application/x-ns-proxy-autoconfig");
    });
    open();
    change_settings([&](settings::Settings& s) {
        s.proxy.mode = "pac";
        s.proxy.pac_url = server.url("/proxy.pac");
    });
    add(record(1, "/file"));
    mgr->start({1});
    ASSERT_TRUE(eventually([&] { return finished(1); }, 60s));
    auto const done = *mgr->downloads().get_download(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("") << "\n" << proxy.log();
    EXPECT_EQ(sha256(zorv::test::read_bytes(manager::save_path(done))), sha256(file.bytes()));

    int through_proxy = 0;
    for (auto const& request : server.requests()) {
        if (request.path() != "/file") continue;
        auto const via = request.header("via").value_or("");
        EXPECT_NE(via.find(zorv::test::TinyProxy::via_name()), std::string::npos)
            << request.method << " " << request.target << " came without the proxy";
        ++through_proxy;
    }
    EXPECT_GT(through_proxy, 0);
    // The proxy writes its log line per request, perhaps a moment after the answer.
    auto const target = "GET " + server.url("/file");
    EXPECT_TRUE(eventually([&] {
        auto const lines = proxy.log_lines();
        return std::ranges::any_of(lines, [&](auto const& line) { return line.find(target) != std::string::npos; });
    })) << proxy.log();
}

}  // namespace
