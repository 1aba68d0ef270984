// The partial file is created inside a download folder that others may write to: whatever is
// planted at its path beforehand must never redirect the download's bytes.
#include "core/engine/part_file.hpp"

#include "tests/support/files.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

namespace {

namespace engine = zorv_core::engine;
namespace fs = std::filesystem;

TEST(PartFileTest, entryPlantedAtThePartialPathIsNeverOpened)
{
    // Besides the planted entries, a folder where the file is to go.
    auto cases = zorv::test::planted_entries();
    cases.push_back({"folder", [](fs::path const& part, fs::path const&) { fs::create_directory(part); }});
    std::string const victim_bytes = "keep me as I am";
    for (auto const& c : cases) {
        for (bool const fresh : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (fresh ? ", fresh start" : ", resumed"));
            zorv::test::TempFolder temp;
            fs::create_directories(temp / "outside");
            fs::create_directories(temp / "downloads");
            std::ofstream{temp / "outside" / "victim", std::ios::binary} << victim_bytes;
            auto const part = temp / "downloads" / "s.bin.zorvpart";
            c.plant(part, temp / "outside");

            auto opened = engine::open_part_file(part, std::uint64_t{4096}, fresh);
            if (opened) {
                (void)opened->write_all_at(std::string_view{"downloaded bytes"}, 0);
            }
            EXPECT_FALSE(opened.has_value());
            EXPECT_EQ(zorv::test::file_bytes(temp / "outside" / "victim"), victim_bytes);
            EXPECT_FALSE(fs::exists(temp / "outside" / "absent"));
            EXPECT_EQ(fs::file_size(temp / "outside" / "victim"), victim_bytes.size());
        }
    }
}

TEST(PartFileTest, regularFileIsOpenedSizedAndKeptOnResume)
{
    zorv::test::TempFolder temp;
    auto const part = temp / "new" / "folder" / "s.bin.zorvpart";
    {
        auto opened = engine::open_part_file(part, std::uint64_t{10}, true);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(opened->write_all_at(std::string_view{"abc"}, 0).has_value());
    }
    EXPECT_EQ(fs::file_size(part), 10u);
    auto resumed = engine::open_part_file(part, std::uint64_t{10}, false);
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    EXPECT_EQ(zorv::test::file_bytes(part).substr(0, 3), "abc");
}

TEST(PartFileTest, roomForNeverWrapsOnAClaimedSize)
{
    constexpr std::uint64_t Max = UINT64_MAX;
    constexpr std::uint64_t Margin = engine::FreeSpaceMargin;
    struct Case {
        std::uint64_t free;
        std::uint64_t needed;
        bool room;
    };
    constexpr Case cases[] = {
        {Margin + 100, 100, true},
        {Margin + 99, 100, false},
        {Margin, 0, true},
        {Margin - 1, 0, false},
        // A claimed size near 2^64: needed + margin wrapped to a small number and passed.
        {100ull << 30, Max, false},
        {100ull << 30, Max - Margin + 1, false},
        {Max, Max, false},
        {Max, Max - Margin, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "free " << c.free << ", needed " << c.needed);
        EXPECT_EQ(engine::room_for(c.free, c.needed), c.room);
    }
}

// The sentence names the margin, so that a volume with as much free as the file needs does not
// read as a contradiction. The needed figure is its whole MiB and one more, a whole number of MiB
// included; the free one is its whole MiB.
TEST(PartFileTest, noRoomSaysTheMarginItKeeps)
{
    constexpr std::uint64_t MiB = 1'048'576;
    struct Case {
        std::uint64_t free;
        std::uint64_t needed;
        char const* text;
    };
    constexpr Case cases[] = {
        {2 * MiB + 1000, 1'258'291, "not enough disk space: 2 MB needed and 16 MB kept free, 2 MB free"},
        {10 * MiB, 4 * MiB, "not enough disk space: 5 MB needed and 16 MB kept free, 10 MB free"},
        {10 * MiB, 4 * MiB - 1, "not enough disk space: 4 MB needed and 16 MB kept free, 10 MB free"},
        {MiB - 1, 1, "not enough disk space: 1 MB needed and 16 MB kept free, 0 MB free"},
        // A server that claims a whole pebibyte.
        {16 * MiB, MiB * MiB * 1024, "not enough disk space: 1073741825 MB needed and 16 MB kept free, 16 MB free"},
        {0, UINT64_MAX, "not enough disk space: 17592186044416 MB needed and 16 MB kept free, 0 MB free"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engine::no_room_text(c.free, c.needed), c.text);
    }
}

// Many small downloads into one folder ask the volume about once a second: an answer is reused
// for the same folder while it is young and, less what it let through since, still leaves room;
// a refusal always comes from a fresh answer.
TEST(PartFileTest, volumeIsAskedAgainOnlyWhenItsLastAnswerCouldBeWrong)
{
    constexpr std::uint64_t MiB = 1'048'576;
    int asked = 0;
    std::optional<std::uint64_t> free = 100 * MiB;
    engine::RoomTest test{[&](fs::path const&) {
        ++asked;
        return free;
    }};
    auto const start = std::chrono::steady_clock::time_point{} + std::chrono::hours{1};
    using std::chrono::milliseconds;
    struct Step {
        char const* folder;
        std::uint64_t needed;
        milliseconds at;
        std::optional<std::uint64_t> volume_free;  // what the volume now says
        int asked;                                 // how often it was asked so far
        bool refused;
    };
    Step const steps[] = {
        {"a", MiB, milliseconds{0}, 100 * MiB, 1, false},
        {"a", MiB, milliseconds{500}, 100 * MiB, 1, false},
        {"b", MiB, milliseconds{500}, 100 * MiB, 2, false},   // another folder may be another volume
        {"b", MiB, milliseconds{1600}, 100 * MiB, 3, false},  // the answer grew old
        // 20 MiB free: 3 MiB leave room, then 2 MiB more would not by the old answer, so the
        // volume is asked again, and its fresh answer says there is room.
        {"b", 3 * MiB, milliseconds{3000}, 20 * MiB, 4, false},
        {"b", 2 * MiB, milliseconds{3100}, 20 * MiB, 5, false},
        // The volume filled up meanwhile: the young answer still lets a small file through ...
        {"b", MiB, milliseconds{3200}, 10 * MiB, 5, false},
        // ... but not a larger one, which is refused on the fresh answer.
        {"b", 5 * MiB, milliseconds{3300}, 10 * MiB, 6, true},
        // A volume that cannot tell refuses nothing, and its silence is not kept.
        {"c", MiB, milliseconds{3400}, std::nullopt, 7, false},
        {"c", MiB, milliseconds{3500}, std::nullopt, 8, false},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(testing::Message() << step.folder << " at " << step.at.count() << " ms");
        free = step.volume_free;
        auto const refused = test.refusal(step.folder, step.needed, start + step.at);
        EXPECT_EQ(asked, step.asked);
        EXPECT_EQ(refused.has_value(), step.refused);
        if (refused) {
            EXPECT_EQ(*refused, engine::no_room_text(10 * MiB, 5 * MiB));  // the fresh answer's figure
        }
    }
}

}  // namespace
