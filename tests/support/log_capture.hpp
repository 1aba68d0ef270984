// Captures the log lines of one module path for the life of the object, so that a test can
// check what was logged (and that a secret was not).
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test {

class LogCapture {
public:
    explicit LogCapture(std::string_view module_path);
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // The captured messages, one per line, without time, level or module path.
    std::vector<std::string> lines() const;
    // Every captured message joined by line breaks.
    std::string text() const;

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace zorv::test
