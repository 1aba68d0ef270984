// A manager process killed without warning at random moments of a download, then started again
// on the same data folder: the download goes on from what was saved, and the finished file is
// the server's file byte for byte.
//
// The process that is killed is this test program itself, started again with a filter that runs
// only ManagerKillChild.run; the child finds its data folder and server in its environment.
#include "core/base/local_names.hpp"
#include "core/manager/finishing.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/manager_core.hpp"
#include "core/opening/opening.hpp"
#include "core/store/sqlite.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/sha256.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::sha256;
namespace manager = zorv_core::manager;
namespace store = zorv_core::store;

constexpr char const* DataVariable = "ZORV_KILL_TEST_DATA";
// Set in the child's environment: the child kills itself right after the finished file's move.
constexpr char const* KillAtMoveVariable = "ZORV_KILL_TEST_AT_MOVE";

// Moves files as the program does, then ends the process without warning right after the move of
// a finished file into place: before the completed record is written.
class KilledAfterTheMove final : public manager::MoveCalls {
public:
    std::error_code rename(std::filesystem::path const& from, std::filesystem::path const& to,
                           manager::Replace replace) override
    {
        auto const error = MoveCalls::rename(from, to, replace);
        if (!error && from.native().ends_with(zorv_core::local_names::PartSuffix)) ::raise(SIGKILL);
        return error;
    }
};

// The bytes the database holds as saved for download 1.
std::int64_t saved_bytes(std::filesystem::path const& database)
{
    auto db = zorv_core::sqlite::Connection::open(database.string(), zorv_core::sqlite::OpenMode::ReadWrite);
    if (!db) {
        return 0;
    }
    auto statement = db->prepare("SELECT COALESCE(SUM(downloaded), 0) FROM segments WHERE download_id = 1");
    if (!statement) {
        return 0;
    }
    auto row = statement->step();
    return row && *row ? statement->column_int(0) : 0;
}

class Child {
public:
    Child(std::filesystem::path const& data, std::filesystem::path const& output, bool kill_at_move = false)
    {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            // The child runs one named test; a shard's split would leave it out.
            std::string_view const entry{*e};
            if (entry.starts_with("GTEST_TOTAL_SHARDS=") || entry.starts_with("GTEST_SHARD_INDEX=")) {
                continue;
            }
            env_text.emplace_back(*e);
        }
        env_text.push_back(fmt::format("{}={}", DataVariable, data.string()));
        if (kill_at_move) env_text.push_back(fmt::format("{}=1", KillAtMoveVariable));
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=ManagerKillChild.run";
        char* argv[] = {program.data(), filter.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int const rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
    }

    // Whether the child has ended (reaping it).
    bool ended()
    {
        if (status_) {
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
        }
        return status_.has_value();
    }

    int kill_and_reap()
    {
        if (!ended()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = status;
        }
        return *status_;
    }

    int wait()
    {
        if (!ended()) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(ManagerKill, killedManagerResumesAndFinishesTheSameFile)
{
    zorv::test::TempFolder temp;
    zorv::test::HttpServer server;
    auto const file = zorv::test::Resource::generated(16 << 20);
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file, zorv::test::ServeOptions{.etag = "\"v1\""});
        reply.bytes_per_second = 256 << 10;
        return reply;
    });
    auto const data = temp / "data";
    {
        auto db = store::Store::open(data / "zorv.db");
        ASSERT_TRUE(db);
        store::DownloadRecord r;
        r.id = 1;
        r.url = server.url("/file");
        r.file_name = "file.bin";
        r.save_dir = (temp / "dl").string();
        r.category = "general";
        r.max_connections = 4;
        db->save_download(r);
    }

    std::random_device seed_source;
    auto const seed = seed_source();
    SCOPED_TRACE(fmt::format("random seed {}", seed));
    std::mt19937 random{seed};
    auto const output = temp / "children.log";

    int children = 0;
    // First a kill soon after the transfer began, then kills at a random moment after each new
    // progress save.
    {
        Child child{data, output};
        ++children;
        std::size_t const requests = server.request_count();
        // The child is a new process of this program, which takes a while to start on a busy
        // machine under the sanitizers.
        ASSERT_TRUE(eventually([&] { return server.request_count() > requests || child.ended(); }, 60s));
        std::this_thread::yield();
        child.kill_and_reap();
    }
    bool finished_early = false;
    for (int round = 0; round < 3 && !finished_early; ++round) {
        SCOPED_TRACE(round);
        auto const saved_before = saved_bytes(data / "zorv.db");
        Child child{data, output};
        ++children;
        ASSERT_TRUE(eventually([&] { return saved_bytes(data / "zorv.db") > saved_before || child.ended(); }, 60s))
            << zorv::test::read_bytes(output);
        auto const extra = std::uniform_int_distribution<std::uint64_t>{0, 1 << 20}(random);
        auto const target = server.body_bytes_sent() + extra;
        ASSERT_TRUE(eventually([&] { return server.body_bytes_sent() >= target || child.ended(); }, 60s));
        finished_early = child.ended();
        int const status = child.kill_and_reap();
        if (!finished_early) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
    }
    Child last{data, output};
    ++children;
    int const status = last.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zorv::test::read_bytes(output);

    // A run that starts over asks for the file from its first byte; one that continues asks only
    // for what its saved ranges lack. So at least one run continued.
    auto const requests = server.requests();
    auto const fresh = std::count_if(requests.begin(), requests.end(), [](auto const& r) {
        return r.header("range").value_or("bytes=0-").starts_with("bytes=0-");
    });
    EXPECT_LT(fresh, children);

    auto db = store::Store::open(data / "zorv.db");
    ASSERT_TRUE(db);
    auto const records = db->load_downloads();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, store::DownloadStatus::completed);
    EXPECT_EQ(records[0].downloaded, file.size());
    auto const bytes = zorv::test::read_bytes(manager::save_path(records[0]));
    EXPECT_EQ(bytes.size(), file.size());
    EXPECT_EQ(sha256(bytes), sha256(file.bytes()));
}

