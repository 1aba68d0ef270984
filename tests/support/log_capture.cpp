#include "tests/support/log_capture.hpp"

#include "platform/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>

namespace zorv::test {
namespace {

constexpr std::size_t MaxLines = 1000;

}  // namespace

LogCapture::LogCapture(std::string_view module_path)
    : logger_{zorv::log::target(module_path)}, sink_{std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(MaxLines)}
{
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture()
{
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const
{
    auto formatted = std::static_pointer_cast<spdlog::sinks::ringbuffer_sink_mt>(sink_)->last_formatted();
    for (auto& line : formatted) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
    }
    return formatted;
}

std::string LogCapture::text() const
{
    std::string joined;
    for (auto const& line : lines()) {
        joined += line;
        joined += '\n';
    }
    return joined;
}

}  // namespace zorv::test
