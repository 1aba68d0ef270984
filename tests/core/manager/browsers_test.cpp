/*
 * Checks which connections a BrowserRegistry writes to and lists, and what the settings payload
 * for a browser holds. The registry takes the sending end of a string channel for each connection
 * and hands back a number, which later hellos, single sends and removals use. The test keeps the
 * receiving ends and empties them between rounds of sends, so a later check sees just the newer
 * lines. The payload test compares a plain view with one built for a language and a paused
 * service.
 */
#include "core/manager/browsers.hpp"

#include "core/base/json.hpp"
#include "core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zm = zorv_core::manager;
namespace rt = zorv_core::rt;

namespace {

std::vector<std::string> drain(rt::Receiver<std::string>& rx)
{
    std::vector<std::string> lines;
    // Takes what is queued now and stops at the first empty answer without waiting, so the sends
    // must come before the call.
    while (auto line = rx.try_receive()) {
        lines.push_back(*line);
    }
    return lines;
}

}  // namespace

// Three connections: the first two say hello, the third never does. Only the greeted ones hear a
// broadcast and are listed; a line for one number reaches that connection alone, and nothing
// reaches a number that is gone.
TEST(BrowserRegistry, broadcastsReachOnlyGreetedConnectionsAndEndedOnesGetNothing)
{
    zm::BrowserRegistry registry;
    auto [tx1, rx1] = rt::channel<std::string>();
    auto [tx2, rx2] = rt::channel<std::string>();
    auto [tx3, rx3] = rt::channel<std::string>();
    auto const one = registry.add(tx1);
    auto const two = registry.add(tx2);
    auto const three = registry.add(tx3);
    EXPECT_EQ(one, 1U);
    EXPECT_EQ(two, 2U);
    EXPECT_EQ(three, 3U);

    registry.set_hello(two, {.browser = "firefox", .version = "130", .ext_version = "1.0", .since = 5});
    registry.set_hello(one, {.browser = "chrome", .version = "1", .ext_version = "1.0", .since = 4});
    // A second hello replaces the first: connection one is listed once, with version 2 and since
    // 6.
    registry.set_hello(one, {.browser = "chrome", .version = "2", .ext_version = "1.1", .since = 6});
    // Number 9 was never handed out, so its hello must add no entry; the list stays at two.
    registry.set_hello(9, {.browser = "ghost", .version = "", .ext_version = "", .since = 0});

    registry.broadcast("config");
    registry.send_to(three, "verdict");
    registry.send_to(9, "lost");
    EXPECT_EQ(drain(rx1), std::vector<std::string>{"config"});
    EXPECT_EQ(drain(rx2), std::vector<std::string>{"config"});
    EXPECT_EQ(drain(rx3), std::vector<std::string>{"verdict"});

    auto const listed = registry.connected();
    ASSERT_EQ(listed.size(), 2U);
    // Connection one comes first although connection two said hello before it.
    EXPECT_EQ(listed[0].browser, "chrome");
    EXPECT_EQ(listed[0].version, "2");
    EXPECT_EQ(listed[1].browser, "firefox");
    EXPECT_EQ(zorv_core::json::to_text(listed[0]),
              R"({"browser":"chrome","version":"2","extVersion":"1.1","since":6})");

    EXPECT_TRUE(registry.remove(one).has_value());
    EXPECT_FALSE(registry.remove(three).has_value());  // never said hello
    EXPECT_FALSE(registry.remove(one).has_value());    // gone already
    registry.send_to(one, "late");
    registry.broadcast("again");
    EXPECT_TRUE(drain(rx1).empty());
    EXPECT_EQ(drain(rx2), std::vector<std::string>{"again"});
    // A new connection never takes an old number.
    auto [tx4, rx4] = rt::channel<std::string>();
    EXPECT_EQ(registry.add(tx4), 4U);
}

TEST(BrowserConfig, theLanguageAndTheServiceLockChangeTheSettingsView)
{
    auto settings = zorv_core::settings::Settings::defaults();
    settings.capture_enabled = true;

    auto const plain = zm::config_payload(settings, "", false);
    EXPECT_EQ(plain, zorv_core::settings::extension_settings(settings));
    EXPECT_FALSE(plain.contains("language"));
    EXPECT_FALSE(plain.contains("servicePaused"));

    auto const paused = zm::config_payload(settings, "de", true);
    EXPECT_EQ(paused["language"], "de");
    EXPECT_EQ(paused["captureEnabled"], false);
    EXPECT_EQ(paused["servicePaused"], true);
    // Only language and servicePaused are new keys; captureEnabled was there already and changes
    // from true to false.
    EXPECT_EQ(paused.size(), plain.size() + 2);
}
