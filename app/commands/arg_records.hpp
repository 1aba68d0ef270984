// The argument records that several families share. A family's own shapes stay in its file.
#pragma once

#include "core/base/json_record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorv_lib::commands {

struct IdArgs {
    std::uint64_t id = 0;
};
// Being in the same namespace as the struct lets argument-dependent lookup find this overload
// through the tag's template argument. `constexpr` makes it implicitly inline, so several source
// files can include the header.
constexpr auto json_record(zorv_core::json::Tag<IdArgs>)
{
    return zorv_core::json::record<IdArgs>("IdArgs", zorv_core::json::field<&IdArgs::id>("id"));
}

struct IdsArgs {
    std::vector<std::uint64_t> ids;
};
constexpr auto json_record(zorv_core::json::Tag<IdsArgs>)
{
    return zorv_core::json::record<IdsArgs>("IdsArgs", zorv_core::json::field<&IdsArgs::ids>("ids"));
}

// The path stays plain text here; a command that needs a file system path, such as `check_folder`,
// converts it itself.
struct PathArgs {
    std::string path;
};
constexpr auto json_record(zorv_core::json::Tag<PathArgs>)
{
    return zorv_core::json::record<PathArgs>("PathArgs", zorv_core::json::field<&PathArgs::path>("path"));
}

struct PathsArgs {
    std::vector<std::string> paths;
};
constexpr auto json_record(zorv_core::json::Tag<PathsArgs>)
{
    return zorv_core::json::record<PathsArgs>("PathsArgs", zorv_core::json::field<&PathsArgs::paths>("paths"));
}

}  // namespace zorv_lib::commands
