#include "core/ipc/messages.hpp"

#include "core/base/json_value.hpp"
#include "core/settings/capture_rule.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_service.hpp"
#include "core/stats/state.hpp"
#include "core/status/remote_status.hpp"
#include "tests/core/ipc/channel_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zt = zorv::test;
namespace ipc = zorv_core::ipc;
namespace zm = zorv_core::manager;
namespace json = zorv_core::json;

namespace {

class IpcMessages : public zt::ChannelTest {
protected:
    template <class V>
    std::size_t count(std::vector<zm::ManagerEvent> const& list)
    {
        return only<V>(list).size();
    }

    // The configuration object the extensions get now.
    json::Value config(std::string_view language = "", bool paused = false) const
    {
        return zm::config_payload(mgr->settings(), language, paused);
    }
};

}  // namespace

// A ping echoes its id whatever its type, with the members in byte order.
TEST_F(IpcMessages, aPingEchoesItsId)
{
    listen();
    auto client = authenticated();
    struct Row {
        char const* request;
        char const* answer;
    };
    Row const rows[] = {
        {R"({"type":"ping"})", R"({"appVersion":"1.0.0","id":null,"type":"pong"})"},
        {R"({"type":"ping","id":"r1"})", R"({"appVersion":"1.0.0","id":"r1","type":"pong"})"},
        {R"({"id":{"z":1,"a":[2]},"type":"ping"})", R"({"appVersion":"1.0.0","id":{"a":[2],"z":1},"type":"pong"})"},
        {R"({"type":"ping","id":[1,"x",null]})", R"({"appVersion":"1.0.0","id":[1,"x",null],"type":"pong"})"},
        {R"({"type":"ping","id":2.5})", R"({"appVersion":"1.0.0","id":2.5,"type":"pong"})"},
    };
    for (auto const& row : rows) {
        client.send(row.request);
        EXPECT_EQ(client.read_line(), row.answer) << row.request;
    }
}

// Messages that name no kind get nothing and change nothing; `show` brings the main window
// forward and gets no answer either.
TEST_F(IpcMessages, unknownKindsGetNothingAndShowOnlyShowsTheWindow)
{
    listen();
    auto client = authenticated();
    events();
    for (auto const* message : {R"({"type":"PING"})", R"({"type":"pingx"})", R"({"type":7})", R"({"id":1})",
                                R"(["ping"])", R"("ping")", "null", R"({"type":""})", R"({"type":"verdict"})"}) {
        client.send(message);
    }
    client.send(R"({"type":"show","id":3})");
    EXPECT_TRUE(lines_before_pong(client).empty());
    // The opening's queue list goes out on a progress tick, which a busy machine may run only
    // after the first look at the events: it is the manager's, not an answer to a message.
    auto const sent = events();
    EXPECT_EQ(count<zm::ManagerEvent::ShowMain>(sent), 1U);
    EXPECT_EQ(count<zm::ManagerEvent::ShowMain>(sent) + count<zm::ManagerEvent::QueuesChanged>(sent), sent.size());
    EXPECT_TRUE(mgr->browsers().connected().empty());
}

