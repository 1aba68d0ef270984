/*
 * Checks the rules for the shell's windows and sounds without opening a window or playing
 * anything. Labels, positions, sizes and kinds are computed from plain values and compared with
 * tables. For the sounds, RecordingSounds stands in for the output: play_system_sound tries the
 * user's file first and falls back to a theme sound, and the fake lists every attempt in order.
 * Which file a kind plays, if it plays at all, is asked of kind_sound with the settings.
 */
#include "app/shell/windows.hpp"
#include "app/shell/notices.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace zorv_lib::shell {
namespace {

TEST(WindowsTest, labelsNameAKindAndAnUnsignedNumber)
{
    struct Case {
        char const* label;
        char const* kind;
        std::optional<std::uint64_t> id;
    };
    // The text must be the kind, a hyphen and a number that takes up all the rest, so a trailing
    // space or a second hyphen spoils it. One plus sign is allowed but needs digits after it. The
    // largest number accepted is 2^64 - 1; one more gives no id instead of wrapping round to 0.
    Case const cases[] = {
        {"fileinfo-7", "fileinfo", 7},
        {"fileinfo-+7", "fileinfo", 7},
        {"player-18446744073709551615", "player", 18446744073709551615ull},
        {"player-18446744073709551616", "player", {}},  // does not fit 64 bits
        {"fileinfo-x7", "fileinfo", {}},
        {"player-", "player", {}},
        {"player-+", "player", {}},
        {"player--1", "player", {}},
        {"player-1 ", "player", {}},
        {"links-3", "fileinfo", {}},
        {"fileinfo7", "fileinfo", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(label_id(c.label, c.kind), c.id);
    }
    // Zero is an ordinary number here. The label and the route differ in their separator, so one
    // cannot be used for the other.
    EXPECT_EQ(window_label("progress", 0), "progress-0");
    EXPECT_EQ(window_route("progress", 0), "progress/0");
}

TEST(WindowsTest, newWindowsCascadeFromTheLastAndStayInTheWorkArea)
{
    // The area reaches from 0 to 1400 across and from 30 to 900 down. Its top is not 0, so a
    // result that forgets the offset shows up.
    zorv_platform::desktop::ScreenArea const area{.x = 0, .y = 30, .width = 1400, .height = 870};
    struct Case {
        char const* name;
        std::optional<std::pair<int, int>> previous;
        std::pair<int, int> size;
        std::pair<int, int> at;
    };
    // The first window is centred: (1400 - 560) / 2 = 420 across and 30 + (870 - 230) / 2 = 350
    // down. Later ones move 32 both ways, and each direction wraps on its own. From 650 the next
    // top is 682, whose bottom at 912 is past 900, so the top returns to 30 while the left side
    // still steps to 452. From 820 the right edge would be 852 + 560 = 1412, so the left side
    // returns to 0.
    Case const cases[] = {
        {"the first in the middle of the work area", std::nullopt, {560, 230}, std::pair{420, 350}},
        {"the next one step on", std::pair{420, 335}, {560, 230}, std::pair{452, 367}},
        {"past the bottom: back to the top", std::pair{420, 650}, {560, 230}, std::pair{452, 30}},
        {"past the right: back to the left", std::pair{820, 335}, {560, 230}, std::pair{0, 367}},
        {"past both: the top-left corner", std::pair{1300, 880}, {560, 230}, std::pair{0, 30}},
        {"a window above the work area comes into it", std::pair{100, -200}, {560, 230}, std::pair{132, 30}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cascade_position(c.previous, c.size, area), c.at);
    }
    // A window that grows to fit its page moves up only as far as its frame must.
    struct Grow {
        char const* name;
        zorv_platform::desktop::ScreenArea frame;
        int grows_by;
        // The new top of the frame; none means that the window is not moved.
        std::optional<int> top;
    };
    // What counts is the bottom after growing. 600 + 253 + 47 is exactly 900 and still fits; 606 +
    // 253 + 70 is 929, so the top goes up by 29 to 577. A frame of 700 + 300 cannot fit into 870
    // and starts at 30, which keeps its upper edge in view.
    Grow const grows[] = {
        {"room enough: it stays", {.x = 420, .y = 350, .width = 562, .height = 253}, 60, std::nullopt},
        {"exactly to the bottom: it stays", {.x = 420, .y = 600, .width = 562, .height = 253}, 47, std::nullopt},
        {"past the bottom: up by as much as it would cross",
         {.x = 676, .y = 606, .width = 562, .height = 253},
         70,
         577},
        {"taller than the area: at its top", {.x = 0, .y = 300, .width = 562, .height = 700}, 300, 30},
        {"a shrink never moves it", {.x = 0, .y = 600, .width = 562, .height = 253}, -100, std::nullopt},
    };
    for (auto const& g : grows) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(top_inside(g.frame, g.grows_by, area), g.top);
    }
    EXPECT_TRUE(asks_decision("fileinfo"));
    EXPECT_TRUE(asks_decision("links"));
    for (auto const* kind : {"progress", "complete", "playready", "player"}) EXPECT_FALSE(asks_decision(kind)) << kind;
}

TEST(WindowsTest, kindsHaveTheirSizesAndMinimums)
{
    struct Case {
        char const* kind;
        std::pair<int, int> size;
        std::pair<int, int> minimum;
        bool on_top;
    };
    Case const cases[] = {
        {"fileinfo", {560, 230}, {420, 100}, true},  {"links", {780, 540}, {420, 100}, true},
        {"progress", {580, 440}, {420, 100}, false}, {"complete", {560, 160}, {420, 100}, true},
        {"playready", {480, 120}, {420, 100}, true}, {"player", {900, 540}, {420, 300}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kind);
        auto const kind = window_kind(c.kind);
        // An unknown kind gives no value, so this must stop the test before the lines below read
        // it.
        ASSERT_TRUE(kind);
        EXPECT_EQ((std::pair{kind->width, kind->height}), c.size);
        EXPECT_EQ(minimum_size(*kind), c.minimum);
        EXPECT_EQ(kind->always_on_top, c.on_top);
        // The view makes this a comparison of characters; two char pointers would compare
        // addresses.
        EXPECT_EQ(kind->maximizable, std::string_view{c.kind} == "player");
    }
    // Both names are refused, so these windows cannot get a size from this table.
    EXPECT_FALSE(window_kind("main"));
    EXPECT_FALSE(window_kind("selftest"));
}

class RecordingSounds final : public SoundOutput {
public:
    zorv::Expected<void> play_file(std::string const& path) override
    {
        // Noted before the refusal, so that failed attempts appear in the list too.
        played.push_back("file " + path);
        if (refuse_files) return zorv::unexpected(std::string{"cannot decode"});
        return {};
    }
    zorv::Expected<void> play_media_file(std::string const& path) override
    {
        played.push_back("media " + path);
        if (refuse_media) return zorv::unexpected(std::string{"no decoder"});
        return {};
    }
    zorv::Expected<void> play_theme_sound(std::string const& id) override
    {
        played.push_back("theme " + id);
        return {};
    }
    bool refuse_files = false;
    // Refusing is the default here, so a refused file goes on to the theme sound unless a case
    // lets the media player take it.
    bool refuse_media = true;
    std::vector<std::string> played;
};

TEST(SoundsTest, aFileThatCannotBePlayedGivesTheKindsThemeSound)
{
    zorv::test::TempFolder folder;
    // The space inside the name must survive the trimming of the setting. The stream below is a
    // temporary, closed at the end of its statement, so the file is complete before any case looks
    // for it.
    auto const wave = (folder.path() / "a b.wav").string();
    std::ofstream{wave} << "RIFF";
    struct Case {
        char const* name;
        char const* kind;
        std::optional<std::string> file;
        bool refuse;
        std::vector<std::string> played;
        bool media_plays = false;
    };
    // A file is tried only if it exists and is not a folder; otherwise the list holds the theme
    // sound alone. A refused file goes to the media player, and the theme sound follows only if
    // that refuses too. A kind without a sound of its own, such as "other", gets the one of
    // queueStop.
    Case const cases[] = {
        {"no file", "complete", std::nullopt, false, {"theme complete"}},
        {"blank file", "failed", "   ", false, {"theme dialog-error"}},
        {"trimmed file", "complete", "  " + wave + " ", false, {"file " + wave}},
        {"missing file", "queueStart", wave + ".gone", false, {"theme message"}},
        {"a folder", "queueStop", folder.path().string(), false, {"theme dialog-warning"}},
        {"undecodable", "other", wave, true, {"file " + wave, "media " + wave, "theme dialog-warning"}},
        // An MP3: the theme player refuses it, the media player takes it, no theme sound follows.
        {"media file", "complete", wave, true, {"file " + wave, "media " + wave}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSounds sounds;
        sounds.refuse_files = c.refuse;
        sounds.refuse_media = !c.media_plays;
        play_system_sound(c.kind, c.file, sounds);
        EXPECT_EQ(sounds.played, c.played);
    }
}

TEST(SoundsTest, theSettingsChooseWhetherAndWhatAKindPlays)
{
    zorv_core::settings::Sounds sounds;
    sounds.queue_start = false;
    sounds.queue_stop = true;
    // The spaces show that the path is trimmed here already, before it reaches play_system_sound.
    sounds.failed_file = " /x.oga ";
    EXPECT_FALSE(kind_sound(sounds, "queueStart"));
    EXPECT_EQ(kind_sound(sounds, "failed")->file, "/x.oga");
    EXPECT_EQ(kind_sound(sounds, "anything")->kind, "anything");  // counts as queueStop
    // The main switch overrides the switches of the single kinds.
    sounds.enabled = false;
    EXPECT_FALSE(kind_sound(sounds, "complete"));
}

}  // namespace
}  // namespace zorv_lib::shell
