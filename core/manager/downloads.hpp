// The downloads as their readers and the record updates see them, held by the manager
// (`Faces::records`) and handed by the opening to whoever adds downloads or changes one record;
// code that only reads them is handed the `DownloadReads` face instead (`Faces::downloads`).
// Everything here takes the state lock itself, for one hold each; nothing waits under it.
#pragma once

#include "core/manager/download_entry.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/download_table.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/targets.hpp"
#include "core/store/download_record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorv_core::engine {
class LiveFeed;
}
namespace zorv_core::local_names {
class DownloadTargets;
}

namespace zorv_core::manager {

class ManagerCore;

// The final place of a completed download.
struct CompletedFile {
    std::string file_name;
    std::string save_dir;
    std::uint64_t size = 0;
};

class Downloads final : public DownloadReads {
public:
    explicit Downloads(ManagerCore& manager) : manager_(manager) {}
    Downloads(Downloads const&) = delete;
    Downloads& operator=(Downloads const&) = delete;

    // Runs `f(DownloadEntry&)` on the download's entry under the state lock and gives its result
    // (true for a `void` f), or none when no download has the id. `f` may take a run's locks but
    // must not wait, read the settings or call back into the manager.
    template <class F>
    auto with_entry(std::uint64_t id, F&& f)
    {
        using R = std::invoke_result_t<F&, DownloadEntry&>;
        if constexpr (std::is_void_v<R>) {
            auto call = [&](DownloadEntry& entry) { f(entry); };
            return visit_one(id, EntryCall<DownloadEntry>{call});
        } else {
            std::optional<R> out;
            auto call = [&](DownloadEntry& entry) { out.emplace(f(entry)); };
            visit_one(id, EntryCall<DownloadEntry>{call});
            return out;
        }
    }
    using DownloadReads::for_each_entry;

    // Puts a download into the table as loaded or added; `next_id` moves past its id.
    void insert(store::DownloadRecord record);
    // Takes the loaded downloads, as `insert` of each would; an empty table takes them whole,
    // with `filed`, their index by target built as they were read, as its index.
    void adopt(DownloadTable loaded, TargetIndex filed);
    // Adds `record` under the next free id, unless another download targets its file already;
    // the test and the insertion are one hold of the state lock. Gives the id, or none.
    std::optional<std::uint64_t> add_if_free(store::DownloadRecord record, bool replace_existing);
    // The reads, as `DownloadReads` gives them.
    std::optional<store::DownloadRecord> get_download(std::uint64_t id) const override;
    std::vector<DownloadInfo> list_rows() const override;
    std::string list_answer() const override;
    std::vector<store::DownloadRecord> records() const override;
    bool is_running(std::uint64_t id) const override;
    std::size_t running_count() const override;
    std::vector<std::uint64_t> running_ids() const override;
    using UserWork = manager::UserWork;
    UserWork user_work() const override;
    bool idle() const override;
    std::optional<DownloadDetail> download_detail(std::uint64_t id) const override;
    // The free-name test over these downloads; it takes the state lock itself.
    local_names::DownloadTargets const& targets() const;
    // The ids marked changed since the last call; the set starts over empty.
    std::unordered_set<std::uint64_t> take_changed();

    // ---- Record updates (records.cpp) ----------------------------------------------------------
    // Each changes the record in memory, marks it changed and saves it after releasing the state
    // lock; false when no download has the id.

    bool set_file_name(std::uint64_t id, std::string name);
    bool lock_file_name(std::uint64_t id, std::string name);
    bool set_temp_path(std::uint64_t id, std::string temp_path, std::string name);
    // The target of a stream download in `folder`: `name`, unless another unfinished download
    // targets it or (without `replace_existing`) something is there, then a free numbered name.
    // The name goes into the record and the work folder into `tempPath` in the same hold of the
    // state lock, so two downloads never take one target. None when no download has the id.
    std::optional<std::filesystem::path> claim_stream_target(std::uint64_t id, std::filesystem::path const& folder,
                                                             std::string const& name, bool replace_existing);
    // Forgets everything learned from the server and all progress, so the next run starts over.
    bool reset_for_redownload(std::uint64_t id);
    // `bytes` (when not 0) raises `downloaded`, limited to a known size; it never lowers it.
    bool mark_stopped(std::uint64_t id, std::uint64_t bytes);
    bool mark_failed(std::uint64_t id, std::string error, bool by_queue);
    bool mark_failed_in_queue(std::uint64_t id, std::string error, std::optional<std::string> const& start_queue);
    bool clear_done_action(std::uint64_t id);
    // Also deletes the saved ranges, in the same transaction as the record.
    bool mark_completed(std::uint64_t id, CompletedFile const& file);
    // The download takes an address handed over from the browser: what the old address led to
    // (its final address, its failure) is forgotten, and the referrer, cookies and user agent are
    // replaced by those given.
    bool replace_address(std::uint64_t id, std::string url, std::optional<std::string> referer,
                         std::optional<std::string> cookies, std::optional<std::string> user_agent);

    using Watching = manager::Watching;
    // The download is opened in the player: unless it is complete and does not run, its record
    // asks to be played while it downloads (marked for the next progress tick and saved, which
    // writes the store). None when it is missing.
    std::optional<Watching> mark_for_watching(std::uint64_t id);
    // The live media of the download's run (the handle keeps the run alive); null when it does
    // not run.
    std::shared_ptr<engine::LiveFeed> live_feed(std::uint64_t id) const;
    // The player no longer uses the download: its run forgets the positions the player wanted
    // and its live media counts as not played. Gives that media (it keeps the run alive), whose
    // work folder the caller deletes; null when the download has no run.
    std::shared_ptr<engine::LiveFeed> end_player_use(std::uint64_t download_id);

private:
    bool visit_one(std::uint64_t id, EntryCall<DownloadEntry> call);
    void visit_all(EntryCall<DownloadEntry const> call) const override;
    ManagerCore& manager_;
};

}  // namespace zorv_core::manager
