// Adding through an opened manager: the credential store, the queues, the settings' save path and
// the download task are there. (An opened manager stores its runtime process-wide, so these run
// after the runtime's own tests in the one-process run.)
#include "core/adds/add.hpp"

#include "core/adds/pending.hpp"
#include "core/base/local_names.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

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
    auto const with_password = parts.intake->add_download(login).value();
    EXPECT_EQ(credentials->get("download:" + std::to_string(with_password)).value().password, "pw");

    login.user = "amy";
    login.password = "";
    auto const without_password = parts.intake->add_download(login).value();
    EXPECT_FALSE(credentials->get("download:" + std::to_string(without_password)));
    EXPECT_EQ(mgr->downloads().get_download(without_password)->user, "amy");

    adds::AddRequest queued;
    queued.url = "http://a.example/later.zip";
    queued.queue_id = "main";
    auto const waiting = parts.intake->add_download(queued).value();
    EXPECT_EQ(mgr->downloads().get_download(waiting)->queue_id, "main");

    adds::AddRequest remembered;
    remembered.url = "http://a.example/song.mp3";
    remembered.save_dir = (temp / "elsewhere").string();
    remembered.remember_dir = true;
    parts.intake->add_download(remembered).value();
    EXPECT_EQ(folder_of("music"), (temp / "elsewhere").string());

    adds::AddRequest now;
    now.url = server.url("/movie.mkv");
    now.start_now = true;
    auto const started = parts.intake->add_download(now).value();
    EXPECT_TRUE(zorv::test::eventually([&] { return status(started) == store::DownloadStatus::completed; }));
    EXPECT_EQ(zorv::test::read_bytes(std::filesystem::path{folder_of("video")} / "movie.mkv"), file.bytes());
}

TEST_F(OpenedAddTest, aSilentAddressFromOutsideIsAddedAndStarted)
{
    auto const file = zorv::test::Resource::generated(2000);
    server.route("/tool.zip", [&](auto const& r) { return serve_resource(r, file); });
    adds::AddRequest request;
    request.url = server.url("/tool.zip");
    auto const outcome = parts.intake->add_from_outside(request, adds::PendingSource::clipboard, std::nullopt, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(outcome->download);
    EXPECT_TRUE(zorv::test::eventually([&] { return status(*outcome->download) == store::DownloadStatus::completed; }));
    EXPECT_FALSE(parts.pending->find(1));
}

// A new download's name is tested against the downloads of that target only: in a list of
// 100,000 the test looks at as many downloads as in a list of ten.
TEST_F(OpenedAddTest, addingToALongListLooksOnlyAtTheDownloadsOfItsTarget)
{
    auto const folder = download_dir().string();
    auto const listed = [&](std::uint64_t id) {
        store::DownloadRecord r;
        r.id = id;
        r.url = "http://a.example/" + std::to_string(id);
        r.file_name = "file" + std::to_string(id) + ".bin";
        r.save_dir = folder;
        r.category = "general";
        r.status = id % 3 == 0 ? store::DownloadStatus::completed : store::DownloadStatus::stopped;
        return r;
    };
    auto const visited = [&] { return mgr->with_state([](auto& s) { return s.targets.visited(); }); };
    // Adds an address whose name download `clash` (unfinished) holds; how many downloads the add
    // looked at, and the name it got.
    auto const add_clashing = [&](std::uint64_t clash) {
        auto const before = visited();
        adds::AddRequest request;
        request.url = "http://b.example/file" + std::to_string(clash) + ".bin";
        request.save_dir = folder;
        auto const id = parts.intake->add_download(request).value();
        return std::make_pair(visited() - before, mgr->downloads().get_download(id)->file_name);
    };

    for (std::uint64_t id = 1; id <= 10; ++id) mgr->downloads().insert(listed(id));
    auto const short_list = add_clashing(4);
    EXPECT_EQ(short_list.second, "file4 (1).bin");

    for (std::uint64_t id = 11; id <= 100'000; ++id) mgr->downloads().insert(listed(id));
    auto const long_list = add_clashing(99'998);
    EXPECT_EQ(long_list.second, "file99998 (1).bin");
    EXPECT_EQ(long_list.first, short_list.first);
    EXPECT_GE(short_list.first, 1U);  // the test went through the index
    EXPECT_LE(long_list.first, 4U);

    // A completed download's target is free again.
    adds::AddRequest done;
    done.url = "http://b.example/file99999.bin";
    done.save_dir = folder;
    EXPECT_EQ(mgr->downloads().get_download(parts.intake->add_download(done).value())->file_name, "file99999.bin");
}

// Every way a download's target changes moves it in the index: the old path is free, the new one
// taken.
TEST_F(OpenedAddTest, theTargetsFollowEveryChangeOfADownloadsPath)
{
    auto const folder = download_dir();
    auto const taken = [&](std::string const& name) {
        return mgr->targets().path_in_use(zorv_core::local_names::DownloadTargets::NoDownload, folder / name);
    };
    adds::AddRequest request;
    request.url = "http://a.example/first.bin";
    request.save_dir = folder.string();
    auto const id = parts.intake->add_download(request).value();
    EXPECT_TRUE(taken("first.bin"));

    struct Step {
        char const* what;
        std::function<void()> change;
        char const* now;
    };
    std::vector<Step> const steps{
        {"a transfer's name", [&] { mgr->downloads().set_file_name(id, "second.bin"); }, "second.bin"},
        {"an edit",
         [&] {
             zorv_core::manager::DownloadPatch patch;
             patch.file_name = "third.bin";
             ASSERT_TRUE(mgr->update_download(id, patch));
         },
         "third.bin"},
        {"a stream's target", [&] { mgr->downloads().claim_stream_target(id, folder, "fourth.mp4", true); },
         "fourth.mp4"},
    };
    std::string before = "first.bin";
    for (auto const& step : steps) {
        step.change();
        EXPECT_FALSE(taken(before)) << step.what;
        EXPECT_TRUE(taken(step.now)) << step.what;
        before = step.now;
    }

    auto task = mgr->delete_downloads({id}, false);
    runtime.spawn(std::move(task)).wait();
    EXPECT_FALSE(taken(before));
}