// A hello records the browser (defaults for absent or empty members), counts a connect per hello,
// tells the front end and answers with the version and the configuration. Two hellos on one
// connection leave one entry, the second.
TEST_F(IpcMessages, helloRecordsTheBrowserAndAnswersWithTheConfiguration)
{
    listen();
    auto const stats = mgr->stats();
    ASSERT_TRUE(stats && stats->has_state()) << "the fixture's manager counts usage";
    auto const connects = stats->snapshot()->counters.browser_connects;
    auto client = authenticated();
    events();

    auto const before = mgr->clock().unix_ms();
    client.send(R"({"type":"hello","browser":"","browserVersion":7})");
    auto const answer = client.read_message();
    auto const after = mgr->clock().unix_ms();
    ASSERT_TRUE(answer.has_value());
    json::Value expected = json::Value::object();
    expected["type"] = "hello";
    expected["appVersion"] = "1.0.0";
    expected["config"] = config();
    expected["captureRule"] = zorv_core::capture_rule::table();
    EXPECT_EQ(*answer, expected);
    EXPECT_FALSE((*answer)["config"].contains("language"));  // none set yet
    auto listed = mgr->browsers().connected();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].browser, "browser");
    EXPECT_EQ(listed[0].version, "");
    EXPECT_EQ(listed[0].ext_version, "");
    EXPECT_GE(listed[0].since, before);
    EXPECT_LE(listed[0].since, after);
    EXPECT_EQ(count<zm::ManagerEvent::IntegrationChanged>(events()), 1U);

    client.send(R"({"type":"hello","browser":"chrome","browserVersion":"131","extVersion":"1.2"})");
    ASSERT_TRUE(client.read_type("hello").has_value());
    listed = mgr->browsers().connected();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].browser, "chrome");
    EXPECT_EQ(listed[0].version, "131");
    EXPECT_EQ(listed[0].ext_version, "1.2");
    EXPECT_EQ(stats->snapshot()->counters.browser_connects, connects + 2);
    // The count is saved with the state.
    auto const saved = zorv_core::stats::load_state(data_dir() / "usage-stats.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->counters.browser_connects, connects + 2);
}

// With usage statistics off a hello is answered all the same and no statistics file appears.
TEST_F(IpcMessages, helloWithStatisticsOffWritesNothing)
{
    open();
    auto settings = mgr->settings();
    settings.usage_stats = false;
    zorv_core::settings::persist_settings(*mgr->settings_snapshot(), settings);
    ASSERT_FALSE(mgr->stats()->has_state());
    ASSERT_FALSE(std::filesystem::exists(data_dir() / "usage-stats.json"));
    listen();
    auto client = greeted();
    EXPECT_EQ(mgr->browsers().connected().size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "usage-stats.json"));
}

// The front end hears of a connection that ends only when it had introduced itself. The server
// closes its side after the connection's entry and event are done, so the client's end of the
// stream means the ending is complete.
TEST_F(IpcMessages, anEndingConnectionIsAnnouncedOnlyAfterAHello)
{
    listen();
    auto silent = authenticated();
    auto introduced = greeted();
    events();

    silent.shutdown_send();
    EXPECT_EQ(silent.read_until_closed(), "");
    EXPECT_EQ(count<zm::ManagerEvent::IntegrationChanged>(events()), 0U);
    EXPECT_EQ(mgr->browsers().connected().size(), 1U);

    introduced.shutdown_send();
    EXPECT_EQ(introduced.read_until_closed(), "");
    EXPECT_EQ(count<zm::ManagerEvent::IntegrationChanged>(events()), 1U);
    EXPECT_TRUE(mgr->browsers().connected().empty());
}

// Under the service lock every request for work is refused before anything in it is read; the
// small messages work as usual.
TEST_F(IpcMessages, workIsRefusedWhilePaused)
{
    listen();
    auto client = greeted();
    mgr->set_paused(true);
    events();
    auto const refusal = [](char const* id) {
        return std::string{R"({"accepted":false,"id":)"} + id +
               R"(,"reason":"Zorv is paused: work is in progress","type":"verdict"})";
    };
    client.send(R"({"type":"links","links":[]})");
    EXPECT_EQ(client.read_line(), refusal("null"));
    client.send(R"({"type":"download","id":4,"url":"http://127.0.0.1:1/x.bin","source":"capture"})");
    EXPECT_EQ(client.read_line(), refusal("4"));
    client.send(R"({"type":"media","id":"m","url":7})");
    EXPECT_EQ(client.read_line(), refusal(R"("m")"));

    client.send(R"({"type":"show"})");
    client.send(R"({"type":"hello","browser":"firefox"})");
    auto const hello = client.read_type("hello");
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)["config"]["servicePaused"], true);
    EXPECT_TRUE(lines_before_pong(client).empty());
    auto const sent = events();
    EXPECT_EQ(count<zm::ManagerEvent::ShowMain>(sent), 1U);
}

