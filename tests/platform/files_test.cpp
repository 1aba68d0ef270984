/*
 * Runs the file functions against real temporary folders and checks what is left on disk as well
 * as what the calls return. The tests cover whole-file replacement, in-place overwriting, exchange
 * and rename, times and attributes, access at offsets, and folders closed to other users. Several
 * tests plant a link, a FIFO or another entry at the name a call is about to use, next to an
 * outside folder with a victim file. They then require that the outside folder is unchanged. Error
 * texts are compared in full where the system's answer is fixed.
 */
#include "platform/files.hpp"

#include "tests/support/files.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv_platform::AttributeFailure;
using zorv_platform::File;
using zorv_platform::FileTime;

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted to compare equal to a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FilesTest, freeSpaceAsksNearestExistingFolder)
{
    zorv::test::TempFolder temp;
    auto const expected = fs::space(temp.path()).available;
    // Other programs write meanwhile; the answers must agree, not match to the byte.
    constexpr std::uint64_t Slack = 256ull << 20;
    // The second path has three missing parts, so its answer must come from the temporary folder,
    // the nearest one that exists.
    for (auto const& path : {temp.path(), temp / "not" / "yet" / "there.zorvpart"}) {
        SCOPED_TRACE(path.string());
        auto const free = zorv_platform::free_space(path);
        ASSERT_TRUE(free) << free.error();
        EXPECT_GT(*free, 0u);
        // Both numbers are unsigned, so the smaller is taken from the larger; the other way round
        // would wrap to a huge value and fail the check.
        EXPECT_LT(*free > expected ? *free - expected : expected - *free, Slack);
    }
}

TEST(FilesTest, atomicWriteReplacesAndLeavesNoTemporaryFile)
{
    // Unsynced or synced, the replacement is the same step for a reader.
    for (auto const durability : {zorv_platform::Durability::power_loss, zorv_platform::Durability::crash}) {
        SCOPED_TRACE(durability == zorv_platform::Durability::crash ? "crash" : "power loss");
        zorv::test::TempFolder temp;
        auto const target = temp / "ipc.json";

        ASSERT_TRUE(zorv_platform::write_file_atomically(target, "first", zorv_platform::PrivateFileMode, durability));
        EXPECT_EQ(zorv::test::file_bytes(target), "first");
        EXPECT_EQ(fs::status(target).permissions(), zorv_platform::PrivateFileMode);

        // Keep the old file open: a reader holding it still sees the whole old contents.
        std::ifstream old_reader{target, std::ios::binary};
        ASSERT_TRUE(zorv_platform::write_file_atomically(target, std::string(100000, 'x'),
                                                         zorv_platform::DefaultFileMode, durability));
        EXPECT_EQ(zorv::test::file_bytes(target), std::string(100000, 'x'));
        // The stream was opened before the replacement but reads only now. Getting "first" shows
        // that the old file lived on under its open handle and was not rewritten in place.
        std::string old_contents;
        old_reader >> old_contents;
        EXPECT_EQ(old_contents, "first");
        // The exact list of names proves that no temporary file stayed behind after two writes.
        EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"ipc.json"});

        // Empty data must leave an empty file, not keep the 100000 bytes that were there.
        ASSERT_TRUE(zorv_platform::write_file_atomically(target, "", zorv_platform::DefaultFileMode, durability));
        EXPECT_EQ(fs::file_size(target), 0u);
    }
}

