#include "app/program_files.hpp"
#include "app/help_table.hpp"
#include "app/shell/command_line.hpp"
#include "tests/support/temp_folder.hpp"
#include "zorv/build_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zorv_lib::find_program_files;

void touch(fs::path const& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream{file} << "x";
}

// The two layouts one binary runs in, and the copies that have only part of them. `bin` is the
// program's folder; the installed files lie where the build's relative folders point from it.
TEST(ProgramFilesTest, findsTheFilesOfEitherLayoutFromTheProgramsFolder)
{
    struct Case {
        char const* name;
        std::vector<fs::path> files;  // relative to the program's folder
        bool installed;
        std::optional<fs::path> host;
        std::optional<fs::path> extension;
        fs::path icons;
    };
    fs::path const host_folder = zorv::build::InstalledHostFolder;
    fs::path const extension_folder = zorv::build::InstalledExtensionFolder;
    fs::path const icon_folder = zorv::build::InstalledIconFolder;
    Case const cases[] = {
        {"folder copy", {"zorv-host", "extension/chromium/manifest.json"}, false, "zorv-host", "extension", "icons"},
        {"installed copy",
         {host_folder / "zorv-host", extension_folder / "chromium/manifest.json"},
         true,
         host_folder / "zorv-host",
         extension_folder,
         icon_folder},
        // A build folder that was also installed over its own prefix: the host beside it wins.
        {"both",
         {"zorv-host", host_folder / "zorv-host", "extension/chromium/manifest.json"},
         false,
         "zorv-host",
         "extension",
         "icons"},
        {"installed without the extension",
         {host_folder / "zorv-host"},
         true,
         host_folder / "zorv-host",
         {},
         icon_folder},
        {"extension folder without its manifest",
         {"zorv-host", "extension/firefox/manifest.json"},
         false,
         "zorv-host",
         {},
         "icons"},
        {"nothing beside it", {}, false, {}, {}, "icons"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder root;
        auto const bin = root / "prefix/bin";
        fs::create_directories(bin);
        for (auto const& file : c.files) touch(bin / file);
        auto const found = find_program_files(bin);
        auto const at = [&](std::optional<fs::path> const& relative) -> std::optional<fs::path> {
            if (!relative) return std::nullopt;
            return (bin / *relative).lexically_normal();
        };
        EXPECT_EQ(found.installed, c.installed);
        EXPECT_EQ(found.host_program ? std::optional{found.host_program->lexically_normal()} : std::nullopt,
                  at(c.host));
        EXPECT_EQ(found.extension_source ? std::optional{found.extension_source->lexically_normal()} : std::nullopt,
                  at(c.extension));
        EXPECT_EQ(found.icon_theme.lexically_normal(), *at(c.icons));
    }
}

TEST(ProgramFilesTest, anInstalledCopyGetsNoUpdateKey)
{
    zorv_lib::ProgramFiles folder_copy;
    zorv_lib::ProgramFiles installed;
    installed.installed = true;
    EXPECT_EQ(zorv_lib::update_key(folder_copy, "RWQkey"), "RWQkey");
    EXPECT_EQ(zorv_lib::update_key(installed, "RWQkey"), "");
}

// The help and the manual page come from one table, which must hold what the parse knows: every
// spelling of every option changes what a start asks for, and both texts name each spelling.
TEST(UsageTest, everyOptionOfTheTableIsOneTheParseKnowsAndBothTextsNameIt)
{
    auto const help = zorv_lib::help_table::help_text();
    auto const man = zorv_lib::help_table::man_page("1.2.3", "2026-01-02");
    auto const escaped = [](std::string_view text) {
        std::string out;
        for (char c : text) out += c == '-' ? std::string{"\\-"} : std::string{c};
        return out;
    };
    std::vector<std::string> spellings;
    for (auto const& row : zorv_lib::help_table::options()) {
        std::string_view rest = row.names;
        while (!rest.empty()) {
            auto const comma = rest.find(", ");
            spellings.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 2);
        }
    }
    // Handled before the parse, by the entry's choice (EntryTest).
    std::vector<std::string> const before_parse = {"--report-uninstall", "--help", "-h", "--version"};
    for (auto const& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_TRUE(help.find("  " + spelling) != std::string::npos || help.find(", " + spelling) != std::string::npos);
        EXPECT_NE(man.find("\\fB" + escaped(spelling) + "\\fR"), std::string::npos);
        if (std::find(before_parse.begin(), before_parse.end(), spelling) != before_parse.end()) continue;
        // A value no bare argument would give: the option alone makes the difference.
        std::vector<std::string> const words = {spelling, "example.com/a"};
        EXPECT_NE(zorv_lib::shell::parse_args(words), zorv_lib::shell::parse_args(std::vector<std::string>{words[1]}));
    }
    EXPECT_EQ(spellings.size(), 21U);
    EXPECT_NE(man.find(".TH ZORV 1 \"2026-01-02\" \"Zorv 1.2.3\""), std::string::npos);
    // A terminal of 80 columns shows every line whole.
    std::size_t start = 0;
    while (start < help.size()) {
        auto const end = help.find('\n', start);
        EXPECT_LE(end - start, 79U) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
