#include "core/reports/stats.hpp"

namespace zorv_core::stats {

void report_uninstall_main()
{
    // The report itself comes with the usage-statistics service; the entry already routes here.
}

}  // namespace zorv_core::stats