TEST(FilesTest, inPlaceOverwriteOnlyWhereTheTextCannotBeLeftWithATail)
{
    struct Case {
        char const* name;
        std::optional<std::string> before;  // none: no file
        bool link = false;                  // the name is a link to a file holding `before`
        bool written;
    };
    // This text is 9 bytes long. The rows hold 8, 9 and 12 bytes before the call, and only the
    // last would leave old bytes behind the new end.
    std::string const next = "{\"n\": 10}";
    Case const cases[] = {
        {"missing", std::nullopt, false, false}, {"shorter", "{\"n\": 9}", false, true},
        {"as long", "{\"n\": 11}", false, true}, {"longer", "{\"n\": 9}   \n", false, false},
        {"a link", "{\"n\": 9}", true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder temp;
        auto const target = temp / "state.json";
        // For the link row the text lives in another file, so the checks below can look at the
        // file behind the link.
        auto const holder = c.link ? temp / "elsewhere.json" : target;
        if (c.before) zorv::test::write_file(holder, *c.before);
        if (c.link) fs::create_symlink(holder, target);
        // The word struct is needed because a function has the same name. For the missing row the
        // call fails and the zeros remain, but the inode is compared only where something was
        // written.
        struct stat before {};
        ::stat(holder.c_str(), &before);

        auto const done = zorv_platform::overwrite_growing_file(target, next);
        ASSERT_TRUE(done) << done.error();
        // Not writing is no error: the call succeeds and answers false, so success and answer are
        // checked apart.
        EXPECT_EQ(*done, c.written);
        if (c.written) {
            // The same file, now exactly the new text.
            EXPECT_EQ(zorv::test::file_bytes(target), next);
            struct stat after {};
            ::stat(target.c_str(), &after);
            // An equal inode number proves that the file was overwritten in place; writing a new
            // file and renaming it would give another one.
            EXPECT_EQ(after.st_ino, before.st_ino);
        } else if (c.before) {
            EXPECT_EQ(zorv::test::file_bytes(holder), *c.before);
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST(FilesTest, exchangeSwapsTwoFoldersInOneStep)
{
    zorv::test::TempFolder temp;
    fs::create_directories(temp / "program");
    fs::create_directories(temp / "fresh");
    std::ofstream{temp / "program" / "zorv"} << "old";
    std::ofstream{temp / "fresh" / "zorv"} << "new";

    ASSERT_TRUE(zorv_platform::exchange_paths(temp / "fresh", temp / "program"));
    // Both sides are checked, because a plain replacement would also put "new" here but would lose
    // the old folder.
    EXPECT_EQ(zorv::test::file_bytes(temp / "program" / "zorv"), "new");
    EXPECT_EQ(zorv::test::file_bytes(temp / "fresh" / "zorv"), "old");

    auto const missing = zorv_platform::exchange_paths(temp / "gone", temp / "program");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(zorv::test::file_bytes(temp / "program" / "zorv"), "new") << "a failed swap changes nothing";
}

// A rename that must not replace moves onto a free name only: whatever was planted at the name
// (a file, a link, a dangling one, a FIFO, a folder) stays, and so does the file that was to move.
TEST(FilesTest, aRenameThatMustNotReplaceLeavesWhatIsAtTheName)
{
    zorv::test::TempFolder temp;
    zorv::test::write_file(temp / "part", "ours");
    // The call answers with an error code, which is false on success, so ASSERT_FALSE means here
    // that the rename worked.
    ASSERT_FALSE(zorv_platform::rename_no_replace(temp / "part", temp / "free"));
    EXPECT_EQ(zorv::test::file_bytes(temp / "free"), "ours");
    EXPECT_FALSE(fs::exists(temp / "part"));

    // The shared entries are widened by a plain file and a folder, since an ordinary rename would
    // silently replace the file.
    auto entries = zorv::test::planted_entries();
    entries.push_back({"a file", [](fs::path const& at, fs::path const&) { zorv::test::write_file(at, "theirs"); }});
    entries.push_back({"a folder", [](fs::path const& at, fs::path const&) { fs::create_directory(at); }});
    for (auto const& planted : entries) {
        SCOPED_TRACE(planted.name);
        zorv::test::TempFolder folder;
        fs::create_directories(folder / "outside");
        zorv::test::write_file(folder / "outside" / "victim", "keep");
        zorv::test::write_file(folder / "part", "ours");
        planted.plant(folder / "name", folder / "outside");
        // symlink_status looks at the entry itself, so a link is recorded as a link even when its
        // target is missing.
        auto const before = fs::symlink_status(folder / "name").type();

        // Whatever the kind of entry, the answer is the same error, and the checks after it make
        // sure that both names and the outside folder are as they were.
        EXPECT_EQ(zorv_platform::rename_no_replace(folder / "part", folder / "name"), std::errc::file_exists);
        EXPECT_EQ(fs::symlink_status(folder / "name").type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_EQ(zorv::test::file_bytes(folder / "name"), "theirs");
        }
        EXPECT_EQ(zorv::test::file_bytes(folder / "part"), "ours");
        EXPECT_EQ(zorv::test::file_bytes(folder / "outside" / "victim"), "keep");
        EXPECT_EQ(names_in(folder / "outside"), std::vector<std::string>{"victim"});
    }
    EXPECT_EQ(zorv_platform::rename_no_replace(temp / "gone", temp / "elsewhere"),
              std::errc::no_such_file_or_directory);
}

TEST(FilesTest, failedAtomicWriteRemovesItsTemporaryFile)
{
    zorv::test::TempFolder temp;
    fs::create_directory(temp / "taken");
    // The child keeps the folder from being empty, so no rename can put a file in its place.
    fs::create_directory(temp / "taken" / "child");

    // The rename fails: a folder that is not empty stands at the target's name.
    auto const over_folder = zorv_platform::write_file_atomically(temp / "taken", "data");
    ASSERT_FALSE(over_folder);
    // Only the form of the message is checked, not which error number the system chose.
    EXPECT_NE(over_folder.error().find("(os error "), std::string::npos) << over_folder.error();
    // The temporary file would be created beside the target, so a leftover would show up in this
    // list.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"taken"});

    auto const no_folder = zorv_platform::write_file_atomically(temp / "missing" / "a.json", "data");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
}

TEST(FilesTest, modificationTimeRoundTrips)
{
    zorv::test::TempFolder temp;
    auto const path = temp / "f";
    ASSERT_TRUE(zorv_platform::write_file_atomically(path, "x"));

    // Minus 1500 ms has to be stored as second -2 plus 500000000 ns, because the nanosecond part
    // of a file time cannot be negative. Rounding toward zero would give second -1 and a part of
    // -500000000.
    FileTime const times[] = {
        FileTime{1614834367s + 123456789ns},  // nanoseconds survive
        FileTime{-1500ms},                    // before 1970: seconds round down, not toward zero
        FileTime{0s},
    };
    for (auto const time : times) {
        SCOPED_TRACE(time.time_since_epoch().count());
        ASSERT_TRUE(zorv_platform::set_modified_time(path, time));
        EXPECT_EQ(zorv_platform::modified_time(path).value(), time);

        auto file = File::open(path, {.write = true});
        ASSERT_TRUE(file);
        // The open file sets a time one second later, so the check after it cannot pass on the
        // value that the call by path left behind.
        ASSERT_TRUE(file->set_modified_time(time + 1s));
        EXPECT_EQ(zorv_platform::modified_time(path).value(), time + 1s);
    }
    EXPECT_FALSE(zorv_platform::modified_time(temp / "missing"));
    EXPECT_FALSE(zorv_platform::set_modified_time(temp / "missing", FileTime{0s}));
}

TEST(FilesTest, extendedAttributesRoundTrip)
{
    zorv::test::TempFolder temp;
    auto const path = temp / "video.mp4";
    ASSERT_TRUE(zorv_platform::write_file_atomically(path, "x"));

    auto const set = zorv_platform::set_attribute(path, "xdg.origin.url", "https://example.com/a b?c=\"d\"");
    // Whether user attributes work depends on the file system below the temporary folder, so this
    // one kind of failure skips the test while any other fails it.
    if (!set && set.error().kind == AttributeFailure::unsupported) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(zorv_platform::attribute(path, "xdg.origin.url").value(), "https://example.com/a b?c=\"d\"");

    // The explicit length keeps the zero byte: built from the literal alone, the string would end
    // after "a".
    std::string const binary{"a\0b\xff", 4};
    ASSERT_TRUE(zorv_platform::set_attribute(path, "zorv.binary", binary));
    EXPECT_EQ(zorv_platform::attribute(path, "zorv.binary").value(), binary);
    // An empty value is still a value. It must come back as an empty string, different from the
    // nullopt that an absent attribute gives below.
    ASSERT_TRUE(zorv_platform::set_attribute(path, "zorv.binary", ""));
    EXPECT_EQ(zorv_platform::attribute(path, "zorv.binary").value(), "");

    // An absent attribute is a successful answer holding nothing, whereas a missing file, tried
    // next, is a failure.
    EXPECT_EQ(zorv_platform::attribute(path, "xdg.absent").value(), std::nullopt);

    auto const missing = zorv_platform::attribute(temp / "missing", "xdg.origin.url");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, AttributeFailure::other);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // User attributes belong to files and folders only; a device refuses them, even to root.
    auto const device = zorv_platform::set_attribute("/dev/null", "xdg.origin.url", "x");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, AttributeFailure::not_permitted);
}

TEST(FilesTest, positionalWritesSizeAndReads)
{
    zorv::test::TempFolder temp;
    auto const path = temp / "a.zorvpart";
    // The exclusive flag makes the open fail if the name exists, which the second open with the
    // same options below relies on.
    auto file = File::open(path, {.write = true, .create = true, .exclusive = true});
    ASSERT_TRUE(file) << file.error();

    ASSERT_TRUE(file->set_size(10));
    // The second half is written first, so each write must go by its offset and not by a position
    // left from the write before.
    ASSERT_TRUE(file->write_all_at("world", 5));
    ASSERT_TRUE(file->write_all_at("hello", 0));
    ASSERT_TRUE(file->write_all_at("!", 12));  // beyond the end: the gap reads as zeros
    ASSERT_TRUE(file->sync());
    EXPECT_EQ(file->size().value(), 13u);
    EXPECT_EQ(zorv::test::file_bytes(path), std::string("helloworld\0\0!", 13));

    std::array<std::byte, 8> buffer{};
    // Thirteen bytes less the offset of 8 leave five, so a buffer of eight is filled only in part,
    // and the count tells how far. Offset 8 of "helloworld" is the "l".
    EXPECT_EQ(file->read_at(buffer, 8).value(), 5u);
    EXPECT_EQ(static_cast<char>(buffer[0]), 'l');
    // Reading exactly at the end is a success with zero bytes, not an error.
    EXPECT_EQ(file->read_at(buffer, 13).value(), 0u);

    ASSERT_TRUE(file->set_size(4));
    EXPECT_EQ(zorv::test::file_bytes(path), "hell");
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());

    auto const again = File::open(path, {.write = true, .create = true, .exclusive = true});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "File exists (os error 17)");

    // Opened without options a file is for reading only, so the write below is refused by the
    // system.
    auto reader = File::open(path);
    ASSERT_TRUE(reader);
    auto const refused = reader->write_all_at("x", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bad file descriptor (os error 9)");

    auto truncated = File::open(path, {.write = true, .truncate = true});
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->size().value(), 0u);

    EXPECT_EQ(File::open(temp / "missing").error(), "No such file or directory (os error 2)");
}

