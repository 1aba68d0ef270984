/*
 * Records what one logger is given by hanging an extra sink on it from construction to
 * destruction. Logging calls append to the sink's list; every query works on a copy taken under
 * the sink's own mutex, so it sees the lines up to that moment and later ones need a new call.
 */
#include "tests/support/log_capture.hpp"

#include "platform/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

namespace zorv::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> copy() const
    {
        std::lock_guard lock{lines_mutex_};
        return lines_;
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        std::lock_guard lock{lines_mutex_};
        // The payload is a view that is only valid during the call, so its text is copied.
        lines_.push_back({msg.level, std::string{msg.payload.data(), msg.payload.size()}});
    }
    void flush_() override {}

private:
    mutable std::mutex lines_mutex_;  // the base class's mutex guards only the sink calls
    std::vector<Line> lines_;
};

LogCapture::LogCapture(std::string_view module_path)
    : logger_{zorv::log::target(module_path)}, sink_{std::make_shared<Sink>()}
{
    // Added beside the sinks already there, which go on receiving the same lines.
    logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture()
{
    auto& sinks = logger_->sinks();
    // Compares by pointer, so only this object's sink goes and another capture on the same logger
    // stays.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<LogCapture::Line> LogCapture::entries() const { return sink_->copy(); }

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> texts;
    for (auto& line : entries()) {
        // `entries` returned a copy, so moving the texts out leaves the recorded lines intact.
        texts.push_back(std::move(line.text));
    }
    return texts;
}

// Each message ends with a line feed, the last one too: "a" and "b" give "a\nb\n".
std::string LogCapture::text() const
{
    std::string joined;
    for (auto const& line : lines()) {
        joined += line;
        joined += '\n';
    }
    return joined;
}

// Level and whole text must both match: "disk" does not find "disk full", which `any_contains`
// would at any level.
bool LogCapture::has(spdlog::level::level_enum level, std::string_view text) const
{
    auto const all = entries();
    return std::any_of(all.begin(), all.end(), [&](Line const& l) { return l.level == level && l.text == text; });
}

bool LogCapture::any_contains(std::string_view part) const
{
    auto const all = entries();
    return std::any_of(all.begin(), all.end(), [&](Line const& l) { return l.text.find(part) != std::string::npos; });
}

std::string LogCapture::dump() const
{
    std::string out;
    for (auto const& l : entries()) {
        // A string view of the level's name, hence the append with a length; an info line "ready"
        // becomes "info: ready".
        auto const level = spdlog::level::to_string_view(l.level);
        out.append(level.data(), level.size());
        out += ": ";
        out += l.text;
        out += '\n';
    }
    return out;
}

}  // namespace zorv::test
