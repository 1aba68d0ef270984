/*
 * Checks how the settings record is read, written, normalised and queried. Text goes through
 * settings::from_json, whose refusals carry a line and column, while parsed values go through
 * settings::settings_from_value, whose refusals carry none. Both routes leave counts as given, and
 * a separate call to normalize() clamps them and fills in folders and ids. The default folders
 * depend on the environment, so the fixture sets HOME and XDG_CONFIG_HOME before each test body
 * runs. Exact texts are compared throughout, so a change in member order, a default or the wording
 * of a message shows up here.
 */
#include "core/settings/settings.hpp"

#include "core/base/json.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>

namespace {

using namespace zorv_core;
using settings::Category;
using settings::Settings;

// Binary mode keeps the bytes exactly as stored, which the byte-for-byte comparison needs. A file
// that cannot be opened records a failure with its name but does not stop the test; the result is
// then an empty string and the comparison fails as well.
std::string read_data(std::string_view name)
{
    std::ifstream file{zorv::test::data_path(name), std::ios::binary};
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Every test sees the Downloads folder /home/u/Downloads: HOME is fixed and the configuration
// folder holds no user-dirs.dirs.
class SettingsTest : public testing::Test {
protected:
    // The last argument of setenv overwrites values inherited from the shell, so results do not
    // depend on who runs the tests. Because this runs before every test, a test may point
    // XDG_CONFIG_HOME elsewhere without affecting the next one.
    void SetUp() override
    {
        ::setenv("HOME", "/home/u", 1);
        ::setenv("XDG_CONFIG_HOME", "/nonexistent/zorv-test-config", 1);
    }
    // The folder that HOME above leads to. It must change together with HOME, since the
    // normalisation tests expect it wherever an empty folder is filled in.
    static constexpr std::string_view Base = "/home/u/Downloads";
};

// Reads a text that is expected to be valid. A refusal is reported with its message and an
// empty-handed Settings{} comes back, so the calling test goes on to its own comparisons instead
// of dereferencing a missing result.
Settings read(std::string_view text)
{
    auto read = settings::from_json(text);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : Settings{};
}

// One refused input with the exact message expected for it. Both members are views, so a text
// built at run time must be held in a named string that outlives the table, as fifty_elements and
// too_deep are.
struct Refusal {
    std::string_view input;
    std::string_view message;
};

// The record's members by position: the array form.
json::Value positional(Settings const& s)
{
    json::Value members = json::Value::array();
    // The names are spelled out in declaration order because a json value hands its members out in
    // byte order of their names, which would put antivirus before theme. A new member of the
    // record has to be added here at its own place, and the expected counts of 49 and 50 move with
    // it.
    for (auto const& key : {"launchOnStartup",
                            "startMinimized",
                            "closeToTray",
                            "checkForUpdates",
                            "monitorClipboard",
                            "theme",
                            "language",
                            "toolbarStyle",
                            "doubleClickAction",
                            "keepAwake",
                            "notifications",
                            "confirmDelete",
                            "usageStats",
                            "showFileInfoDialog",
                            "showProgressDialog",
                            "showCompleteDialog",
                            "defaultSaveDir",
                            "useCategoryFolders",
                            "maxConnections",
                            "serverLimits",
                            "maxRetries",
                            "retryDelaySecs",
                            "timeoutSecs",
                            "duplicateAction",
                            "userAgent",
                            "setServerTime",
                            "markDownloadedFiles",
                            "ignoreCertErrors",
                            "categories",
                            "speedLimitEnabled",
                            "speedLimit",
                            "quota",
                            "proxy",
                            "siteLogins",
                            "captureEnabled",
                            "captureExtensions",
                            "excludedSites",
                            "captureMinSizeKb",
                            "skipKey",
                            "forceKey",
                            "showVideoButton",
                            "mediaMinSizeKb",
                            "videoButtonExcludedSites",
                            "sounds",
                            "antivirus",
                            "ffmpegPath",
                            "ytdlpPath",
                            "ytdlpAutoUpdate",
                            "ui"}) {
        members.push_back(settings::settings_to_value(s).at(key));
    }
    // The result is an array of bare values without names, so a reader can only tell the members
    // apart by their index.
    return members;
}

// ----------------------------------------------------------------------------------------------
// Defaults and the written forms

TEST_F(SettingsTest, defaultsAreWrittenByteForByte)
{
    Settings const defaults = Settings::defaults();
    EXPECT_EQ(settings::write_settings_json(defaults), read_data("settings/defaults.json"));
    EXPECT_EQ(settings::write_settings_pretty(defaults), read_data("settings/defaults-pretty.json"));
    // Two separately built defaults must give the same text, so nothing random, such as a
    // generated id, may enter them.
    EXPECT_EQ(settings::write_settings_json(defaults), settings::write_settings_json(Settings::defaults()));
    // Normalising the defaults changes nothing.
    Settings normalised = defaults;
    // Keeps the defaults inside the ranges that normalize() enforces. A default outside its range,
    // say a timeout below 5, would be altered here and break the equality.
    normalised.normalize();
    EXPECT_EQ(normalised, defaults);
}

TEST_F(SettingsTest, emptyObjectAndEmptyArrayReadAsTheDefaults)
{
    Settings const defaults = Settings::defaults();
    // An empty object names no member and an empty array reaches no position, so in both forms
    // every member falls back to its default. White space around the value is allowed too, line
    // breaks included.
    EXPECT_EQ(read("{}"), defaults);
    EXPECT_EQ(read("[]"), defaults);
    EXPECT_EQ(read(" {} \t\r\n"), defaults);
    // Inside ui a repeated name keeps its last value.
    EXPECT_EQ(read(R"({"ui":{"a":1,"b":{},"a":[2]}})").ui, *json::parse(R"({"a":[2],"b":{}})"));
    // The same two empty forms by the value route, which is a separate entry point from the text
    // route above.
    EXPECT_EQ(*settings::settings_from_value(json::Value::object()), defaults);
    EXPECT_EQ(*settings::settings_from_value(json::Value::array()), defaults);
    // Names outside the table are skipped whatever they hold; case matters.
    EXPECT_EQ(*settings::settings_from_value(*json::parse(R"({"LaunchOnStartup":true,"x":[null,{"y":1.5}]})")),
              defaults);
}

TEST_F(SettingsTest, defaultFolderComesFromTheUsersDownloadsFolderAsText)
{
    std::random_device device;
    // The random suffix keeps test processes running at the same time from sharing a folder and
    // removing each other's file.
    auto const config = std::filesystem::temp_directory_path() / ("zorv-settings-" + std::to_string(device()));
    std::filesystem::create_directories(config);
    // A folder name that is not UTF-8 becomes text with U+FFFD in place of the bad byte.
    std::ofstream{config / "user-dirs.dirs"} << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\xFF\"\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The defaults have to be taken while the file exists and after XDG_CONFIG_HOME points at it.
    // The stream above was a temporary, so it is already closed and its content written by this
    // point.
    Settings const s = Settings::defaults();
    // Removed before the expectations, so that a failing comparison leaves no folder behind.
    std::filesystem::remove_all(config);
    // The bytes EF BF BD are U+FFFD in UTF-8. The single bad byte FF becomes one such character,
    // and the $HOME in the file is replaced by /home/u.
    EXPECT_EQ(s.default_save_dir, "/home/u/Fetched\xEF\xBF\xBD");
    // The category folders are built from the repaired text, not from the raw bytes, so both
    // places name the same folder.
    EXPECT_EQ(s.categories[1].save_dir, "/home/u/Fetched\xEF\xBF\xBD/Compressed");
}

TEST_F(SettingsTest, builtInCategoryFolders)
{
    auto const on = settings::default_categories("/home/u/Downloads", true);
    // Stops the test here if the count is wrong, because the lines below index up to 5.
    ASSERT_EQ(on.size(), 6u);
    // The first category is the general one, which takes the base folder itself, while the others
    // get a folder of their own beneath it.
    EXPECT_EQ(on[0].save_dir, "/home/u/Downloads");
    EXPECT_EQ(on[5].save_dir, "/home/u/Downloads/Video");
    // A base that already ends in a slash must not give a doubled one: "/home/u/Downloads/" still
    // leads to "/home/u/Downloads/Video".
    EXPECT_EQ(settings::default_categories("/home/u/Downloads/", true)[5].save_dir, "/home/u/Downloads/Video");
    // With the flag off no category gets a folder of its own, so all of them share the base.
    for (auto const& category : settings::default_categories("/data", false)) {
        EXPECT_EQ(category.save_dir, "/data") << category.id;
    }
}

TEST_F(SettingsTest, compactTextIsThePrettyTextWithoutLayout)
{
    // The input is deliberately out of order and mixed in form: ui names unsorted, a site login as
    // an array, socks before http, and the largest 64-bit number as the speed limit. The checks
    // below show how each of these is written back.
    Settings s = read(R"({"ui":{"zeta":[1,-2,2.5,{"b":null,"a":[]}],"alpha":{},"Beta":"x"},
        "serverLimits":[{"pattern":"a.example","maxConnections":2}],
        "siteLogins":[["id1","*.example","me",""]],
        "proxy":{"mode":"manual","socks":{"host":"s"},"http":{"host":"h","port":0}},
        "speedLimit":18446744073709551615,
        "userAgent":"q\"b\\l\nc\u0001 é"})");
    std::string const compact = settings::write_settings_json(s);
    std::string const pretty = settings::write_settings_pretty(s);

    // Removing line breaks, indentation and the space after each colon outside strings.
    std::string stripped;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        char const c = pretty[i];
        if (in_string) {
            stripped += c;
            // The character after a backslash is copied without being looked at. In q\"b the quote
            // after the backslash therefore does not end the string; treating it as the end would
            // flip in_string for the rest of the text. A string in valid JSON never ends on a lone
            // backslash, so the extra step stays within the text.
            if (c == '\\') {
                stripped += pretty[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            stripped += c;
        } else if (c != '\n' && c != ' ') {
            stripped += c;
        }
    }
    // Shows that the two writers differ in layout alone: same members, same order, same numbers
    // and same escapes.
    EXPECT_EQ(stripped, compact);

    // Names inside ui come out in byte order at every depth, so the capital B of Beta precedes
    // alpha, and a precedes b in the nested object. The order in which they were given is lost.
    EXPECT_NE(compact.find(R"("ui":{"Beta":"x","alpha":{},"zeta":[1,-2,2.5,{"a":[],"b":null}]})"), std::string::npos)
        << compact;
    // Proxy members follow the order of the record, not of the input, and servers that were not
    // given are written as null. The socks server was given only a host, so port 1080, version 5
    // and remote DNS are its defaults, while the http server keeps its explicit port 0.
    EXPECT_NE(compact.find(R"("proxy":{"mode":"manual","http":{"host":"h","port":0,"user":"","password":""},)"
                           R"("https":null,"ftp":null,"socks":{"host":"s","port":1080,"user":"","password":"",)"
                           R"("version":5,"remoteDns":true},"bypass":"localhost, 127.0.0.1, ::1","pacUrl":""})"),
              std::string::npos);
    // 18446744073709551615 is 2^64 - 1. It must pass through as an integer, since a double cannot
    // hold it exactly.
    EXPECT_NE(compact.find(R"("speedLimit":18446744073709551615,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("userAgent":"q\"b\\l\nc\u0001 é",)"), std::string::npos);
    // The login was given as an array of four strings and is written as an object with names; the
    // positional form is accepted for reading only.
    EXPECT_NE(compact.find(R"("siteLogins":[{"id":"id1","pattern":"*.example","user":"me","password":""}])"),
              std::string::npos);
    EXPECT_NE(pretty.find("  \"ui\": {\n    \"Beta\": \"x\",\n    \"alpha\": {},\n    \"zeta\": [\n      1,"),
              std::string::npos)
        << pretty;
    // The pretty text ends at its closing brace with no line break after it.
    EXPECT_EQ(pretty.substr(pretty.size() - 2), "\n}");
    // Reading either text back must give an equal record, so neither writer may lose or alter a
    // member.
    EXPECT_EQ(read(compact), s);
    EXPECT_EQ(read(pretty), s);
}

TEST_F(SettingsTest, prettyTextIndentsACategoryAsTheExportShowsIt)
{
    Settings s = Settings::defaults();
    // One category with two extensions and no sites puts both list layouts into the expected text:
    // a filled list takes one line for each element, an empty one stays on a single line as [].
    s.categories = {Category{"c", "C", {"zip", "rar"}, "/d", false, {}}};
    std::string const pretty = settings::write_settings_pretty(s);
    EXPECT_NE(pretty.find("  \"categories\": [\n"
                          "    {\n"
                          "      \"id\": \"c\",\n"
                          "      \"name\": \"C\",\n"
                          "      \"extensions\": [\n"
                          "        \"zip\",\n"
                          "        \"rar\"\n"
                          "      ],\n"
                          "      \"saveDir\": \"/d\",\n"
                          "      \"builtin\": false,\n"
                          "      \"sites\": []\n"
                          "    }\n"
                          "  ],\n"),
              std::string::npos)
        << pretty;
}

TEST_F(SettingsTest, positionalFormFillsMembersInDeclarationOrder)
{
    // Three elements fill the first three members, and the positions that are not given keep their
    // defaults, as the comparison with the whole record below confirms.
    Settings s = read("[true,true,false]");
    EXPECT_TRUE(s.launch_on_startup);
    EXPECT_TRUE(s.start_minimized);
    EXPECT_FALSE(s.close_to_tray);
    Settings expected = Settings::defaults();
    expected.launch_on_startup = expected.start_minimized = true;
    expected.close_to_tray = false;
    EXPECT_EQ(s, expected);

    // A sub-record in array form inside an object; a category list mixing both forms.
    s = read(R"({"quota":[true],"categories":[["a","A"],{"id":"b"}],"proxy":["manual",null,["h",8080]]})");
    // Only the first position was given, so the other two come from the defaults of Quota itself.
    EXPECT_EQ(s.quota, (settings::Quota{true, 1024, 24}));
    EXPECT_EQ(s.categories, (std::vector<Category>{{"a", "A", {}, "", false, {}}, {"b", "", {}, "", false, {}}}));
    EXPECT_EQ(s.proxy.mode, "manual");
    // In ["manual",null,["h",8080]] the positions are mode, http and https. The server therefore
    // lands in https, and the null leaves http empty. The assertion guards the dereference on the
    // next line.
    ASSERT_TRUE(s.proxy.https);
    EXPECT_EQ(*s.proxy.https, (settings::ProxyServer{"h", 8080, "", ""}));
    EXPECT_FALSE(s.proxy.http);

    // Every member given by position reads back into the same record.
    Settings full = read(R"({"theme":"dark","maxConnections":500,"duplicateAction":"resume",
        "ui":{"k":1},"antivirus":{"enabled":true},"siteLogins":[{"id":"x"}]})");
    json::Value const by_position = positional(full);
    ASSERT_EQ(by_position.size(), 49u);
    // The array goes through the text reader here and through the value reader below, and both
    // must rebuild the whole record. Swapping two names of different types in positional() would
    // make the reading fail.
    EXPECT_EQ(read(json::dump(by_position)), full);
    EXPECT_EQ(*settings::settings_from_value(by_position), full);
    EXPECT_EQ(full.max_connections, 500u) << "reading does not normalise";
}

// ----------------------------------------------------------------------------------------------
// Refusals

TEST_F(SettingsTest, malformedTextsAreRefusedWithTheirPositions)
{
    // The 49 members of the defaults by position, then one element more.
    std::string const all = json::dump(positional(Settings::defaults()));
    // Cuts off the closing bracket and adds a fiftieth element. If the full text has N characters,
    // the comma stands at column N and the element starts at column N + 1, which is the position
    // expected in past_last.
    std::string const fifty_elements = all.substr(0, all.size() - 1) + ",true]";
    std::string const trailing_comma = all.substr(0, all.size() - 1) + ",]";
    std::string const past_last = "trailing characters at line 1 column " + std::to_string(all.size() + 1);
    std::string const comma_message = "trailing comma at line 1 column " + std::to_string(all.size() + 1);
    // The two objects opened here count as two levels, and the 126 brackets bring the depth to
    // 128. The opening part is 11 characters long, so the last bracket stands at column 11 + 126 =
    // 137, where the refusal is expected. With 125 brackets the depth is 127, which is still
    // accepted.
    std::string deep = R"({"ui":{"a":)";
    for (int i = 0; i < 126; ++i) {
        deep += "[";
    }
    std::string const too_deep = deep + std::string(126, ']') + "}}";

    // Columns count from 1 and name the byte at which reading stopped. A number with a fraction or
    // exponent is an invalid type for an integer member even when it is whole, as 8.0 is, whereas
    // an integer outside the range is an invalid value. 4294967296 still counts as an integer, but
    // 18446744073709551616 no longer fits 64 bits and is reported as floating point.
    Refusal const cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"theme")", "EOF while parsing an object at line 1 column 8"},
        {R"({"theme" "dark"})", "expected `:` at line 1 column 10"},
        {R"({"theme":"dark)", "EOF while parsing a string at line 1 column 14"},
        {R"({"theme":"dark" "x"})", "expected `,` or `}` at line 1 column 17"},
        {R"({"theme":tru})", "expected ident at line 1 column 13"},
        {R"({"categories":[{}})", "expected `,` or `]` at line 1 column 18"},
        {R"({"theme":"a\qb"})", "invalid escape at line 1 column 13"},
        {"{\"theme\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {R"({"theme":"dark",})", "trailing comma at line 1 column 17"},
        {R"({theme:1})", "key must be a string at line 1 column 2"},
        {R"({"maxConnections":1e999})", "number out of range at line 1 column 23"},
        // A repeated name is refused at its closing quote, before its value is read.
        {R"({"theme":"dark","theme":5})", "duplicate field `theme` at line 1 column 23"},
        {R"({"maxConnections":null})", "invalid type: null, expected u32 at line 1 column 22"},
        {R"({"userAgent":null})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"ui":null})", "invalid type: null, expected a map at line 1 column 10"},
        {R"({"proxy":null})", "invalid type: null, expected struct ProxySettings at line 1 column 13"},
        {R"({"proxy":"system"})", "invalid type: string \"system\", expected struct ProxySettings at line 1 column 17"},
        {R"({"maxConnections":8.0})", "invalid type: floating point `8.0`, expected u32 at line 1 column 21"},
        {R"({"maxConnections":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
        {R"({"maxConnections":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
        {R"({"maxConnections":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {R"({"maxConnections":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"speedLimit":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 34"},
        {R"({"launchOnStartup":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
        // A mistyped container is placed at the byte before its bracket.
        {R"({"theme":[1]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"keepAwake":{}})", "invalid type: map, expected a boolean at line 1 column 13"},
        {R"({"duplicateAction":"Rename"})",
         "unknown variant `Rename`, expected one of `ask`, `rename`, `overwrite`, `resume` at line 1 column 27"},
        {R"({"duplicateAction":1})", "expected value at line 1 column 20"},
        {R"({"duplicateAction":{"rename":true}})", "invalid type: boolean `true`, expected unit at line 1 column 33"},
        {R"({"proxy":{"http":5}})", "invalid type: integer `5`, expected struct ProxyServer at line 1 column 18"},
        {R"({"proxy":{"http":{"host":null}}})", "invalid type: null, expected a string at line 1 column 29"},
        {R"({"proxy":{"http":{"port":70000}}})", "invalid value: integer `70000`, expected u16 at line 1 column 30"},
        {R"({"proxy":{"http":{"port":8080.0}}})",
         "invalid type: floating point `8080.0`, expected u16 at line 1 column 31"},
        {R"({"proxy":{"socks":{"version":256}}})", "invalid value: integer `256`, expected u8 at line 1 column 32"},
        {R"({"proxy":{"http":{"port":1,"port":1}}})", "duplicate field `port` at line 1 column 33"},
        {R"({"quota":[true,1,2,3]})", "trailing characters at line 1 column 20"},
        {R"({"categories":[{"extensions":null}]})", "invalid type: null, expected a sequence at line 1 column 33"},
        {R"({"categories":[{"extensions":["zip",7]}]})",
         "invalid type: integer `7`, expected a string at line 1 column 37"},
        {"{\n\"sounds\":\n{\"enabled\":\"no\"}}",
         "invalid type: string \"no\", expected a boolean at line 3 column 15"},
        {fifty_elements, past_last},
        {trailing_comma, comma_message},
        {too_deep, "recursion limit exceeded at line 1 column 137"},
    };
    for (auto const& [input, message] : cases) {
        SCOPED_TRACE(input);
        auto result = settings::from_json(input);
        // Leaves the whole test at the first input that is accepted, because there would be no
        // error to compare. The trace above names the input.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), message);
    }
    // One level less than the limit reads.
    EXPECT_TRUE(settings::from_json(deep.substr(0, deep.size() - 1) + std::string(125, ']') + "}}"));
}

TEST_F(SettingsTest, malformedValuesAreRefusedWithoutPositions)
{
    json::Value fifty_elements = positional(Settings::defaults());
    fifty_elements.push_back(true);
    // Kept in a named string because the table below holds only a view of it.
    std::string const fifty = json::dump(fifty_elements);

    // These inputs are all valid JSON, so only types, ranges and lengths can be at fault. Some
    // wordings differ from the text route: an array that is too long gives its length instead of
    // trailing characters, and a duplicateAction of 1 is refused as an integer instead of with
    // "expected value".
    Refusal const cases[] = {
        {"true", "invalid type: boolean `true`, expected struct Settings"},
        {"5", "invalid type: integer `5`, expected struct Settings"},
        {"\"s\"", "invalid type: string \"s\", expected struct Settings"},
        {fifty, "invalid length 50, expected fewer elements in array"},
        // Members are taken in byte order of their names: the first faulty one in that order wins.
        {R"({"theme":5,"antivirus":7})", "invalid type: integer `7`, expected struct Antivirus"},
        {R"({"theme":5,"maxRetries":"x"})", "invalid type: string \"x\", expected u32"},
        {R"({"maxConnections":8.0})", "invalid type: floating point `8.0`, expected u32"},
        {R"({"maxConnections":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"maxConnections":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"maxConnections":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"speedLimit":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"keepAwake":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"theme":null})", "invalid type: null, expected a string"},
        {R"({"ui":null})", "invalid type: null, expected a map"},
        {R"({"ui":[]})", "invalid type: sequence, expected a map"},
        {R"({"proxy":null})", "invalid type: null, expected struct ProxySettings"},
        {R"({"quota":[true,1,2,3]})", "invalid length 4, expected fewer elements in array"},
        {R"({"categories":[{"extensions":true}]})", "invalid type: boolean `true`, expected a sequence"},
        {R"({"proxy":{"http":{"port":8080.0}}})", "invalid type: floating point `8080.0`, expected u16"},
        {R"({"duplicateAction":{"rename":true}})", "invalid type: boolean `true`, expected unit"},
        {R"({"duplicateAction":{}})", "invalid value: map, expected map with a single key"},
        {R"({"duplicateAction":{"ask":null,"rename":null}})", "invalid value: map, expected map with a single key"},
        {R"({"duplicateAction":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"duplicateAction":null})", "invalid type: null, expected string or map"},
        {R"({"duplicateAction":["ask"]})", "invalid type: sequence, expected string or map"},
        {R"({"duplicateAction":{"Rename":null}})",
         "unknown variant `Rename`, expected one of `ask`, `rename`, `overwrite`, `resume`"},
    };
    for (auto const& [input, message] : cases) {
        SCOPED_TRACE(input);
        auto value = json::parse(input);
        // A failure here means that the input itself is not JSON, which would be a mistake in the
        // table and not a refusal by the settings reader.
        ASSERT_TRUE(value) << value.error();
        auto result = settings::settings_from_value(*value);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), message);
    }
}

TEST_F(SettingsTest, duplicateActionReadsItsTwoFormsAndTheOptionalNull)
{
    // An action may be a plain name or an object with that name as its single key and null as its
    // value. Both forms are tried by both routes.
    for (auto const* text : {R"({"duplicateAction":"rename"})", R"({"duplicateAction":{"rename":null}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text).duplicate_action.value, settings::DuplicateAction::Rename);
        EXPECT_EQ(settings::settings_from_value(*json::parse(text))->duplicate_action.value,
                  settings::DuplicateAction::Rename);
    }
    EXPECT_EQ(read(R"({"duplicateAction":"resume"})").duplicate_action.name(), "resume");
    // With the second argument true, a null reads as no action at all. The duplicateAction member
    // of the record does not allow this and refuses null.
    EXPECT_EQ(settings::DuplicateAction::from_value(json::Value{}, true).value(), std::nullopt);
    // Names are matched exactly, without trimming, so the leading space makes this an unknown
    // variant, and the message repeats the space.
    auto refused = settings::DuplicateAction::from_name(" ask");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown variant ` ask`, expected one of `ask`, `rename`, `overwrite`, `resume`");
}

// ----------------------------------------------------------------------------------------------
// Normalisation

TEST_F(SettingsTest, normalisationClampsCountsAtTheirEdges)
{
    struct Case {
        // A pointer to member lets one loop cover all the counts. It can only name 32-bit members,
        // so the 64-bit speed limit is checked separately below.
        std::uint32_t Settings::*member;
        std::uint32_t given;
        std::uint32_t expected;
    };
    // Each range is tried at its edges and one step outside: connections 1 to 32, retries up to
    // 1000, retry delay 1 to 600 and timeout 5 to 600. Zero retries is allowed, while a zero in
    // the other three is raised to the lower edge. The value 4294967295 shows that the largest
    // input is clamped without wrapping round.
    Case const cases[] = {
        {&Settings::max_connections, 0, 1},
        {&Settings::max_connections, 1, 1},
        {&Settings::max_connections, 32, 32},
        {&Settings::max_connections, 33, 32},
        {&Settings::max_connections, 4294967295, 32},
        {&Settings::max_retries, 0, 0},
        {&Settings::max_retries, 1000, 1000},
        {&Settings::max_retries, 1001, 1000},
        {&Settings::retry_delay_secs, 0, 1},
        {&Settings::retry_delay_secs, 1, 1},
        {&Settings::retry_delay_secs, 600, 600},
        {&Settings::retry_delay_secs, 601, 600},
        {&Settings::timeout_secs, 0, 5},
        {&Settings::timeout_secs, 4, 5},
        {&Settings::timeout_secs, 5, 5},
        {&Settings::timeout_secs, 600, 600},
        {&Settings::timeout_secs, 601, 600},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.given));
        // A fresh record for every case, so that an earlier clamped value cannot hide a fault in a
        // later one.
        Settings s = Settings::defaults();
        s.*c.member = c.given;
        s.normalize();
        EXPECT_EQ(s.*c.member, c.expected);
    }
    // Left alone: the speed limit, server limits and the quota.
    Settings s = Settings::defaults();
    s.speed_limit = 0;
    // The limit of 500 is well above the 32 allowed for max_connections, yet it stays, since that
    // range applies to the global count only.
    s.server_limits = {{"x", 0}, {"y", 500}};
    s.quota.mb = 0;
    Settings const before = s;
    s.normalize();
    EXPECT_EQ(s, before);
}

TEST_F(SettingsTest, normalisationFillsFoldersThemesAndIds)
{
    Settings s = Settings::defaults();
    // A folder made up of white space counts as missing and is replaced by the Downloads folder.
    s.default_save_dir = "  ";
    s.theme = "Dark";
    // Only a truly empty id is replaced, by 12 random-looking hexadecimal digits. The id holding
    // one space is kept, unlike a blank folder or a blank category id.
    s.site_logins = {{"", "p", "u", ""}, {" ", "q", "v", ""}};
    s.normalize();
    EXPECT_EQ(s.default_save_dir, Base);
    EXPECT_EQ(s.theme, "system");
    EXPECT_TRUE(std::regex_match(s.site_logins[0].id, std::regex{"[0-9a-f]{12}"})) << s.site_logins[0].id;
    EXPECT_EQ(s.site_logins[1].id, " ");

    // Theme names must match exactly: neither a trailing space nor a capital letter is forgiven,
    // and whatever is not recognised becomes "system".
    for (auto const& [theme, kept] : {std::pair{"dark ", "system"}, std::pair{"rose-pine-dawn", "rose-pine-dawn"},
                                      std::pair{"midnight", "midnight"}, std::pair{"", "system"}}) {
        s.theme = theme;
        s.normalize();
        EXPECT_EQ(s.theme, kept) << theme;
    }
    // The check for a blank folder does not trim the stored text, so a path with spaces around it
    // is kept as it was given.
    s.default_save_dir = " /srv/files ";
    s.normalize();
    EXPECT_EQ(s.default_save_dir, " /srv/files ");
}

TEST_F(SettingsTest, normalisationCleansExtensionListsAndSites)
{
    Settings s = Settings::defaults();
    // Entries are trimmed, then lose their leading full stops, then go to lower case. " .ZIP"
    // becomes "zip" and merges with its neighbour, while the later "zip" stays because "rar" lies
    // between them. ". zip" keeps its inner space, as trimming is already over when the full stop
    // goes. The last entry is wrapped in U+2003 and U+00A0, which are trimmed as well.
    s.capture_extensions = {" .ZIP", "zip", "..Rar", "", "zip", ". zip", "\xE2\x80\x83tar\xC2\xA0"};
    s.categories = {Category{"general",
                             "General",
                             {".MP4", "mp4", " ", "Mp4"},
                             "/g",
                             false,
                             {" EXAMPLE.com", "example.com", "", "Other.Example.", "example.com"}}};
    s.normalize();
    // Neighbouring duplicates merge in the capture list only; trimming comes before the full stops.
    EXPECT_EQ(s.capture_extensions, (std::vector<std::string>{"zip", "rar", "zip", " zip", "tar"}));
    EXPECT_EQ(s.categories[0].extensions, (std::vector<std::string>{"mp4", "mp4", "mp4"}));
    // Sites are trimmed and put in lower case, and the empty one is dropped. The first two become
    // equal neighbours and merge, the last one stays because another site stands between, and a
    // full stop at the end of a name is kept.
    EXPECT_EQ(s.categories[0].sites, (std::vector<std::string>{"example.com", "other.example.", "example.com"}));
}

TEST_F(SettingsTest, normalisationKeepsAGeneralCategoryAndAFolderForEach)
{
    Settings s = Settings::defaults();
    // An empty list is replaced by the complete built-in set, not just by a general category.
    s.categories.clear();
    s.normalize();
    EXPECT_EQ(s.categories, settings::default_categories(Base, true));

    s.categories = {Category{"music", "Music", {}, "/m", false, {}}};
    s.normalize();
    // The list is not empty but lacks a general category, so one is put in front and music moves
    // to index 1.
    ASSERT_EQ(s.categories.size(), 2u);
    EXPECT_EQ(s.categories[0].id, "general");
    EXPECT_EQ(s.categories[0].save_dir, Base);
    EXPECT_TRUE(s.categories[1].builtin) << "the id of a built-in category makes it built in";

    // Three cases in one list: a blank id, an id that differs from a built-in one only in its
    // capital letter, and a general category that is not first. The builtin flags are given
    // wrongly on purpose, because normalisation derives them from the id.
    s.categories = {Category{"   ", "Books", {}, "", true, {}}, Category{"Video", "V", {}, " ", true, {}},
                    Category{"general", "Renamed", {}, "", false, {}}};
    s.normalize();
    ASSERT_EQ(s.categories.size(), 3u) << "a General category elsewhere in the list stays where it is";
    // The replacement for a blank category id carries the prefix cat- and 8 hexadecimal digits, a
    // different shape from the ids of site logins.
    EXPECT_TRUE(std::regex_match(s.categories[0].id, std::regex{"cat-[0-9a-f]{8}"})) << s.categories[0].id;
    EXPECT_FALSE(s.categories[0].builtin);
    EXPECT_EQ(s.categories[0].save_dir, "/home/u/Downloads/Books");
    EXPECT_FALSE(s.categories[1].builtin);
    // An empty folder is filled from the name of the category, not from its id: the id is Video
    // but the name V gives the folder.
    EXPECT_EQ(s.categories[1].save_dir, "/home/u/Downloads/V");
    EXPECT_TRUE(s.categories[2].builtin);
    EXPECT_EQ(s.categories[2].save_dir, Base) << "the general category's folder is the base folder";

    // With category folders switched off, a missing folder becomes the base itself. Index 0 is
    // again the general category that was put in front, and index 1 is books.
    s.use_category_folders = false;
    s.categories = {Category{"books", "Books", {}, "", false, {}}};
    s.normalize();
    EXPECT_EQ(s.categories[0].save_dir, Base);
    EXPECT_EQ(s.categories[1].save_dir, Base);
}

// ----------------------------------------------------------------------------------------------
// Category choice, user agent, capture view

TEST_F(SettingsTest, categoryChoicePassesInOrder)
{
    Settings s = Settings::defaults();
    // Work needs both its extension and its site to match, whereas the next category lists no
    // extensions and so takes any file from its site.
    s.categories.push_back(Category{"work", "Work", {"pdf"}, "/w", false, {"example.com"}});
    s.categories.push_back(Category{"site", "Site", {}, "/s", false, {"files.example.org"}});
    s.categories[0].extensions = {"pdf"};  // General holding pdf still loses a pdf
    s.normalize();

    struct Case {
        std::string_view extension;
        std::vector<std::string> addresses;
        std::string_view expected;
    };
    // The passes in order are extension and site together, then a category with sites alone, then
    // the extension, and at last general. Any one address in the list is enough, spaces around it
    // are ignored and a text that is no address is passed over. dl.example.com matches the site
    // example.com. An extension is compared without regard to case, but ".pdf" keeps its full stop
    // and matches nothing.
    Case const cases[] = {
        {"MP4", {}, "video"},
        {"xyz", {}, "general"},
        {"", {"https://example.com/"}, "general"},
        {"pdf", {}, "documents"},
        {"pdf", {"https://example.com/a.pdf"}, "work"},
        {"pdf", {"https://elsewhere.example/a.pdf", " https://dl.example.com/x "}, "work"},
        {"pdf", {"https://elsewhere.example/a.pdf"}, "documents"},
        {"zip", {"https://files.example.org/a.zip"}, "site"},
        {"pdf", {"https://files.example.org/a.pdf"}, "site"},
        {"", {"https://files.example.org/a"}, "site"},
        {"pdf", {"not an address", "https://example.com/"}, "work"},
        {".pdf", {}, "general"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.extension} + " " + (c.addresses.empty() ? "" : c.addresses.front()));
        EXPECT_EQ(s.category_for(c.extension, c.addresses).id, c.expected);
    }

    // A category of the first pass (extension and site) comes before a site-only one, wherever
    // it stands in the list.
    s.categories.push_back(Category{"both", "Both", {"zip"}, "/b", false, {"files.example.org"}});
    EXPECT_EQ(s.category_for("zip", {"https://files.example.org/a.zip"}).id, "both");
    // Both lists only zip, so a pdf from the same site falls through the first pass to the
    // category with sites alone.
    EXPECT_EQ(s.category_for("pdf", {"https://files.example.org/a.pdf"}).id, "site");
}

TEST_F(SettingsTest, effectiveUserAgent)
{
    // Pins the length of the built-in text, so an accidental edit that adds or drops a character
    // is noticed.
    EXPECT_EQ(settings::BuiltinUserAgent.size(), 111u);
    Settings s;
    // Only the first pair spells out its type; the type of the whole list is deduced from it and
    // the other pairs convert to it. The bytes E3 80 80 are U+3000, a wide space, so blank is
    // judged by Unicode white space and not by ASCII alone.
    for (auto const& [given, expected] : {std::pair<std::string, std::string_view>{"", settings::BuiltinUserAgent},
                                          {"   ", settings::BuiltinUserAgent},
                                          {"\xE3\x80\x80\t", settings::BuiltinUserAgent},
                                          {"  X  ", "X"},
                                          {"a b", "a b"}}) {
        s.user_agent = given;
        // The text is trimmed at its ends only, so the space in "a b" remains, and a blank one
        // gives way to the built-in agent.
        EXPECT_EQ(s.effective_user_agent(), expected) << given;
    }
}

TEST_F(SettingsTest, captureViewOfTheDefaults)
{
    Settings s = Settings::defaults();
    std::string extensions;
    // Joins the extensions in the form of a JSON list, taken from the record itself so that the
    // expected text need not repeat them. Nothing is escaped, so this relies on the default
    // extensions holding no quotes or backslashes.
    for (auto const& e : s.capture_extensions) {
        extensions += (extensions.empty() ? "\"" : ",\"") + e + "\"";
    }
    // The view holds just the members named here, written in byte order of their names. Adding a
    // member to it changes this text.
    EXPECT_EQ(json::dump(settings::extension_settings(s)),
              R"({"captureEnabled":true,"captureExtensions":[)" + extensions +
                  R"(],"captureMinSizeKb":0,"excludedSites":["accounts.google.com","docs.google.com",)"
                  R"("mail.google.com","outlook.live.com","web.whatsapp.com","web.telegram.org","localhost:*"],)"
                  R"("forceKey":"insert","mediaMinSizeKb":300,"showVideoButton":true,"skipKey":"alt",)"
                  R"("videoButtonExcludedSites":[]})");
}

// ----------------------------------------------------------------------------------------------
// Sub-records alone

TEST_F(SettingsTest, subRecordsTakeTheirOwnDefaults)
{
    // Each sub-record can be read without the enclosing Settings and then fills its gaps from its
    // own defaults. The default port differs between the two kinds of server: 1080 for socks and 0
    // for the others.
    EXPECT_EQ(*json::from_text<settings::SocksServer>(R"({"host":"s"})"),
              (settings::SocksServer{"s", 1080, "", "", 5, true}));
    EXPECT_EQ(*json::from_text<settings::ProxyServer>(R"({"host":"h"})"), (settings::ProxyServer{"h", 0, "", ""}));
    // The mode is kept as given, capital letter included, since reading a proxy record does not
    // check it against known names.
    EXPECT_EQ(*json::from_text<settings::ProxySettings>(R"({"mode":"Manual"})"),
              (settings::ProxySettings{"Manual", {}, {}, {}, {}, "localhost, 127.0.0.1, ::1", ""}));
    EXPECT_EQ(*json::from_text<settings::Sounds>(R"({"enabled":false})"),
              (settings::Sounds{false, true, true, false, true, "", "", "", ""}));
    // The default argument text includes the double quotes around [File], which is why it appears
    // escaped when written out below.
    EXPECT_EQ(*json::from_text<settings::Antivirus>("{}"), (settings::Antivirus{false, "", "\"[File]\""}));
    EXPECT_EQ(*json::from_value<settings::Quota>(*json::parse("[true]")), (settings::Quota{true, 1024, 24}));
    EXPECT_EQ(json::from_text<settings::Quota>(R"({"mb":18446744073709551615})")->mb, 18446744073709551615u);
    // The version is read as any 8-bit number, so 7 is accepted just as 4 is; only a value that
    // does not fit, such as 256, is refused. std::to_string takes the small integer as an int, so
    // it yields the digit and not a character code.
    for (std::uint8_t version : {4, 7}) {
        auto text = R"({"version":)" + std::to_string(version) + "}";
        EXPECT_EQ(json::from_text<settings::SocksServer>(text)->version, version);
    }
    EXPECT_EQ(json::to_text(settings::Antivirus{}), R"({"enabled":false,"program":"","args":"\"[File]\""})");
    // Servers that are not set are written out as null instead of being left out, so the text
    // always shows the complete set of members.
    EXPECT_EQ(json::to_text(settings::default_proxy_settings()),
              R"({"mode":"system","http":null,"https":null,"ftp":null,"socks":null,)"
              R"("bypass":"localhost, 127.0.0.1, ::1","pacUrl":""})");
}

}  // namespace