TEST(FilesTest, noFollowRefusesALinkAndLeavesItsTargetAlone)
{
    zorv::test::TempFolder temp;
    auto const victim = temp / "victim";
    ASSERT_TRUE(zorv_platform::write_file_atomically(victim, "keep"));
    fs::create_symlink(victim, temp / "link");
    fs::create_symlink(temp / "nowhere", temp / "dangling");

    struct Case {
        char const* name;
        zorv_platform::OpenOptions options;
    };
    // The name of a row is also the entry it opens. Followed, the first row would empty the victim
    // through its link. The second asks for a new file, which a link at the name already rules
    // out.
    Case const cases[] = {
        {"link", {.write = true, .create = true, .truncate = true, .regular_only = true}},
        {"link", {.write = true, .create = true, .exclusive = true, .regular_only = true}},
        // Without O_NOFOLLOW a create would make the file the dangling link points to.
        {"dangling", {.write = true, .create = true, .regular_only = true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const opened = File::open(temp / c.name, c.options);
        ASSERT_FALSE(opened);
    }
    EXPECT_EQ(zorv::test::file_bytes(victim), "keep");
    EXPECT_FALSE(fs::exists(temp / "nowhere"));

    // The same kind of options on a free name must work, or the refusals above could come from the
    // options themselves.
    auto plain = File::open(temp / "plain", {.write = true, .create = true, .regular_only = true});
    EXPECT_TRUE(plain) << plain.error();
}

// A file made anew takes the place of whatever was planted at its name, never what it leads to;
// only a folder there stays, and fails the call.
TEST(FilesTest, aFileMadeAnewReplacesAPlantedEntryItself)
{
    for (auto const& planted : zorv::test::planted_entries()) {
        SCOPED_TRACE(planted.name);
        zorv::test::TempFolder temp;
        fs::create_directories(temp / "outside");
        zorv::test::write_file(temp / "outside" / "victim", "keep");
        // The second argument is the folder a planted entry may lead to, so a write that followed
        // the entry would show up there.
        planted.plant(temp / "name", temp / "outside");
        auto made = File::create_anew(temp / "name");
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->write_all_at(std::string_view{"new"}, 0));
        EXPECT_EQ(fs::symlink_status(temp / "name").type(), fs::file_type::regular);
        EXPECT_EQ(zorv::test::file_bytes(temp / "name"), "new");
        EXPECT_EQ(zorv::test::file_bytes(temp / "outside" / "victim"), "keep");
        // The list of names catches a file newly made through a dangling link, which the victim's
        // contents alone would not show.
        EXPECT_EQ(names_in(temp / "outside"), std::vector<std::string>{"victim"});
    }
    zorv::test::TempFolder temp;
    zorv::test::write_file(temp / "old", "an earlier attempt");
    auto again = File::create_anew(temp / "old");
    ASSERT_TRUE(again) << again.error();
    // Size zero shows that nothing of the earlier contents is carried over, though the name was
    // already in use.
    EXPECT_EQ(again->size().value(), 0u);
    fs::create_directory(temp / "folder");
    EXPECT_EQ(File::create_anew(temp / "folder").error(), "Is a directory (os error 21)");
}

// An unnamed file is seen nowhere in its folder until it is named; its name then takes the place
// of whatever was planted there, never what that leads to, and only a folder there fails it.
TEST(FilesTest, anUnnamedFileAppearsWhenNamedAndReplacesAPlantedEntryItself)
{
    zorv::test::TempFolder temp;
    // There are three outcomes: a file, success without a file where the file system lacks the
    // feature, and an error. Only the second skips the test; an error falls through and fails in
    // the helper below.
    if (auto probe = File::create_unnamed(temp.path()); probe && !*probe) {
        GTEST_SKIP() << "this file system makes no unnamed files";
    }
    auto make = [](fs::path const& folder) {
        auto made = File::create_unnamed(folder);
        // This must be EXPECT, because ASSERT returns without a value and the lambda has to return
        // a file. The two value() calls below it unwrap the result and then the optional inside.
        EXPECT_TRUE(made && *made);
        return std::move(made.value().value());
    };
    auto file = make(temp.path());
    ASSERT_TRUE(file.write_all_at(std::string_view{"whole"}, 0));
    // The data is already written at this point, yet the folder still lists nothing.
    EXPECT_TRUE(names_in(temp.path()).empty());
    ASSERT_TRUE(file.link_as(temp / "name"));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(zorv::test::file_bytes(temp / "name"), "whole");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"name"});

    for (auto const& planted : zorv::test::planted_entries()) {
        SCOPED_TRACE(planted.name);
        zorv::test::TempFolder where;
        fs::create_directories(where / "outside");
        zorv::test::write_file(where / "outside" / "victim", "keep");
        planted.plant(where / "name", where / "outside");
        auto replacing = make(where.path());
        ASSERT_TRUE(replacing.write_all_at(std::string_view{"new"}, 0));
        // Linking alone fails where the name exists, so link_as has to replace the planted entry
        // itself and not write through it.
        ASSERT_TRUE(replacing.link_as(where / "name"));
        EXPECT_EQ(fs::symlink_status(where / "name").type(), fs::file_type::regular);
        EXPECT_EQ(zorv::test::file_bytes(where / "name"), "new");
        EXPECT_EQ(zorv::test::file_bytes(where / "outside" / "victim"), "keep");
        EXPECT_EQ(names_in(where / "outside"), std::vector<std::string>{"victim"});
    }
    fs::create_directory(temp / "folder");
    auto beside = make(temp.path());
    EXPECT_EQ(beside.link_as(temp / "folder").error(), "Is a directory (os error 21)");
}

