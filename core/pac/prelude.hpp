// The standard proxy auto-config functions, written in JavaScript and evaluated before every
// script (which may replace any of them), plus `__zorv_find`, the one entry point the workers
// call. It leans on four host functions: __zorv_dnsResolve, __zorv_dnsResolveEx, myIpAddress
// and __zorv_log.
#pragma once

#include <string_view>

namespace zorv_core::pac {

std::string_view prelude();

}  // namespace zorv_core::pac
