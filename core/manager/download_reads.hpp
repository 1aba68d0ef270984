// The downloads as code that only reads them sees them: rows, records, which run, the user's own
// work and the detail of one. The downloads implement it; whoever is handed it cannot start,
// change or delete anything. Each call takes the state lock itself, for one hold; nothing waits
// under it.
#pragma once

#include "core/manager/download_entry.hpp"
#include "core/manager/download_views.hpp"
#include "core/store/download_record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::manager {

// A call on one entry that does not own what it calls: it lives for one call under the lock.
template <class Entry>
class EntryCall {
public:
    template <class F>
    explicit EntryCall(F& f) : target_(&f), call_([](void* target, Entry& entry) { (*static_cast<F*>(target))(entry); })
    {
    }
    void operator()(Entry& entry) const { call_(target_, entry); }

private:
    void* target_;
    void (*call_)(void*, Entry&);
};

// What runs now of the user's own work, gathered in one hold of the state lock: the running
// downloads that no queue started, and the running queues. What a restart or the service lock
// stops and later resumes.
struct UserWork {
    std::vector<std::uint64_t> downloads;
    std::vector<std::string> queues;
};

class DownloadReads {
public:
    // Runs `f(DownloadEntry const&)` on every entry in ascending id order, in one hold of the
    // state lock. `f` may take a run's locks but must not wait, read the settings or call back
    // into the manager.
    template <class F>
    void for_each_entry(F&& f) const
    {
        auto call = [&](DownloadEntry const& entry) { f(entry); };
        visit_all(EntryCall<DownloadEntry const>{call});
    }

    // A copy of the download's record, or none.
    virtual std::optional<store::DownloadRecord> get_download(std::uint64_t id) const = 0;
    // One row per download, in ascending id order, built in one hold of the state lock.
    virtual std::vector<DownloadInfo> list_rows() const = 0;
    // The JSON text of those rows, as `json::to_text(list_rows())` writes it, built in the same
    // one hold of the lock by a few threads at once, without the rows' copies in between: the
    // answer to a window's list, which on a long list the opening waits for.
    virtual std::string list_answer() const = 0;
    // A copy of every record, in ascending id order, taken in one hold of the state lock.
    virtual std::vector<store::DownloadRecord> records() const = 0;
    // Whether the download has a run now; false for an unknown id.
    virtual bool is_running(std::uint64_t id) const = 0;
    // How many downloads have a run now, and their ids in ascending order.
    virtual std::size_t running_count() const = 0;
    virtual std::vector<std::uint64_t> running_ids() const = 0;
    virtual UserWork user_work() const = 0;
    // No download task exists, not even the ending one of a download deleted meanwhile: what an
    // exit waits for.
    virtual bool idle() const = 0;
    // The download's detail, or none when no download has the id. The figures are copied in one
    // hold of the state lock; the saved ranges of a download that does not run are read from
    // the store after it, so they may be a moment newer than the figures.
    virtual std::optional<DownloadDetail> download_detail(std::uint64_t id) const = 0;

protected:
    DownloadReads() = default;
    DownloadReads(DownloadReads const&) = delete;
    DownloadReads& operator=(DownloadReads const&) = delete;
    ~DownloadReads() = default;

    virtual void visit_all(EntryCall<DownloadEntry const> call) const = 0;
};

}  // namespace zorv_core::manager
