// The program log: one text line per event, with the module path as its target
// ("zorv_core::store"), filtered by level and module-path prefix.
//
//   spdlog::logger& store_log() { return *zorv::log::logger<"zorv_core::store">(); }
//   store_log().error("save {}: {}", key, message);
//
// The filter has the form "info,zorv_core=info": an optional default level, then
// `prefix=level` pairs; the longest prefix that matches a target (whole `::` segments) wins.
#pragma once

#include <spdlog/logger.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// fmt 9 leaves its formatting engine undeclared as an instantiation of its shared library, so
// every file that logs through spdlog (which calls it directly) compiled a copy of it: about 80 KB
// of code and four to five seconds of GCC's optimiser per file, merged away again by the linker.
// The library holds that instantiation; declaring it here makes each file call it instead. Only
// for GCC, which built the library: clang spells the function's name differently and would look
// for one the library does not have.
#if defined(FMT_SHARED) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && defined(__GNUC__) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                        locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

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

// A module path as a template argument, so that each path has one logger kept in a static.
template <std::size_t N>
struct ModulePath {
    char text[N]{};
    constexpr ModulePath(char const (&path)[N]) { std::copy_n(path, N, text); }  // NOLINT(google-explicit-constructor)
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger of a module path, looked up once: a file's accessor is then one line, and the
// hot paths that log skip the lookup and its lock.
template <ModulePath Path>
std::shared_ptr<spdlog::logger> const& logger()
{
    static auto const instance = target(Path.view());
    return instance;
}

// Replaces the filter for every logger, present and future.
void set_filter(Filter filter);

// The filter from the environment variable, else the default one.
Filter filter_from_environment();

// Sends every logger's lines to this file (appending) in addition to standard error.
// Returns an error sentence when the file cannot be opened.
std::optional<std::string> add_file(std::filesystem::path const& path);

}  // namespace zorv::log
