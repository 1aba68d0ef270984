// Host registration, the extension's detection in fake browser profiles and the status, with the
// home and configuration folders in a temporary folder.
#include "core/ipc/integration.hpp"

#include "core/base/json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorv_core::integration {
namespace {

namespace fs = std::filesystem;

// Handed to the functions under test as an argument, whereas the Chromium ids come from constants
// such as ExtensionId.
constexpr std::string_view FirefoxId = "integration-test@zorv.example";

// An environment of a few variables, with no account home behind it.
struct BrowserEnvironment {
    // The transparent comparison lets find() take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> variables;

    // The lambda keeps a pointer to this object, so the result must not outlive it. A variable
    // that is not in the map gives nullopt, which is different from an empty value.
    zorv_platform::Environment view() const
    {
        return {.variable = [this](std::string_view name) -> std::optional<std::string> {
                    auto const found = variables.find(name);
                    return found == variables.end() ? std::nullopt : std::optional{found->second};
                },
                .account_home = [] { return std::optional<std::string>{}; }};
    }
};

class Integration : public ::testing::Test {
protected:
    // These four only put paths together. The folders come into being when a test or install()
    // writes to them, which lets a test check that nothing was created.
    fs::path home() const { return temp / "home"; }
    fs::path config() const { return temp / "config"; }
    fs::path data() const { return temp / "data"; }
    fs::path host() const { return temp / "program" / "zorv-host"; }

