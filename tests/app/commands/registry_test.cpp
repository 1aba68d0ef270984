// The faces a row names: filed by type in the registry, found for the row in the order it names
// them, kept by a task until it is over, and the stand-ins a registry starts with.
#include "app/commands/registry.hpp"

#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/base/rt.hpp"

#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zorv_lib::commands {
namespace {

struct Note {
    std::string text;
};
struct Tally {
    int count = 0;
};

TEST(FaceRegistry, filesEachFaceUnderItsTypeAndWhetherItMayBeChanged)
{
    Registry faces;
    auto const writable = std::make_shared<Note>(Note{"writable"});
    faces.put(writable);
    // A row that only reads is given the face filed for writing; one filed to be read only is
    // given to no row that writes.
    EXPECT_EQ(faces.find<Note const>(), writable);
    EXPECT_EQ(faces.find<Note>(), writable);
    faces.put(std::make_shared<Tally const>(Tally{3}));
    EXPECT_EQ(faces.find<Tally const>()->count, 3);
    EXPECT_EQ(faces.find<Tally>(), nullptr);

    // A face put in the place of another replaces it; a null one takes it away.
    faces.put(std::make_shared<Note>(Note{"second"}));
    EXPECT_EQ(faces.find<Note const>()->text, "second");
    faces.put(std::shared_ptr<Note>{});
    EXPECT_EQ(faces.find<Note const>(), nullptr);
    EXPECT_EQ(faces.find<Tally const>()->count, 3) << "the other types stay as they were";
}

TEST(FaceRegistry, aBundleIsFiledMemberByMemberUnderEachMembersType)
{
    struct Bundle {
        std::shared_ptr<Note> note;
        std::shared_ptr<Tally const> tally;
    };
    Registry faces;
    faces.put(std::make_shared<Tally>(Tally{1}));
    faces.put_each(Bundle{.note = std::make_shared<Note>(Note{"n"}), .tally = std::make_shared<Tally const>(Tally{2})});
    EXPECT_EQ(faces.find<Note>()->text, "n");
    EXPECT_EQ(faces.find<Tally const>()->count, 2) << "the bundle's read-only tally is found first";
    EXPECT_EQ(faces.find<Tally>()->count, 1) << "and the writable one filed before stays";
    // A bundle without one of its faces takes away the one filed before.
    faces.put_each(Bundle{.note = {}, .tally = {}});
    EXPECT_EQ(faces.find<Note>(), nullptr);
    EXPECT_EQ(faces.find<Tally const>()->count, 1);
}

// Rows that name faces after their arguments, answering what they were given.
Table naming_rows()
{
    Table table;
    table.plain("get_download",
                [](Call const&, IdArgs const& a, Note const& note, Tally& tally) -> zorv::Expected<std::string> {
                    ++tally.count;
                    return answer(note.text + " " + std::to_string(a.id) + " " + std::to_string(tally.count));
                });
    table.plain("play_status",
                [](Call const&, NoArgs, zorv_core::play::PlayServer&, Note const&) -> zorv::Expected<void> {
                    return null_answer();
                });
    return table;
}

TEST(FaceLookup, aRowIsGivenItsFacesOrTheSentenceOfTheFirstThatIsMissing)
{
    auto faces = std::make_shared<Registry>();
    auto const tally = std::make_shared<Tally>();
    CommandFixture fixture{naming_rows(), faces};
    // The arguments are read first; then the faces, in the order the row names them.
    EXPECT_EQ(fixture.text("get_download", "{}"), "command get_download missing required key id");
    EXPECT_EQ(fixture.text("get_download", R"({"id":7})"), ManagerMissing);
    faces->put(std::make_shared<Note const>(Note{"note"}));
    EXPECT_EQ(fixture.text("get_download", R"({"id":7})"), ManagerMissing) << "the tally is still missing";
    EXPECT_EQ(fixture.text("play_status", "null"), PlayerMissing) << "the player's state comes first and is missing";
    faces->put(tally);
    EXPECT_EQ(fixture.text("get_download", R"({"id":7})"), R"("note 7 1")");
    EXPECT_EQ(tally->count, 1) << "the row changed the face that was filed";
    EXPECT_EQ(fixture.text("play_status", "null"), PlayerMissing);
}

// A task holds the faces it found until it is over: one filed in their place meanwhile changes
// nothing for it, and the old face goes once the task is done.
TEST(FaceLookup, aTaskKeepsTheFacesItFoundUntilItIsOver)
{
    auto [resume, resumed] = zorv_core::rt::channel<int>();
    auto waits = std::make_shared<zorv_core::rt::Receiver<int>>(std::move(resumed));
    auto started = std::make_shared<std::promise<void>>();
    Table table;
    table.async("zip_preview",
                [waits, started](Call, NoArgs, Note const& note) -> rt::Task<zorv::Expected<std::string>> {
                    started->set_value();
                    auto const got = co_await waits->receive();
                    co_return answer(note.text + (got ? " resumed" : " dropped"));
                });
    auto faces = std::make_shared<Registry>();
    auto first = std::make_shared<Note const>(Note{"first"});
    std::weak_ptr<Note const> const watched = first;
    faces->put(std::move(first));
    CommandFixture fixture{std::move(table), faces};

    std::promise<Answer> answered;
    ASSERT_TRUE(
        fixture.dispatcher.invoke("zip_preview", {}, Payload{}, [&](Answer a) { answered.set_value(std::move(a)); }));
    started->get_future().wait();
    faces->put(std::make_shared<Note const>(Note{"second"}));
    EXPECT_FALSE(watched.expired()) << "the waiting task still holds the face it was given";
    resume.send(1);
    EXPECT_EQ(text_of(answered.get_future().get()), R"("first resumed")");
    EXPECT_TRUE(zorv::test::eventually([&] { return watched.expired(); }));
}

// Without a desktop, the window rows answer as if no window were there: nothing to quit, close or
// read, and no window to open.
TEST(CommandsWithoutWindows, answerAsIfNoWindowWereThere)
{
    CommandFixture fixture;
    struct Case {
        char const* name;
        char const* args;
        char const* answer;
    };
    Case const cases[] = {
        {"quit_app", R"({"confirmed":true})", "null"},
        {"release_main_window", "null", "null"},
        {"main_question", R"({"open":true})", "null"},
        {"close_window", R"({"label":"progress-1"})", "null"},
        {"open_window", R"({"kind":"options"})", "no windows can be shown"},
        {"read_clipboard_text", "null", R"("")"},
        {"set_ui_language", R"({"code":"de"})", "null"},
        {"play_sound", R"({"kind":"complete"})", "null"},
        {"selftest_eval", R"({"label":"main","js":"1"})", "self-test only"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixture.text(c.name, c.args), c.answer);
    }
}

}  // namespace
}  // namespace zorv_lib::commands
