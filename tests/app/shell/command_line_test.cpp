#include "app/shell/command_line.hpp"

#include "app/shell/i18n.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv_lib::shell {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLineTest, optionsAddressesAndLinksMakeTheLaunchArguments)
{
    struct Case {
        char const* name;
        Words args;
        // Fields a row does not name keep their defaults, so the comparison also shows that
        // nothing else was set.
        LaunchArgs expected;
    };
    // The words are read from left to right, and an option with a value takes the next word
    // unseen: --dir --silent sets the folder to --silent and leaves silent off. A bare word needs
    // a known scheme to count as an address, while the word after --add is taken as it is.
    Case const cases[] = {
        {"silent add into a folder with a name",
         {"https://example.com/a.iso", "--dir", "/tmp/d", "--name", "b.iso", "--silent"},
         {.urls = {"https://example.com/a.iso"}, .dir = "/tmp/d", .name = "b.iso", .silent = true}},
        {"queue two, then start the queue",
         {"--queue", "http://a/1", "ftp://b/2", "--start-queue"},
         {.urls = {"http://a/1", "ftp://b/2"}, .queue = true, .start_queue = true}},
        {"capital scheme kept as written", {"HTTPS://Example.com/X"}, {.urls = {"HTTPS://Example.com/X"}}},
        {"no scheme: ignored, but taken after --add",
         {"example.com/a", "--add", "example.com/b"},
         {.urls = {"example.com/b"}}},
        {"a value option takes the next argument whatever it is", {"--dir", "--silent"}, {.dir = "--silent"}},
        {"a value option at the end clears its field", {"--dir", "/a", "--dir"}, {}},
        {"--add at the end adds nothing", {"--add"}, {}},
        {"letter case of options matters", {"/D", "http://x/y"}, {.urls = {"http://x/y"}}},
        {"short forms",
         {"/d", "u1", "-d", "u2", "/p", "D", "/f", "F", "/n", "/a", "/s"},
         {.urls = {"u1", "u2"}, .dir = "D", .name = "F", .silent = true, .queue = true, .start_queue = true}},
        {"background forms", {"/onboot"}, {.background = true}},
        {"minimized", {"--minimized"}, {.background = true}},
        {"the last referer wins, from an option or a link",
         {"--referer", "r1", "zorv://open?url=http%3A%2F%2Fa%2Fb&referrer=r%202", "http://c/d"},
         {.urls = {"http://a/b", "http://c/d"}, .referer = "r 2"}},
        {"a link without an address adds nothing", {"zorv://open?referer=x"}, {}},
        {"later values replace earlier ones", {"--name", "a", "--name", "b"}, {.name = "b"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const got = parse_args(c.args);
        // The addresses are compared on their own first because gtest prints a list of strings
        // readably.
        EXPECT_EQ(got.urls, c.expected.urls);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CommandLineTest, linksGiveTheirDecodedAddressAndPage)
{
    struct Case {
        char const* link;
        // Empty when the link has no url key at all. A key without a value still gives a link,
        // with an empty address.
        std::optional<DeepLink> expected;
    };
    // A plus sign becomes a space, empty parts between two & are passed over, and the last url
    // wins. Both spellings referrer and referer are taken. Keys must be in lower case, and what
    // follows # is not searched.
    Case const cases[] = {
        {"ZORV://open?url=https%3A%2F%2Fa.example%2Fx%3Fq%3D1&referrer=https%3A%2F%2Fpage",
         DeepLink{"https://a.example/x?q=1", "https://page"}},
        {"zorv://x?url=a&url=b", DeepLink{"b", std::nullopt}},
        {"zorv://x?url=a+b&&referer=", DeepLink{"a b", ""}},
        {"zorv://x?url", DeepLink{"", std::nullopt}},
        {"zorv://open?referer=x", std::nullopt},
        {"zorv://open#url=a", std::nullopt},
        {"zorv://open?URL=a", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_TRUE(is_deep_link(c.link));
        EXPECT_EQ(parse_deep_link(c.link), c.expected);
    }
    EXPECT_FALSE(is_deep_link("zorv:/x"));
    EXPECT_FALSE(is_deep_link("https://zorv://"));
}

TEST(CommandLineTest, aLaterStartAsksForOneThing)
{
    using Action = SecondStart::Action;
    struct Case {
        Words argv;
        Action action;
    };
    // Here the first word is the program's own name and is not an argument. A link alone is
    // deep_link, but with --silent beside it the start becomes an add. --dir alone brings nothing
    // to add, so the main window is shown.
    Case const cases[] = {
        {{"/usr/bin/zorv"}, Action::show_main},
        {{}, Action::show_main},
        {{"zorv", "--background"}, Action::nothing},
        {{"zorv", "zorv://open?url=http%3A%2F%2Fa"}, Action::deep_link},
        {{"zorv", "zorv://open?url=http%3A%2F%2Fa", "--silent"}, Action::add},
        {{"zorv", "--start-queue"}, Action::add},
        {{"zorv", "--add", "u", "--background"}, Action::add},
        {{"zorv", "--dir", "/x"}, Action::show_main},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        EXPECT_EQ(second_start(c.argv).action, c.action);
    }
}

class RecordingAdds final : public OutsideAdds {
public:
    zorv::Expected<void> add(zorv_core::adds::AddRequest request, bool direct, std::string_view source) override
    {
        log.push_back(std::string{direct ? "direct " : "pending "} + std::string{source} + " " + request.url + " " +
                      request.save_dir.value_or("-") + " " + (request.start_now ? "start" : "wait") + " " +
                      request.queue_id.value_or("-"));
        // The call is logged before it is refused, so a refused add still stands in the log, just
        // ahead of its error.
        if (request.url.starts_with("bad")) return zorv::unexpected(std::string{"Zorv is paused: work is in progress"});
        return {};
    }
    zorv::Expected<void> start_main_queue() override
    {
        log.emplace_back("start main");
        return {};
    }
    void report_error(std::string message) override { log.push_back("error " + message); }
    std::vector<std::string> log;
};

TEST(CommandLineTest, addressesGoToTheAddOrThePendingWindowAndRefusalsAreReported)
{
    i18n::load_table("en");
    struct Case {
        char const* name;
        Words args;
        Words log;
    };
    // --queue puts the address into the queue main and does not start it, even with --silent. The
    // word bad has no scheme and gets through the parse only after --add.
    Case const cases[] = {
        {"silent adds and starts", {"--silent", "--dir", "/d", "http://a/1"}, {"direct cli http://a/1 /d start -"}},
        {"queue wins over silent", {"--silent", "--queue", "http://a/1"}, {"direct cli http://a/1 - wait main"}},
        {"neither: the pending window", {"http://a/1"}, {"pending cli http://a/1 - start -"}},
        {"a refusal is reported and the next is added",
         {"--silent", "--add", "bad", "http://a/2", "--start-queue"},
         {"direct cli bad - start -", "error Cannot add bad: Zorv is paused: work is in progress",
          "direct cli http://a/2 - start -", "start main"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAdds adds;
        // The result is true in the row with a refusal as well; a refused address is known only
        // through report_error.
        EXPECT_TRUE(add_from_outside(parse_args(c.args), "cli", adds));
        EXPECT_EQ(adds.log, c.log);
    }
}

TEST(CommandLineTest, theRefusalIsTranslatedWithItsError)
{
    i18n::load_table("de");
    RecordingAdds adds;
    Words const args{"--silent", "--add", "bad"};
    (void)add_from_outside(parse_args(args), "cli", adds);
    ASSERT_EQ(adds.log.size(), 2u);
    // Both the sentence and the error inside it are translated. The address comes first in German,
    // so the table has to decide where it stands.
    EXPECT_EQ(adds.log[1], "error bad kann nicht hinzugefügt werden: Zorv ist pausiert: Arbeit läuft");
    // The table outlives the test, so English is put back for those that run after it.
    i18n::load_table("en");
}

}  // namespace
}  // namespace zorv_lib::shell
