// The manager as the player reaches it: the few calls on the downloads that opening one for
// watching, serving its bytes and telling its play status make, and the settings, clock, runtime
// and one event that the player uses beside them. The manager is the one implementation; the
// player holds it as a weak pointer on its server.
#pragma once

#include "core/base/rt.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/download_reads.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "core/store/faces.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace zorv_core::clock {
class Clock;
}
namespace zorv_core::engine {
class LiveFeed;
}

namespace zorv_core::manager {

class PlayerSession {
public:
    PlayerSession() = default;
    PlayerSession(PlayerSession const&) = delete;
    PlayerSession& operator=(PlayerSession const&) = delete;

    // Runs `f(DownloadEntry const&)` on the download's entry under the state lock and gives its
    // result (true for a `void` f), or none when no download has the id; the rules of
    // `DownloadReads::for_each_entry`.
    template <class F>
    auto with_entry(std::uint64_t id, F&& f) const
    {
        using R = std::invoke_result_t<F&, DownloadEntry const&>;
        if constexpr (std::is_void_v<R>) {
            auto call = [&](DownloadEntry const& entry) { f(entry); };
            return visit_entry(id, EntryCall<DownloadEntry const>{call});
        } else {
            std::optional<R> out;
            auto call = [&](DownloadEntry const& entry) { out.emplace(f(entry)); };
            visit_entry(id, EntryCall<DownloadEntry const>{call});
            return out;
        }
    }
    template <class F>
    void for_each_entry(F&& f) const
    {
        auto call = [&](DownloadEntry const& entry) { f(entry); };
        visit_entries(EntryCall<DownloadEntry const>{call});
    }

    // The download is opened in the player: unless it is complete and does not run, its record
    // asks to be played while it downloads (marked for the next progress tick and saved). None
    // when it is missing.
    virtual std::optional<Watching> mark_for_watching(std::uint64_t id) = 0;
    // The live media of the download's run (the handle keeps the run alive); null when it does
    // not run.
    virtual std::shared_ptr<engine::LiveFeed> live_feed(std::uint64_t id) const = 0;
    // The player no longer uses the download: its run forgets the positions the player wanted and
    // its live media counts as not played. Gives that media, whose work folder the caller
    // deletes; null when the download has no run.
    virtual std::shared_ptr<engine::LiveFeed> end_player_use(std::uint64_t id) = 0;
    // The download's saved byte ranges in list order; empty on any failure.
    virtual std::vector<store::SavedSegment> saved_ranges(std::uint64_t id) = 0;

    // The settings in force, as a copy (the ffmpeg and ffprobe the player runs are found from
    // them); read without the state lock.
    virtual settings::Settings settings() const = 0;
    // The clock the player's waits run on, and the runtime its probes are spawned on.
    virtual clock::Clock& clock() const = 0;
    virtual rt::RuntimeHandle runtime() const = 0;
    // Tells the front end that the download can be played while it downloads. Call it without
    // the state lock.
    virtual void ready_to_play(std::uint64_t id) const = 0;

protected:
    ~PlayerSession() = default;

    virtual bool visit_entry(std::uint64_t id, EntryCall<DownloadEntry const> call) const = 0;
    virtual void visit_entries(EntryCall<DownloadEntry const> call) const = 0;
};

}  // namespace zorv_core::manager
