#include "app/shell/service_status.hpp"

#include "core/base/rt.hpp"
#include "core/manager/manager.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace zorv_lib::service {
namespace {

namespace rt = zorv_core::rt;

TEST(ServiceStatusTest, onlyHttpsAddressesAreWatched)
{
    struct Case {
        char const* url;
        bool loopback_http;
        char const* refusal;  // empty: accepted
    };
    Case const cases[] = {
        {"https://status.example/zorv.json", false, ""},
        {"http://status.example/zorv.json", false,
         "the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)"},
        {"http://127.0.0.1:8080/s.json", false,
         "the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)"},
        {"http://127.0.0.1:8080/s.json", true, ""},
        {"http://localhost/s.json", true, ""},
        {"http://example.com/s.json", true,
         "the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)"},
        {"ftp://status.example/s.json", false, "unsupported status URL scheme ftp://"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const checked = check_status_url(c.url, c.loopback_http);
        EXPECT_EQ(checked ? std::string{} : checked.error(), c.refusal);
    }
    EXPECT_FALSE(check_status_url("not a url", false));

    EXPECT_EQ(status_url(R"({"url":"  https://s.example/x  "})"), "https://s.example/x");
    EXPECT_EQ(status_url(R"({"url":"http://s.example/x"})"), std::nullopt);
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
    auto opening = zorv_core::manager::Manager::open(std::move(options));
    auto opened = runtime.spawn(std::move(opening)).wait();
    ASSERT_TRUE(opened) << opened.error();
    auto& manager = *opened->manager;

    manager.store().kv_set("remote_status", R"({"doc":{"locked":true}})");
    manager.set_paused(true);
    start_status_watch(opened->manager, "{}");
    EXPECT_EQ(manager.store().kv_get("remote_status"), "{}");
    EXPECT_FALSE(manager.paused());

    // With a usable address the stored status stays for the watcher to judge.
    manager.store().kv_set("remote_status", R"({"doc":{}})");
    start_status_watch(opened->manager, R"({"url":"https://s.example/x"})");
    EXPECT_EQ(manager.store().kv_get("remote_status"), R"({"doc":{}})");
}

}  // namespace
}  // namespace zorv_lib::service
