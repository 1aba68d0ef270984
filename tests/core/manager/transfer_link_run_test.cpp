// A stored share link of the file-transfer service, run by the manager against a loopback stand-in
// of the service: the run asks the service for the direct address, names the file after the
// transfer unless the user's name is locked, and downloads from the direct address without the
// link's cookies.
#include "core/manager/manager_core.hpp"
#include "core/settings/settings.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace {

using zorv::test::eventually;
using zorv::test::HttpServer;
using zorv::test::Reply;
using zorv::test::Resource;
namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using store::DownloadStatus;

// Two servers are in play: service answers as both the transfer service and the file's host over
// TLS, while the inherited server only lends its address to the records and must stay unused.
class TransferLinkRunTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        // The answer is built per request because the direct address contains the service's port.
        // The colon in the file name is deliberate: it cannot stay in the saved name, which the
        // first row expects as "Holiday_ photos.zip".
        service.route("/api/v4/transfers/T1/waybill", [this](auto const&) {
            ++waybills;
            return Reply::text(200, R"({"filename":"Holiday: photos.zip","segments":[{"url":")" + base() +
                                        R"(/direct","size":)" + std::to_string(file.size()) + "}]}");
        });
        service.route("/api/v4/transfers/GONE/waybill", [](auto const&) { return Reply::text(404, "{}"); });
        service.route("/direct", [this](auto const& request) { return serve_resource(request, file); });
    }

    // The link itself names plain localhost, which has to equal the transfer_domain set in
    // open_for_service(); the port travels only in apiBase, and that is how the run reaches this
    // server.
    std::string base() const { return "https://localhost:" + std::to_string(service.port()); }
    std::string link(std::string_view transfer) const
    {
        return "https://localhost/download/local-bartender?transferId=" + std::string{transfer} +
               "&secret=S1&apiBase=" + base() + "/api/v4";
    }

    // Stands in for open(), since the transfer domain is an option and must be set before the
    // manager opens. It returns a reference, so a failed open has to throw: a fatal gtest
    // assertion works only in functions returning void.
    manager::ManagerCore& open_for_service()
    {
        auto o = options();
        o.transfer_domain = "localhost";
        auto opened = try_open(std::move(o));
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
        if (!opened) throw std::runtime_error("the manager did not open");
        mgr = opened->manager;
        keep_parts(*opened);
        receiver.emplace(std::move(opened->events));
        // The stand-in's certificate is its own.
        auto s = mgr->settings();
        s.ignore_cert_errors = true;
        settings::apply_settings(*mgr->settings_snapshot(), s);
        return *mgr;
    }

    // A final status alone is not enough: the run must also have stopped, so that the record and
    // file read afterwards no longer change.
    bool ended(std::uint64_t id) const
    {
        auto const s = status(id);
        return (s == DownloadStatus::completed || s == DownloadStatus::failed) && !running(id);
    }

    // 300 << 10 is 307200 bytes. The same resource supplies the size in the waybill, the body of
    // /direct and the bytes the download is compared with.
    Resource const file = Resource::generated(300 << 10);
    HttpServer service{{.tls = true}};
    std::atomic<int> waybills{0};
};

TEST_F(TransferLinkRunTest, theRunDownloadsTheDirectAddressUnderTheTransfersNameUnlessLocked)
{
    struct Row {
        char const* what;
        bool locked;
        char const* stored_name;
        char const* final_name;
    };
    // Both rows use the same link and differ in the lock. Unlocked, the stored name gives way to
    // the transfer's; locked, mine.zip survives although the service offers another name.
    Row const rows[] = {
        {"the transfer names the file", false, "local-bartender", "Holiday_ photos.zip"},
        {"the user's locked name stays", true, "mine.zip", "mine.zip"},
    };
    auto& m = open_for_service();
    std::uint64_t id = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // Ids run 1, 2, one new record per row, so the second run cannot pick up the first one's
        // state.
        ++id;
        auto r = record(id, "/unused");
        r.url = link("T1");
        r.file_name = row.stored_name;
        r.name_locked = row.locked;
        r.cookies = "session=secret";
        add(r);
        // The counter runs on across the rows, so the check below takes the difference from this
        // value.
        int const asked = waybills.load();
        m.start({id});
        ASSERT_TRUE(eventually([&] { return ended(id); }));
        auto const done = *m.downloads().get_download(id);
        ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
        EXPECT_EQ(done.file_name, row.final_name);
        EXPECT_TRUE(done.name_locked);    // a later run keeps the name
        EXPECT_EQ(done.url, link("T1"));  // the link stays what the user added
        EXPECT_TRUE(zorv::test::read_bytes(download_dir() / row.final_name) == file.bytes());
        // One resolution for the whole run, however many connections it opened.
        EXPECT_EQ(waybills.load() - asked, 1);
    }
    auto const requests = service.requests();
    // Two rows download once each, so at least two requests are expected; a run may open several
    // connections, so there is no upper bound.
    auto const direct =
        std::count_if(requests.begin(), requests.end(), [](auto const& q) { return q.path() == "/direct"; });
    EXPECT_GE(direct, 2);
    for (auto const& q : requests) {
        // Only requests for the file are checked; whether the waybill request carries the cookies
        // is left open here.
        if (q.path() == "/direct") {
            EXPECT_FALSE(q.header("cookie")) << "the link's cookies went to the file's host";
        }
    }
}

TEST_F(TransferLinkRunTest, aTransferTheServiceNoLongerHasFailsWithItsSentence)
{
    auto& m = open_for_service();
    auto r = record(1, "/unused");
    r.url = link("GONE");
    r.file_name = "local-bartender";
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }));
    auto const failed = *m.downloads().get_download(1);
    // A refused transfer must leave the record as it was apart from its outcome: the stored name
    // stays and is not locked, because no name came back from the service.
    EXPECT_EQ(failed.status, DownloadStatus::failed);
    EXPECT_EQ(failed.error, "This transfer is no longer on WeTransfer (it expired or was deleted)");
    EXPECT_EQ(failed.file_name, "local-bartender");
    EXPECT_FALSE(failed.name_locked);
    // The record was made with an address on the inherited server and then given the link; no
    // request there shows that the run used only the link.
    EXPECT_EQ(server.request_count(), 0U);
}

}  // namespace
