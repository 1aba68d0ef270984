// A file answer of a running download, as the loopback server asks for it: what is on disk at the
// asked position goes out at once, however little, and a position in a hole waits for its first
// bytes only, with the transfer told to fetch there first.
#include "core/play/respond.hpp"

#include "tests/core/play/play_downloads.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace play = zorv_core::play;
namespace rt = zorv_core::rt;
namespace segments = zorv_core::segments;
namespace store = zorv_core::store;

constexpr std::uint64_t Size = 1'000'000;
constexpr std::uint64_t Hole = 524'288;  // the second range starts here, nothing of it written

class RespondWaits : public zorv::test::PlayDownloadsFixture {
protected:
    RespondWaits()
    {
        auto record = play_record(1, store::DownloadKind::http, "movie.mp4");
        record.size = Size;
        record.temp_path = part.string();
        zorv::test::write_file(part, content.substr(0, Written));
        add(record);
        run = give_run(1);
        table = std::make_shared<segments::SharedSegmentTable>();
        run->play_focus.set_table(table);
        set_written(Written, 0);
    }

    // The first range holds `first` bytes from 0, the second `second` bytes from `Hole`; the part
    // file holds exactly those.
    void set_written(std::uint64_t first, std::uint64_t second)
    {
        std::string bytes(Size, '\0');
        std::copy_n(content.begin(), first, bytes.begin());
        std::copy_n(content.begin() + Hole, second, bytes.begin() + Hole);
        zorv::test::write_file(part, bytes);
        segments::Segment a;
        a.end = Hole - 1;
        a.downloaded = first;
        a.connection = 0;
        segments::Segment b;
        b.start = Hole;
        b.end = Size - 1;
        b.downloaded = second;
        b.connection = 1;
        b.id = 1;
        std::lock_guard lock{table->mutex};
        table->table.list = {a, b};
    }

    rt::JoinHandle<play::Reply> ask(std::uint64_t first, rt::CancelToken token)
    {
        play::PlayRequest request{.download_id = 1,
                                  .route = play::PlayRoute{play::PlayRoute::File{}},
                                  .first = first,
                                  .last = std::nullopt,
                                  .max_piece = play::LoopbackPieceBytes,
                                  .streamed = true};
        return runtime.spawn(play::respond(session, server, request, std::move(token)));
    }

    // Whether the transfer is asked to fetch at `position` before anything else.
    bool wanted_first(std::uint64_t position)
    {
        auto const wanted = run->play_focus.wanted_positions();
        return !wanted.empty() && wanted.front() == position;
    }

    static constexpr std::uint64_t Written = 102'400;  // less than the short-read threshold
    std::string const content = zorv::test::Resource::generated(Size).bytes();
    std::filesystem::path const part = temp / "movie.mp4.zorvpart";
    std::shared_ptr<zorv_core::engine::DownloadRun> run;
    segments::SharedTable table;
};

struct Expected {
    std::uint16_t status;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

void expect_answer(play::Reply const& reply, Expected const& expected, std::string const& content,
                   std::string const& name)
{
    EXPECT_EQ(reply.status, expected.status) << name;
    if (expected.status != 206) return;
    EXPECT_EQ(reply.first, expected.first) << name;
    EXPECT_EQ(reply.last, expected.first + expected.length - 1) << name;
    EXPECT_EQ(reply.size.kind, play::ReplySize::Kind::Total) << name;
    EXPECT_TRUE(reply.body == content.substr(expected.first, expected.length)) << name << ": " << reply.body.size();
}

// A request whose token is cancelled before it starts may not wait even once: what it gets tells
// whether the bytes it asks for were answered without waiting.
TEST_F(RespondWaits, WrittenBytesGoAtOnceAndAHoleWaitsAtItsPosition)
{
    struct AtOnceCase {
        char const* name;
        std::uint64_t first;
        Expected answer;
    };
    AtOnceCase const cases[] = {
        {"from the start: the contiguous 100 KiB", 0, {206, 0, Written}},
        {"within the written bytes: the rest of them", 60'000, {206, 60'000, Written - 60'000}},
        {"the last written byte", Written - 1, {206, Written - 1, 1}},
        {"the first missing byte", Written, {499}},
        {"in the hole after the first range", 300'000, {499}},
    };
    for (auto const& c : cases) {
        rt::CancelToken token;
        token.cancel();
        expect_answer(ask(c.first, token).wait(), c.answer, content, c.name);
        EXPECT_TRUE(wanted_first(c.first)) << c.name;
    }
}

TEST_F(RespondWaits, AnAnswerInAHoleGoesWithItsFirstBytes)
{
    struct ArrivalCase {
        char const* name;
        std::uint64_t first;
        std::uint64_t arrives;  // bytes written at the second range's start while it waits
        Expected answer;
    };
    ArrivalCase const cases[] = {
        {"a seek to where the second range starts", Hole, 4096, {206, Hole, 4096}},
        {"a seek a little into it", Hole + 1000, 70'000, {206, Hole + 1000, 69'000}},
    };
    for (auto const& c : cases) {
        set_written(Written, 0);
        auto answer = ask(c.first, rt::CancelToken{});
        ASSERT_TRUE(zorv::test::eventually([&] { return wanted_first(c.first); })) << c.name;
        EXPECT_FALSE(answer.finished()) << c.name;
        set_written(Written, c.arrives);
        expect_answer(answer.wait(), c.answer, content, c.name);
    }
}

// The transfer ends while the answer waits: the part file becomes the finished file, and the
// answer reads the piece from there.
TEST_F(RespondWaits, ADownloadThatCompletesWhileAnAnswerWaitsAnswersFromTheFinishedFile)
{
    auto answer = ask(Hole, rt::CancelToken{});
    ASSERT_TRUE(zorv::test::eventually([&] { return wanted_first(Hole); }));
    zorv::test::write_file(temp / "movie.mp4", content);
    std::filesystem::remove(part);
    expect_answer(answer.wait(), {206, Hole, Size - Hole}, content, "completed");
}

}  // namespace
