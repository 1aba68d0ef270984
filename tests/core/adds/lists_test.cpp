/*
 * Checks how download records are exported as txt, ef2 or JSON text, and how such lists, other
 * link files and dropped files are read back into a pending list of links. On the way out,
 * select_for_export picks the records, export_content forms the text and write_export saves it. On
 * the way in, import_list, import_paths and import_dropped gather the links and hand them to a
 * PendingLinkLists, played here by Lists, which records what it is given. The ef2 and JSON tests
 * read the writer's own output back, and the error tests pin down kinds and messages, since
 * callers receive exactly these.
 */
#include "core/adds/importexport.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace importexport = zorv_core::importexport;
namespace linkfile = zorv_core::linkfile;
namespace store = zorv_core::store;
using importexport::Ef2Item;
using namespace std::string_literals;

// Fills only what an export needs: id 3 gives the file name "f3" in "/downloads". The other fields
// keep their defaults, so a test sets just those it looks at.
store::DownloadRecord record(std::uint64_t id, std::string url)
{
    store::DownloadRecord r;
    r.id = id;
    r.url = std::move(url);
    r.file_name = "f" + std::to_string(id);
    r.save_dir = "/downloads";
    return r;
}

// Takes the place of the real holder of pending lists and keeps what an import hands over, so that
// tests can look at it afterwards.
class Lists final : public importexport::PendingLinkLists {
public:
    std::uint64_t new_import_list(std::vector<linkfile::FoundLink> links, linkfile::RequestDetails details) override
    {
        made.push_back(std::move(links));
        last_details = std::move(details);
        // The size is read after the push, so the first list gets id 41 and the second 42.
        return 40 + made.size();
    }
    // One entry for each call, in call order; if it is empty, no import made a list.
    std::vector<std::vector<linkfile::FoundLink>> made;
    // Each new list overwrites this, so check it before the next import.
    linkfile::RequestDetails last_details;
};