    // Built anew at each call, so a test can change `env.variables` and see the effect in the next
    // row() or status_of().
    std::vector<KnownBrowser> rows() const { return known_browsers(data(), env.view()); }
    KnownBrowser row(std::string_view id) const
    {
        for (auto& r : rows()) {
            if (r.id == id) return r;
        }
        // An unknown id fails the test here, and the empty row returned lets the remaining checks
        // run.
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    BrowserStatus status_of(std::string_view id) const
    {
        for (auto& s : status(rows(), host(), FirefoxId)) {
            if (s.id == id) return s;
        }
        // An unknown id gives a default record without failing the test, unlike row(), so the ids
        // passed in must be ones from the browser table.
        return {};
    }
    std::string manifest_text(bool firefox) const
    {
        // Uses the same builder and two-space indent that the tests expect of the installed files.
        // The literal text of a manifest is pinned down separately, in
        // manifestsHaveTheirExactLayout.
        return json::dump_pretty(host_manifest(host(), firefox, FirefoxId), "  ");
    }
    // A browser that is installed: the file its user-data folder always holds.
    void install_browser(std::string_view folder) { zorv::test::write_file(config() / folder / "Local State", "{}"); }

    // Must stay above `env`, whose initialiser calls home() and config(), and both of those read
    // `temp`.
    zorv::test::TempFolder temp;
    BrowserEnvironment env{{{"HOME", home().string()}, {"XDG_CONFIG_HOME", config().string()}}};
};

TEST_F(Integration, theBrowserTableFollowsTheConfigurationAndHomeFolders)
{
    auto const table = rows();
    std::vector<std::string> ids;
    for (auto const& r : table) ids.push_back(r.id);
    // The order counts too: a later test takes statuses[1] to be Chromium.
    EXPECT_EQ(ids, (std::vector<std::string>{"chrome", "chromium", "edge", "brave", "vivaldi", "opera", "yandex",
                                             "thorium", "firefox"}));
    struct Case {
        std::string id;
        std::string name;
        fs::path user_data;
        fs::path host_dir;
    };
    // In the Chromium family the host folder lies inside the user-data folder. Firefox has it
    // beside its profile folder, directly below .mozilla.
    Case const cases[] = {
        {"chrome", "Google Chrome", config() / "google-chrome", config() / "google-chrome/NativeMessagingHosts"},
        {"edge", "Microsoft Edge", config() / "microsoft-edge", config() / "microsoft-edge/NativeMessagingHosts"},
        {"brave", "Brave", config() / "BraveSoftware/Brave-Browser",
         config() / "BraveSoftware/Brave-Browser/NativeMessagingHosts"},
        {"yandex", "Yandex Browser", config() / "yandex-browser", config() / "yandex-browser/NativeMessagingHosts"},
        {"firefox", "Firefox", home() / ".mozilla/firefox", home() / ".mozilla/native-messaging-hosts"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const r = row(c.id);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.user_data_dir, c.user_data);
        // Only the Firefox row has a second place for profiles, below the configuration folder;
        // the other rows checked here leave it empty.
        EXPECT_EQ(r.config_user_data_dir, c.id == "firefox" ? config() / "mozilla/firefox" : fs::path{});
        EXPECT_EQ(r.host_dir, c.host_dir);
        EXPECT_EQ(r.manifest_dir, data() / "native-messaging");
        EXPECT_EQ(r.firefox, c.id == "firefox");
    }
    // Without XDG_CONFIG_HOME the configuration folder is in the home; without a home both are
    // relative to the current folder.
    env.variables.erase("XDG_CONFIG_HOME");
    // row() reads the environment again, so the erased variable counts at once.
    EXPECT_EQ(row("chrome").user_data_dir, home() / ".config/google-chrome");
    // HOME is gone now as well, and the account lookup has nothing to offer, so "." takes the
    // place of the home folder.
    env.variables.clear();
    EXPECT_EQ(row("chrome").host_dir, fs::path{"./.config/google-chrome/NativeMessagingHosts"});
    EXPECT_EQ(row("firefox").user_data_dir, fs::path{"./.mozilla/firefox"});
}

TEST_F(Integration, manifestsHaveTheirExactLayout)
{
    // A quote and a backslash have to be escaped in JSON, while the é stays as plain UTF-8. Each
    // of the three shows up in the path expected below.
    auto const odd = fs::path{"/opt/Zo\"rv\\é"} / "zorv-host";
    EXPECT_EQ(json::dump_pretty(host_manifest(odd, false, FirefoxId), "  "),
              "{\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://cnmnjdpehlgjgdklkoiblcnckokbkffa/\",\n"
              "    \"chrome-extension://lmcnaopkgbjdefhiapkcjmgnbolhedif/\",\n"
              "    \"chrome-extension://pbnkdaeomclhgjfipnakdlcemobhgfja/\"\n"
              "  ],\n"
              "  \"description\": \"Zorv download manager browser integration\",\n"
              "  \"name\": \"com.zorv.host\",\n"
              "  \"path\": \"/opt/Zo\\\"rv\\\\é/zorv-host\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
    // Invalid UTF-8 in a path becomes U+FFFD instead of breaking the file.
    EXPECT_EQ(json::dump_pretty(host_manifest(fs::path{"/opt/\xff/zorv-host"}, true, FirefoxId), "  "),
              "{\n"
              "  \"allowed_extensions\": [\n"
              "    \"integration-test@zorv.example\"\n"
              "  ],\n"
              "  \"description\": \"Zorv download manager browser integration\",\n"
              "  \"name\": \"com.zorv.host\",\n"
              "  \"path\": \"/opt/\xef\xbf\xbd/zorv-host\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
}

TEST_F(Integration, onlyBrowsersThatArePresentAreRegistered)
{
    // Nothing installed: no browser's folder is made, and no manifest written.
    install(host(), rows(), FirefoxId);
    // The home and configuration folders did not exist before the call either, so creating any
    // parent folder would show here.
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(home()));
    EXPECT_FALSE(fs::exists(data() / "native-messaging"));

    // A program on PATH that has never run (no profile yet), and a Firefox profile folder.
    zorv::test::write_file(temp / "bin/chromium", "");
    // A relative entry comes first, and the search still has to reach the absolute folder behind
    // it.
    env.variables["PATH"] = "relative/bin:" + (temp / "bin").string();
    // For Firefox the bare folder is enough to count as present; no profile has to be in it.
    fs::create_directories(home() / ".mozilla/firefox");
    install(host(), rows(), FirefoxId);

    auto const manifests = data() / "native-messaging";
    // The program keeps two manifests of its own: one shared by the whole Chromium family, with
    // allowed_origins, and one for Firefox, with allowed_extensions. The browsers' folders receive
    // copies of them.
    EXPECT_EQ(zorv::test::file_bytes(manifests / "com.zorv.host.json"), manifest_text(false));
    EXPECT_EQ(zorv::test::file_bytes(manifests / "com.zorv.host.firefox.json"), manifest_text(true));
    EXPECT_EQ(zorv::test::file_bytes(config() / "chromium/NativeMessagingHosts/com.zorv.host.json"),
              manifest_text(false));
    // Browsers look the file up by the host's name, Firefox too.
    EXPECT_EQ(zorv::test::file_bytes(home() / ".mozilla/native-messaging-hosts/com.zorv.host.json"),
              manifest_text(true));
    for (auto const* skipped :
         {"google-chrome", "microsoft-edge", "BraveSoftware", "vivaldi", "opera", "yandex-browser", "thorium"}) {
        EXPECT_FALSE(fs::exists(config() / skipped)) << skipped;
    }

    auto const statuses = status(rows(), host(), FirefoxId);
    ASSERT_EQ(statuses.size(), 9U);
    for (auto const& s : statuses) {
        SCOPED_TRACE(s.id);
        // The host folder just made Chromium's user-data folder: still no profile.
        EXPECT_EQ(s.detected, s.id == "firefox");
        // Registration does not depend on detection: Chromium is registered here although it has
        // no profile yet.
        EXPECT_EQ(s.registered, s.id == "chromium" || s.id == "firefox");
        // The path reported is that of the program's own manifest and not of the copy in the
        // browser's folder.
        EXPECT_EQ(s.manifest_path,
                  (manifests / (s.id == "firefox" ? "com.zorv.host.firefox.json" : "com.zorv.host.json")).string());
        EXPECT_FALSE(s.extension_installed);
        EXPECT_FALSE(s.extension_enabled);
    }
    // The record keeps its key order.
    EXPECT_EQ(json::to_text(statuses[1]),
              R"({"id":"chromium","name":"Chromium","detected":false,"present":true,"registered":true,)"
              R"("manifestPath":")" +
                  (manifests / "com.zorv.host.json").string() +
                  R"(","extensionInstalled":false,"extensionEnabled":false})");
}

// A rewrite at start keeps what a user added to any of the family's manifests by hand, once
// each, after the program's own entries; entries that are no extension address are let go.
TEST_F(Integration, originsAddedByHandSurviveARewrite)
{
    install_browser("chromium");
    install_browser("vivaldi");
    fs::create_directories(home() / ".mozilla/firefox");
    // The first call writes the copies that are edited below, and the second call has to read them
    // before it overwrites them.
    install(host(), rows(), FirefoxId);

    // Both ids are 32 letters from a to p, the form an extension id has, so they pass as extension
    // addresses.
    std::string const added = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
    std::string const other = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/";
    auto const chromium_copy = config() / "chromium/NativeMessagingHosts/com.zorv.host.json";
    auto const vivaldi_copy = config() / "vivaldi/NativeMessagingHosts/com.zorv.host.json";
    auto const firefox_copy = home() / ".mozilla/native-messaging-hosts/com.zorv.host.json";
    // Inserts directly behind the opening bracket of the named list. The offset of 5 is the quote
    // before the name plus the four characters after it: for allowed_origins, 15 letters long,
    // that is 20 past the match. The entries must end in a comma because the program's own follow
    // them.
    auto with = [](std::string text, std::string const& list, std::string const& entries) {
        auto const at = text.find("\"" + list + "\": [") + list.size() + 5;
        return text.insert(at, entries);
    };
    // Of these four only the first is kept: a wildcard is no id, 7 is no text, and the last is a
    // web address.
    zorv::test::write_file(chromium_copy,
                           with(manifest_text(false), "allowed_origins",
                                "\"" + added + "\", \"chrome-extension://*/\", 7, \"https://x.test/\","));
    // Repeats the address from the Chromium copy behind a new one. The merged list must hold it
    // once, in the place it got from Chromium, whose row comes earlier in the table.
    zorv::test::write_file(vivaldi_copy,
                           with(manifest_text(false), "allowed_origins", "\"" + other + "\", \"" + added + "\","));
    // The empty text is dropped, while the add-on id is kept although it is no chrome-extension
    // address: Firefox's list holds plain ids.
    zorv::test::write_file(firefox_copy, with(manifest_text(true), "allowed_extensions", "\"mine@example\", \"\","));
    install(host(), rows(), FirefoxId);

    // Replacing zero characters is an insertion. It lands before the line break that closes the
    // list, right behind the last built-in origin, which is why the new text starts with a comma.
    auto const expected = manifest_text(false).replace(manifest_text(false).find("\n  ],"), 0,
                                                       ",\n    \"" + added + "\",\n    \"" + other + "\"");
    EXPECT_EQ(zorv::test::file_bytes(data() / "native-messaging/com.zorv.host.json"), expected);
    EXPECT_EQ(zorv::test::file_bytes(chromium_copy), expected);
    EXPECT_EQ(zorv::test::file_bytes(vivaldi_copy), expected);
    // The rewritten copy equals the program's manifest again, so added origins do not cost a
    // browser its registration.
    EXPECT_TRUE(status_of("vivaldi").registered);
    EXPECT_EQ(listed_origins({data() / "native-messaging/com.zorv.host.firefox.json"}, true),
              (std::vector<std::string>{std::string{FirefoxId}, "mine@example"}));

    // Held to their bounds: at most so many kept.
    std::string many;
    for (std::size_t i = 0; i < MaxKeptOrigins + 10; ++i) {
        std::string id(32, 'a');
        // Writes i in base 16 into the first four letters, lowest digit first: 18 gives 2 and 1,
        // so the id starts "cbaa". This keeps the ids distinct up to 65536 of them, and none is
        // dropped as a duplicate before the limit is reached.
        for (std::size_t k = 0, n = i; k < 4; ++k, n /= 16) id[k] = static_cast<char>('a' + n % 16);
        many += "\"chrome-extension://" + id + "/\",";
    }
    // The closing "x" is there because JSON allows no comma after the last element. It is no
    // extension address and does not count.
    zorv::test::write_file(chromium_copy, "{\"allowed_origins\": [" + many + "\"x\"]}");
    EXPECT_EQ(listed_origins({chromium_copy}, false).size(), MaxKeptOrigins);
}

// Every unpacked copy of the extension gets its id from the key in the Chromium manifest: the
// first 32 hex digits of the SHA-256 of the key's bytes, 0-f written a-p.
TEST(ExtensionKey, theManifestsKeyGivesTheUnpackedIdTheHostAllows)
{
    // Reads the real manifest from the source tree, so changing its key without the constant fails
    // here. parent_path() steps up from the scripts folder only if the macro's path has no
    // trailing slash.
    auto const source = fs::path{ZORV_TEST_SCRIPTS_DIR}.parent_path() / "extension/chromium/manifest.json";
    auto const manifest = json::parse(zorv::test::file_bytes(source));
    // Stops the test, because the lines below dereference the parsed value.
    ASSERT_TRUE(manifest && manifest->is_object());
    auto const key = manifest->find("key");
    ASSERT_TRUE(key != manifest->end() && key->is_string());
    std::string der;
    // Decodes Base64 by hand. Each character adds six bits at the low end, and once eight or more
    // are held the oldest eight leave as a byte. For "TW" the values are 19 and 22: 19 * 64 + 22 =
    // 1238, twelve bits held, and 1238 >> 4 = 77, the letter M, with four bits left over.
    unsigned bits = 0;
    int held = 0;
    for (char c : key->get<std::string>()) {
        auto const at = std::string_view{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"}.find(c);
        if (at == std::string_view::npos) continue;  // the padding
        bits = (bits << 6) | static_cast<unsigned>(at);
        held += 6;
        if (held >= 8) {
            held -= 8;
            // Bits already written out stay above the held ones, so the mask is needed to cut them
            // off.
            der.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // Catches a key that was cut short or hardly decoded, before a digest is taken of it.
    ASSERT_GT(der.size(), 200U);
    auto const digest = zorv::test::sha256(der);
    std::string id;
    // Maps a hex digit's value to a letter: '7' becomes 'h' and 'c', which is 12, becomes 'm'. The
    // comparison relies on digits sorting before letters, and the subtraction on lower-case hex.
    for (char c : digest.substr(0, 32)) id.push_back(static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10)));
    EXPECT_EQ(id, UnpackedExtensionId);
}

TEST_F(Integration, detectedChromiumBrowsersShareOneManifest)
{
    install_browser("google-chrome");
    // This user-data folder lies two levels down, so the row's whole path has to be used and not
    // just its first part.
    install_browser("BraveSoftware/Brave-Browser");
    install_browser("vivaldi");
    // A user-data folder without "Local State" is no installed browser.
    fs::create_directories(config() / "opera");

    install(host(), rows(), FirefoxId);

    for (auto const* folder : {"google-chrome", "BraveSoftware/Brave-Browser", "vivaldi"}) {
        EXPECT_EQ(zorv::test::file_bytes(config() / folder / "NativeMessagingHosts/com.zorv.host.json"),
                  manifest_text(false))
            << folder;
    }
    // The folder was there before the call, so its mere existence must not be what lets install()
    // write into it.
    EXPECT_FALSE(fs::exists(config() / "opera/NativeMessagingHosts"));
    EXPECT_TRUE(status_of("brave").detected);
    EXPECT_TRUE(status_of("brave").registered);
    EXPECT_TRUE(status_of("vivaldi").registered);
    EXPECT_FALSE(status_of("opera").detected);
    EXPECT_FALSE(status_of("opera").registered);
}

TEST_F(Integration, aManifestThatCannotBeWrittenIsWarnedForEveryRowSharingIt)
{
    install_browser("google-chrome");
    install_browser("chromium");
    fs::create_directories(home() / ".mozilla/firefox");
    // A folder where the shared manifest belongs: no write can replace it.
    auto const shared = data() / "native-messaging/com.zorv.host.json";
    // Made before the log capture starts and before install(), so that the first attempt to write
    // already meets the folder.
    fs::create_directories(shared);
    zorv::test::LogCapture log{"zorv_core::integration"};

    install(host(), rows(), FirefoxId);

    std::vector<std::string> warnings;
    for (auto const& line : log.entries()) {
        EXPECT_EQ(line.level, spdlog::level::warn);
        warnings.push_back(line.text);
    }
    // The same text is expected twice, once for each of the two installed Chromium browsers. No
    // third line may appear for the rows that are absent.
    auto const expected = "cannot write " + shared.string() + ": Is a directory (os error 21)";
    EXPECT_EQ(warnings, (std::vector<std::string>{expected, expected})) << log.dump();
    // Those rows go no further; the Firefox row does.
    EXPECT_FALSE(fs::exists(config() / "google-chrome/NativeMessagingHosts/com.zorv.host.json"));
    EXPECT_FALSE(fs::exists(config() / "chromium/NativeMessagingHosts/com.zorv.host.json"));
    // Firefox has its own manifest, so the failure of the shared one does not reach it.
    EXPECT_TRUE(status_of("firefox").registered);
    EXPECT_FALSE(status_of("chromium").registered);
}

TEST_F(Integration, registrationNeedsTheManifestToNameThisHostAndTheBrowsersCopyToMatch)
{
    auto const chrome_copy = config() / "google-chrome/NativeMessagingHosts/com.zorv.host.json";
    auto const manifest = data() / "native-messaging/com.zorv.host.json";
    struct Case {
        char const* name;
        std::function<void()> change;
        bool registered;
    };
    // Each change is applied to a fresh, working registration of Chrome, so the first case shows
    // the starting point and each later one shows what a single fault does to it.
    Case const cases[] = {
        {"as installed", [] {}, true},
        {"the program moved",
         [&] {
             // Both files get the same text. They still match each other, so only the path of the
             // other host can make the answer false.
             auto const moved = json::dump_pretty(host_manifest(temp / "elsewhere/zorv-host", false, FirefoxId), "  ");
             zorv::test::write_file(manifest, moved);
             zorv::test::write_file(chrome_copy, moved);
         },
         false},
        {"the browser's copy differs", [&] { zorv::test::write_file(chrome_copy, manifest_text(false) + "\n"); },
         false},
        {"the browser's copy is missing", [&] { fs::remove(chrome_copy); }, false},
        {"the manifest is missing", [&] { fs::remove(manifest); }, false},
        {"the manifest is not JSON",
         [&] {
             // Again both copies are alike, which leaves the unreadable JSON as the only reason to
             // refuse.
             zorv::test::write_file(manifest, "{");
             zorv::test::write_file(chrome_copy, "{");
         },
         false},
        {"the manifest's path is no text",
         [&] {
             zorv::test::write_file(manifest, R"({"path":7})");
             zorv::test::write_file(chrome_copy, R"({"path":7})");
         },
         false},
        {"the host folder is a file",
         [&] {
             // The folder has to go first so that a file can take its place. The second install()
             // then cannot put the copy there, and it must still finish with the other browsers.
             fs::remove_all(chrome_copy.parent_path());
             zorv::test::write_file(chrome_copy.parent_path(), "not a folder");
             install(host(), rows(), FirefoxId);
         },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the program's manifests and Chrome's folder. The home folder stays, and install()
        // refreshes Firefox's copy in it.
        fs::remove_all(config());
        fs::remove_all(data());
        install_browser("google-chrome");
        fs::create_directories(home() / ".mozilla/firefox");
        install(host(), rows(), FirefoxId);
        c.change();
        EXPECT_EQ(status_of("chrome").registered, c.registered);
        // Checked in each case, since damage to one browser's registration must not spread to
        // another.
        EXPECT_TRUE(status_of("firefox").registered);
    }
}

// A profile file planted in a browser's user-data folder.
struct Planted {
    std::string path;  // below the user-data folder
    std::string text;
};

std::string chromium_entry(std::string_view id, std::string_view entry)
{
    // The entry goes in as raw JSON, without quotes, so a case can pass an object, a bare true or
    // anything else.
    return R"({"extensions":{"settings":{")" + std::string{id} + R"(":)" + std::string{entry} + "}}}";
}
// Takes the extension's id from ExtensionId; cases about another id call chromium_entry directly.
std::string own(std::string_view entry) { return chromium_entry(ExtensionId, entry); }
std::string firefox_addons(std::string_view addons)
{
    // Expects the complete array with its brackets, also as raw JSON.
    return R"({"schemaVersion":36,"addons":)" + std::string{addons} + "}";
}

TEST_F(Integration, detectionReadsEveryProfileOfTheBrowser)
{
    // Left without its closing brace so that a case can add fields: "}" ends it as it is, and
    // ",\"active\":false}" ends it with a state.
    std::string const ours = std::string{R"({"id":")"} + std::string{FirefoxId} + R"(")";
    // The 200 brackets are all closed again, so this is well-formed JSON and only its depth can
    // keep it from being read.
    std::string const nested = R"({"extensions":{"settings":{"lmcnaopkgbjdefhiapkcjmgnbolhedif":)" +
                               std::string(200, '[') + std::string(200, ']') + "}}}";
    struct Case {
        char const* name;
        bool firefox;
        std::vector<Planted> files;
        Detection expected;
    };
    // For Chromium, an entry counts as enabled unless something says otherwise. disable_reasons
    // decides first: the integer 0 or an empty array means enabled, while 1, [1] and even 0.0 mean
    // disabled. A text there is ignored, and "state" is asked instead, with 0 for disabled. Across
    // profiles, one that has the extension enabled outweighs one that has it disabled. For Firefox
    // the first entry with the id decides, and it is disabled by a false "active" or a true
    // "userDisabled".
    Case const cases[] = {
        {"no profile", false, {}, Detection::not_installed},
        {"another extension", false, {{"Default/Preferences", chromium_entry("abc", "{}")}}, Detection::not_installed},
        {"an empty entry", false, {{"Default/Preferences", own("{}")}}, Detection::enabled},
        {"the store listing's id",
         false,
         {{"Profile 1/Preferences", chromium_entry(StoreExtensionId, "{}")}},
         Detection::enabled},
        {"an entry that is no object", false, {{"Default/Preferences", own("true")}}, Detection::enabled},
        {"disable_reasons 0", false, {{"Default/Preferences", own(R"({"disable_reasons":0})")}}, Detection::enabled},
        {"disable_reasons 1", false, {{"Default/Preferences", own(R"({"disable_reasons":1})")}}, Detection::disabled},
        {"disable_reasons 0.0",
         false,
         {{"Default/Preferences", own(R"({"disable_reasons":0.0})")}},
         Detection::disabled},
        {"disable_reasons [1]",
         false,
         {{"Default/Preferences", own(R"({"disable_reasons":[1]})")}},
         Detection::disabled},
        // The empty array decides; "state" is not looked at.
        {"disable_reasons [] and state 0",
         false,
         {{"Default/Preferences", own(R"({"disable_reasons":[],"state":0})")}},
         Detection::enabled},
        {"state 0", false, {{"Default/Preferences", own(R"({"state":0})")}}, Detection::disabled},
        {"state 1", false, {{"Default/Preferences", own(R"({"state":1})")}}, Detection::enabled},
        {"disable_reasons text, state 0",
         false,
         {{"Default/Preferences", own(R"({"disable_reasons":"x","state":0})")}},
         Detection::disabled},
        {"disabled in Secure Preferences of the same profile",
         false,
         {{"Default/Preferences", own("{}")}, {"Default/Secure Preferences", own(R"({"disable_reasons":[2]})")}},
         Detection::disabled},
        {"Secure Preferences counts only beside Preferences",
         false,
         {{"Default/Secure Preferences", own("{}")}},
         Detection::not_installed},
        {"enabled in another profile",
         false,
         {{"Default/Preferences", own(R"({"state":0})")}, {"Profile 2/Preferences", own("{}")}},
         Detection::enabled},
        {"a profile in the user-data folder itself", false, {{"Preferences", own("{}")}}, Detection::enabled},
        {"two levels down is no profile", false, {{"a/b/Preferences", own("{}")}}, Detection::not_installed},
        {"text after the value", false, {{"Default/Preferences", own("{}") + " x"}}, Detection::not_installed},
        {"nested past the reader's limit", false, {{"Default/Preferences", nested}}, Detection::not_installed},
        {"firefox: active",
         true,
         {{"abc.default/extensions.json", firefox_addons("[" + ours + R"(,"active":true}])")}},
         Detection::enabled},
        {"firefox: inactive",
         true,
         {{"abc.default/extensions.json", firefox_addons("[" + ours + R"(,"active":false}])")}},
         Detection::disabled},
        {"firefox: no active",
         true,
         {{"abc.default/extensions.json", firefox_addons("[" + ours + "}]")}},
         Detection::enabled},
        {"firefox: active not a boolean",
         true,
         {{"abc.default/extensions.json", firefox_addons("[" + ours + R"(,"active":0}])")}},
         Detection::enabled},
        {"firefox: the first entry with the id decides",
         true,
         {{"p/extensions.json", firefox_addons("[1," + ours + R"(,"active":false},)" + ours + R"(,"active":true}])")}},
         Detection::disabled},
        {"firefox: another add-on",
         true,
         {{"p/extensions.json", firefox_addons(R"([{"id":"other@x","active":true}])")}},
         Detection::not_installed},
        {"firefox: no add-ons", true, {{"p/extensions.json", firefox_addons("[]")}}, Detection::not_installed},
        {"firefox: in the user-data folder",
         true,
         {{"extensions.json", firefox_addons("[" + ours + "}]")}},
         Detection::enabled},
        {"firefox: below Profiles",
         true,
         {{"Profiles/x.default/extensions.json", firefox_addons("[" + ours + "}]")}},
         Detection::enabled},
        {"firefox: turned off by the user",
         true,
         {{"p/extensions.json", firefox_addons("[" + ours + R"(,"active":true,"userDisabled":true}])")}},
         Detection::disabled},
        {"firefox: the first entry, though in another location",
         true,
         {{"p/extensions.json", firefox_addons("[" + ours + R"(,"location":"app-system-share","active":false},)" +
                                               ours + R"(,"location":"app-profile"}])")},
          {"p/extensions/" + std::string{FirefoxId} + ".xpi", "PK"}},
         Detection::disabled},
        {"firefox: the profile's own, with its package",
         true,
         {{"p/extensions.json", firefox_addons("[" + ours + R"(,"location":"app-profile","active":true}])")},
          {"p/extensions/" + std::string{FirefoxId} + ".xpi", "PK"}},
         Detection::enabled},
        // Firefox forgets it at its next start.
        {"firefox: the profile's own, its package gone",
         true,
         {{"p/extensions.json", firefox_addons("[" + ours + R"(,"location":"app-profile","active":true}])")},
          {"p/extensions/other@x.xpi", "PK"}},
         Detection::not_installed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All Chromium cases use Chrome's row; the rows differ in their folders, and the files are
        // planted relative to those.
        auto const r = row(c.firefox ? "firefox" : "chrome");
        fs::remove_all(r.user_data_dir);
        // The folder is made even for a case without files, so "no profile" means an empty folder
        // and not a missing one.
        fs::create_directories(r.user_data_dir);
        for (auto const& file : c.files) zorv::test::write_file(r.user_data_dir / file.path, file.text);
        // Asks the row directly. "Local State" is absent, which would stop status() from looking,
        // but detect_extension has no such condition.
        EXPECT_EQ(detect_extension(r, FirefoxId), c.expected);
    }
}

// Firefox keeps its profiles in ~/.mozilla/firefox only while that folder exists; a new user's
// are below the configuration folder, and a profile may lie anywhere its lists say.
TEST_F(Integration, firefoxProfilesAreFoundInEitherFolderAndWhereTheirListsPutThem)
{
    // The location marks the add-on as the profile's own, and such an entry counts only while its
    // package exists. That is why `plant` writes an .xpi file too.
    auto const database = firefox_addons(std::string{R"([{"id":")"} + std::string{FirefoxId} +
                                         R"(","location":"app-profile","active":true}])");
    auto const plant = [&](fs::path const& profile) {
        zorv::test::write_file(profile / "extensions.json", database);
        zorv::test::write_file(profile / "extensions" / (std::string{FirefoxId} + ".xpi"), "PK");
    };
    auto const xdg = config() / "mozilla/firefox";
    // The two answers are kept apart: Firefox can be detected by its folder alone, with the
    // extension not installed.
    struct Case {
        char const* name;
        std::function<void()> setup;
        bool detected;
        Detection expected;
    };
    Case const cases[] = {
        {"nothing", [] {}, false, Detection::not_installed},
        {"a new user's folder", [&] { plant(xdg / "k2x9.default-esr"); }, true, Detection::enabled},
        {"an empty new user's folder", [&] { fs::create_directories(xdg); }, true, Detection::not_installed},
        {"a profile that profiles.ini names elsewhere",
         [&] {
             // Lies outside both Firefox folders, so only the absolute path in the list can lead
             // there.
             plant(temp / "elsewhere/mine");
             zorv::test::write_file(xdg / "profiles.ini", "[Profile0]\nName=mine\nIsRelative=0\nPath=" +
                                                              (temp / "elsewhere/mine").string() + "\n");
         },
         true, Detection::enabled},
        {"a profile two levels down that installs.ini names",
         [&] {
             // Too deep to be found by looking through the folder. The list names it relative to
             // the folder that holds installs.ini, and its lines end in CR LF.
             plant(home() / ".mozilla/firefox/groups/a1.work");
             zorv::test::write_file(home() / ".mozilla/firefox/installs.ini",
                                    "[3B6073811A6ABF12]\r\nDefault=groups/a1.work\r\nLocked=1\r\n");
         },
         true, Detection::enabled},
        {"a list naming a profile that is not there",
         [&] {
             // The list points to nothing, and the real profile lies three levels down where no
             // list names it. Neither may be reported, and the missing one must not cause a
             // failure.
             zorv::test::write_file(xdg / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=gone\n");
             plant(xdg / "deep/er/p");
         },
         true, Detection::not_installed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All three places are cleared because a case may plant in any of them. A leftover
        // ~/.mozilla/firefox would also change which folder is used for a new user.
        fs::remove_all(home());
        fs::remove_all(config());
        fs::remove_all(temp / "elsewhere");
        c.setup();
        EXPECT_EQ(is_detected(row("firefox")), c.detected);
        EXPECT_EQ(detect_extension(row("firefox"), FirefoxId), c.expected);
    }
}

TEST_F(Integration, firefoxsProfileListsNameTheirProfilesEachOnce)
{
    // Need not exist on disk: the function works on the text alone and does not check whether a
    // listed profile is there.
    fs::path const root{"/home/u/.config/mozilla/firefox"};
    struct Case {
        char const* name;
        std::string ini;
        std::vector<fs::path> expected;
    };
    // A [Profile…] section gives its Path, and the other sections that count give their Default.
    // In the first case "Default=1" inside [Profile1] is therefore no path, and the install
    // section repeats a profile already listed. Results follow the order of the text and not the
    // section numbers. "./p" is reduced to "p" before comparing, so both spellings are one
    // profile.
    Case const cases[] = {
        {"profiles.ini",
         "[Profile1]\nName=default\nIsRelative=1\nPath=6khoz668.default\nDefault=1\n\n"
         "[Profile0]\nName=default-esr\nIsRelative=1\nPath=4ni8h1pz.default-esr\n\n"
         "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
         "[Install3B6073811A6ABF12]\nDefault=4ni8h1pz.default-esr\nLocked=1\n",
         {root / "6khoz668.default", root / "4ni8h1pz.default-esr"}},
        {"keys in any order, blanks, comments, a byte-order mark and CR LF",
         "\xEF\xBB\xBF; written by hand\r\n# and edited\r\n[Profile0]\r\n Path = work \r\nIsRelative=1\r\n",
         {root / "work"}},
        {"absolute paths",
         "[Profile0]\nIsRelative=0\nPath=/data/ff\n[abc]\nDefault=/data/other\n",
         {"/data/ff", "/data/other"}},
        // Firefox takes such a path for absolute and fails on it.
        {"a relative path not marked relative", "[Profile0]\nPath=rel\n[Profile1]\nIsRelative=0\nPath=rel\n", {}},
        {"empty values and keys outside a section",
         "Path=/top\n[Profile0]\nIsRelative=1\nPath=\n[Install1]\nDefault=\n",
         {}},
        {"a broken heading ends the section before it",
         "[Profile0]\nIsRelative=1\n[Profile1\nPath=lost\n[Profile2]\nIsRelative=1\nPath=kept\n",
         {root / "kept"}},
        {"a profile named twice is listed once",
         "[Profile0]\nIsRelative=1\nPath=p\n[Install9]\nDefault=./p\n",
         {root / "p"}},
        {"no text", "", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listed_firefox_profiles(c.ini, root), c.expected);
    }

    std::string many;
    for (std::size_t i = 0; i < MaxListedProfiles + 10; ++i) {
        many += "[Profile" + std::to_string(i) + "]\nIsRelative=1\nPath=p" + std::to_string(i) + "\n";
    }
    auto const kept = listed_firefox_profiles(many, root);
    // Stops the test on a wrong count, because back() on an empty list is undefined.
    ASSERT_EQ(kept.size(), MaxListedProfiles);
    // The entries beyond the limit are the ones dropped: numbering starts at 0, so the last one
    // kept is the limit minus one.
    EXPECT_EQ(kept.back(), root / ("p" + std::to_string(MaxListedProfiles - 1)));
}

TEST_F(Integration, profileFilesThatAreLinksOrHugeAreSkipped)
{
    auto const r = row("chrome");
    // The target holds an entry that would count as enabled, so any other answer than
    // not_installed would show that the link was followed.
    zorv::test::write_file(temp / "elsewhere/Preferences", own("{}"));
    fs::create_directories(r.user_data_dir / "Default");
    fs::create_symlink(temp / "elsewhere/Preferences", r.user_data_dir / "Default/Preferences");
    EXPECT_EQ(detect_extension(r, FirefoxId), Detection::not_installed);

    // Past the limit by one byte (a sparse file: the size is what counts).
    auto const huge = r.user_data_dir / "Profile 1/Preferences";
    zorv::test::write_file(huge, own("{}"));
    // The file grows with zero bytes behind the entry, which takes up hardly any disk space.
    fs::resize_file(huge, MaxProfileFileSize + 1);
    EXPECT_EQ(detect_extension(r, FirefoxId), Detection::not_installed);
    // Cutting it back to the entry's own length removes the added bytes, and the same file counts
    // again.
    fs::resize_file(huge, own("{}").size());
    EXPECT_EQ(detect_extension(r, FirefoxId), Detection::enabled);
}

TEST_F(Integration, theStatusLooksForTheExtensionOnlyInDetectedBrowsers)
{
    // Profiles without "Local State": not detected, so not looked at.
    zorv::test::write_file(config() / "chromium/Default/Preferences", own("{}"));
    install_browser("microsoft-edge");
    // A disabled extension is still an installed one, so the two flags must come out different for
    // this browser.
    zorv::test::write_file(config() / "microsoft-edge/Default/Preferences", own(R"({"state":0})"));
    install_browser("google-chrome");
    zorv::test::write_file(config() / "google-chrome/Default/Preferences", own("{}"));
    // The entry names no location, so no package file is needed beside it, and without "active" it
    // counts as enabled.
    zorv::test::write_file(home() / ".mozilla/firefox/p/extensions.json",
                           firefox_addons(std::string{R"([{"id":")"} + std::string{FirefoxId} + R"("}])"));

    auto const chromium = status_of("chromium");
    EXPECT_FALSE(chromium.detected);
    // The planted entry would count as enabled if it were read, so false shows that the profile
    // was not consulted.
    EXPECT_FALSE(chromium.extension_installed);
    auto const edge = status_of("edge");
    EXPECT_TRUE(edge.detected);
    EXPECT_TRUE(edge.extension_installed);
    EXPECT_FALSE(edge.extension_enabled);
    EXPECT_TRUE(status_of("chrome").extension_enabled);
    auto const firefox = status_of("firefox");
    EXPECT_TRUE(firefox.detected);
    EXPECT_TRUE(firefox.extension_enabled);
}

}  // namespace
}  // namespace zorv_core::integration
