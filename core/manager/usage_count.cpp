#include "core/manager/usage_count.hpp"

#include "core/manager/manager_core.hpp"
#include "core/stats/errors.hpp"
#include "core/stats/state.hpp"

namespace zorv_core::manager {

void count_result(ManagerCore& manager, std::uint64_t id, std::optional<std::string_view> error)
{
    auto const stats = manager.stats();
    if (!stats || !stats->has_state()) return;
    if (!error) {
        stats->count_completed();
        return;
    }
    // The statistics lock is not held here: it is never taken together with the state lock.
    bool const site =
        manager.downloads()
            .with_entry(id, [](DownloadEntry const& entry) { return entry.record.kind == store::DownloadKind::site; })
            .value_or(false);
    stats->count(stats::classify_error(*error, site));
}

}  // namespace zorv_core::manager