TEST(Ef2, parsesBlocksByItsRules)
{
    struct Case {
        char const* name;
        std::string text;
        std::vector<Ef2Item> expected;
    };
    // A block counts only once its ">" line is read; an open one is dropped at the end of the text
    // or at the next "<". A referer line may stand before the address, but a cookie line in that
    // place is itself taken as the address. A field name must start its line: indented, it is
    // ignored after an address and becomes the address, without its blanks, when there is none
    // yet. The first address wins, but of two cookie lines the last does.
    Case const cases[] = {
        {"missing closing line", "<\r\nhttp://a/\r\n>\r\n<\r\nhttp://b/\r\n", {{.url = "http://a/"}}},
        {"a second opening discards the block", "<\nhttp://a/\n<\nhttp://b/\n>\n", {{.url = "http://b/"}}},
        {"fields only", "<\nreferer: http://r/\n>\n", {}},
        {"referer before the address",
         "<\nREFERER: http://r/\nhttp://a/\n>\n",
         {{.url = "http://a/", .referer = "http://r/"}}},
        {"cookie line first is the address", "<\ncookie: a=b\n>\n", {{.url = "cookie: a=b"}}},
        {"indented field line", "<\nhttp://a/\n  cookie: x\n>\n", {{.url = "http://a/"}}},
        {"indented field as address", "<\n referer: x\n>\n", {{.url = "referer: x"}}},
        {"second address ignored", "<\nhttp://a/\nhttp://b/\n>\n", {{.url = "http://a/"}}},
        {"blanks around the markers; lines outside ignored",
         "http://x/\n  <  \nhttp://a/\n\t>\nhttp://y/\n",
         {{.url = "http://a/"}}},
        {"user agent spellings, second cookie wins",
         "<\nhttp://a/\nUSER-AGENT:ua\ncookie: 1\ncookie: 2\n>\n<\nhttp://b/\nuser-agent:   ua   \n>\n",
         {{.url = "http://a/", .cookie = "2", .user_agent = "ua"}, {.url = "http://b/", .user_agent = "ua"}}},
        {"CR CR LF line ends", "<\r\r\nhttp://a/\r\r\npd: x=1\r\r\n>\r\r\n", {{.url = "http://a/", .pd = "x=1"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(importexport::parse_ef2(c.text), c.expected);
    }
}

TEST(Ef2, writesAndReadsBack)
{
    // One record with every ef2 field, one with only a user name and one bare, so that the reading
    // back shows which fields stay unset.
    std::vector<store::DownloadRecord> records = {record(1, "http://example.com/a"), record(2, "http://example.com/b"),
                                                  record(3, "ftp://example.com/c")};
    records[0].referer = "";  // present but empty: written and read back as empty
    records[0].cookies = "k=v";
    records[0].post_data = "q=1";
    records[0].user_agent = "UA/1";
    records[1].user = "jo e";  // the user name goes into the address
    std::string const text = importexport::write_ef2(records);
    // The first 70 bytes fix the order of the fields and the CR LF line ends, up to the user
    // agent's value: 3 for the opening, 22 for the address, then 11, 13, 9 and 12 for the fields.
    EXPECT_EQ(text.substr(0, 70), "<\r\nhttp://example.com/a\r\nreferer: \r\ncookie: k=v\r\npd: q=1\r\nUser-Agent: ");
    auto const items = importexport::parse_ef2(text);
    // The blank in "jo e" is percent-encoded, and on reading the name stays part of the address.
    // An empty referer comes back as empty, whereas the fields that were never written come back
    // unset.
    std::vector<Ef2Item> const expected = {
        {.url = "http://example.com/a", .referer = "", .cookie = "k=v", .pd = "q=1", .user_agent = "UA/1"},
        {.url = "http://jo%20e@example.com/b"},
        {.url = "ftp://example.com/c"},
    };
    EXPECT_EQ(items, expected);
    // Without records there is no text at all, not even a line end.
    EXPECT_EQ(importexport::write_ef2({}), "");
}

TEST(JsonExport, documentFormAndNulls)
{
    auto a = record(1, "http://example.com/a");
    a.size = 10;
    a.status = store::DownloadStatus::completed;
    a.description = "A \"quoted\" one";
    // This record has no size and did not complete, so it supplies the null size and the false
    // flag looked for below.
    auto b = record(2, "http://example.com/b");
    b.status = store::DownloadStatus::failed;
    std::vector<store::DownloadRecord> const records = {a, b};
    std::string const text = importexport::write_json_export(records);
    // Fixes the two-blank indent and the order of the first keys, since a plain search for the
    // keys would not notice a change in either.
    EXPECT_EQ(text.substr(0, 40), "{\n  \"app\": \"Zorv\",\n  \"version\": 1,\n  \"do");
    EXPECT_NE(text.find("\"referer\": null"), std::string::npos);
    EXPECT_NE(text.find("\"size\": null"), std::string::npos);
    EXPECT_NE(text.find("\"completed\": false"), std::string::npos);
    EXPECT_TRUE(text.ends_with("}"));

    auto const items = importexport::parse_json_export(text);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2u);
    // The escaped quotes come back as they were, and the completed status survives as the true at
    // the end; the text holds a flag, not the status itself.
    EXPECT_EQ(items->at(0), (importexport::JsonItem{"http://example.com/a", "f1", "/downloads", std::nullopt,
                                                    "A \"quoted\" one", "", 10, true}));
    // An empty export is still a whole document, with "[]" on one line, which parse_json_export
    // can take as a list without items.
    EXPECT_EQ(importexport::write_json_export({}),
              "{\n  \"app\": \"Zorv\",\n  \"version\": 1,\n  \"downloads\": []\n}");

    struct Case {
        char const* name;
        char const* text;
        bool parses;
    };
    // The version must be there, but its value is not compared: 7 is accepted. Unknown keys are
    // passed over both at the top and within an item. A blank behind the document is allowed, any
    // other text makes the whole document fail.
    Case const cases[] = {
        {"unknown keys are ignored",
         R"({"app":"x","version":7,"more":1,"downloads":[{"url":"u","fileName":"f","saveDir":"d","z":0}]} )", true},
        {"missing version", R"({"app":"x","downloads":[]})", false},
        {"item without saveDir", R"({"app":"x","version":1,"downloads":[{"url":"u","fileName":"f"}]})", false},
        {"text after the document", R"({"app":"x","version":1,"downloads":[]} x)", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(importexport::parse_json_export(c.text).has_value(), c.parses);
    }
}

TEST(Export, selectionAndFormats)
{
    std::vector<store::DownloadRecord> const all = {
        record(3, "http://example.com/3"), record(5, "http://example.com/5"), record(7, "http://example.com/7")};
    // Out of order, with one id twice and one that does not exist. The result follows the order of
    // the records, so 3 comes before 7, 7 appears once, and 99 is passed over without an error.
    std::vector<std::uint64_t> const ids = {7, 3, 7, 99};
    auto const chosen = importexport::select_for_export(all, ids);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].id, 3u);
    EXPECT_EQ(chosen[1].id, 7u);
    // No ids means no selection, and all records are taken.
    EXPECT_EQ(importexport::select_for_export(all, {}).size(), 3u);

    EXPECT_EQ(importexport::export_content(chosen, "txt"), "http://example.com/3\nhttp://example.com/7\n");
    // Format names are matched exactly: "JSON" in capitals is not "json" and gives the plain list
    // of addresses.
    EXPECT_EQ(importexport::export_content(chosen, "JSON"), "http://example.com/3\nhttp://example.com/7\n");
    // The plain list has a line end even without records, whereas the ef2 form is empty.
    EXPECT_EQ(importexport::export_content({}, "txt"), "\n");
    EXPECT_EQ(importexport::export_content({}, "ef2"), "");
}

TEST(Export, roundTripThroughFilesForEveryFormat)
{
    zorv::test::TempFolder folder;
    std::vector<store::DownloadRecord> records;
    for (std::uint64_t id = 1; id <= 5; ++id) {
        records.push_back(record(id, "http://example.com/file" + std::to_string(id) + ".zip"));
        records.back().description = "file " + std::to_string(id);
    }
    records[0].referer = "http://example.com/page";
    for (char const* format : {"txt", "ef2", "json"}) {
        SCOPED_TRACE(format);
        auto const path = folder / (std::string("list.") + format);
        ASSERT_TRUE(importexport::write_export(path, importexport::export_content(records, format)).has_value());
        // A new recorder for each format, so the id starts at 41 again and made holds only this
        // format's list.
        Lists lists;
        auto const answer = importexport::import_list(lists, path);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->count, records.size());
        EXPECT_EQ(answer->pending_links_id, 41u);
        // Guards the indexing below, which would read past the end if no list had been made.
        ASSERT_EQ(lists.made.size(), 1u);
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(lists.made[0][i].url, records[i].url);
        }
        // Only the JSON export carries descriptions; only the ef2 list carries the referrer.
        EXPECT_EQ(lists.made[0][0].text, std::string(format) == "json" ? "file 1" : "");
        // Only the first of the five records has a referrer, and that is enough for the request
        // details of the whole ef2 list.
        EXPECT_EQ(lists.last_details.referer,
                  std::string(format) == "ef2" ? std::optional<std::string>("http://example.com/page") : std::nullopt);
    }
    // The missing parent folder is not created; the error joins the path with the system's own
    // message.
    auto const unwritable = importexport::write_export(folder / "missing" / "x.txt", "x");
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error(),
              "cannot write " + (folder / "missing" / "x.txt").string() + ": No such file or directory");
}

