#include "app/shell/update_package.hpp"
#include "tests/app/shell/package_writer.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace zorv_lib::update_package {
namespace {

namespace fs = std::filesystem;

std::string read(fs::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << text;
}

// A program folder as an earlier package left it: the program, a helper, the mark.
class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        write(folder / "zorv", "old program");
        write(folder / "old-only.txt", "gone after the update");
        write(folder / std::string{MarkFile}, "2.0.0\n");
    }

    // The folder is exactly the old program, and no work folder is left beside it.
    void expect_untouched() const
    {
        EXPECT_EQ(read(folder / "zorv"), "old program");
        EXPECT_TRUE(fs::exists(folder / "old-only.txt"));
        EXPECT_EQ(read(folder / std::string{MarkFile}), "2.0.0\n");
        std::vector<std::string> beside;
        for (auto const& entry : fs::directory_iterator{temp.path()}) beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"zorv-app"});
    }

    zorv::test::TempFolder temp;
    fs::path const folder = temp / "zorv-app";
};

TEST_F(PackageInstall, swapsTheWholeFolderForThePackage)
{
    auto const bytes = package({{.name = "./", .type = '5', .mode = 0755},
                                {.name = "./zorv", .body = "new program", .mode = 0755},
                                {.name = "./lib/", .type = '5', .mode = 0755},
                                {.name = "./lib/helper.so", .body = "helper", .mode = 0666}});
    auto const installed = install(bytes, folder, "2.1.0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, folder / "zorv");
    EXPECT_EQ(read(folder / "zorv"), "new program");
    EXPECT_EQ(read(folder / "lib/helper.so"), "helper");
    EXPECT_FALSE(fs::exists(folder / "old-only.txt")) << "the old folder is replaced, not overlaid";
    EXPECT_EQ(read(folder / std::string{MarkFile}), "2.1.0\n");
    auto const program = fs::status(folder / "zorv").permissions();
    EXPECT_NE(program & fs::perms::owner_exec, fs::perms::none);
    auto const helper = fs::status(folder / "lib/helper.so").permissions();
    EXPECT_EQ(helper & fs::perms::others_write, fs::perms::none) << "never writable by others";

    std::vector<std::string> beside;
    for (auto const& entry : fs::directory_iterator{temp.path()}) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"zorv-app"}) << "the old program and the work folder are gone";

    // The folder the update made is an update's folder too: the next one replaces it again.
    EXPECT_TRUE(install(package({{.name = "zorv", .body = "newer", .mode = 0755}}), folder, "2.2.0"));
    EXPECT_EQ(read(folder / "zorv"), "newer");
}

TEST_F(PackageInstall, refusedPackagesLeaveTheProgramAsItWas)
{
    auto const program = TarEntry{.name = "zorv", .body = "new program", .mode = 0755};
    auto const whole = package({program});
    struct Case {
        char const* what;
        std::string bytes;
        char const* error;
    };
    Case const cases[] = {
        {"a name that climbs out", package({program, {.name = "../evil", .body = "x"}}),
         "the package holds the name \"../evil\""},
        {"an absolute name", package({program, {.name = "/tmp/evil", .body = "x"}}),
         "the package holds the name \"/tmp/evil\""},
        {"a link", package({{.name = "zorv", .type = '2', .link = "/bin/sh"}}),
         "the package holds \"zorv\", which is not a plain file or folder"},
        {"no program", package({{.name = "readme", .body = "x"}}), "the package holds no program file \"zorv\""},
        {"cut short", whole.substr(0, whole.size() / 2), "the package is cut short"},
        {"not gzip", "PK\x03\x04 a zip file", "the package is not a gzip archive or is damaged"},
        {"gzip of no tar", gzip(std::string(1024, 'x')), "the package is not a tar archive or is damaged"},
        {"a tar without its end", gzip(tar({program}).substr(0, 1024)), "the package is cut short"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const installed = install(c.bytes, folder, "2.1.0");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), std::string{"cannot install the update: "} + c.error);
        expect_untouched();
    }
    EXPECT_FALSE(fs::exists(temp / "evil")) << "nothing was written outside";
}

TEST_F(PackageInstall, onlyAFolderAPackageMadeIsReplaced)
{
    fs::remove(folder / std::string{MarkFile});
    auto const installed = install(package({{.name = "zorv", .body = "new", .mode = 0755}}), folder, "2.1.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "cannot install the update: this copy of Zorv was not installed from an update package; update it the "
              "way it was installed");
    EXPECT_EQ(read(folder / "zorv"), "old program");
}

}  // namespace
}  // namespace zorv_lib::update_package