// Outside the service lock the requests for work reach their handlers, and their verdicts come
// back on the connection that asked.
TEST_F(IpcMessages, requestsForWorkAreAnsweredOnTheirConnection)
{
    listen();
    auto client = greeted();
    events();
    client.send(
        R"({"type":"links","id":"l","links":[{"url":"http://127.0.0.1:1/a.bin"}],"pageUrl":"http://127.0.0.1:1/"})");
    EXPECT_EQ(client.read_line(), R"({"accepted":true,"id":"l","type":"verdict"})");
    EXPECT_EQ(only<zm::ManagerEvent::PendingLinksAdded>(events()).size(), 1U);
    client.send(R"({"type":"media","id":2,"url":""})");
    EXPECT_EQ(client.read_line(), R"({"accepted":false,"id":2,"reason":"no URL","type":"verdict"})");
    client.send(R"({"type":"download","id":3,"source":"capture","url":5})");
    EXPECT_EQ(client.read_line(), R"({"accepted":false,"id":3,"reason":"no URL","type":"verdict"})");
}

// Configuration pushes reach the connections that said hello, once per change: a settings save
// (changed or not), a new interface language (the same one again pushes nothing), the service
// lock engaging and lifting.
TEST_F(IpcMessages, configurationChangesArePushedToGreetedConnections)
{
    listen();
    auto settings = mgr->settings();
    settings.capture_enabled = true;
    zorv_core::settings::persist_settings(*mgr->settings_snapshot(), settings);
    auto first = greeted("firefox");
    auto second = greeted("chrome");
    auto quiet = authenticated();
    auto const push = [&](std::string_view language, bool paused) {
        json::Value message = json::Value::object();
        message["type"] = "config";
        message["config"] = config(language, paused);
        return json::dump(message);
    };

    zorv_core::settings::persist_settings(*mgr->settings_snapshot(), mgr->settings());
    auto const saved = push("", false);
    EXPECT_EQ(lines_before_pong(first), std::vector<std::string>{saved});
    EXPECT_EQ(lines_before_pong(second), std::vector<std::string>{saved});
    EXPECT_TRUE(lines_before_pong(quiet).empty());

    mgr->apply_language("de");
    mgr->apply_language("de");
    auto const german = push("de", false);
    EXPECT_EQ(lines_before_pong(first), std::vector<std::string>{german});
    mgr->apply_language("fr");
    EXPECT_EQ(lines_before_pong(first), std::vector<std::string>{push("fr", false)});

    parts.service->engage();
    auto const locked = json::parse(lines_before_pong(first).at(0));
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ((*locked)["config"]["captureEnabled"], false);
    EXPECT_EQ((*locked)["config"]["servicePaused"], true);
    EXPECT_EQ((*locked)["config"]["language"], "fr");
    parts.service->unlock();
    auto const unlocked = json::parse(lines_before_pong(first).at(0));
    ASSERT_TRUE(unlocked.has_value());
    EXPECT_EQ((*unlocked)["config"]["captureEnabled"], true);
    EXPECT_FALSE((*unlocked)["config"].contains("servicePaused"));
    EXPECT_TRUE(lines_before_pong(quiet).empty());
}

TEST(IpcStats, theLanguageInUseChangesByItsBytes)
{
    zt::TempFolder temp;
    auto stats =
        zorv_core::stats::Stats::open({.data_dir = temp.path(), .enabled = false, .opt_out = std::string{"test"}});
    EXPECT_EQ(stats->ui_language(), "");
    EXPECT_TRUE(stats->set_language("de"));
    EXPECT_FALSE(stats->set_language("de"));
    EXPECT_TRUE(stats->set_language("DE"));
    EXPECT_TRUE(stats->set_language(""));
    EXPECT_FALSE(stats->set_language(""));
    EXPECT_EQ(stats->ui_language(), "");
}
