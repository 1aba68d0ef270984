// Usage reports.
#pragma once

namespace zorv_core::stats {

// Sends the uninstall usage report and returns; starts no window and no manager.
void report_uninstall_main();

}  // namespace zorv_core::stats
