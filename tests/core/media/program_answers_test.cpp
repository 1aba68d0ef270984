#include "core/media/program_answers.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace answers = zorv_core::media::program_answers;
namespace fs = std::filesystem;

// A book kept in a file answers a later book (a later process) reading that file, for the same
// program file only: another size or modification time, or another question, is not answered.
TEST(ProgramAnswers, aKeptAnswerHoldsForTheSameFileOnly)
{
    zorv::test::TempFolder temp;
    auto const file = temp / "answers.json";
    answers::Stamp const stamp{.size = 1200, .modified = 77};
    {
        answers::Book book;
        book.keep_in(file);
        book.remember("/opt/yt-dlp", stamp, "knows --x", true);
        book.remember("/opt/yt-dlp", stamp, "knows --y", false);
        book.remember("/opt/yt-dlp", stamp, "knows --x", false);  // asked again: the new answer wins
    }
    answers::Book later;
    later.keep_in(file);
    EXPECT_EQ(later.recall("/opt/yt-dlp", stamp, "knows --x"), false);
    EXPECT_EQ(later.recall("/opt/yt-dlp", stamp, "knows --y"), false);
    EXPECT_EQ(later.recall("/opt/yt-dlp", stamp, "knows --z"), std::nullopt);
    EXPECT_EQ(later.recall("/opt/yt-dlp", {.size = 1201, .modified = 77}, "knows --x"), std::nullopt);
    EXPECT_EQ(later.recall("/opt/yt-dlp", {.size = 1200, .modified = 78}, "knows --x"), std::nullopt);
    EXPECT_EQ(later.recall("/usr/bin/yt-dlp", stamp, "knows --x"), std::nullopt);

    // What a book learnt before it was given a file stays beside what the file holds.
    answers::Book early;
    early.remember("/opt/ffmpeg", stamp, "lists", true);
    early.keep_in(file);
    EXPECT_EQ(early.recall("/opt/ffmpeg", stamp, "lists"), true);
    EXPECT_EQ(early.recall("/opt/yt-dlp", stamp, "knows --y"), false);
}

// A damaged, foreign or oversized file counts as empty and is replaced by the next answer; a
// file of many answers keeps the newest ones.
TEST(ProgramAnswers, aBadFileIsEmptyAndTheBookStaysSmall)
{
    zorv::test::TempFolder temp;
    auto const file = temp / "answers.json";
    answers::Stamp const stamp{.size = 1, .modified = 2};
    for (std::string const& text : {std::string{"{\"answers\": [{\"program\": 3}]}"}, std::string{"not json"},
                                    "{\"answers\":[" + std::string(answers::MaxFileBytes, ' ') + "]}"}) {
        SCOPED_TRACE(text.substr(0, 30));
        zorv::test::write_file(file, text);
        answers::Book book;
        book.keep_in(file);
        EXPECT_EQ(book.recall("/p", stamp, "q"), std::nullopt);
        book.remember("/p", stamp, "q", true);
        answers::Book reread;
        reread.keep_in(file);
        EXPECT_EQ(reread.recall("/p", stamp, "q"), true);
    }

    answers::Book many;
    many.keep_in(file);
    for (std::size_t i = 0; i < answers::MaxAnswers + 5; ++i) {
        many.remember("/p" + std::to_string(i), stamp, "q", true);
    }
    answers::Book reread;
    reread.keep_in(file);
    EXPECT_EQ(reread.recall("/p0", stamp, "q"), std::nullopt);
    EXPECT_EQ(reread.recall("/p" + std::to_string(answers::MaxAnswers + 4), stamp, "q"), true);
    auto const stored = answers::from_text(zorv::test::file_bytes(file));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), answers::MaxAnswers);
}

}  // namespace