TEST(ReadLinkFile, errorsByKind)
{
    zorv::test::TempFolder folder;
    // At the limit the file is read (a broken archive, so that the reading is quick).
    zorv::test::write_file(folder / "at-limit.txt", "PK\x03\x04" + std::string(linkfile::MaxFileBytes - 4, ' '));
    // One byte more than the limit, and only blanks, so nothing but the size can be the cause of
    // the refusal.
    zorv::test::write_file(folder / "over.txt", std::string(linkfile::MaxFileBytes + 1, ' '));
    std::filesystem::create_directory(folder / "sub");

    // "unreadable" and not "tooLarge" proves that a file of exactly the limit passes the size
    // check. It also shows that the archive signature at its start counts for more than the .txt
    // ending.
    EXPECT_EQ(std::get<linkfile::ImportFileError>(importexport::read_link_file(folder / "at-limit.txt")).kind,
              "unreadable");
    EXPECT_EQ(std::get<linkfile::ImportFileError>(importexport::read_link_file(folder / "over.txt")),
              (linkfile::ImportFileError{"over.txt", "tooLarge", "over.txt is larger than 100 MB"}));
    // The three values are the bare file name, the kind and the message; the full path appears
    // only where the system's message is passed on.
    EXPECT_EQ(std::get<linkfile::ImportFileError>(importexport::read_link_file(folder / "sub")),
              (linkfile::ImportFileError{"sub", "folder", "sub is a folder"}));
    auto const missing = folder / "none.txt";
    EXPECT_EQ(std::get<linkfile::ImportFileError>(importexport::read_link_file(missing)),
              (linkfile::ImportFileError{"none.txt", "unreadable",
                                         "cannot read " + missing.string() + ": No such file or directory"}));

    // A failed file with no links becomes the import's error; an empty one answers no list.
    Lists lists;
    auto const failed = importexport::import_list(lists, missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "cannot read " + missing.string() + ": No such file or directory");
    zorv::test::write_file(folder / "empty.txt", "no links here");
    auto const empty = importexport::import_list(lists, folder / "empty.txt");
    ASSERT_TRUE(empty.has_value());
    // A file without links is a success whose answer is all defaults, so a caller has to look at
    // the count.
    EXPECT_EQ(*empty, importexport::ImportListAnswer{});
    EXPECT_TRUE(lists.made.empty());
}

