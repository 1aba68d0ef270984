// The program log: one text line per event, with the module path as its target
// ("zorv_core::store"), filtered by level and module-path prefix.
//
//   static auto const log = zorv::log::target("zorv_core::store");
//   log->error("save {}: {}", key, message);
//
// The filter has the form "info,zorv_core=info": an optional default level, then
// `prefix=level` pairs; the longest prefix that matches a target (whole `::` segments) wins.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::log {

inline constexpr std::string_view DefaultFilter = "info,zorv_core=info";
// The environment variable whose value, when set and not empty, replaces the default filter.
inline constexpr char const* FilterVariable = "ZORV_LOG";

struct Filter {
    struct Rule {
        std::string prefix;
        spdlog::level::level_enum level;
    };
    spdlog::level::level_enum fallback = spdlog::level::info;
    std::vector<Rule> rules;

    // Reads a filter text; unknown words are skipped so that a typo never silences the log.
    static Filter parse(std::string_view text);
    spdlog::level::level_enum level_for(std::string_view target) const;
};

// The logger of one module path; the same object for every call with that path.
std::shared_ptr<spdlog::logger> target(std::string_view module_path);

// Replaces the filter for every logger, present and future.
void set_filter(Filter filter);

// The filter from the environment variable, else the default one.
Filter filter_from_environment();

// Sends every logger's lines to this file (appending) in addition to standard error.
// Returns an error sentence when the file cannot be opened.
std::optional<std::string> add_file(std::filesystem::path const& path);

}  // namespace zorv::log
