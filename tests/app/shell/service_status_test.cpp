#include "app/shell/service_status.hpp"

#include "core/base/rt.hpp"
#include "core/manager/manager.hpp"
#include "core/opening/opening.hpp"
#include "core/status/remote_status.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zorv_lib::service {
namespace {

namespace rt = zorv_core::rt;

// The build setting gives an address only as a JSON object whose `url` passes the check without
// the loopback exception; the check itself is tested with the poller.
TEST(ServiceStatusTest, buildSettingNamesAnHttpsAddress)
{
    EXPECT_EQ(status_url(R"({"url":"  https://s.example/x  "})"), "https://s.example/x");
    EXPECT_EQ(status_url(R"({"url":"http://s.example/x"})"), std::nullopt);
    EXPECT_EQ(status_url(R"({"url":"http://127.0.0.1:8080/x"})"), std::nullopt);
    EXPECT_EQ(status_url(R"({"url":"   "})"), std::nullopt);
    EXPECT_EQ(status_url(R"({"url":5})"), std::nullopt);
    EXPECT_EQ(status_url("{}"), std::nullopt);
    EXPECT_EQ(status_url("not json"), std::nullopt);
}

TEST(ServiceStatusTest, switchingOffForgetsTheStatusAndLiftsAnOldLock)
{
    zorv::test::TempFolder data;
    rt::Runtime runtime;
    zorv_core::manager::ManagerOptions options;
    options.data_dir = data.path();
    options.single_instance = false;
    auto opening = zorv_core::opening::open(std::move(options));
    auto opened = runtime.spawn(std::move(opening)).wait();
    ASSERT_TRUE(opened) << opened.error();
    auto& manager = *opened->manager;

    manager.store().kv_set("remote_status", R"({"doc":{"locked":true}})");
    manager.set_paused(true);
    start_status_watch(opened->manager, "{}");
    EXPECT_EQ(manager.store().kv_get("remote_status"), "{}");
    EXPECT_FALSE(manager.paused());

    EXPECT_FALSE(zorv_core::status::service_lock(manager).enabled);

    // With a usable address the poller watches it, and a check that fails (nothing listens on
    // this loopback port) leaves the stored status alone.
    manager.store().kv_set("remote_status", R"({"doc":{}})");
    start_status_watch(opened->manager, R"({"url":"https://127.0.0.1:1/x"})");
    EXPECT_TRUE(zorv_core::status::service_lock(manager).enabled);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (!manager.service_status().copy().last_error && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    EXPECT_TRUE(manager.service_status().copy().last_error);
    EXPECT_EQ(manager.store().kv_get("remote_status"), R"({"doc":{}})");
}

}  // namespace
}  // namespace zorv_lib::service
