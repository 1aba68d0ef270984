/*
 * Checks how collect_links merges the results of several files into one pending list and one
 * ImportResult. The small builders make results with links or with a failure, a test hands them
 * over together with a FakeLists, and then compares both the returned counts and the list the fake
 * recorded. The cases pin down the order of links and errors, the dropping of repeated addresses,
 * the choice of request details and the limit of 50,000 links. The last test covers the JSON text
 * of the result.
 */
#include "core/adds/importexport.hpp"

#include "core/base/json_codecs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = zorv_core::json;
namespace linkfile = zorv_core::linkfile;
using zorv_core::importexport::collect_links;
using zorv_core::importexport::ImportResult;
using zorv_core::importexport::PendingLinkLists;

// Records the lists it is asked to make; each gets the next id from 7.
class FakeLists final : public PendingLinkLists {
public:
    struct Made {
        std::vector<linkfile::FoundLink> links;
        linkfile::RequestDetails details;
    };

    std::uint64_t new_import_list(std::vector<linkfile::FoundLink> links, linkfile::RequestDetails details) override
    {
        // The list is stored before the id is worked out, so size() is already 1 for the first
        // call and the id is 6 + 1 = 7; a second call would get 8.
        made.push_back({std::move(links), std::move(details)});
        return 6 + made.size();
    }

    std::vector<Made> made;
};

linkfile::FileLinks file(std::vector<std::string> urls, linkfile::RequestDetails details = {})
{
    linkfile::FileLinks f;
    for (auto& u : urls) {
        f.links.push_back({.url = std::move(u), .text = ""});
    }
    f.details = std::move(details);
    return f;
}

// `count` distinct addresses, numbered from `first`.
linkfile::FileLinks numbered(int first, int count)
{
    // The range is half open: numbered(49'990, 11) gives f49990 up to f50000. Overlapping ranges
    // therefore produce equal addresses, which the limit cases rely on.
    linkfile::FileLinks f;
    for (int i = first; i < first + count; ++i) {
        f.links.push_back({.url = "http://example.com/f" + std::to_string(i), .text = ""});
    }
    return f;
}

linkfile::ImportFileError failure(std::string name, std::string kind)
{
    // The name is used twice, for the field and inside the message, so it is copied and not moved.
    return {.name = name, .kind = kind, .message = name + " could not be read"};
}

linkfile::RequestDetails const ListDetails{.referer = "http://example.com/", .cookies = "a=b", .user_agent = "ua"};

TEST(CollectLinks, sameAddressInTwoFilesIsOneLink)
{
    FakeLists lists;
    auto const result = collect_links(lists, {file({"http://a/1", "http://a/2"}), file({"http://a/2", "http://a/3"})});
    EXPECT_EQ(
        result,
        (ImportResult{
            .pending_links_id = 7, .count = 3, .files = 2, .files_with_links = 2, .errors = {}, .truncated = false}));
    // An ASSERT, because made[0] below would be out of range if no list had been made.
    ASSERT_EQ(lists.made.size(), 1u);
    std::vector<std::string> urls;
    for (auto const& l : lists.made[0].links) {
        urls.push_back(l.url);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"http://a/1", "http://a/2", "http://a/3"}));

    // A file whose links all came before still counts as a file with links.
    FakeLists again;
    EXPECT_EQ(collect_links(again, {file({"http://a/1"}), file({"http://a/1"})}).files_with_links, 2u);
}

TEST(CollectLinks, failedFilesAreListedInInputOrder)
{
    FakeLists lists;
    auto const result =
        collect_links(lists, {failure("docs", "folder"), file({"http://a/1"}), failure("big.pdf", "tooLarge"),
                              file({"http://a/2"}), failure("x.bin", "unreadable")});
    EXPECT_EQ(result.errors,
              (std::vector{failure("docs", "folder"), failure("big.pdf", "tooLarge"), failure("x.bin", "unreadable")}));
    // Failures count as files too: three failures and two files with links make 5, while
    // files_with_links stays at 2.
    EXPECT_EQ(result.files, 5u);
    EXPECT_EQ(result.files_with_links, 2u);
    EXPECT_EQ(result.count, 2u);
    EXPECT_EQ(lists.made.size(), 1u);
}