// A folder of one's own: made with mode 0700, or taken when it is a folder of this user's (and
// then closed to others); a link, a file or a FIFO at the name is refused with what it is.
TEST(FilesTest, anOwnFolderIsARealFolderClosedToOthers)
{
    zorv::test::TempFolder temp;
    ASSERT_TRUE(zorv_platform::create_own_folder(temp / "new"));
    EXPECT_EQ(fs::status(temp / "new").permissions(), fs::perms::owner_all);
    fs::create_directory(temp / "open");
    // Set explicitly, because the mode of a newly created folder also depends on the process's
    // umask.
    fs::permissions(temp / "open", fs::perms::all);
    ASSERT_TRUE(zorv_platform::create_own_folder(temp / "open"));
    EXPECT_EQ(fs::status(temp / "open").permissions(), fs::perms::owner_all);
    // Only the last part of the path is created; a missing parent fails the call, unlike with
    // create_private_folder further below.
    EXPECT_FALSE(zorv_platform::create_own_folder(temp / "missing" / "child"));

    fs::create_directories(temp / "outside");
    // Opened to all on purpose: if the call followed a link and closed the folder behind it, the
    // mode would drop to 0700, and the last check of this test would see it.
    fs::permissions(temp / "outside", fs::perms::all);
    for (auto const& planted : zorv::test::planted_entries()) {
        SCOPED_TRACE(planted.name);
        auto const at = temp / "planted";
        // Clears the entry of the round before. A link is removed itself, not its target, and in
        // the first round there is simply nothing to remove.
        fs::remove(at);
        planted.plant(at, temp / "outside");
        auto const taken = zorv_platform::create_own_folder(at);
        ASSERT_FALSE(taken);
        auto const what =
            std::string{planted.name} == "FIFO" ? " is not a folder" : " is a symbolic link, not a folder";
        EXPECT_EQ(taken.error(), at.string() + what);
    }
    EXPECT_EQ(fs::status(temp / "outside").permissions(), fs::perms::all);
}

