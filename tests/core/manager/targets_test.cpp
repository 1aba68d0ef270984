/*
 * Checks the index that maps a target path to the ids of the downloads filed there. Both tests
 * file records built from a folder and a name, then look them up by the joined path, so they also
 * pin how the two parts form the key. The first walks one index through a fixed chain of changes,
 * the second fills one with thousands of targets.
 */
#include "core/manager/targets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zorv_core::manager::TargetIndex;

zorv_core::store::DownloadRecord at_path(std::string const& dir, std::string const& name)
{
    zorv_core::store::DownloadRecord r;
    r.save_dir = dir;
    r.file_name = name;
    return r;
}

// Copies the ids into a vector, so that they compare with the expected list in order as well as in
// content.
std::vector<std::uint64_t> filed_at(TargetIndex const& index, std::string const& path)
{
    auto const ids = index.at(path);
    return {ids.begin(), ids.end()};
}

// A target goes from one download to several and back as downloads are filed, refiled and
// dropped; after each step every path answers with exactly its downloads, in filing order.
TEST(TargetIndex, aTargetHoldsItsDownloadsInFilingOrderThroughEveryChange)
{
    TargetIndex index;
    // The lambdas capture nothing, so each converts to a plain function pointer; the index reaches
    // them as the argument.
    struct Step {
        char const* what;
        void (*change)(TargetIndex&);
        std::vector<std::uint64_t> at_a;
        std::vector<std::uint64_t> at_b;
    };
    // The steps build on each other and cannot be reordered. Filing a known id moves it: id 3
    // leaves a.bin for b.bin, and on its return it stands behind 4, giving {4, 3}, as the newest
    // arrival.
    std::vector<Step> const steps{
        {"one download", [](TargetIndex& i) { i.file(1, at_path("/d", "a.bin")); }, {1}, {}},
        {"a second on the same target", [](TargetIndex& i) { i.file(2, at_path("/d", "a.bin")); }, {1, 2}, {}},
        {"a third", [](TargetIndex& i) { i.file(3, at_path("/d", "a.bin")); }, {1, 2, 3}, {}},
        {"filed again unchanged", [](TargetIndex& i) { i.file(2, at_path("/d", "a.bin")); }, {1, 2, 3}, {}},
        {"the first dropped", [](TargetIndex& i) { i.drop(1); }, {2, 3}, {}},
        {"one refiled elsewhere", [](TargetIndex& i) { i.file(3, at_path("/d", "b.bin")); }, {2}, {3}},
        {"the last of a dropped", [](TargetIndex& i) { i.drop(2); }, {}, {3}},
        {"a dropped twice", [](TargetIndex& i) { i.drop(2); }, {}, {3}},
        {"the target taken again", [](TargetIndex& i) { i.file(4, at_path("/d", "a.bin")); }, {4}, {3}},
        {"b's one moves to a", [](TargetIndex& i) { i.file(3, at_path("/d", "a.bin")); }, {4, 3}, {}},
        {"a's first dropped", [](TargetIndex& i) { i.drop(4); }, {3}, {}},
        {"and the other", [](TargetIndex& i) { i.drop(3); }, {}, {}},
    };
    for (auto const& step : steps) {
        step.change(index);
        EXPECT_EQ(filed_at(index, "/d/a.bin"), step.at_a) << step.what;
        EXPECT_EQ(filed_at(index, "/d/b.bin"), step.at_b) << step.what;
    }
}

// Many targets, most with one download: each answers with its own, and after the index grew its
// lookups still find what was filed first.
TEST(TargetIndex, manyTargetsEachAnswerWithTheirOwnDownloads)
{
    TargetIndex index;
    for (std::uint64_t id = 1; id <= 5000; ++id) {
        // 5000 ids share 4000 names, so f1 to f1000 get two downloads and the others one: 1 and
        // 4001 both give f1, while 4000 alone gives f0.
        index.file(id, at_path("/d", "f" + std::to_string(id % 4000) + ".bin"));
    }
    EXPECT_EQ(filed_at(index, "/d/f1.bin"), (std::vector<std::uint64_t>{1, 4001}));
    EXPECT_EQ(filed_at(index, "/d/f1500.bin"), (std::vector<std::uint64_t>{1500}));
    EXPECT_EQ(filed_at(index, "/d/f0.bin"), (std::vector<std::uint64_t>{4000}));
    // Drops the second download of each shared target, so f1 to f1000 must fall back to their
    // first one; 5000, the last id dropped, leaves f1000 with 1000.
    for (std::uint64_t id = 4001; id <= 5000; ++id) {
        index.drop(id);
    }
    EXPECT_EQ(filed_at(index, "/d/f1.bin"), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(filed_at(index, "/d/f999.bin"), (std::vector<std::uint64_t>{999}));
    EXPECT_EQ(filed_at(index, "/d/f1000.bin"), (std::vector<std::uint64_t>{1000}));
}

}  // namespace
