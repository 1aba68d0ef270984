// Download records for tests of the code that stores, writes and shows them.
#pragma once

#include "core/store/download_record.hpp"

#include <cstdint>

namespace zorv::test {

// A record with every member away from its default, texts holding quotes, line breaks and
// non-ASCII letters, and numbers at their limits: what a round trip must bring back whole.
zorv_core::store::DownloadRecord busy_record(std::uint64_t id = 42);

}  // namespace zorv::test
