#include "core/manager/usage_count.hpp"

#include "core/manager/manager.hpp"
#include "core/stats/errors.hpp"
#include "core/stats/state.hpp"

namespace zorv_core::manager {

void count_result(Manager& manager, std::uint64_t id, std::optional<std::string_view> error)
{
    auto const stats = manager.parts().stats();
    if (!stats || !stats->has_state()) return;
    if (!error) {
        stats->count_completed();
        return;
    }
    // The statistics lock is not held here: it is never taken together with the state lock.
    bool const site = manager.with_state([id](Manager::State& state) {
        auto const it = state.downloads.find(id);
        return it != state.downloads.end() && it->second.record.kind == store::DownloadKind::site;
    });
    stats->count(stats::classify_error(*error, site));
}

}  // namespace zorv_core::manager