// Builds a body as the decoder expects it: the header's length in four bytes, lowest first, then
// the JSON header, then the files' bytes with nothing between them. A header of 258 bytes gives 02
// 01 00 00.
std::string dropped_body(std::string const& header, std::string const& data)
{
    std::string body(4, '\0');
    for (int i = 0; i < 4; ++i) {
        body[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    }
    return body + header + data;
}

TEST(DroppedFiles, decodesTheBodyOrRefusesItWhole)
{
    // The sizes cut the data in order: "abc" goes to a.txt and "de" to b.html. The bytes "-rest"
    // that no file claims are no damage, and neither is the unknown key x.
    std::string const body =
        dropped_body(R"([{"name":"a.txt","size":3,"x":1},{"name":"b.html","size":2}])", "abcde-rest");
    // The entries point into body, so body must stay alive and unchanged while they are used.
    auto const files = importexport::decode_dropped_files(body);
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ(files->at(0).name, "a.txt");
    EXPECT_EQ(files->at(0).bytes, "abc");
    EXPECT_EQ(files->at(1).bytes, "de");
    EXPECT_EQ(files->at(0).bytes.data(), body.data() + body.find("abc"));  // a view, not a copy

    EXPECT_TRUE(importexport::decode_dropped_files(dropped_body("[]", "")).value().empty());

    struct Case {
        char const* name;
        std::string body;
    };
    // The first row claims 10 bytes and has 9; in the third, FF announces a header of 255 bytes
    // where two follow. The last size is the largest 64-bit number, and adding it to an offset
    // would wrap round, so it has to be compared with the bytes that are left.
    Case const damaged[] = {
        {"one byte short", dropped_body(R"([{"name":"a","size":10}])", "123456789")},
        {"three bytes", "\x01\x00\x00"s},
        {"header longer than the body", "\xFF\x00\x00\x00[]"s},
        {"not an array", dropped_body(R"({"name":"a","size":1})", "x")},
        {"missing size", dropped_body(R"([{"name":"a"}])", "x")},
        {"negative size", dropped_body(R"([{"name":"a","size":-1}])", "x")},
        {"fractional size", dropped_body(R"([{"name":"a","size":1.5}])", "xx")},
        {"size past every end", dropped_body(R"([{"name":"a","size":18446744073709551615}])", "x")},
    };
    for (auto const& c : damaged) {
        SCOPED_TRACE(c.name);
        auto const result = importexport::decode_dropped_files(c.body);
        ASSERT_FALSE(result.has_value());
        // One message for every kind of damage; no files are given out from a body that is only
        // partly good.
        EXPECT_EQ(result.error(), "the dropped files did not arrive intact");
    }
}

TEST(Import, droppedFilesAndPathsEndInOneList)
{
    std::string const ef2 = "<\r\nhttp://example.com/1\r\nreferer: http://example.com/\r\n>\r\n";
    std::string const text = "see http://example.com/1 and http://example.com/2";
    // The sizes are taken from the strings, so that the texts can change without breaking the cut.
    // The third file is an archive signature and two more bytes, six in all.
    std::string const header = R"([{"name":"a.ef2","size":)" + std::to_string(ef2.size()) +
                               R"(},{"name":"b.txt","size":)" + std::to_string(text.size()) +
                               R"(},{"name":"c.zip","size":6}])";
    Lists lists;
    auto const dropped = importexport::import_dropped(lists, dropped_body(header, ef2 + text + "PK\x03\x04xx"));
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    // Three links were read, but /1 is in both files and counts once. All three files are counted,
    // two gave links, and the broken archive becomes an entry in errors without stopping the
    // others.
    EXPECT_EQ(dropped->count, 2u);
    EXPECT_EQ(dropped->files, 3u);
    EXPECT_EQ(dropped->files_with_links, 2u);
    ASSERT_EQ(dropped->errors.size(), 1u);
    EXPECT_EQ(dropped->errors[0].kind, "unreadable");
    EXPECT_EQ(lists.last_details, linkfile::RequestDetails{});  // two files gave links

    // A body that cannot be decoded fails as a whole, unlike a single bad file within a good body.
    EXPECT_FALSE(importexport::import_dropped(lists, "\x01").has_value());

    zorv::test::TempFolder folder;
    zorv::test::write_file(folder / "a.ef2", ef2);
    std::vector<std::filesystem::path> const paths = {folder / "a.ef2", folder / "none.txt"};
    // There is no overall failure to test here: a path that cannot be read only adds to errors,
    // and the other file still gives its link.
    auto const imported = importexport::import_paths(lists, paths);
    EXPECT_EQ(imported.count, 1u);
    EXPECT_EQ(imported.errors.size(), 1u);
    EXPECT_EQ(lists.last_details.referer, "http://example.com/");  // the one file with links
}

}  // namespace
