// The program filter of the file chooser: which filters stand for programs and which files pass.
#include "platform/desktop/file_dialog.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace desktop = zorv_platform::desktop;
namespace fs = std::filesystem;

TEST(FileDialogTest, aFilterOfOnlyExeStandsForProgramsThatCarryNoExtension)
{
    EXPECT_TRUE(desktop::names_programs({"Programs", {"exe"}}));
    // The extension is compared without regard to case, but it must stand alone: a second
    // extension or an empty list makes the filter an ordinary one.
    EXPECT_TRUE(desktop::names_programs({"Programs", {"EXE"}}));
    EXPECT_FALSE(desktop::names_programs({"Programs", {"exe", "sh"}}));
    EXPECT_FALSE(desktop::names_programs({"Videos", {"mp4"}}));
    EXPECT_FALSE(desktop::names_programs({"All", {}}));

    zorv::test::TempFolder temp;
    zorv::test::write_file(temp / "player", "#!/bin/sh\n");
    // The execute bits make this file a program; its name has no extension to go by.
    fs::permissions(temp / "player", fs::perms::owner_all);
    zorv::test::write_file(temp / "notes.exe", "text\n");
    fs::create_directories(temp / "folder");
    // The link is judged by the file it leads to.
    fs::create_symlink(temp / "player", temp / "link-to-player");
    EXPECT_TRUE(desktop::is_program_file((temp / "player").string()));
    EXPECT_TRUE(desktop::is_program_file((temp / "link-to-player").string()));
    EXPECT_FALSE(desktop::is_program_file((temp / "notes.exe").string())) << "a name is no execute bit";
    // A folder usually has execute bits as well, so the bits alone cannot decide: the entry must
    // also be a regular file.
    EXPECT_FALSE(desktop::is_program_file((temp / "folder").string()));
    EXPECT_FALSE(desktop::is_program_file((temp / "missing").string()));
}

}  // namespace
