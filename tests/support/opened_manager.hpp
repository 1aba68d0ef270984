// A manager opened on a data folder of its own, with the loopback server to download from, and
// helpers to wait for the manager's state and to read its events.
#pragma once

#include "core/adds/intake.hpp"
#include "core/adds/media_probes.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/refresh_target.hpp"
#include "core/base/rt.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/manager_core.hpp"
#include "core/opening/opening.hpp"
#include "core/pac/load.hpp"
#include "core/queues/queue_control.hpp"
#include "core/restart/restart.hpp"
#include "core/status/remote_status.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/memory_credentials.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

namespace manager = zorv_core::manager;
namespace store = zorv_core::store;

inline std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class OpenedManagerTest : public ::testing::Test {
protected:
    // Runs that are still going stop before the runtime goes, so that none is cut off mid-way.
    ~OpenedManagerTest() override
    {
        if (mgr) {
            mgr->stop_all();
        }
    }

    std::filesystem::path data_dir() const { return temp / "data"; }
    std::filesystem::path download_dir() const { return temp / "dl"; }

    manager::ManagerOptions options() const
    {
        manager::ManagerOptions o;
        o.data_dir = data_dir();
        o.version = "1.0.0";
        o.credentials = credentials;
        o.progress_interval = std::chrono::milliseconds{20};
        return o;
    }

    // What an opening made, with the core it opened: the tests of the manager's own work reach
    // it whole, where the program holds only its faces.
    struct OpenedCore : zorv_core::opening::Opened {
        std::shared_ptr<manager::ManagerCore> manager;
    };

    // Opens as `opening::open` does, keeping the core.
    zorv::Expected<OpenedCore> try_open(manager::ManagerOptions o)
    {
        auto task = [](manager::ManagerOptions o) -> zorv_core::rt::Task<zorv::Expected<OpenedCore>> {
            auto core = co_await manager::ManagerCore::load(o);
            if (!core) co_return zorv::unexpected(core.error());
            auto opened = co_await zorv_core::opening::compose(manager::Manager{*core}, o);
            co_return OpenedCore{std::move(opened), std::move(*core)};
        };
        return runtime.spawn(task(std::move(o))).wait();
    }

    // Opens the manager of the fixture; its events are collected by events().
    manager::ManagerCore& open() { return open(options()); }

    // The same with options the test has changed.
    manager::ManagerCore& open(manager::ManagerOptions given)
    {
        auto opened = try_open(std::move(given));
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
        if (!opened) {
            throw std::runtime_error("the manager did not open");
        }
        mgr = opened->manager;
        receiver.emplace(std::move(opened->events));
        keep_parts(*opened);
        return *mgr;
    }

    // Keeps what the opening put together beside the manager, for a test that opens on its own.
    void keep_parts(zorv_core::opening::Opened const& opened)
    {
        faces = opened.faces;
        parts = Beside{.queues = opened.queues,
                       .service = opened.service,
                       .resume_lists = opened.resume_lists,
                       .pending = opened.pending,
                       .refresh = opened.refresh,
                       .intake = opened.intake};
        channel.reset();
    }

    // A stored download from the test server's `path`, as the add flow would leave it.
    store::DownloadRecord record(std::uint64_t id, std::string const& path) const
    {
        store::DownloadRecord r;
        r.id = id;
        r.url = server.url(path);
        r.file_name = "file.bin";
        r.save_dir = download_dir().string();
        r.category = "general";
        r.max_connections = 4;
        return r;
    }

    // A stopped download of "/file" with 7 bytes in its partial file.
    store::DownloadRecord stopped(std::uint64_t id, std::string const& name) const
    {
        auto r = record(id, "/file");
        r.file_name = name;
        r.status = store::DownloadStatus::stopped;
        auto const part = download_dir() / (name + ".zorvpart");
        std::filesystem::create_directories(part.parent_path());
        write_file(part, "partial");
        r.temp_path = part.string();
        r.downloaded = 7;
        return r;
    }

    // A completed download of "/file" whose file holds `text`.
    store::DownloadRecord completed(std::uint64_t id, std::string const& name, std::string const& text) const
    {
        auto r = record(id, "/file");
        r.file_name = name;
        r.status = store::DownloadStatus::completed;
        std::filesystem::create_directories(download_dir());
        write_file(download_dir() / name, text);
        return r;
    }

    void add(store::DownloadRecord const& r)
    {
        mgr->downloads().insert(r);
        mgr->store().save_download(r);
    }

    // The browser channel's faces of the opened manager with the program's media probes, made
    // once and kept by the fixture (the listener holds them weakly).
    std::shared_ptr<zorv_core::ipc::ChannelFaces const> const& channel_faces()
    {
        if (!channel) {
            channel = zorv_core::opening::browser_channel_faces(faces, parts.intake,
                                                                zorv_core::adds::media_probes(faces.site_probes));
        }
        return channel;
    }

    // The HTTP clients and the credential store of the manager, as a probe or a source reaches them.
    manager::SourceContext sources() const
    {
        return {.clients = &mgr->clients(), .credentials = &mgr->credentials(), .pac = zorv_core::pac::loader()};
    }

    store::DownloadStatus status(std::uint64_t id) const { return mgr->downloads().get_download(id).value().status; }
    bool running(std::uint64_t id) const
    {
        return mgr->with_state([&](manager::ManagerCore::State& s) { return s.downloads.at(id).running(); });
    }

    // Every event sent since the last call.
    std::vector<manager::ManagerEvent> events()
    {
        std::vector<manager::ManagerEvent> out;
        while (auto event = receiver->try_receive()) {
            out.push_back(std::move(*event));
        }
        return out;
    }

    template <class V>
    static std::vector<V> only(std::vector<manager::ManagerEvent> const& events)
    {
        std::vector<V> out;
        for (auto const& e : events) {
            if (auto const* v = e.get<V>()) {
                out.push_back(*v);
            }
        }
        return out;
    }

    TempFolder temp;
    HttpServer server;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    // Its workers carry the window thread's guard, so that a test can see work that waits there.
    zorv_core::rt::Runtime runtime{{.workers_may_not_block = true}};
    std::shared_ptr<manager::ManagerCore> mgr;
    // Its faces, as the opening hands them on.
    manager::Faces faces;
    std::optional<manager::EventReceiver> receiver;
    // What the opening put together beside the manager (its events are in `receiver`).
    struct Beside {
        std::shared_ptr<zorv_core::queues::Queues> queues;
        std::shared_ptr<zorv_core::status::Service> service;
        std::shared_ptr<zorv_core::restart::ResumeLists> resume_lists;
        std::shared_ptr<zorv_core::adds::PendingTables> pending;
        std::shared_ptr<zorv_core::adds::RefreshTarget> refresh;
        std::shared_ptr<zorv_core::adds::Intake> intake;
    };
    Beside parts;
    std::shared_ptr<zorv_core::ipc::ChannelFaces const> channel;
};

}  // namespace zorv::test
