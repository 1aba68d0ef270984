#include "app/program_files.hpp"
#include "app/help_table.hpp"
#include "app/shell/command_line.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_folder.hpp"
#include "zorv/build_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// A build folder is where a missing host gets built; an installed or unpacked copy has none.
TEST(ProgramFilesTest, aFolderCopyWithACMakeCacheIsABuildFolder)
{
    zorv::test::TempFolder root;
    auto const bin = root / "build";
    touch(bin / "zorv-host");
    EXPECT_EQ(find_program_files(bin).build_folder, std::nullopt);
    touch(bin / "CMakeCache.txt");
    EXPECT_EQ(find_program_files(bin).build_folder, bin);

    auto const installed = root / "prefix/bin";
    touch(installed / "CMakeCache.txt");
    touch((installed / zorv::build::InstalledHostFolder / "zorv-host").lexically_normal());
    EXPECT_TRUE(find_program_files(installed).installed);
    EXPECT_EQ(find_program_files(installed).build_folder, std::nullopt);
}

// What the build tool prints, one line each, for a question about this test's own build.
std::vector<std::string> ask_build(std::vector<std::string> question)
{
    std::vector<std::string> argv{ZORV_BUILD_TOOL, "-C", ZORV_BUILD_FOLDER};
    argv.insert(argv.end(), question.begin(), question.end());
    auto const answer = zorv_platform::process::run_blocking({.argv = argv}, std::chrono::seconds{60});
    EXPECT_TRUE(answer && answer->status.success()) << (answer ? answer->err : answer.error());
    std::vector<std::string> lines;
    if (!answer) return lines;
    std::string_view rest{answer->out};
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return lines;
}

// scripts/start builds the target `zorv` alone, and the program then finds beside itself what it
// sets the browsers up with. So every file of the list is made by a step that `zorv` depends on,
// or is written when the build is configured. Asks the build's graph (a few milliseconds), never
// builds: the files made at configuration are the ones no step of the build makes.
TEST(ProgramFilesTest, theProgramsBuildStepMakesEveryFileItLooksForBesideItself)
{
    if (std::string_view{ZORV_BUILD_GENERATOR} != "Ninja") GTEST_SKIP() << "the check reads a Ninja build's graph";
    std::set<std::string> made;  // by some step of the build: "path: rule"
    for (auto const& line : ask_build({"-t", "targets", "all"})) {
        if (auto const colon = line.rfind(": "); colon != std::string::npos) made.insert(line.substr(0, colon));
    }
    std::set<std::string> brought;  // every file the step of `zorv` needs, as the graph's labels
    for (auto const& line : ask_build({"-t", "graph", "zorv"})) {
        constexpr std::string_view Label = "[label=\"";
        auto const at = line.find(Label);
        if (at == std::string::npos) continue;
        auto const start = at + Label.size();
        brought.insert(line.substr(start, line.find('"', start) - start));
    }
    ASSERT_TRUE(brought.contains("zorv")) << "no graph of the target zorv";
    // A build without Node.js leaves the extension out, and says so when it is configured.
    bool const has_extension = made.contains("extension/zorv-firefox.xpi");
    for (auto const& file : zorv_lib::folder_copy_files()) {
        SCOPED_TRACE(file.string());
        if (!has_extension && file.begin()->string() == "extension") continue;
        if (made.contains(file.string())) {
            EXPECT_TRUE(brought.contains(file.string())) << "building zorv does not make it";
        } else {
            EXPECT_TRUE(fs::exists(fs::path{ZORV_BUILD_FOLDER} / file)) << "neither made nor configured";
        }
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
