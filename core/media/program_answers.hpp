// What outside program files answered about themselves (does this yt-dlp accept an option, does
// this ffmpeg list an encoder), kept so that each file is asked once rather than once per run:
//
//   auto const stamp = program_answers::stamp_of(program);          // on the blocking pool
//   if (auto known = program_answers::shared().recall(program, *stamp, "question")) ...
//   program_answers::shared().remember(program, *stamp, "question", answer);  // blocking pool
//
// An answer belongs to the file as it is: its absolute path, size and modification time. A file
// replaced by an update is a new file and is asked again. The process's book is kept in the data
// folder ("program-answers.json") once the opening names it, so a new process does not ask again;
// before that, and when the file cannot be written, answers live in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::program_answers {

namespace fs = std::filesystem;

inline constexpr std::string_view FileName = "program-answers.json";
// A book holds at most this many answers; the oldest go first. Its file is read only up to
// `MaxFileBytes`: a larger one is treated as empty and rewritten.
inline constexpr std::size_t MaxAnswers = 64;
inline constexpr std::size_t MaxFileBytes = 64 * 1024;

// A program file as it is now.
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // the file system's modification time, in its clock's ticks
    bool operator==(Stamp const&) const = default;
};

// The file's stamp; none when it cannot be read (missing, no permission). Touches the disk.
std::optional<Stamp> stamp_of(fs::path const& program);

// One answer as the book stores it.
struct Answer {
    std::string program;  // the absolute path
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::string question;
    bool answer = false;
};

// Answers by program file and question; safe to use from several threads. `keep_in` and
// `remember` touch the disk: call them off the event loop.
class Book {
public:
    Book() = default;
    Book(Book const&) = delete;
    Book& operator=(Book const&) = delete;

    // From now on the answers are kept in `file`: what it holds is read (an unreadable or
    // malformed file counts as empty), and the answers already known are kept beside it.
    void keep_in(fs::path file);
    // The answer `program` (as `stamp` shows it) gave to `question`; none when it was not asked.
    std::optional<bool> recall(fs::path const& program, Stamp const& stamp, std::string_view question) const;
    // Notes the answer, replacing an older one of the same program path and question, and writes
    // the file when one is kept (a failed write leaves the answer in memory, with a warning).
    void remember(fs::path const& program, Stamp const& stamp, std::string_view question, bool answer);

private:
    mutable std::mutex mutex_;
    std::mutex write_mutex_;
    std::optional<fs::path> file_;
    std::vector<Answer> answers_;
};

// The process's book; the opening keeps it in the data folder.
Book& shared();

// The absolute form of `program` (as given when it cannot be made absolute), the book's key.
fs::path absolute_program(fs::path const& program);

// What a caller needs before asking `program` (absolute) `question`: the file's stamp now, and
// the shared book's answer for that stamp (none when the file cannot be read or was not asked).
// Touches the disk.
struct Recalled {
    std::optional<Stamp> stamp;
    std::optional<bool> answer;
};
Recalled recall_now(fs::path const& program, std::string_view question);

// The text of a book's file and its reading; reading refuses more than `MaxFileBytes` and keeps
// at most `MaxAnswers` (the last ones).
std::string to_text(std::vector<Answer> const& answers);
std::optional<std::vector<Answer>> from_text(std::string_view text);

}  // namespace zorv_core::media::program_answers
