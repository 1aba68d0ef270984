// The layout of the program log's lines, the same in the log file and on standard error:
//
//   2025-01-31T08:15:02.123456Z  WARN zorv_core::store: the message
//
// the time in UTC to the microsecond, the level in capitals right-aligned to five characters
// ("TRACE", "DEBUG", " INFO", " WARN", "ERROR"; a panic is an ERROR too) so that every message
// starts in one column, the module path and the message.
#pragma once

#include <spdlog/formatter.h>

#include <memory>

namespace zorv::log {

// A formatter of that layout, for one sink.
std::unique_ptr<spdlog::formatter> line_format();

}  // namespace zorv::log
