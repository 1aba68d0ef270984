// What happened to one download, in words a user can follow: retries, the size learned, resumes,
// the end. The detail view shows it. Lines are stamped with the local clock time (hours,
// minutes, seconds) and the oldest drop out past MaxLines, so a download that retries for days
// keeps a bounded log. The same lines reach the program log at debug level (target
// zorv_core::engine) for reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::engine {

class DownloadLog {
public:
    static constexpr std::size_t MaxLines = 300;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Starts with the lines of the download's earlier runs (the oldest beyond 300 are dropped).
    explicit DownloadLog(std::vector<std::string> earlier = {}, Clock clock = std::chrono::system_clock::now);

    // Appends one line; a text with line breaks stays one entry.
    void push(std::string_view text);
    void push_str(std::string_view text) { push(text); }
    void push_text(std::string const& text) { push(text); }
    void push_string(std::string text) { push(text); }

    // A copy of every line, oldest first.
    std::vector<std::string> lines() const;

private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// "%H:%M:%S" of an instant in the local time zone.
std::string local_time_of_day(std::chrono::system_clock::time_point when);

}  // namespace zorv_core::engine