TEST(FilesTest, privateFoldersAreMadeWithParents)
{
    zorv::test::TempFolder temp;
    auto const deep = temp / "a" / "b" / "c";
    ASSERT_TRUE(zorv_platform::create_private_folder(deep));
    // Every level made on the way must be closed, not just the last one.
    for (auto const& folder : {temp / "a", temp / "a" / "b", deep}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
    EXPECT_TRUE(zorv_platform::create_private_folder(deep));  // already there

    ASSERT_TRUE(zorv_platform::write_file_atomically(temp / "file", "x"));
    // A plain file stands where a parent folder is needed, so nothing can be made below it.
    auto const blocked = zorv_platform::create_private_folder(temp / "file" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
    // With the file at the final name the message is the same, so a caller does not mistake an
    // existing file for an existing folder.
    EXPECT_EQ(zorv_platform::create_private_folder(temp / "file").error(), "Not a directory (os error 20)");
}

// A folder in a place every user can write to may have been made by someone else first.
TEST(FilesTest, onlyOurOwnClosedFolderCountsAsPrivate)
{
    zorv::test::TempFolder temp;
    ASSERT_TRUE(zorv_platform::create_private_folder(temp / "target"));
    struct Case {
        char const* name;
        // Builds the entry to be judged at the given path, or does nothing for the missing row.
        std::function<void(fs::path const&)> make;
        std::string refusal;  // after the path; empty: accepted
        bool needs_root = false;
    };
    auto folder_with = [](fs::perms mode) {
        return [mode](fs::path const& path) {
            fs::create_directory(path);
            // Replacing the mode gives exactly the bits of the row, whatever the umask took away
            // when the folder was created.
            fs::permissions(path, mode, fs::perm_options::replace);
        };
    };
    Case const cases[] = {
        {"ours and closed", folder_with(fs::perms::owner_all), ""},
        {"open to everyone", folder_with(fs::perms::all), " is open to other users (mode 0777)"},
        {"readable by the group", folder_with(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec),
         " is open to other users (mode 0750)"},
        {"a link to our folder", [&](fs::path const& path) { fs::create_directory_symlink(temp / "target", path); },
         " is not a folder"},
        {"a file", [](fs::path const& path) { std::ofstream{path} << "x"; }, " is not a folder"},
        {"missing", [](fs::path const&) {}, ": No such file or directory (os error 2)"},
        {"another user's",
         [](fs::path const& path) {
             fs::create_directory(path);
             fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
             // Giving a folder away normally takes root, hence the flag on this row. A failed
             // ASSERT leaves only this lambda, and the check of the folder still runs.
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         " belongs to another user", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this row is left out without root; skipping the whole test would lose the other
        // rows too.
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "not root: the case \"" << c.name << "\" is left out\n";
            continue;
        }
        // The row's name becomes the entry's name in one shared folder, so names must differ and
        // hold no slash.
        auto const path = temp / c.name;
        c.make(path);
        auto const checked = zorv_platform::check_private_folder(path);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            // The message begins with the path, so the table holds only the part that follows it.
            EXPECT_EQ(checked.error(), path.string() + c.refusal);
        }
    }
}

}  // namespace
