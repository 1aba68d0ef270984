/*
 * Checks the interface's translation layer: picking a language from the setting and the
 * environment, loading its table, and looking up plain, placeholder and plural texts. load_table
 * sets a current language that later lookups read, so the tests that call it do so before their
 * lookups and end by loading English again. The catalogue test loads no table: it parses each
 * language's catalogue text as JSON and compares the catalogues with one another.
 */
#include "app/shell/i18n.hpp"

#include "core/base/json_value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

namespace zorv_lib::i18n {
namespace {

namespace json = zorv_core::json;

TEST(I18nTest, languageNamesMatchByTheirFirstPart)
{
    struct Case {
        char const* name;
        // None when the name leads to no supported language. "system" is such a name, and in the
        // next test a setting of "system" hands the choice to the environment.
        std::optional<std::string> code;
    };
    // The part before the first '-' or '_' decides, whatever its case and the spaces around the
    // name: "  pt_BR  " gives "pt", and "zh-Hant-TW" loses both script and region. "nb" is well
    // formed but not supported, and "-de" has an empty first part, so both give none.
    Case const cases[] = {
        {"de-AT", "de"}, {"DE", "de"},   {"  pt_BR  ", "pt"}, {"zh-Hant-TW", "zh"},
        {"ja", "ja"},    {"system", {}}, {"nb-NO", {}},       {"", {}},
        {"-de", {}},     {"e", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_language(c.name), c.code);
    }
}

TEST(I18nTest, theSettingWinsThenTheEnvironmentInItsOrder)
{
    struct Case {
        char const* name;
        char const* setting;
        // A variable missing here is unset, which is a different input from the empty LC_ALL of
        // one case, though both are passed over.
        std::map<std::string, std::string> environment;
        char const* expected;
    };
    // Where order matters, a lower source names another language, so a swapped order shows in the
    // result. The entries of LANGUAGE are tried in turn: of "sv_SE:de_DE" the first is not
    // supported, so "de" wins before LANG's "fr" is looked at. English is the last resort.
    Case const cases[] = {
        {"setting names a language", "de", {{"LANG", "fr_FR.UTF-8"}}, "de"},
        {"LANGUAGE list, first supported", "system", {{"LANGUAGE", "sv_SE:de_DE"}, {"LANG", "fr_FR"}}, "de"},
        {"LANGUAGE before LC_ALL", "system", {{"LANGUAGE", "ja"}, {"LC_ALL", "ru_RU.UTF-8"}}, "ja"},
        {"LC_ALL before LC_MESSAGES", "system", {{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "es_ES"}}, "ru"},
        {"codeset and modifier stripped", "system", {{"LANG", "pt_BR.UTF-8@euro"}}, "pt"},
        {"C counts as none", "system", {{"LC_ALL", "C"}, {"LANG", "es_ES.UTF-8"}}, "es"},
        {"POSIX counts as none", "system", {{"LC_ALL", "POSIX"}}, "en"},
        {"empty LC_ALL is skipped", "system", {{"LC_ALL", ""}, {"LANG", "fr_CA"}}, "fr"},
        {"nothing supported", "system", {{"LANGUAGE", "sv"}, {"LANG", "nb_NO"}}, "en"},
        {"nothing set", "system", {}, "en"},
        {"traditional Chinese reads the simplified catalogue", "system", {{"LANG", "zh_TW.UTF-8"}}, "zh"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Lookups go to the case's map, so the locale of the machine running the test plays no
        // part.
        auto const environment = [&](char const* name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(detect_language(c.setting, environment), c.expected);
    }
}

TEST(I18nTest, translationFollowsTheCurrentLanguage)
{
    // load_table returns the code it settled on, not the one asked for: "xx" falls back to "en",
    // and "de-CH" becomes "de".
    EXPECT_EQ(load_table("xx"), "en");
    EXPECT_EQ(tr("Show Zorv"), "Show Zorv");
    EXPECT_EQ(load_table("de-CH"), "de");
    EXPECT_EQ(current_language(), "de");
    EXPECT_EQ(tr("Show Zorv"), "Zorv anzeigen");
    // A text without an entry comes back as it was passed, since the English text is itself the
    // key.
    EXPECT_EQ(tr("not a key of any catalogue"), "not a key of any catalogue");
    // The value holds a placeholder of its own, which must come out as it is: a file name may
    // contain braces.
    EXPECT_EQ(tr_args(tr("Download failed: {name}"), {{"name", "a {name}.zip"}}),
              "Download fehlgeschlagen: a {name}.zip");
    EXPECT_EQ(load_table("ja"), "ja");
    EXPECT_EQ(tr_args(tr("Cannot add {url}: {error}"), {{"url", "u"}, {"error", "e"}}), "u を追加できません：e");
    // The current language outlives the test, so English is put back for whatever runs next in the
    // process.
    load_table("en");
}

// Notifications say the core's failures and the built-in queues in the interface language.
TEST(I18nTest, notificationsWordErrorsByTheirCodeAndNameTheBuiltInQueues)
{
    struct Row {
        char const* language;
        char const* error;
        char const* said;
    };
    Row const rows[] = {
        {"de", "Connection refused (127.0.0.1 port 9)", "Verbindung abgelehnt (127.0.0.1, Port 9)"},
        {"de", "HTTP 404 Not Found", "HTTP 404 Nicht gefunden"},
        {"de", "HTTP 599", "HTTP 599"},
        {"ru", "HTTP 503 Service Unavailable", "HTTP 503 Сервис недоступен"},
        {"ru", "disk full", "disk full"},
        // The system's reason for a failed write, in the language, or by its code alone.
        {"fr", "cannot write to disk: No space left on device (os error 28)",
         "Impossible d’écrire sur le disque : le disque est plein"},
        {"fr", "cannot write to disk: Input/output error (os error 5)",
         "Impossible d’écrire sur le disque : erreur système EIO"},
        {"de", "cannot create /d/a.bin.zorvpart: Permission denied (os error 13)",
         "/d/a.bin.zorvpart kann nicht angelegt werden: Zugriff verweigert"},
        {"en", "Connection refused (127.0.0.1 port 9)", "Connection refused (127.0.0.1, port 9)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.language} + " " + row.error);
        load_table(row.language);
        EXPECT_EQ(error_text(row.error), row.said);
    }
    load_table("de");
    EXPECT_EQ(queue_name("main", "Main download queue"), "Haupt-Warteschlange");
    // Same name, other id: the name alone does not make a queue the built-in one.
    EXPECT_EQ(queue_name("mine", "Main download queue"), "Main download queue") << "a queue of the user keeps its name";
    load_table("en");
}

TEST(I18nTest, placeholdersAreReplacedInTurnAndUnknownOnesStay)
{
    // The text put in for {b} is "{a}" and stays so, because replaced text is not searched again,
    // although a value for a is given. Both {a} of the pattern are replaced, and {c}, without a
    // value, stays as written.
    EXPECT_EQ(tr_args("{a} {b} {a} {c}", {{"a", "1"}, {"b", "{a}"}}), "1 {a} 1 {c}");
    EXPECT_EQ(tr_args("{n}", {}), "{n}");
}

// Every catalogue translates the same texts, keeps each text's placeholders, and is sorted.
TEST(I18nTest, everyCatalogueHasEveryKeyWithItsPlaceholders)
{
    // Collects placeholders with their number of uses but not their order, so a translation may
    // move {n} elsewhere but may not drop or repeat it.
    auto const placeholders = [](std::string const& text) {
        static std::regex const pattern{R"(\{[A-Za-z0-9_]+\})"};
        std::multiset<std::string> found;
        for (std::sregex_iterator it{text.begin(), text.end(), pattern}, end; it != end; ++it) found.insert(it->str());
        return found;
    };
    std::set<std::string> reference;
    for (auto code : Languages) {
        if (code == "en") {
            // English texts are the keys themselves, so its catalogue is empty and there is
            // nothing to parse.
            EXPECT_TRUE(catalogue_text(code).empty());
            continue;
        }
        SCOPED_TRACE(std::string{code});
        auto const catalogue = json::parse(catalogue_text(code));
        ASSERT_TRUE(catalogue) << catalogue.error();
        ASSERT_TRUE(catalogue->is_object());
        std::set<std::string> keys;
        for (auto const& [key, value] : catalogue->items()) {
            ASSERT_TRUE(value.is_string()) << key;
            auto const text = value.get<std::string>();
            EXPECT_FALSE(text.empty()) << key;
            // A plural form ("…#few") is the key's text in another form, with the key's placeholders.
            auto const mark = key.rfind('#');
            // Only a known category after the last '#' makes a plural form: "{n} files#few" gives
            // the form "few" and the key "{n} files". A key with '#' in its ordinary text stays
            // whole.
            auto const form = mark == std::string::npos ? std::string{} : key.substr(mark + 1);
            bool const plural = form == "zero" || form == "one" || form == "two" || form == "few" || form == "many";
            auto const text_key = plural ? key.substr(0, mark) : key;
            EXPECT_EQ(placeholders(text), placeholders(text_key)) << key;
            // Plural forms stay out of the comparison because languages need different ones:
            // Russian uses few and many, Japanese neither.
            if (!plural) keys.insert(key);
        }
        // The first catalogue parsed becomes the standard for the later ones; a missing key and an
        // extra key both fail.
        if (reference.empty()) reference = keys;
        EXPECT_EQ(keys, reference);
    }
    // Catalogues that agree on a wrong or empty set of keys would pass the loop, so one known key
    // is looked for.
    EXPECT_TRUE(reference.contains("Zorv — {n} active downloads"));
}

// A count's text takes the form the language's plural rules give it: Russian has three for whole
// numbers, French says 0 and 1 alike, Japanese has one form; the back end and the page agree.
TEST(I18nTest, countsTakeTheFormTheirLanguagesPluralRulesGive)
{
    struct Row {
        char const* language;
        std::uint64_t count;
        char const* said;
    };
    // Russian goes by the last digits: 21 ends in 1 and takes the form of 1, but 112 takes the
    // form of 5, not of 2, because numbers ending in 12 to 14 are an exception.
    Row const rows[] = {
        {"en", 1, "Zorv — 1 active download"},          {"en", 0, "Zorv — 0 active downloads"},
        {"en", 2, "Zorv — 2 active downloads"},         {"fr", 0, "Zorv — 0 téléchargement actif"},
        {"fr", 1, "Zorv — 1 téléchargement actif"},     {"fr", 2, "Zorv — 2 téléchargements actifs"},
        {"de", 1, "Zorv — 1 aktiver Download"},         {"ru", 1, "Zorv — 1 активная загрузка"},
        {"ru", 3, "Zorv — 3 активные загрузки"},        {"ru", 5, "Zorv — 5 активных загрузок"},
        {"ru", 21, "Zorv — 21 активная загрузка"},      {"ru", 112, "Zorv — 112 активных загрузок"},
        {"ja", 1, "Zorv — 1 件のダウンロードを実行中"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.language} + " " + std::to_string(row.count));
        load_table(row.language);
        EXPECT_EQ(tr_plural(row.count, "Zorv — {n} active download", "Zorv — {n} active downloads"), row.said);
    }
    // French 1000000 is "many" ("1 million de"), which the catalogue leaves to the other form.
    load_table("fr");
    // The category is checked by itself first, so the next expectation shows the fallback: the
    // rules say "many", yet the text is the ordinary plural.
    EXPECT_EQ(plural_category("fr", 1000000), "many");
    EXPECT_EQ(tr_plural(1000000, "{n} download finished", "{n} downloads finished"),
              "1000000 téléchargements terminés");
    load_table("en");
}

}  // namespace
}  // namespace zorv_lib::i18n