TEST(CollectLinks, withoutLinksNoListIsMade)
{
    struct Case {
        char const* name;
        std::vector<linkfile::FileResult> results;
        // Fields an initializer leaves out keep their defaults, so these expectations also demand
        // that pending_links_id stays unset.
        ImportResult expected;
    };
    linkfile::FileLinks empty_but_cut;
    empty_but_cut.truncated = true;
    Case const cases[] = {
        {"nothing handed in", {}, {}},
        {"only failures",
         {failure("a", "unreadable"), failure("b", "folder")},
         {.files = 2, .errors = {failure("a", "unreadable"), failure("b", "folder")}}},
        {"a file without links", {file({})}, {.files = 1}},
        // The reader's own mark counts even when nothing of the file was kept.
        {"a cut file without links", {empty_but_cut}, {.files = 1, .truncated = true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLists lists;
        EXPECT_EQ(collect_links(lists, c.results), c.expected);
        EXPECT_TRUE(lists.made.empty());
    }
}

// Details are passed on when exactly one file has links; failures and files without links do not
// count against it. With two such files they are dropped, even if both carry the same ones.
TEST(CollectLinks, detailsComeOnlyFromASingleFileWithLinks)
{
    struct Case {
        char const* name;
        std::vector<linkfile::FileResult> results;
        linkfile::RequestDetails expected;
    };
    Case const cases[] = {
        {"one file", {file({"http://a/1"}, ListDetails)}, ListDetails},
        {"one file among failures and empty files",
         {failure("a", "unreadable"), file({}), file({"http://a/1"}, ListDetails)},
         ListDetails},
        {"two files with the same details", {file({"http://a/1"}, ListDetails), file({"http://a/2"}, ListDetails)}, {}},
        {"two files, only one with details", {file({"http://a/1"}, ListDetails), file({"http://a/2"})}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLists lists;
        collect_links(lists, c.results);
        ASSERT_EQ(lists.made.size(), 1u);
        EXPECT_EQ(lists.made[0].details, c.expected);
    }
}

TEST(CollectLinks, importKeepsAtMostFiftyThousandLinks)
{
    struct Case {
        char const* name;
        std::vector<linkfile::FileResult> results;
        // Counts files that had links of their own, even if the limit kept none of them: in the
        // last case the five addresses from f60000 on are all dropped, yet the result is 2.
        std::uint64_t files_with_links;
        // Set once a new address finds no room. After f0 to f49999, the range from 49'990 brings
        // ten repeats and then f50000, which is new, so the mark is set; a hundred repeats alone
        // leave it false.
        bool truncated;
    };
    Case const cases[] = {
        {"60,000 over three files", {numbered(0, 20'000), numbered(20'000, 20'000), numbered(40'000, 20'000)}, 3, true},
        {"exactly 50,000", {numbered(0, 25'000), numbered(25'000, 25'000)}, 2, false},
        // Addresses already taken are dropped before the limit is looked at.
        {"repeats after the limit", {numbered(0, 50'000), numbered(0, 100)}, 2, false},
        {"a new address after repeats", {numbered(0, 50'000), numbered(49'990, 11)}, 2, true},
        // Later files are still counted, and their failures listed.
        {"files after the limit", {numbered(0, 50'001), failure("late", "unreadable"), numbered(60'000, 5)}, 2, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLists lists;
        auto const result = collect_links(lists, c.results);
        EXPECT_EQ(result.count, 50'000u);
        EXPECT_EQ(result.files_with_links, c.files_with_links);
        EXPECT_EQ(result.truncated, c.truncated);
        ASSERT_EQ(lists.made.size(), 1u);
        ASSERT_EQ(lists.made[0].links.size(), 50'000u);
        // The first and last address together show that the earliest 50,000 are kept in input
        // order.
        EXPECT_EQ(lists.made[0].links.front().url, "http://example.com/f0");
        EXPECT_EQ(lists.made[0].links.back().url, "http://example.com/f49999");
    }
}

TEST(CollectLinks, answerIsWrittenInItsKeyOrder)
{
    ImportResult const result{.pending_links_id = 7,
                              .count = 2,
                              .files = 3,
                              .files_with_links = 1,
                              .errors = {{.name = "a \"b\".pdf", .kind = "unreadable", .message = "cannot read it"}},
                              .truncated = false};
    // The whole text is compared, so a change in key order, spelling or quote escaping fails here.
    EXPECT_EQ(json::to_text(result),
              R"({"pendingLinksId":7,"count":2,"files":3,"filesWithLinks":1,)"
              R"("errors":[{"name":"a \"b\".pdf","kind":"unreadable","message":"cannot read it"}],"truncated":false})");
    // An unset id is written as null and an empty error list as [], so no key is left out.
    EXPECT_EQ(json::to_text(ImportResult{}),
              R"({"pendingLinksId":null,"count":0,"files":0,"filesWithLinks":0,"errors":[],"truncated":false})");
}

}  // namespace
