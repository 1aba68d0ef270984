#include "app/shell/service_status.hpp"

#include "core/status/remote_status.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

namespace zorv_lib::service {
namespace {

using zorv::test::eventually;

class ServiceStatusTest : public zorv::test::OpenedManagerTest {};

// The build setting gives an address only as a JSON object whose `url` passes the check without
// the loopback exception; the check itself is tested with the poller.
TEST_F(ServiceStatusTest, buildSettingNamesAnHttpsAddress)
{
    EXPECT_EQ(status_url(R"({"url":"  https://s.example/x  "})"), "https://s.example/x");
    EXPECT_EQ(status_url(R"({"url":"http://s.example/x"})"), std::nullopt);
    EXPECT_EQ(status_url(R"({"url":"http://127.0.0.1:8080/x"})"), std::nullopt);
    EXPECT_EQ(status_url(R"({"url":"   "})"), std::nullopt);
    EXPECT_EQ(status_url(R"({"url":5})"), std::nullopt);
    EXPECT_EQ(status_url("{}"), std::nullopt);
    EXPECT_EQ(status_url("not json"), std::nullopt);
}

TEST_F(ServiceStatusTest, switchingOffForgetsTheStatusAndLiftsAnOldLock)
{
    auto& manager = open();

    manager.store().kv_set("remote_status", R"({"doc":{"locked":true}})");
    manager.set_paused(true);
    start_status_watch(parts.service, "{}");
    EXPECT_EQ(manager.store().kv_get("remote_status"), "{}");
    EXPECT_FALSE(manager.paused());

    EXPECT_FALSE(parts.service->snapshot().enabled);

    // With a usable address the poller watches it, and a check that fails (nothing listens on
    // this loopback port) leaves the stored status alone.
    manager.store().kv_set("remote_status", R"({"doc":{}})");
    start_status_watch(parts.service, R"({"url":"https://127.0.0.1:1/x"})");
    EXPECT_TRUE(parts.service->snapshot().enabled);
    EXPECT_TRUE(eventually([&] { return parts.service->state().copy().last_error.has_value(); }));
    EXPECT_EQ(manager.store().kv_get("remote_status"), R"({"doc":{}})");
}

}  // namespace
}  // namespace zorv_lib::service
