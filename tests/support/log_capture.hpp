// Captures the log lines of one module path for the life of the object, so that a test can
// check what was logged, at which level, and that a secret was not.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test {

class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;  // the message, without time, level or module path
    };

    explicit LogCapture(std::string_view module_path);
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // The captured lines in the order they were logged.
    std::vector<Line> entries() const;
    // The captured messages, one per line.
    std::vector<std::string> lines() const;
    // Every captured message joined by line breaks.
    std::string text() const;
    // Whether a line at `level` reads exactly `text`.
    bool has(spdlog::level::level_enum level, std::string_view text) const;
    // Whether some line holds `part`.
    bool any_contains(std::string_view part) const;
    // "level: message" per line, for a failure message.
    std::string dump() const;

private:
    class Sink;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace zorv::test
