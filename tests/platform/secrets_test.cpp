// The credential store against a real Secret Service. The tests run inside the private keyring
// that scripts/with-keyring starts; without it they fail with a message saying so, since a
// skipped test would hide a broken credential store.
#include "platform/secrets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using zorv_platform::SecretAttributes;
using zorv_platform::SecretStore;

// A service name of its own per test process, so that parallel tests never see each other's items.
std::string unique_service()
{
    std::random_device device;
    return "ZorvTest-" + std::to_string(device()) + std::to_string(device());
}

std::unique_ptr<SecretStore> open_store(std::string service)
{
    auto store = zorv_platform::system_secret_store(std::move(service));
    auto opened = store->open();
    EXPECT_TRUE(opened) << "the credential store is not reachable (" << (opened ? "" : opened.error())
                        << "); run the tests through scripts/with-keyring";
    return opened ? std::move(store) : nullptr;
}

TEST(SecretStoreTest, storesReadsReplacesAndRemovesASecret)
{
    auto store = open_store(unique_service());
    ASSERT_TRUE(store);

    auto missing = store->lookup("proxy:http");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);

    SecretAttributes const first{{"host", "proxy.example"}, {"port", "3128"}, {"user", "ann"}};
    ASSERT_TRUE(store->store("proxy:http", "first secret", first));
    auto found = store->lookup("proxy:http");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->secret, "first secret");
    EXPECT_EQ((*found)->attributes, first);

    // A new password for another proxy replaces the old item, whose attributes differ.
    SecretAttributes const second{{"host", "other.example"}, {"port", "8080"}, {"user", "bob"}};
    ASSERT_TRUE(store->store("proxy:http", "second \xC3\xA9 secret", second));
    found = store->lookup("proxy:http");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->secret, "second \xC3\xA9 secret");
    EXPECT_EQ((*found)->attributes, second);

    // Without extra attributes, and a second target beside the first.
    ASSERT_TRUE(store->store("login:abc", "site secret", {}));
    found = store->lookup("login:abc");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->secret, "site secret");
    EXPECT_TRUE((*found)->attributes.empty());

    ASSERT_TRUE(store->remove("proxy:http"));
    found = store->lookup("proxy:http");
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found) << "the replaced item came back after the removal";
    EXPECT_TRUE(store->remove("proxy:http")) << "removing nothing is no failure";

    found = store->lookup("login:abc");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->secret, "site secret");
    ASSERT_TRUE(store->remove("login:abc"));
}

TEST(SecretStoreTest, keepsTheItemsOfEachServiceApart)
{
    auto mine = open_store(unique_service());
    auto theirs = open_store(unique_service());
    ASSERT_TRUE(mine && theirs);

    ASSERT_TRUE(mine->store("login:x", "mine", {}));
    auto other = theirs->lookup("login:x");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    ASSERT_TRUE(theirs->remove("login:x"));
    auto kept = mine->lookup("login:x");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->secret, "mine");
    ASSERT_TRUE(mine->remove("login:x"));
}

TEST(SecretStoreTest, refusesAnAttributeOutsideTheSchema)
{
    auto store = zorv_platform::system_secret_store(unique_service());
    auto stored = store->store("proxy:http", "secret", {{"password", "x"}});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "the credential store has no attribute password");
}

}  // namespace
