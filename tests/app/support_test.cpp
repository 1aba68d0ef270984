/*
 * Checks how Keychain keeps secrets in memory in front of a store that may be slow, locked or out
 * of reach. Most tests give it a FakeSecretStore and hold on to the store's State, through which
 * they plant items, cause failures and count lookups behind the keychain's back. The last test
 * goes through the system's own store and makes a new Keychain for each step, since one that is
 * kept would answer from memory.
 */
#include "app/support.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using zorv_core::credentials::ProxyBinding;
using zorv_core::credentials::Secret;
using zorv_lib::support::Keychain;
using zorv_platform::SecretAttributes;
using zorv_platform::StoredSecret;

// A system store in memory that counts the calls and fails where a test asks it to.
class FakeSecretStore final : public zorv_platform::SecretStore {
public:
    // Lives apart from the store because the keychain takes ownership of that; the test and the
    // store share this part.
    struct State {
        std::map<std::string, StoredSecret> items;
        int lookups = 0;
        std::string unavailable;  // when set, open fails with this text
        // When set, store fails with this text and leaves the items unchanged.
        std::string failing_store;
        bool failing_remove = false;
    };
    explicit FakeSecretStore(std::shared_ptr<State> state) : state_{std::move(state)} {}

    zorv::Expected<void> open() override
    {
        if (!state_->unavailable.empty()) {
            return zorv::unexpected(state_->unavailable);
        }
        return {};
    }
    zorv::Expected<std::optional<StoredSecret>> lookup(std::string const& target) override
    {
        // Counts misses too, so a test can tell whether an absence was remembered or asked for
        // again.
        ++state_->lookups;
        auto found = state_->items.find(target);
        if (found == state_->items.end()) {
            // Not found is a success without a value; an error would mean that the store could not
            // answer.
            return std::optional<StoredSecret>{};
        }
        return std::optional<StoredSecret>{found->second};
    }
    zorv::Expected<void> store(std::string const& target, std::string const& secret,
                               SecretAttributes const& extra) override
    {
        if (!state_->failing_store.empty()) {
            return zorv::unexpected(state_->failing_store);
        }
        state_->items.insert_or_assign(target, StoredSecret{secret, extra});
        return {};
    }
    zorv::Expected<void> remove(std::string const& target) override
    {
        // A refusal leaves the item in place, which lets a test check that the keychain no longer
        // shows it.
        if (state_->failing_remove) {
            return zorv::unexpected(std::string{"refused"});
        }
        state_->items.erase(target);
        return {};
    }

private:
    std::shared_ptr<State> state_;
};

struct FakeKeychain {
    // Must stay above the keychain: members are initialised in the order of their declaration, and
    // the fake store takes a copy of this pointer.
    std::shared_ptr<FakeSecretStore::State> state = std::make_shared<FakeSecretStore::State>();
    Keychain keychain{"Zorv", std::make_unique<FakeSecretStore>(state)};
};

TEST(KeychainTest, answersRepeatedLookupsFromMemory)
{
    FakeKeychain f;
    EXPECT_EQ(f.keychain.get("login:a"), std::nullopt);
    EXPECT_EQ(f.keychain.get("login:a"), std::nullopt);
    EXPECT_EQ(f.state->lookups, 1) << "a known absence is answered from memory";

    // Planted in the store directly. The name has to be a new one, since login:a is already
    // remembered as absent and would not be looked up again.
    f.state->items["login:b"] = {"stored", {}};
    EXPECT_EQ(f.keychain.get("login:b"), (Secret{"stored", {}}));
    f.state->items.erase("login:b");
    EXPECT_EQ(f.keychain.get("login:b"), (Secret{"stored", {}})) << "changes by others are seen after a restart";
    // One lookup for each name, login:a and login:b; the repeated calls added none.
    EXPECT_EQ(f.state->lookups, 2);

    ASSERT_TRUE(f.keychain.set("login:c", {"new", {}}));
    EXPECT_EQ(f.keychain.get("login:c"), (Secret{"new", {}}));
    EXPECT_EQ(f.state->lookups, 2) << "a secret just set is not read back from the store";
}

TEST(KeychainTest, removeWinsEvenWhenTheStoreKeepsTheSecret)
{
    FakeKeychain f;
    f.state->items["login:a"] = {"old", {}};
    f.state->failing_remove = true;
    f.keychain.remove("login:a");
    EXPECT_EQ(f.keychain.get("login:a"), std::nullopt);
    // The removal alone settles the answer: the keychain remembers the absence although the store
    // still holds "old", and never asks it.
    EXPECT_EQ(f.state->lookups, 0);
}

