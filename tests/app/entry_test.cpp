/*
 * Checks which entry the words of a start choose. Each row's words are copied into writable
 * strings, passed to choose_entry as an argv, and the answer is compared with the row's.
 */
#include "app/lib.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

zorv_lib::Entry entry_for(std::initializer_list<char const*> words)
{
    // All strings are in place before their addresses are taken, since a vector that grows moves
    // its strings and would leave the pointers dangling.
    std::vector<std::string> storage(words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    return zorv_lib::choose_entry(argv);
}

TEST(EntryTest, flagsMatchExactlyAtAnyPosition)
{
    using zorv_lib::Entry;
    struct Case {
        std::initializer_list<char const*> args;
        Entry expected;
    };
    // The order of the words does not decide: the uninstall report goes before help, and help
    // before the version, so --version --help gives Help.
    Case const cases[] = {
        {{}, Entry::Application},
        {{"--report-uninstall"}, Entry::UninstallReport},
        {{"--background", "--report-uninstall"}, Entry::UninstallReport},
        {{"--REPORT-UNINSTALL"}, Entry::Application},
        {{"--report-uninstall "}, Entry::Application},
        {{"--report-uninstall=1"}, Entry::Application},
        {{"--report-uninstal"}, Entry::Application},
        {{"--help"}, Entry::Help},
        {{"https://example.com/", "-h"}, Entry::Help},
        {{"--version"}, Entry::Version},
        {{"--version", "--help"}, Entry::Help},
        {{"--help", "--report-uninstall"}, Entry::UninstallReport},
        {{"--HELP", "-help", "--help=1"}, Entry::Application},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        EXPECT_EQ(entry_for(c.args), c.expected);
    }
}

}  // namespace
