#include "core/media/program_answers.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/json_record.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace zorv_core::media::program_answers {

constexpr auto json_record(json::Tag<Answer>)
{
    return json::record<Answer>("Answer", json::field<&Answer::program>("program"), json::field<&Answer::size>("size"),
                                json::field<&Answer::modified>("modified"), json::field<&Answer::question>("question"),
                                json::field<&Answer::answer>("answer"));
}

namespace {

auto const& answers_log() { return zorv::log::logger<"zorv_core::media::program_answers">(); }

struct AnswersFile {
    std::vector<Answer> answers{};
};

constexpr auto json_record(json::Tag<AnswersFile>)
{
    return json::record<AnswersFile>("AnswersFile", json::field<&AnswersFile::answers>("answers"));
}

std::vector<Answer> read_book(fs::path const& file)
{
    std::error_code ec;
    auto const size = fs::file_size(file, ec);
    if (ec || size > MaxFileBytes) return {};
    std::ifstream in{file, std::ios::binary};
    if (!in) return {};
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    text.assign(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
    if (in.bad()) return {};
    auto read = from_text(text);
    if (!read) {
        answers_log()->debug("{} is not a book of program answers; it will be rewritten", file.string());
        return {};
    }
    return std::move(*read);
}

bool same_entry(Answer const& a, Answer const& b) { return a.program == b.program && a.question == b.question; }

}  // namespace

std::optional<Stamp> stamp_of(fs::path const& program)
{
    std::error_code error;
    auto const size = fs::file_size(program, error);
    if (error) return std::nullopt;
    auto const modified = fs::last_write_time(program, error);
    if (error) return std::nullopt;
    return Stamp{.size = size, .modified = static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

fs::path absolute_program(fs::path const& program)
{
    std::error_code ec;
    auto absolute = fs::absolute(program, ec);
    return ec ? program : absolute;
}

Recalled recall_now(fs::path const& program, std::string_view question)
{
    Recalled recalled{.stamp = stamp_of(program), .answer = std::nullopt};
    if (recalled.stamp) recalled.answer = shared().recall(program, *recalled.stamp, question);
    return recalled;
}

std::string to_text(std::vector<Answer> const& answers) { return json::to_text(AnswersFile{.answers = answers}); }

std::optional<std::vector<Answer>> from_text(std::string_view text)
{
    if (text.size() > MaxFileBytes) return std::nullopt;
    auto read = json::from_text<AnswersFile>(text);
    if (!read) return std::nullopt;
    auto& answers = read->answers;
    if (answers.size() > MaxAnswers) {
        answers.erase(answers.begin(), answers.end() - static_cast<std::ptrdiff_t>(MaxAnswers));
    }
    return std::move(answers);
}

void Book::keep_in(fs::path file)
{
    auto stored = read_book(file);
    std::lock_guard const hold{mutex_};
    // What this process learnt before the file was named stays, newer than what the file says.
    for (auto& known : answers_) {
        std::erase_if(stored, [&](Answer const& old) { return same_entry(old, known); });
        stored.push_back(std::move(known));
    }
    if (stored.size() > MaxAnswers) {
        stored.erase(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(MaxAnswers));
    }
    answers_ = std::move(stored);
    file_ = std::move(file);
}

std::optional<bool> Book::recall(fs::path const& program, Stamp const& stamp, std::string_view question) const
{
    auto const key = program.string();
    std::lock_guard const hold{mutex_};
    for (auto const& known : answers_) {
        if (known.program == key && known.question == question && known.size == stamp.size &&
            known.modified == stamp.modified) {
            return known.answer;
        }
    }
    return std::nullopt;
}

void Book::remember(fs::path const& program, Stamp const& stamp, std::string_view question, bool answer)
{
    Answer entry{.program = program.string(),
                 .size = stamp.size,
                 .modified = stamp.modified,
                 .question = std::string{question},
                 .answer = answer};
    std::lock_guard const writing{write_mutex_};  // files written in the order of the answers
    std::optional<fs::path> file;
    std::string text;
    {
        std::lock_guard const hold{mutex_};
        std::erase_if(answers_, [&](Answer const& old) { return same_entry(old, entry); });
        answers_.push_back(std::move(entry));
        if (answers_.size() > MaxAnswers) answers_.erase(answers_.begin());
        if (!file_) return;
        file = file_;
        text = to_text(answers_);
    }
    // Two processes of one data folder may both write: each write is whole, and the loser's
    // answer is only asked again.
    if (auto written = zorv_platform::write_file_atomically(*file, text); !written) {
        answers_log()->debug("cannot keep the programs' answers in {}: {}", file->string(), written.error());
    }
}

Book& shared()
{
    static Book book;
    return book;
}

}  // namespace zorv_core::media::program_answers
