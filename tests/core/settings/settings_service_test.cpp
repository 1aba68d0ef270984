#include "core/settings/settings_service.hpp"

#include "core/base/json_value.hpp"
#include "core/engine/limiter.hpp"
#include "core/store/store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/memory_credentials.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace zorv_core;
using credentials::ProxyBinding;
using credentials::Secret;
using settings::ProxyServer;
using settings::Settings;
using settings::SiteLogin;
using settings::SocksServer;

// Keeps the latest text for each key, so a test sees what the last accepted save wrote but not how
// many writes there were.
class MemoryKeyValueStore final : public settings::KeyValueStore {
public:
    zorv::Expected<void> kv_set(std::string_view key, std::string_view value) override
    {
        // Tested before the map is touched, so a refused write leaves the earlier entry in place.
        if (!failure.empty()) {
            return zorv::unexpected(failure);
        }
        entries.insert_or_assign(std::string{key}, std::string{value});
        return {};
    }
    std::map<std::string, std::string> entries;
    std::string failure;  // when set, every write fails with it
};

// Records what a save announces. Both lists are guarded by the mutex while they are written, and
// tests read them directly once the saving threads are done.
class RecordingSink final : public settings::ChangeSink {
public:
    void settings_changed(Settings const& settings) override
    {
        {
            std::lock_guard lock{mutex};
            changes.push_back(settings);
        }
        // Called after the inner block has released the mutex. A callback may wait for a save on
        // another thread, and that save may record into this same sink; with the mutex held the
        // two could block each other.
        if (on_change) {
            on_change(settings);
        }
    }
    void toast(std::string_view level, std::string message) override
    {
        std::lock_guard lock{mutex};
        // Level and text are joined into one string, so an expected toast reads "error: ..." in
        // the tests.
        toasts.push_back(std::string{level} + ": " + message);
    }
    std::mutex mutex;  // announcements come from whichever thread saved
    std::vector<Settings> changes;
    std::vector<std::string> toasts;
    std::function<void(Settings const&)> on_change;  // called after the change is recorded
};

// Each test gets a fresh snapshot of the default settings, wired to the recording members below.
class SettingsServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", "/home/u", 1);
        ::setenv("XDG_CONFIG_HOME", "/nonexistent/zorv-test-config", 1);
        // Read after the two variables are set, so that whatever the defaults take from the
        // environment is the same on each machine.
        Settings initial = Settings::defaults();
        snapshot = std::make_unique<settings::Snapshot>(
            initial, settings::SaveTargets{store, keys, sink, [this](std::uint64_t rate) { limiter.set_rate(rate); },
                                           [this](bool on) {
                                               // Records the requested state and returns it
                                               // unchanged, which tells the save that statistics
                                               // are now in the state it asked for.
                                               stats_calls.push_back(on);
                                               return on;
                                           },
                                           [this] { ++stats_wakes; }, [this] { ++cache_clears; },
                                           [this](Settings const& s) { broadcasts.push_back(s.capture_enabled); }});
    }

    // Parses the text that was stored, not the snapshot, so a test can compare the two. The
    // expectations do not stop the function, so a missing or unreadable record must still yield a
    // value: it is reported as a failure and an empty record comes back.
    Settings stored_settings()
    {
        auto text = store.entries.find("settings");
        EXPECT_NE(text, store.entries.end());
        auto read = settings::from_json(text == store.entries.end() ? "" : text->second);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : Settings{};
    }

    // Builds on the current record, so the site logins, the ui and the ftp and https entries stay
    // as last saved. It saves nothing itself; the caller passes the result on.
    Settings with_proxy(ProxyServer http, std::optional<SocksServer> socks = std::nullopt)
    {
        Settings s = settings::current(*snapshot);
        s.proxy.mode = "manual";
        s.proxy.http = std::move(http);
        s.proxy.socks = std::move(socks);
        return s;
    }

    MemoryKeyValueStore store;
    zorv::test::MemoryCredentialStore keys;
    RecordingSink sink;
    limiter::Limiter limiter;
    // One value per call, in order, so a test sees both how often statistics were switched and to
    // what.
    std::vector<bool> stats_calls;
    int stats_wakes = 0;
    int cache_clears = 0;
    std::vector<bool> broadcasts;
    // Declared last and so destroyed first: its callbacks use the members above, which have to
    // outlive it.
    std::unique_ptr<settings::Snapshot> snapshot;
};