TEST(KeychainTest, unreachableStoreKeepsTheSecretForThisRunAndSaysWhy)
{
    FakeKeychain f;
    // Set after the keychain was made and still in effect, because the store is opened on use and
    // not in the constructor.
    f.state->unavailable = "no session bus";
    zorv::test::LogCapture log{"zorv_lib::support"};

    EXPECT_EQ(f.keychain.get("proxy:http"), std::nullopt);
    auto stored = f.keychain.set("proxy:http", {"hunter2", ProxyBinding{"proxy.example", 3128, "ann"}});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "no session bus");
    // A failed set still replaces the absence remembered by the get above, so the secret with its
    // binding can be used until the program ends.
    EXPECT_EQ(f.keychain.get("proxy:http"), (Secret{"hunter2", ProxyBinding{"proxy.example", 3128, "ann"}}));

    // The store opens now, so the next error comes from storing: an earlier failure to open does
    // not keep the keychain from trying again.
    f.state->unavailable.clear();
    f.state->failing_store = "the collection is locked";
    stored = f.keychain.set("login:x", {"hunter3", {}});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "the collection is locked");

    // Two calls met the unavailable store, but it is logged once. A failed store names the item,
    // never its secret; both secrets begin with "hunter", so one search covers them.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"keychain unavailable: no session bus",
                                                     "keychain: cannot store login:x: the collection is locked"}));
    EXPECT_EQ(log.text().find("hunter"), std::string::npos) << "a secret was logged";
}

TEST(KeychainTest, aStoredItemWithoutAWholeProxyBindingHasNone)
{
    FakeKeychain f;
    // The binding needs host, port and user. An empty user is a value and makes it whole, a
    // missing one does not, and port 70000 is beyond 65535. In the two incomplete cases the secret
    // itself is still returned, just without a binding.
    f.state->items["proxy:a"] = {"p", {{"host", "h"}, {"port", "80"}, {"user", ""}}};
    f.state->items["proxy:b"] = {"p", {{"host", "h"}, {"port", "80"}}};
    f.state->items["proxy:c"] = {"p", {{"host", "h"}, {"port", "70000"}, {"user", "u"}}};
    EXPECT_EQ(f.keychain.get("proxy:a"), (Secret{"p", ProxyBinding{"h", 80, ""}}));
    EXPECT_EQ(f.keychain.get("proxy:b"), (Secret{"p", std::nullopt}));
    EXPECT_EQ(f.keychain.get("proxy:c"), (Secret{"p", std::nullopt}));
}

// Through the real keyring (scripts/with-keyring): each step is read back by a new keychain,
// whose memory is empty, so that the answer comes from the system's store.
TEST(KeychainTest, storesReadsChangesAndRemovesThroughTheSystemStore)
{
    std::random_device device;
    // A random service name keeps this run apart from other runs and from the user's own items.
    std::string const service = "ZorvTest-" + std::to_string(device()) + std::to_string(device());
    {
        // Opened first by itself, so that a missing keyring stops the test with advice and not
        // with a puzzling mismatch further down.
        auto probe = zorv_platform::system_secret_store(service);
        auto opened = probe->open();
        ASSERT_TRUE(opened) << "the credential store is not reachable (" << opened.error()
                            << "); run the tests through scripts/with-keyring";
    }
    Secret const first{"s3cret", ProxyBinding{"proxy.example", 3128, "ann"}};
    // Differs from the first in every part, so the second set must replace the binding along with
    // the secret. The two escaped bytes are one UTF-8 character, and the empty user must come back
    // as empty, not as missing.
    Secret const second{"n\xC3\xA9w one", ProxyBinding{"other.example", 8080, ""}};

    // Each keychain here is a temporary that ends with its statement, so nothing it remembers can
    // reach the next line.
    ASSERT_TRUE(Keychain{service}.set("proxy:http", first));
    EXPECT_EQ(Keychain{service}.get("proxy:http"), first);
    ASSERT_TRUE(Keychain{service}.set("proxy:http", second));
    EXPECT_EQ(Keychain{service}.get("proxy:http"), second);
    ASSERT_TRUE(Keychain{service}.set("login:abc", {"site", std::nullopt}));
    EXPECT_EQ(Keychain{service}.get("login:abc"), (Secret{"site", std::nullopt}));

    Keychain{service}.remove("proxy:http");
    EXPECT_EQ(Keychain{service}.get("proxy:http"), std::nullopt);
    // Removing one item must leave the others of the same service alone.
    EXPECT_EQ(Keychain{service}.get("login:abc"), (Secret{"site", std::nullopt}));
    Keychain{service}.remove("login:abc");
    EXPECT_EQ(Keychain{service}.get("login:abc"), std::nullopt);
}

}  // namespace
