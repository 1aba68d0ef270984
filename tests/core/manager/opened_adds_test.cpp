// Adding through an opened manager: the credential store, the queues, the settings' save path and
// the download task are there. (An opened manager stores its runtime process-wide, so these run
// after the runtime's own tests in the one-process run.)
#include "core/adds/add.hpp"

#include "core/adds/pending.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

namespace adds = zorv_core::adds;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;

namespace {

// An opened manager: credential store, queues and the settings' save path are there.
class OpenedAddTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        open();
        auto s = mgr->settings();
        s.default_save_dir = download_dir().string();
        s.categories = settings::default_categories(s.default_save_dir, true);
        s.proxy.mode = "none";
        settings::apply_settings(*mgr->settings_snapshot(), s);
    }

    std::string folder_of(std::string_view category) const
    {
        for (auto const& c : mgr->settings().categories) {
            if (c.id == category) return c.save_dir;
        }
        return {};
    }
};

}  // namespace

TEST_F(OpenedAddTest, passwordsQueuesFoldersAndStartsGoWhereTheyBelong)
{
    auto const file = zorv::test::Resource::generated(3000);
    server.route("/movie.mkv", [&](auto const& r) { return serve_resource(r, file); });

    adds::AddRequest login;
    login.url = "http://a.example/secret.zip";
    login.user = "bob";
    login.password = "pw";
    auto const with_password = adds::add_download(*mgr, login).value();
    EXPECT_EQ(credentials->get("download:" + std::to_string(with_password)).value().password, "pw");

    login.user = "amy";
    login.password = "";
    auto const without_password = adds::add_download(*mgr, login).value();
    EXPECT_FALSE(credentials->get("download:" + std::to_string(without_password)));
    EXPECT_EQ(mgr->get_download(without_password)->user, "amy");

    adds::AddRequest queued;
    queued.url = "http://a.example/later.zip";
    queued.queue_id = "main";
    auto const waiting = adds::add_download(*mgr, queued).value();
    EXPECT_EQ(mgr->get_download(waiting)->queue_id, "main");

    adds::AddRequest remembered;
    remembered.url = "http://a.example/song.mp3";
    remembered.save_dir = (temp / "elsewhere").string();
    remembered.remember_dir = true;
    adds::add_download(*mgr, remembered).value();
    EXPECT_EQ(folder_of("music"), (temp / "elsewhere").string());

    adds::AddRequest now;
    now.url = server.url("/movie.mkv");
    now.start_now = true;
    auto const started = adds::add_download(*mgr, now).value();
    EXPECT_TRUE(zorv::test::eventually([&] { return status(started) == store::DownloadStatus::completed; }));
    EXPECT_EQ(zorv::test::read_bytes(std::filesystem::path{folder_of("video")} / "movie.mkv"), file.bytes());
}

TEST_F(OpenedAddTest, aSilentAddressFromOutsideIsAddedAndStarted)
{
    auto const file = zorv::test::Resource::generated(2000);
    server.route("/tool.zip", [&](auto const& r) { return serve_resource(r, file); });
    adds::AddRequest request;
    request.url = server.url("/tool.zip");
    auto const outcome = adds::add_from_outside(*mgr, request, adds::PendingSource::clipboard, std::nullopt, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(outcome->download);
    EXPECT_TRUE(zorv::test::eventually([&] { return status(*outcome->download) == store::DownloadStatus::completed; }));
    EXPECT_FALSE(mgr->pending().find(1));
}