// ----------------------------------------------------------------------------------------------
// Passwords

TEST_F(SettingsServiceTest, passwordsGoToTheCredentialStoreAndNowhereElse)
{
    // The host is typed with blanks around it. The binding stored with the password has it
    // trimmed, while the settings entry keeps it as typed.
    Settings s =
        with_proxy({" proxy.example ", 3128, "ann", "p-http"}, SocksServer{"socks.example", 1080, "", "p-socks"});
    s.proxy.ftp = ProxyServer{"ftp.example", 21, "f", "p-ftp"};
    // An entry with a host but an empty password: nothing is stored for it.
    s.proxy.https = ProxyServer{"https.example", 443, "h", ""};
    // The empty id is to be filled in by the save, and the key of the stored password is built
    // from the new id.
    s.site_logins = {{"", "*.example", "me", "p-login"}};
    Settings const answer = settings::apply_settings(*snapshot, s);

    auto const secrets = keys.secrets();
    // Five entries were given but four secrets are expected: http, ftp, socks and the login. An
    // empty password does not create a "proxy:https" secret.
    ASSERT_EQ(secrets.size(), 4u);
    EXPECT_EQ(secrets.at("proxy:http"), (Secret{"p-http", ProxyBinding{"proxy.example", 3128, "ann"}}));
    EXPECT_EQ(secrets.at("proxy:ftp"), (Secret{"p-ftp", ProxyBinding{"ftp.example", 21, "f"}}));
    EXPECT_EQ(secrets.at("proxy:socks"), (Secret{"p-socks", ProxyBinding{"socks.example", 1080, ""}}));
    ASSERT_EQ(answer.site_logins.size(), 1u);
    std::string const login_id = answer.site_logins[0].id;
    EXPECT_EQ(login_id.size(), 12u) << "normalised before the login's password is stored";
    // A login's secret has no binding; its id alone ties it to the login.
    EXPECT_EQ(secrets.at("login:" + login_id), (Secret{"p-login", std::nullopt}));

    // The stored text, the answer, the snapshot and the event carry no password.
    std::string const text = store.entries.at("settings");
    for (auto const* secret : {"p-http", "p-ftp", "p-socks", "p-login"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(settings::write_settings_json(answer).find(secret), std::string::npos) << secret;
        EXPECT_EQ(settings::write_settings_json(snapshot->copy()).find(secret), std::string::npos) << secret;
        EXPECT_EQ(settings::write_settings_json(sink.changes.back()).find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(stored_settings(), answer);
    EXPECT_EQ(answer.proxy.http->host, " proxy.example ") << "the entry itself keeps what the user typed";
}

TEST_F(SettingsServiceTest, aProxyPasswordServesOnlyTheProxyItWasTypedFor)
{
    // Looks up what would be sent for an entry. The entries passed here have an empty password, so
    // a non-empty answer can come from the credential store alone.
    auto const password_for = [&](ProxyServer const& entry) {
        return settings::proxy_password(keys, "proxy:http", entry);
    };

    settings::apply_settings(*snapshot, with_proxy({"proxy.example", 3128, "ann", "secret"}));
    EXPECT_EQ(password_for({"proxy.example", 3128, "ann", ""}), "secret");
    EXPECT_EQ(password_for({"\tproxy.example ", 3128, "ann", ""}), "secret") << "hosts are compared trimmed";

    // Saved again with an empty password: the stored one stays.
    settings::apply_settings(*snapshot, with_proxy({"proxy.example", 3128, "ann", ""}));
    EXPECT_EQ(password_for({"proxy.example", 3128, "ann", ""}), "secret");

    // Settings from elsewhere point the entry at another proxy or user: the password stays
    // stored but is not sent there.
    settings::apply_settings(*snapshot, with_proxy({"evil.example", 3128, "ann", ""}));
    // The binding is host, port and user together. This line and the next two change one part
    // each, and each mismatch gives an empty password, not an error.
    EXPECT_EQ(password_for({"evil.example", 3128, "ann", ""}), "");
    EXPECT_EQ(password_for({"proxy.example", 3128, "bob", ""}), "");
    EXPECT_EQ(password_for({"proxy.example", 8080, "ann", ""}), "");
    // Saving the entry for the other host with an empty password did not rebind the secret, so the
    // original triple still matches.
    EXPECT_EQ(password_for({"proxy.example", 3128, "ann", ""}), "secret");

    // Removing the entry or switching the mode keeps the password; re-adding it unchanged works.
    Settings none = settings::current(*snapshot);
    none.proxy.http.reset();
    none.proxy.mode = "none";
    settings::apply_settings(*snapshot, none);
    // Asks the store directly, since with the entry gone from the settings the lookup alone would
    // not show where the password went.
    EXPECT_EQ(keys.secrets().count("proxy:http"), 1u);
    settings::apply_settings(*snapshot, with_proxy({"proxy.example", 3128, "ann", ""}));
    EXPECT_EQ(password_for({"proxy.example", 3128, "ann", ""}), "secret");

    // A new password replaces the old one together with what it was typed for.
    settings::apply_settings(*snapshot, with_proxy({"new.example", 1, "", "other"}));
    EXPECT_EQ(password_for({"new.example", 1, "", ""}), "other");
    // There is one secret per proxy key, so the earlier binding is gone and its proxy no longer
    // gets a password.
    EXPECT_EQ(password_for({"proxy.example", 3128, "ann", ""}), "");

    settings::apply_settings(*snapshot, with_proxy({}, SocksServer{"s", 1080, "u", "socks-secret"}));
    // This overload takes no key: the type of the entry selects the socks secret.
    EXPECT_EQ(settings::proxy_password(keys, SocksServer{"s", 1080, "u", ""}), "socks-secret");
    EXPECT_EQ(settings::proxy_password(keys, SocksServer{"s", 1081, "u", ""}), "");
    EXPECT_EQ(settings::proxy_password(keys, "proxy:https", ProxyServer{"s", 1080, "u", ""}), "") << "nothing stored";
}

TEST_F(SettingsServiceTest, siteLoginPasswordsFollowTheirIds)
{
    Settings s = settings::current(*snapshot);
    s.site_logins = {{"a", "a.example", "u", "pa"}, {"b", "b.example", "u", "pb"}, {"c", "c.example", "u", ""}};
    settings::apply_settings(*snapshot, s);
    // Login c came with an empty password, so no call is made for it.
    EXPECT_EQ(keys.calls(), (std::vector<std::string>{"set login:a", "set login:b"}));

    // b is gone, c's id changes with an empty password, a keeps its entry.
    s = settings::current(*snapshot);
    // An empty password on an id that stays means "keep what is stored", so a causes no call here.
    s.site_logins = {{"a", "a.example", "u", ""}, {"c2", "c.example", "u", ""}};
    settings::apply_settings(*snapshot, s);
    auto const secrets = keys.secrets();
    EXPECT_EQ(secrets.count("login:a"), 1u);
    EXPECT_EQ(secrets.count("login:b"), 0u);
    // Removal goes by the ids missing from the new list, not by what was stored. That is why c is
    // removed although it never had a password, and why the new id c2 gets none.
    EXPECT_EQ(keys.calls(),
              (std::vector<std::string>{"set login:a", "set login:b", "remove login:b", "remove login:c"}));

    // The id of a login is used as it stands, without escaping.
    s.site_logins = {{" x:y", "p", "u", "pw"}};
    settings::apply_settings(*snapshot, s);
    // The leading blank and the colon of the id both survive, so the key is "login:" followed by "
    // x:y".
    EXPECT_EQ(keys.secrets().at("login: x:y").password, "pw");
}

// ----------------------------------------------------------------------------------------------
// Failures are reported, never taken for success

TEST_F(SettingsServiceTest, aSaveTheDatabaseRefusesIsReportedAndStillTakesEffect)
{
    // Set after the snapshot was built, so the save under test is the write that fails.
    store.failure = "the database did not accept the write";
    Settings s = settings::current(*snapshot);
    s.theme = "dark";
    Settings const answer = settings::apply_settings(*snapshot, s);

    EXPECT_EQ(answer.theme, "dark");
    EXPECT_EQ(snapshot->copy().theme, "dark");
    EXPECT_EQ(
        sink.toasts,
        (std::vector<std::string>{"error: the settings could not be saved: the database did not accept the write"}));
    // The change is announced even though it was not stored: listeners follow the snapshot, which
    // already has the new theme.
    ASSERT_EQ(sink.changes.size(), 1u);
    EXPECT_TRUE(store.entries.empty());
}

TEST_F(SettingsServiceTest, aPasswordTheStoreCannotKeepIsReportedWithoutTheSecret)
{
    // Makes the credential store refuse passwords with this reason, which must show up in the
    // toasts.
    keys.fail_sets("no session bus");
    Settings s = with_proxy({"proxy.example", 3128, "ann", "hunter2"});
    s.site_logins = {{"l1", "p", "u", "hunter3"}};
    Settings const answer = settings::apply_settings(*snapshot, s);

    // One toast for each password, proxies before logins: the first failure does not keep the
    // second password from being tried. The toast names the key, not the password.
    EXPECT_EQ(sink.toasts,
              (std::vector<std::string>{"error: the password for proxy:http could not be stored: no session bus",
                                        "error: the password for login:l1 could not be stored: no session bus"}));
    // Never kept anywhere else instead.
    EXPECT_EQ(store.entries.at("settings").find("hunter"), std::string::npos);
    // The password is taken out of the record whether or not the credential store accepted it.
    EXPECT_TRUE(answer.proxy.http->password.empty());
    EXPECT_TRUE(snapshot->copy().site_logins[0].password.empty());
}

// ----------------------------------------------------------------------------------------------
// What a save makes take effect

TEST_F(SettingsServiceTest, aSaveNormalisesStoresAndAnnounces)
{
    Settings s = settings::current(*snapshot);
    // Zero connections is out of range and is raised to 1. The snapshot and the stored text must
    // both show the raised value.
    s.max_connections = 0;
    s.usage_stats = false;
    settings::persist_settings(*snapshot, s);

    EXPECT_EQ(snapshot->copy().max_connections, 1u);
    EXPECT_EQ(stored_settings().max_connections, 1u);
    // Compared as text, so the stored form is exactly what the writer makes of the snapshot.
    EXPECT_EQ(store.entries.at("settings"), settings::write_settings_json(snapshot->copy()));
    ASSERT_EQ(sink.changes.size(), 1u);
    EXPECT_EQ(sink.changes[0], snapshot->copy());
    EXPECT_EQ(stats_calls, std::vector<bool>{false});
    // Statistics were switched off by this save, so there is nothing to wake.
    EXPECT_EQ(stats_wakes, 0);
    EXPECT_EQ(cache_clears, 1);
    EXPECT_EQ(broadcasts.size(), 1u);

    // Switching statistics on wakes them; an unchanged save still empties the client cache.
    s.usage_stats = true;
    settings::persist_settings(*snapshot, s);
    settings::persist_settings(*snapshot, s);
    // Three saves so far: the first had statistics off and the next two had them on, which gives
    // two wakes and three cache clears. The repeated save wakes them again although nothing
    // changed.
    EXPECT_EQ(stats_wakes, 2);
    EXPECT_EQ(cache_clears, 3);
    EXPECT_TRUE(sink.toasts.empty());
}

TEST_F(SettingsServiceTest, theSpeedLimitTakesEffectOnSave)
{
    // The setting is in KiB per second and the limiter's rate in bytes per second, where 0 stands
    // for no limit.
    struct Case {
        bool enabled;
        std::uint64_t kib;
        std::uint64_t rate;
    };
    // The last two rows are the edge of 64 bits. 18014398509481983 is 2^54 - 1, and times 1024
    // that is 2^64 - 1024, which still fits; one more gives 2^64, which does not.
    Case const cases[] = {
        {true, 0, 1024},  // a limit of 0 counts as 1 KiB/s
        {true, 1, 1024},
        {true, 2048, 2 * 1024 * 1024},
        {false, 2048, 0},
        {true, 18014398509481983, 18014398509481983ull * 1024},
        {true, 18014398509481984, 0},  // too large to count in bytes: no limit
    };
    for (auto const& c : cases) {
        // Adds the KiB value to a failure message, since the rows share the same expectation line.
        SCOPED_TRACE(c.kib);
        Settings s = settings::current(*snapshot);
        s.speed_limit_enabled = c.enabled;
        s.speed_limit = c.kib;
        settings::persist_settings(*snapshot, s);
        EXPECT_EQ(limiter.rate(), c.rate);
    }
    // The same limit twice leaves the limiter's accounting alone.
    Settings s = settings::current(*snapshot);
    s.speed_limit_enabled = true;
    s.speed_limit = 10;
    settings::persist_settings(*snapshot, s);
    // Read after the first save at 10 KiB/s, so that just the second, identical save could change
    // it.
    auto const generation = limiter.generation();
    settings::persist_settings(*snapshot, s);
    EXPECT_EQ(limiter.generation(), generation);
}

TEST_F(SettingsServiceTest, supportedLanguagesMatchExactly)
{
    EXPECT_EQ(settings::supported_language("pt"), "pt");
    EXPECT_EQ(settings::supported_language("ja"), "ja");
    // Neither letter case, a region suffix, a shortened code nor a longer one is mapped to a
    // supported language.
    for (auto const* code : {"PT", "pt-BR", "p", "eng", "", "xx"}) {
        EXPECT_EQ(settings::supported_language(code), std::nullopt) << code;
    }
}

// ----------------------------------------------------------------------------------------------
// Commands: patch, save, export, import

TEST_F(SettingsServiceTest, patchesMergeUiOneLevelAndReplaceEverythingElse)
{
    Settings s = settings::current(*snapshot);
    // The member n is itself an object, which lets the patch below show how deep the merge goes.
    s.ui = *json::parse(R"({"a":0,"b":2,"n":{"x":1}})");
    s.proxy = with_proxy({"h", 1, "", ""}).proxy;
    settings::apply_settings(*snapshot, s);

    auto patched = settings::patch_settings(
        *snapshot,
        *json::parse(R"({"ui":{"a":1,"n":{"y":2}},"proxy":{"mode":"pac"},"speedLimitEnabled":true,"bogus":1})"));
    ASSERT_TRUE(patched) << patched.error();
    // Key by key: a goes from 0 to 1, b is kept because the patch does not name it, and n becomes
    // {"y":2}. Its old x is lost because the merge stops below the first level.
    EXPECT_EQ(patched->ui, *json::parse(R"({"a":1,"b":2,"n":{"y":2}})"));
    // The patch named just the mode, so the http entry "h" is gone and the other members are back
    // at their defaults, the list of local hosts among them.
    EXPECT_EQ(patched->proxy, (settings::ProxySettings{"pac", {}, {}, {}, {}, "localhost, 127.0.0.1, ::1", ""}))
        << "a patch member replaces the whole record";
    EXPECT_TRUE(patched->speed_limit_enabled);
    // An unknown member is no error; it is dropped on reading and so never reaches the stored
    // text.
    EXPECT_EQ(store.entries.at("settings").find("bogus"), std::string::npos);
    EXPECT_EQ(stored_settings(), *patched);

    // A ui that is not an object on either side replaces the member (and is refused when null).
    auto refused = settings::patch_settings(*snapshot, *json::parse(R"({"ui":null,"theme":"dark"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid settings: invalid type: null, expected a map");
    refused = settings::patch_settings(*snapshot, *json::parse(R"({"maxConnections":-1})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid settings: invalid value: integer `-1`, expected u32");
    for (auto const* patch : {"[]", "\"x\"", "null"}) {
        refused = settings::patch_settings(*snapshot, *json::parse(patch));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "settings patch must be an object") << patch;
    }
    EXPECT_EQ(snapshot->copy(), *patched) << "a refused patch applies nothing";
    // One change from the first save and one from the accepted patch; the refused ones announce
    // nothing.
    EXPECT_EQ(sink.changes.size(), 2u);

    // A patch member that reads as before round-trips to the same record.
    auto same = settings::patch_settings(*snapshot, json::Value::object());
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *patched);
}

// Each patch reads the record it merges into under the same hold as its save: patches made at
// once from several threads all survive.
TEST_F(SettingsServiceTest, patchesAtTheSameTimeAllTakeEffect)
{
    constexpr int Threads = 8;
    constexpr int PatchesEach = 20;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The number t is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, t] {
            ++ready;
            // Holds each thread until the last one has started, so that the patches really
            // overlap.
            while (ready.load() < Threads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < PatchesEach; ++i) {
                json::Value patch = json::Value::object();
                // Each patch adds a key of its own, from t0-0 to t7-19. Were two patches to merge
                // into the same old record, one key would be lost and the count would fall below 8
                // * 20 = 160.
                patch["ui"][fmt::format("t{}-{}", t, i)] = i;
                auto patched = settings::patch_settings(*snapshot, patch);
                EXPECT_TRUE(patched) << patched.error();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(snapshot->copy().ui->size(), std::size_t{Threads * PatchesEach});
    EXPECT_EQ(stored_settings().ui->size(), std::size_t{Threads * PatchesEach});
    std::lock_guard lock{sink.mutex};
    // How many announcements were made is left open; there must be one at least, and the last must
    // carry the full record.
    ASSERT_FALSE(sink.changes.empty());
    EXPECT_EQ(sink.changes.back().ui->size(), std::size_t{Threads * PatchesEach}) << "the last event is the newest";
}

// A listener runs after the save lock is released: a save started from another thread while the
// change is being announced goes through, and the announcements end on the newest record.
TEST_F(SettingsServiceTest, aSaveDuringTheAnnouncementIsNotBlockedAndIsAnnounced)
{
    std::atomic<bool> finished{false};
    std::atomic<bool> waited_out{false};
    std::thread other;
    sink.on_change = [&](Settings const&) {
        // The second save may be announced through this callback too. Without the return it would
        // start another thread over the running one, and assigning to a joinable std::thread ends
        // the program.
        if (other.joinable()) {
            return;
        }
        other = std::thread([&] {
            EXPECT_TRUE(settings::patch_settings(*snapshot, *json::parse(R"({"theme":"dark"})")));
            finished = true;
        });
        // The wait happens inside the listener, so the second save has to finish while the first
        // is still announcing. The time limit turns a deadlock into a failed expectation instead
        // of a hanging test.
        waited_out = !zorv::test::eventually([&] { return finished.load(); }, std::chrono::seconds{10});
    };

    Settings s = settings::current(*snapshot);
    s.speed_limit_enabled = true;
    s.speed_limit = 64;
    settings::apply_settings(*snapshot, s);
    // The thread uses locals of this test and must end before they do; its save is also complete
    // from here on, so the checks below see the final state.
    other.join();

    EXPECT_FALSE(waited_out.load()) << "the second save waited for the first one's listeners";
    EXPECT_EQ(snapshot->copy().theme, "dark");
    EXPECT_TRUE(snapshot->copy().speed_limit_enabled) << "the second save merged into the first";
    ASSERT_GE(sink.changes.size(), 2u);
    EXPECT_EQ(sink.changes.back().theme, "dark");
    // The second save changed just the theme, so the first one's limit of 64 KiB/s has to remain
    // in force.
    EXPECT_EQ(limiter.rate(), 64u * 1024);
}

TEST_F(SettingsServiceTest, theSaveCommandReadsItsArgument)
{
    // The record is wrapped in a member "settings", and it may name just some of its members. The
    // values given are normalised as in other saves, so 0 connections becomes 1.
    auto saved =
        settings::save_settings(*snapshot, *json::parse(R"({"settings":{"maxConnections":0,"theme":"nord"}})"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->max_connections, 1u);
    EXPECT_EQ(saved->theme, "nord");

    auto const refusal = [&](std::string_view arguments) {
        auto result = settings::save_settings(*snapshot, *json::parse(arguments));
        // A wrongly accepted argument comes back as "accepted", so the comparison fails with a
        // readable text instead of reading an error that is not there.
        return result ? std::string{"accepted"} : result.error();
    };
    EXPECT_EQ(refusal(R"({})"), "command save_settings missing required key settings");
    EXPECT_EQ(
        refusal(R"({"settings":"x"})"),
        "invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct Settings");
    // Variant names are matched with their letter case, so "Rename" is refused although "rename"
    // is allowed.
    EXPECT_EQ(refusal(R"({"settings":{"duplicateAction":"Rename"}})"),
              "invalid args `settings` for command `save_settings`: unknown variant `Rename`, expected one of `ask`, "
              "`rename`, `overwrite`, `resume`");
    // The theme from the accepted save is still there after the three refusals.
    EXPECT_EQ(snapshot->copy().theme, "nord");
}

TEST_F(SettingsServiceTest, exportAndImportRoundTripWithoutPasswords)
{
    Settings s = with_proxy({"proxy.example", 3128, "ann", "hunter2"});
    s.site_logins = {{"l1", "*.example", "me", "hunter3"}};
    // Nested lists, a fraction and, in the category below, a path with a UTF-8 letter are values
    // that a careless writer or reader would alter.
    s.ui = *json::parse(R"({"cols":[1,2,{"w":3.5}]})");
    s.categories.push_back({"cat-1", "Books", {"epub"}, "/b\xC3\xBC", false, {"books.example"}});
    Settings const applied = settings::apply_settings(*snapshot, s);

    zorv::test::TempFolder folder;
    auto const file = folder.path() / "exported.json";
    ASSERT_TRUE(settings::export_settings(*snapshot, file));
    std::string const text = zorv::test::file_bytes(file);
    EXPECT_EQ(text, settings::write_settings_pretty(applied));
    EXPECT_EQ(text.find("hunter"), std::string::npos);
    // Pins the layout of the exported file: two blanks per level and the id as the first member of
    // a login.
    EXPECT_NE(text.find("  \"siteLogins\": [\n    {\n      \"id\": \"l1\","), std::string::npos);

    // Importing the file over changed settings gives the exported record back.
    Settings changed = applied;
    // One member is altered, one list shortened and one object emptied, so the import has to
    // restore each kind of difference.
    changed.theme = "dark";
    changed.categories.pop_back();
    changed.ui = json::Value::object();
    settings::apply_settings(*snapshot, changed);
    auto imported = settings::import_settings(*snapshot, file);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, applied);
    EXPECT_EQ(keys.secrets().at("login:l1").password, "hunter3") << "the stored passwords stay";

    // The three bytes before the braces are a UTF-8 byte order mark. The reader does not skip it,
    // so the error points at column 1.
    zorv::test::write_file(folder.path() / "bad.json", "\xEF\xBB\xBF{}");
    auto refused = settings::import_settings(*snapshot, folder.path() / "bad.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a Zorv settings file: expected value at line 1 column 1");
    refused = settings::import_settings(*snapshot, folder.path() / "missing.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
    auto failed = settings::export_settings(*snapshot, folder.path() / "no-such-folder" / "x.json");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
    // Two refused imports and a failed export later, the record is still the one from the good
    // import.
    EXPECT_EQ(snapshot->copy(), applied);
}

// The save path against the real database: the stored text is the one read at the next start.
TEST_F(SettingsServiceTest, savesIntoTheDatabase)
{
    zorv::test::TempFolder folder;
    auto opened = store::Store::open(folder.path() / "zorv.db");
    ASSERT_TRUE(opened) << opened.error();
    // Adapts the opened database to the interface the save writes through. It is declared before
    // the snapshot and so outlives it.
    settings::DatabaseKeyValueStore database{*opened};
    // The callbacks for limiter, statistics, cache and broadcast are left out here, so this save
    // also has to work without them.
    settings::Snapshot saved{Settings::defaults(),
                             settings::SaveTargets{.store = database, .credentials = keys, .changes = sink}};

    Settings s = settings::current(saved);
    s.theme = "mocha";
    s.site_logins = {{"", "x", "y", "z"}};
    Settings const answer = settings::apply_settings(saved, s);
    auto text = opened->kv_get("settings");
    ASSERT_TRUE(text);
    // Text is compared first and the parsed record after it: the first shows that the database
    // returns the written bytes, the second that they read back as the same settings, the
    // generated login id included.
    EXPECT_EQ(*text, settings::write_settings_json(answer));
    EXPECT_EQ(*settings::from_json(*text), answer);
}

}  // namespace