// A program stopped between the move of the finished file and the write of its completed record
// finds the file at its next start: the download is complete, the server is not asked for the
// file again and no second copy appears beside the first.
TEST(ManagerKill, aKillBetweenTheMoveAndTheCommitCostsNoSecondTransfer)
{
    zorv::test::TempFolder temp;
    zorv::test::HttpServer server;
    auto const file = zorv::test::Resource::generated(3 << 20);
    server.route("/report.bin", [&](auto const& request) { return serve_resource(request, file); });
    auto const data = temp / "data";
    auto const folder = temp / "dl";
    {
        auto db = store::Store::open(data / "zorv.db");
        ASSERT_TRUE(db);
        store::DownloadRecord r;
        r.id = 1;
        r.url = server.url("/report.bin");
        r.file_name = "report.bin";
        r.save_dir = folder.string();
        r.category = "general";
        r.max_connections = 4;
        db->save_download(r);
    }
    auto const output = temp / "children.log";
    {
        Child child{data, output, true};
        int const status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << zorv::test::read_bytes(output);
    }
    ASSERT_TRUE(std::filesystem::exists(folder / "report.bin"));
    auto const sent = server.body_bytes_sent();
    auto const requests = server.request_count();

    Child again{data, output};
    int const status = again.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zorv::test::read_bytes(output);
    EXPECT_EQ(server.body_bytes_sent(), sent);
    EXPECT_EQ(server.request_count(), requests);

    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"report.bin"});
    auto db = store::Store::open(data / "zorv.db");
    ASSERT_TRUE(db);
    auto const records = db->load_downloads();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, store::DownloadStatus::completed);
    EXPECT_EQ(records[0].file_name, "report.bin");
    EXPECT_FALSE(records[0].temp_path.has_value());
    EXPECT_TRUE(records[0].finishing_path.empty());
    EXPECT_EQ(sha256(zorv::test::read_bytes(folder / "report.bin")), sha256(file.bytes()));
}

// The manager process of the tests above; skipped when run on its own.
TEST(ManagerKillChild, run)
{
    char const* data = std::getenv(DataVariable);
    if (data == nullptr) {
        GTEST_SKIP() << "runs only as the child of ManagerKill";
    }
    zorv_core::rt::Runtime runtime;
    manager::ManagerOptions options;
    options.data_dir = data;
    options.credentials = std::make_shared<zorv::test::MemoryCredentialStore>();
    // The whole core, for its move calls: loaded and put together as the opening does it.
    auto loaded = runtime.spawn(manager::ManagerCore::load(options)).wait();
    ASSERT_TRUE(loaded) << loaded.error();
    auto const& m = *loaded;
    auto const opened = runtime.spawn(zorv_core::opening::compose(manager::Manager{m}, options)).wait();
    KilledAfterTheMove killing;
    if (std::getenv(KillAtMoveVariable) != nullptr) m->set_move_calls(killing);
    m->start({1});
    ASSERT_TRUE(eventually(
        [&] {
            return m->downloads().get_download(1)->status == store::DownloadStatus::completed &&
                   !m->with_state([](manager::ManagerCore::State& s) { return s.downloads.at(1).running(); });
        },
        120s));
}

}  // namespace
