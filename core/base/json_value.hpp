// The in-memory JSON value with its whole interface, and the two ways between it and text: the
// strict parse (the reader's refusals, nesting limited, nothing trailing) and the dump. Files that
// work on free values include this instead of core/base/json.hpp and skip the codecs.
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zorv_core::json {

// Any JSON text into a value (strict: the reader's refusals, nesting limited, nothing trailing).
zorv::Expected<Value> parse(std::string_view text);

// A value as compact or indented text (objects in their byte order of names).
std::string dump(Value const& v);
std::string dump_pretty(Value const& v, std::string_view indent = "  ");

}  // namespace zorv_core::json
