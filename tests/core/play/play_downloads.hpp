// A manager on a database of its own, without its ticks, beside a player state: the tests put
// downloads into it, give them runs whose progress, byte ranges and live media they set by hand,
// and call the player's functions as the commands and the tick would.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/manager_core.hpp"
#include "core/play/state.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorv::test {

// Big-endian bytes of `value`, `width` bytes wide.
inline std::string play_be(std::uint64_t value, unsigned width)
{
    std::string out(width, '\0');
    for (unsigned i = 0; i < width; ++i) {
        out[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// A box of `size` bytes in all, its content zeros.
inline std::string play_box(std::string_view type, std::uint32_t size)
{
    return play_be(size, 4) + std::string{type} + std::string(size - 8, '\0');
}

// A segment of a stream track kept in a file of its own.
inline zorv_core::engine::StreamSegment play_segment(std::filesystem::path path, double start, double duration)
{
    zorv_core::engine::StreamSegment segment;
    segment.path = std::move(path);
    segment.start = start;
    segment.duration = duration;
    return segment;
}

// A track's initialisation segment in a file of its own.
inline zorv_core::engine::StreamSegment play_init_segment(std::filesystem::path path)
{
    auto segment = play_segment(std::move(path), -1.0, 0.0);
    segment.init = true;
    return segment;
}

class PlayDownloadsFixture : public ::testing::Test {
protected:
    PlayDownloadsFixture()
    {
        auto store = zorv_core::store::Store::open(temp / "zorv.db");
        mgr = std::make_shared<zorv_core::manager::ManagerCore>(std::move(*store),
                                                                [] { return zorv_core::settings::Settings{}; });
        events.emplace(*mgr->take_events());
        session = zorv_core::manager::faces_of(mgr).player;
        server->set_manager(session);
    }

    // A download of `kind` named `name` in the fixture's folder.
    zorv_core::store::DownloadRecord play_record(
        std::uint64_t id, zorv_core::store::DownloadKind kind, std::string name,
        zorv_core::store::DownloadStatus status = zorv_core::store::DownloadStatus::downloading)
    {
        zorv_core::store::DownloadRecord r;
        r.id = id;
        r.url = "http://127.0.0.1:9/" + name;
        r.file_name = std::move(name);
        r.save_dir = temp.path().string();
        r.kind = kind;
        r.status = status;
        r.max_connections = 4;
        return r;
    }

    void add(zorv_core::store::DownloadRecord const& record) { mgr->downloads().insert(record); }

    // Gives the download a run, as a start would, without a task behind it.
    std::shared_ptr<zorv_core::engine::DownloadRun> give_run(std::uint64_t id)
    {
        return mgr->with_state([&](zorv_core::manager::ManagerCore::State& state) {
            return zorv_core::manager::begin_run(state.downloads.at(id));
        });
    }

    // The downloads announced as ready to play since the last call, in order.
    std::vector<std::uint64_t> announced_ids()
    {
        std::vector<std::uint64_t> ids;
        while (auto event = events->try_receive()) {
            if (auto const* ready = event->get<zorv_core::manager::ManagerEvent::ReadyToPlay>()) {
                ids.push_back(ready->id);
            }
        }
        return ids;
    }

    // How many of those announcements were for `id` (the others are dropped).
    long announcements(std::uint64_t id)
    {
        auto const ids = announced_ids();
        return std::count(ids.begin(), ids.end(), id);
    }

    TempFolder temp;
    zorv_core::rt::Runtime runtime;
    std::shared_ptr<zorv_core::manager::ManagerCore> mgr;
    // The player's face of it.
    std::shared_ptr<zorv_core::manager::PlayerSession> session;
    std::optional<zorv_core::manager::EventReceiver> events;
    std::shared_ptr<zorv_core::play::PlayServer> server = std::make_shared<zorv_core::play::PlayServer>();
};

}  // namespace zorv::test
