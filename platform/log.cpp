/*
 * Keeps one logger per module path, all writing to one shared set of sinks, with levels taken from
 * a text filter. Filter::parse turns the text into a fallback level and prefix rules; target
 * applies them when it creates a logger, and set_filter applies new ones to the loggers that
 * exist. Because loggers hold the distributing sink and not its members, add_file also reaches
 * loggers made earlier. The registry's mutex guards the filter and the logger map, while the
 * distributing sink has its own lock.
 */
#include "platform/log.hpp"
#include "platform/log_format.hpp"
#include "platform/sockets.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace zorv::log {

namespace {

// Matches exact lower-case words; no value tells the parser to skip the item.
std::optional<spdlog::level::level_enum> level_named(std::string_view word)
{
    using namespace spdlog::level;
    static constexpr std::pair<std::string_view, level_enum> Names[] = {
        {"trace", trace},  {"debug", debug}, {"info", info}, {"warn", warn},
        {"warning", warn}, {"error", err},   {"off", off},
    };
    for (auto const& [name, level] : Names) {
        if (name == word) {
            return level;
        }
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s)
{
    auto const first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    auto const last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool prefix_matches(std::string_view prefix, std::string_view target)
{
    if (target.substr(0, prefix.size()) != prefix) {
        return false;
    }
    // The prefix must end at a segment boundary: "zorv_core" matches "zorv_core" and
    // "zorv_core::store", but not "zorv_core2".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The level as a fixed-width capital word, so that the messages of all levels start in one column.
class LevelWord final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override
    {
        auto const word = word_of(msg.level);
        dest.append(word.data(), word.data() + word.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }

private:
    static std::string_view word_of(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        // Critical messages land here too.
        default: return "ERROR";
        }
    }
};

// Every logger shares these sinks; a file sink is added once logging to the data folder starts.
struct Registry {
    std::mutex mutex;
    Filter filter = Filter::parse(DefaultFilter);
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(line_format());
        dist->add_sink(std::move(err));
        return dist;
    }();
    // The transparent comparison lets a lookup use a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Never destroyed: threads that outlive main (a backup still running at exit, detached
// workers) may log while the process ends, after static destructors have run.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

std::unique_ptr<spdlog::formatter> line_format()
{
    auto format = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The flag has to be registered before set_pattern, which compiles the pattern and resolves
    // "%*" at that point.
    format->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    return format;
}

Filter Filter::parse(std::string_view text)
{
    Filter filter;
    // Takes one comma-separated item per round. "info,zorv_core=debug" first sets the fallback to
    // info, then adds a rule for zorv_core. If several items name a bare level, the last one
    // stands.
    while (!text.empty()) {
        auto const comma = text.find(',');
        auto const item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        auto const equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = level_named(item)) {
                filter.fallback = *level;
            }
            continue;
        }
        auto const prefix = trim(item.substr(0, equals));
        if (auto level = level_named(trim(item.substr(equals + 1))); level && !prefix.empty()) {
            filter.rules.push_back({std::string{prefix}, *level});
        }
    }
    return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const
{
    auto level = fallback;
    std::size_t best = 0;
    for (auto const& rule : rules) {
        // The longest match wins whatever the order: for "zorv_core::store::x", a rule for
        // "zorv_core::store" (16 characters) beats one for "zorv_core" (9). Between equal
        // prefixes, >= lets the later rule win.
        if (rule.prefix.size() >= best && prefix_matches(rule.prefix, target)) {
            best = rule.prefix.size();
            level = rule.level;
        }
    }
    return level;
}

std::shared_ptr<spdlog::logger> target(std::string_view module_path)
{
    auto& reg = registry();
    // Held across lookup and insertion, so two threads asking for a new path get the same logger.
    std::lock_guard lock{reg.mutex};
    if (auto found = reg.loggers.find(module_path); found != reg.loggers.end()) {
        return found->second;
    }
    auto logger = std::make_shared<spdlog::logger>(std::string{module_path}, reg.sinks);
    logger->set_level(reg.filter.level_for(module_path));
    // Warnings and errors are flushed at once, so they do not sit in the file's buffer if the
    // process dies.
    logger->flush_on(spdlog::level::warn);
    reg.loggers.emplace(std::string{module_path}, logger);
    return logger;
}

void set_filter(Filter filter)
{
    auto& reg = registry();
    std::lock_guard lock{reg.mutex};
    reg.filter = std::move(filter);
    for (auto& [name, logger] : reg.loggers) {
        // Changes the loggers in place, so callers that kept a pointer get the new level as well.
        logger->set_level(reg.filter.level_for(name));
    }
}

Filter filter_from_environment()
{
    char const* value = std::getenv(FilterVariable);
    // A value made up only of unknown words still replaces the default: it parses to the info
    // fallback with no rules.
    return Filter::parse(value != nullptr && *value != '\0' ? std::string_view{value} : DefaultFilter);
}

std::optional<std::string> add_file(std::filesystem::path const& path)
{
    try {
        // The log file is opened through stdio, which leaves it open across exec: programs we
        // start would hold it (and write into it) for as long as they run.
        spdlog::file_event_handlers handlers;
        // Set up before the sink exists, since the sink's constructor already opens the file.
        handlers.after_open = [](spdlog::filename_t const&, std::FILE* file) {
            if (file != nullptr) zorv_platform::set_close_on_exec(::fileno(file));
        };
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false, handlers);
        // Done before the sink is shared, because other threads may log through it as soon as it
        // is added.
        sink->set_formatter(line_format());
        registry().sinks->add_sink(std::move(sink));
        return std::nullopt;
    } catch (spdlog::spdlog_ex const& e) {
        // The sinks are unchanged when opening fails, so logging goes on as before.
        return std::string{e.what()};
    }
}

}  // namespace zorv::log
