#include "core/manager/download_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zorv_core::manager::DownloadEntry;
using zorv_core::manager::DownloadTable;

DownloadEntry entry(std::string name)
{
    DownloadEntry e;
    e.record.file_name = std::move(name);
    return e;
}

// Each id with its entry's name, in the order the table yields them; the names show that an
// entry stayed with its id through the moves.
std::vector<std::pair<std::uint64_t, std::string>> contents(DownloadTable const& table)
{
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (auto const& [id, e] : table) {
        out.emplace_back(id, e.record.file_name);
    }
    return out;
}

std::string name_of(std::uint64_t id) { return "f" + std::to_string(id); }

TEST(DownloadTable, findsEveryIdAndWalksThemAscendingWhateverTheOrderOfInsertion)
{
    {
        // Enough for several blocks: the entries that make room move across their boundaries.
        DownloadTable table;
        for (std::uint64_t id = 2; id <= 300; id += 2) {
            table.insert_or_assign(id, entry(name_of(id)));
        }
        for (std::uint64_t odd = 150; odd > 0; --odd) {
            table.insert_or_assign(2 * odd - 1, entry(name_of(2 * odd - 1)));
        }
        std::vector<std::pair<std::uint64_t, std::string>> expected;
        for (std::uint64_t id = 1; id <= 300; ++id) {
            expected.emplace_back(id, name_of(id));
        }
        EXPECT_EQ(contents(table), expected);
        EXPECT_EQ(table.at(150).record.file_name, "f150");
    }
    DownloadTable table;
    for (std::uint64_t const id : {5, 9, 2, 7, 1}) {
        EXPECT_TRUE(table.insert_or_assign(id, entry(name_of(id))).second);
    }
    EXPECT_FALSE(table.insert_or_assign(7, entry("again")).second);  // replaced, not added

    EXPECT_EQ(contents(table), (std::vector<std::pair<std::uint64_t, std::string>>{
                                   {1, "f1"}, {2, "f2"}, {5, "f5"}, {7, "again"}, {9, "f9"}}));
    EXPECT_EQ(table.size(), 5u);
    for (std::uint64_t const id : {0, 3, 6, 8, 10}) {
        EXPECT_EQ(table.find(id), table.end()) << id;
        EXPECT_FALSE(table.contains(id)) << id;
    }
    EXPECT_EQ(table.find(5)->second.record.file_name, "f5");
    EXPECT_THROW((void)table.at(4), std::out_of_range);
}

TEST(DownloadTable, erasedIdsAreGoneAndTheRestKeepTheirEntriesAndOrder)
{
    // Erase most of a long table one by one: holes first, then the squeeze that removes them,
    // which must neither lose an entry nor skip one in a loop that erases as it walks.
    DownloadTable table;
    constexpr std::uint64_t Count = 1000;
    for (std::uint64_t id = 1; id <= Count; ++id) {
        table.insert_or_assign(id, entry(name_of(id)));
    }
    for (auto it = table.begin(); it != table.end();) {
        if (it->first % 10 == 0) {
            ++it;
        } else {
            it = table.erase(it);
        }
    }
    EXPECT_EQ(table.erase(3), 0u);  // already gone
    EXPECT_EQ(table.erase(10), 1u);

    std::vector<std::pair<std::uint64_t, std::string>> expected;
    for (std::uint64_t id = 20; id <= Count; id += 10) {
        expected.emplace_back(id, name_of(id));
    }
    EXPECT_EQ(contents(table), expected);
    EXPECT_EQ(table.size(), expected.size());
    EXPECT_FALSE(table.contains(10));
    EXPECT_FALSE(table.contains(11));
    EXPECT_EQ(table.at(500).record.file_name, "f500");

    // An erased id may come back, and new ones still go after the largest.
    table.insert_or_assign(11, entry("back"));
    table.insert_or_assign(Count + 1, entry("new"));
    EXPECT_EQ(table.at(11).record.file_name, "back");
    EXPECT_EQ(contents(table).front(), (std::pair<std::uint64_t, std::string>{11, "back"}));
    EXPECT_EQ(contents(table).back(), (std::pair<std::uint64_t, std::string>{Count + 1, "new"}));
    EXPECT_EQ(table.size(), expected.size() + 2);
}

TEST(DownloadTable, aHoleIsFilledAgainByItsIdAndAppendsGoPastTheHoles)
{
    DownloadTable table;
    table.reserve(4);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        table.insert_or_assign(id, entry(name_of(id)));
    }
    table.erase(2);
    table.erase(3);
    EXPECT_TRUE(table.insert_or_assign(3, entry("three")).second);  // the hole of id 3, not a new slot
    table.insert_or_assign(5, entry(name_of(5)));
    table.insert_or_assign(6, entry(name_of(6)));
    EXPECT_EQ(contents(table), (std::vector<std::pair<std::uint64_t, std::string>>{
                                   {1, "f1"}, {3, "three"}, {4, "f4"}, {5, "f5"}, {6, "f6"}}));
    EXPECT_FALSE(table.contains(2));

    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.begin(), table.end());
}

}  // namespace
