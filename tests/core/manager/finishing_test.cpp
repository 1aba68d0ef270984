#include "core/manager/finishing.hpp"

#include "core/base/local_names.hpp"
#include "platform/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace manager = zorv_core::manager;
using namespace std::chrono_literals;

// Bytes that differ at every position of a long run, so a copy that skips or repeats a block shows.
std::string patterned_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Whether a file holds exactly `expected`; on a difference, where it starts (the bytes are too
// many to print).
::testing::AssertionResult holds(fs::path const& path, std::string const& expected)
{
    auto const actual = zorv::test::file_bytes(path);
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    auto const diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, not " << expected.size()
                                         << "; first difference at " << (diff.first - actual.begin());
}

// The real file system, except that renames of the source answer from a script, the free space
// can be set, and waits are recorded instead of slept.
class ScriptedCalls : public manager::MoveCalls {
public:
    explicit ScriptedCalls(fs::path source) : source_{std::move(source)} {}

    std::deque<std::error_code> source_renames;  // answers for renames of the source, in order
    std::optional<std::error_code> copy_rename;  // the answer for the rename of the copy
    std::optional<std::uint64_t> free;           // reported free space, else the real one
    std::vector<std::chrono::milliseconds> waits;
    int source_rename_calls = 0;

    std::error_code rename(fs::path const& from, fs::path const& to, manager::Replace replace) override
    {
        if (from == source_) {
            ++source_rename_calls;
            if (!source_renames.empty()) {
                auto const answer = source_renames.front();
                source_renames.pop_front();
                if (answer) {
                    return answer;
                }
            }
        } else if (copy_rename) {
            return *copy_rename;
        }
        return MoveCalls::rename(from, to, replace);
    }
    zorv::Expected<std::uint64_t> free_space(fs::path const& folder) override
    {
        if (free) {
            return *free;
        }
        return MoveCalls::free_space(folder);
    }
    void pause(std::chrono::milliseconds wait) override { waits.push_back(wait); }

private:
    fs::path source_;
};

std::error_code const CrossDevice = std::make_error_code(std::errc::cross_device_link);
std::error_code const Busy = std::make_error_code(std::errc::device_or_resource_busy);

class MoveIntoPlaceTest : public ::testing::Test {
protected:
    zorv::test::TempFolder temp;
    fs::path const source = temp / "dl" / "film.mkv.zorvpart";
    fs::path const target = temp / "dl" / "new" / "deeper" / "film.mkv";
    fs::path const copy = temp / "dl" / "new" / "deeper" / "film.mkv.zorvcopy";
    std::string const contents = patterned_bytes((5u << 19) + 17);  // 2.5 MiB and a bit: several copy blocks

    void SetUp() override
    {
        fs::create_directories(source.parent_path());
        zorv::test::write_file(source, contents);
    }
};

TEST_F(MoveIntoPlaceTest, renameCreatesMissingFoldersAndRetriesWithGrowingWaits)
{
    struct Case {
        char const* name;
        int failures;  // renames refused before the one that works
        bool moved;
        std::vector<std::chrono::milliseconds> waits;
    };
    Case const cases[] = {
        {"first attempt", 0, true, {}},
        {"fourth failure, fifth works", 4, true, {200ms, 400ms, 600ms, 800ms}},
        {"five failures", 5, false, {200ms, 400ms, 600ms, 800ms}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp / "dl" / "new");
        zorv::test::write_file(source, contents);
        ScriptedCalls calls{source};
        calls.source_renames.assign(static_cast<std::size_t>(c.failures), Busy);

        auto const moved = manager::move_into_place(source, target, calls);

        EXPECT_EQ(calls.waits, c.waits);
        EXPECT_EQ(calls.source_rename_calls, std::min(c.failures + 1, manager::MoveAttempts));
        EXPECT_TRUE(fs::is_directory(target.parent_path()));  // made before the first attempt
        if (c.moved) {
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_TRUE(holds(target, contents));
            EXPECT_FALSE(fs::exists(source));
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), "Device or resource busy (os error 16)");
            EXPECT_TRUE(holds(source, contents));
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST_F(MoveIntoPlaceTest, acrossFileSystemsCopiesThroughTemporaryAndDeletesSource)
{
    struct Case {
        char const* name;
        bool old_target;  // a file is already at the target
        bool old_copy;    // a copy that an earlier failed move left behind
    };
    Case const cases[] = {
        {"fresh", false, false},
        {"replaces the target", true, false},
        {"replaces a stale copy", false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp / "dl" / "new");
        zorv::test::write_file(source, contents);
        if (c.old_target || c.old_copy) {
            fs::create_directories(target.parent_path());
        }
        if (c.old_target) {
            zorv::test::write_file(target, "old file");
        }
        if (c.old_copy) {
            zorv::test::write_file(copy, "stale copy, longer than nothing");
        }
        ScriptedCalls calls{source};
        calls.source_renames = {CrossDevice};

        auto const moved = manager::move_into_place(source, target, calls);

        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(calls.source_rename_calls, 1);  // no retries once the devices differ
        EXPECT_TRUE(calls.waits.empty());
        EXPECT_TRUE(holds(target, contents));
        EXPECT_FALSE(fs::exists(source));
        EXPECT_FALSE(fs::exists(copy));
    }
}

TEST_F(MoveIntoPlaceTest, failedCopyLeavesSourceAndOnlyWhatItMustBehind)
{
    fs::create_directories(target.parent_path());
    auto const victim = temp / "victim";
    zorv::test::write_file(victim, "someone else's file");

    struct Case {
        char const* name;
        std::optional<std::uint64_t> free;
        bool link_at_copy;  // a link planted at the temporary name
        std::optional<std::error_code> copy_rename;
        std::string error;
        bool copy_left;
    };
    Case const cases[] = {
        {"no room", 1000, false, {}, "No space left on device (os error 28)", false},
        {"link at the temporary name", {}, true, {}, "File exists (os error 17)", false},
        {"rename of the copy refused", {}, false, Busy, "Device or resource busy (os error 16)", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(copy);
        if (c.link_at_copy) {
            fs::create_symlink(victim, copy);
        }
        ScriptedCalls calls{source};
        calls.source_renames = {CrossDevice};
        calls.free = c.free;
        calls.copy_rename = c.copy_rename;

        auto const moved = manager::move_into_place(source, target, calls);

        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.error);
        EXPECT_TRUE(holds(source, contents));
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(zorv::test::file_bytes(victim), "someone else's file");
        if (c.link_at_copy) {
            EXPECT_TRUE(fs::is_symlink(copy));  // not ours, so not removed
        } else {
            EXPECT_EQ(fs::exists(copy), c.copy_left);
        }
        if (c.copy_left) {
            EXPECT_TRUE(holds(copy, contents));
        }
    }
}

// A move onto a name that must still be free finds it taken, on a rename or at the end of a copy
// across file systems: nothing moves, the entry there and the source stay, no copy is left, and
// no wait is spent on a name that waiting does not free.
TEST_F(MoveIntoPlaceTest, aTakenNameStopsAMoveThatMustNotReplace)
{
    for (bool const across : {false, true}) {
        SCOPED_TRACE(across ? "across file systems" : "rename");
        fs::remove_all(temp / "dl" / "new");
        fs::create_directories(target.parent_path());
        zorv::test::write_file(target, "theirs");
        ScriptedCalls calls{source};
        if (across) calls.source_renames = {CrossDevice};

        auto const moved = manager::move_into_free_place(source, target, calls);

        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(*moved, manager::Moved::target_taken);
        EXPECT_EQ(calls.source_rename_calls, 1);
        EXPECT_TRUE(calls.waits.empty());
        EXPECT_EQ(zorv::test::file_bytes(target), "theirs");
        EXPECT_TRUE(holds(source, contents));
        EXPECT_FALSE(fs::exists(copy));
    }
}

TEST_F(MoveIntoPlaceTest, missingSourceFailsWithTheSystemText)
{
    fs::remove(source);
    ScriptedCalls calls{source};
    auto const moved = manager::move_into_place(source, target, calls);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "No such file or directory (os error 2)");
}

// A fixed set of other downloads' targets.
class Targets final : public zorv_core::local_names::DownloadTargets {
public:
    explicit Targets(std::vector<fs::path> paths) : paths_{std::move(paths)} {}
    bool path_in_use(std::uint64_t, fs::path const& path) const override
    {
        return std::any_of(paths_.begin(), paths_.end(),
                           [&](fs::path const& p) { return zorv_core::local_names::same_path(p, path); });
    }

private:
    std::vector<fs::path> paths_;
};

TEST(CheckNewTargetTest, refusesPathsThatSomethingElseHas)
{
    zorv::test::TempFolder temp;
    zorv::test::write_file(temp / "mine.bin", "mine");
    zorv::test::write_file(temp / "theirs.bin", "theirs");
    fs::create_symlink(temp / "nowhere", temp / "dangling.bin");
    Targets const others{{temp / "claimed.bin"}};

    struct Case {
        fs::path old_target;
        fs::path new_target;
        bool allowed;
    };
    Case const cases[] = {
        {temp / "mine.bin", temp / "free.bin", true},
        {temp / "mine.bin", temp / "mine.bin", true},               // not a move at all
        {temp / "mine.bin", temp.path() / "." / "mine.bin", true},  // the same path written otherwise
        {temp / "mine.bin", temp / "Mine.bin", true},               // another name on this file system
        {temp / "mine.bin", temp / "theirs.bin", false},            // the user's unrelated file
        {temp / "mine.bin", temp / "dangling.bin", false},          // a link counts, even a broken one
        {temp / "mine.bin", temp / "claimed.bin", false},           // another download's target
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.new_target.string());
        auto const checked = manager::check_new_target(others, 7, c.old_target, c.new_target);
        EXPECT_EQ(static_cast<bool>(checked), c.allowed);
        if (!c.allowed && !checked) {
            EXPECT_EQ(checked.error(), c.new_target.string() + " is already used by another file or download");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Marks

TEST(ZoneIdentifierTest, credentialsAreTakenOutOfAddresses)
{
    struct Case {
        char const* address;
        char const* written;
    };
    Case const cases[] = {
        {"http://user:secret@example.com/f.zip", "http://example.com/f.zip"},
        {"ftp://anon@files.example.com:2121/pub/a.iso", "ftp://files.example.com:2121/pub/a.iso"},
        {"https://u:p@host", "https://host"},
        {"https://a@b@host/x", "https://host/x"},                            // the last @ ends the user part
        {"https://host/path@v2/file", "https://host/path@v2/file"},          // an @ in the path is no login
        {"https://host?mail=a@b.example", "https://host?mail=a@b.example"},  // nor one in the query
        {"not an address@all", "not an address@all"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(manager::without_credentials(c.address), c.written);
    }
}

TEST(ZoneIdentifierTest, originAndReferrerBecomeAttributes)
{
    zorv::test::TempFolder temp;
    zorv::test::write_file(temp / "probe", "x");
    if (auto probe = zorv_platform::set_attribute(temp / "probe", "zorv.probe", "1");
        !probe && probe.error().kind == zorv_platform::AttributeFailure::unsupported) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }

    struct Case {
        char const* name;
        char const* address;
        std::optional<std::string_view> referrer;
        std::optional<std::string> origin_written;
        std::optional<std::string> referrer_written;
    };
    Case const cases[] = {
        {"ftp download from a web page", "ftp://u:pw@files.example.com/a.iso", "https://example.com/list",
         "ftp://files.example.com/a.iso", "https://example.com/list"},
        {"blank referrer page", "https://example.com/a.zip", "about:blank", "https://example.com/a.zip", {}},
        {"no referrer", "http://example.com/a.zip", {}, "http://example.com/a.zip", {}},
        {"other scheme", "magnet:?xt=urn:btih:abc", "http://example.com/", {}, "http://example.com/"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const file = temp / ("file" + std::to_string(n++));
        zorv::test::write_file(file, "data");

        manager::write_zone_identifier(file, c.address, c.referrer);

        auto const origin = zorv_platform::attribute(file, manager::OriginAttribute);
        ASSERT_TRUE(origin);
        EXPECT_EQ(*origin, c.origin_written);
        auto const referrer = zorv_platform::attribute(file, manager::ReferrerAttribute);
        ASSERT_TRUE(referrer);
        EXPECT_EQ(*referrer, c.referrer_written);
    }

    // A file that cannot be marked is left alone without a complaint.
    manager::write_zone_identifier(temp / "missing", "https://example.com/", "https://example.com/");
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST(FileTimeTest, lastModifiedSetsTheModificationTimeOnly)
{
    zorv::test::TempFolder temp;
    auto const file = temp / "f";
    zorv_platform::FileTime const before{std::chrono::seconds{1'000'000'000}};
    zorv_platform::FileTime const moment{std::chrono::seconds{1'445'412'480}};  // 2015-10-21 07:28:00 UTC

    struct Case {
        char const* text;
        zorv_platform::FileTime expected;
    };
    Case const cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", moment},
        {"21 Oct 2015 09:28:00 +0200", moment},
        {"", before},
        {"yesterday", before},
        {"Wed, 21 Oct 2015 07:28:00", before},  // no zone
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        zorv::test::write_file(file, "data");
        ASSERT_TRUE(zorv_platform::set_modified_time(file, before));

        manager::set_file_time(file, c.text);

        EXPECT_EQ(zorv_platform::modified_time(file).value(), c.expected);
    }
    manager::set_file_time(temp / "missing", "Wed, 21 Oct 2015 07:28:00 GMT");  // ignored
}

// ---------------------------------------------------------------------------------------------
// Antivirus

TEST(AntivirusTest, argumentTextSplitsOnWhiteSpaceOutsideQuotes)
{
    struct Case {
        char const* text;
        std::vector<std::string> arguments;
    };
    Case const cases[] = {
        {"--a [File] --b", {"--a", "[File]", "--b"}},
        {"\"[File]\"", {"[File]"}},
        {"  --x\t--y\n", {"--x", "--y"}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"\"", {""}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"open to the end", {"open to the end"}},
        {"back\\slash \\\"x", {"back\\slash", "\\x"}},  // no escape character
        {"x\xC2\xA0y\xE3\x80\x80z", {"x", "y", "z"}},   // no-break and ideographic spaces
        {"x\xE0\x80\xA0y", {"x\xE0\x80\xA0y"}},         // an overlong space is no space
        {"", {}},
        {" \t ", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(manager::split_arguments(c.text), c.arguments);
    }
}

TEST(AntivirusTest, programVariablesExpandFromTheEnvironment)
{
    auto const lookup = [](std::string const& name) -> std::optional<std::string> {
        if (name == "ProgramFiles") return "/opt/programs";
        if (name == "ProgramFiles(x86)") return "/opt/x86";
        if (name == "TEMP") return "/tmp";
        if (name == "BAD") return std::string{"\xFF"};
        return std::nullopt;
    };
    struct Case {
        char const* text;
        char const* expanded;
    };
    Case const cases[] = {
        {"  /usr/bin/clamscan  ", "/usr/bin/clamscan"},
        {"%ProgramFiles%/Scanner/scan", "/opt/programs/Scanner/scan"},
        {"%ProgramFiles(x86)%/scan", "/opt/x86/scan"},
        {"%UNSET%/scan", "%UNSET%/scan"},
        {"%%", "%%"},
        {"100%", "100%"},
        {"50% off %TEMP%", "50% off /tmp"},  // "% off %" is no name; its second sign opens TEMP
        {"%T\xC3\x89MP%", "%T\xC3\x89MP%"},  // a non-ASCII name is never looked up
        {"%BAD%", "%BAD%"},                  // a value that is not UTF-8 is not used
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(manager::expand_env_vars(c.text, lookup), c.expanded);
    }
}

TEST(AntivirusTest, pathStaysOneArgumentWhateverItsName)
{
    // A server chooses the name; a folder may hold a quote.
    fs::path const path = "/home/u/My \"Files\"/a --remove x.zip";
    std::string const p = path.string();
    struct Case {
        char const* args;
        std::vector<std::string> command;
    };
    Case const cases[] = {
        {"--a [File] --b", {"scan", "--a", p, "--b"}},
        {"\"[File]\"", {"scan", p}},
        {"--file=[File] --also=\"[File]\"", {"scan", "--file=" + p, "--also=" + p}},
        {"--no-summary", {"scan", "--no-summary", p}},
        {"", {"scan", p}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(manager::antivirus_command("scan", c.args, path), c.command);
    }
}

class AntivirusRunTest : public ::testing::Test {
protected:
    zorv::test::TempFolder temp;

    fs::path script(std::string const& name, std::string const& body)
    {
        auto const path = temp / name;
        zorv::test::write_file(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

TEST_F(AntivirusRunTest, answerFollowsHowTheProgramEnded)
{
    auto const file = temp / "dir with \"quote\"" / "a --remove x.zip";
    fs::create_directories(file.parent_path());
    zorv::test::write_file(file, "payload");
    auto const record = temp / "argv.txt";
    auto const echo = script("echo.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'");

    struct Case {
        fs::path program;
        std::optional<std::string> answer;
    };
    Case const cases[] = {
        {script("clean.sh", "exit 0"), std::nullopt},
        {script("found.sh", "exit 2"), "the antivirus program exited with 2"},
        {script("crash.sh", "kill -9 $$"), "the antivirus program was ended by signal 9"},
        {temp / "no-such-scanner", "cannot start the antivirus program: No such file or directory (os error 2)"},
        {echo, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program.string());
        EXPECT_EQ(manager::run_antivirus(c.program.string(), "--a [File] --b", file), c.answer);
    }
    EXPECT_EQ(zorv::test::file_bytes(record), "--a\n" + file.string() + "\n--b\n");
}

TEST_F(AntivirusRunTest, cancellingStopsAScanThatHangs)
{
    auto const started = temp / "started";
    // A scanner that never ends on its own, with a helper of its own in its group.
    auto const hang = script("hang.sh", "sleep 300 & touch '" + started.string() + "'; wait");
    zorv_core::rt::CancelToken const cancel;
    std::thread canceller{[&] {
        zorv::test::eventually([&] { return fs::exists(started); }, 30s);  // the scanner has started
        cancel.cancel();
    }};
    auto const began = std::chrono::steady_clock::now();
    auto const answer = manager::run_antivirus(hang.string(), "", temp / "file", &cancel);
    canceller.join();
    EXPECT_EQ(answer, "the antivirus program was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);

    // A token cancelled before the scan stops it at once.
    EXPECT_EQ(manager::run_antivirus(hang.string(), "", temp / "file", &cancel), "the antivirus program was stopped");
}

// ---------------------------------------------------------------------------------------------
// The finishing of one download

class FinishFileTest : public ::testing::Test {
protected:
    zorv::test::TempFolder temp;
    fs::path const folder = temp / "dl";
    fs::path const part = folder / "Film.MKV.zorvpart";
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    manager::FinishReport const report{
        .log = [this](std::string line) { log.push_back(std::move(line)); },
        .status = [this](std::string_view text) { statuses.emplace_back(text); },
    };

    zorv_core::store::DownloadRecord record() const
    {
        zorv_core::store::DownloadRecord r;
        r.id = 3;
        r.url = "https://example.com/Film.MKV";
        r.save_dir = folder.string();
        r.file_name = "Film.MKV";
        return r;
    }

    static zorv_core::settings::Settings quiet_settings()
    {
        zorv_core::settings::Settings s;
        s.set_server_time = false;
        s.mark_downloaded_files = false;
        s.antivirus.enabled = false;
        return s;
    }

    void SetUp() override
    {
        fs::create_directories(folder);
        zorv::test::write_file(part, "new bytes");
    }
};

TEST_F(FinishFileTest, partialFileGoesToTargetOrFreeNameAsDuplicateActionSays)
{
    using Action = zorv_core::settings::DuplicateAction;
    struct Case {
        char const* name;
        bool old_file;
        Action::Value action;
        char const* final_name;
    };
    Case const cases[] = {
        {"free target", false, Action::Ask, "Film.MKV"},
        {"taken, ask", true, Action::Ask, "Film (2).mkv"},  // "(1)" belongs to another download
        {"taken, rename", true, Action::Rename, "Film (2).mkv"},
        {"taken, overwrite", true, Action::Overwrite, "Film.MKV"},
    };
    Targets const others{{folder / "Film (1).mkv"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& entry : fs::directory_iterator{folder}) {
            fs::remove(entry.path());
        }
        zorv::test::write_file(part, "new bytes");
        if (c.old_file) {
            zorv::test::write_file(folder / "Film.MKV", "old file");
        }
        log.clear();
        auto settings = quiet_settings();
        settings.duplicate_action.value = c.action;

        auto const finished = manager::finish_file(record(), part, settings, others, report);

        ASSERT_TRUE(finished) << finished.error();
        auto const final_path = folder / c.final_name;
        EXPECT_EQ(finished->path, final_path);
        EXPECT_EQ(finished->file_name, c.final_name);
        EXPECT_EQ(finished->save_dir, folder.string());
        EXPECT_EQ(zorv::test::file_bytes(final_path), "new bytes");
        EXPECT_FALSE(fs::exists(part));
        if (c.old_file && c.action != Action::Overwrite) {
            EXPECT_EQ(zorv::test::file_bytes(folder / "Film.MKV"), "old file");
        }
        EXPECT_EQ(log, std::vector<std::string>{"\tSaved as " + final_path.string()});
    }
}

// Plants an entry at the target of each of the first `plants` moves of the partial file that
// must not replace, just before the rename: a name taken between its choice and the move.
class PlantingCalls final : public manager::MoveCalls {
public:
    PlantingCalls(fs::path part, int plants, std::function<void(fs::path const&)> plant)
        : part_{std::move(part)}, plants_{plants}, plant_{std::move(plant)}
    {
    }
    std::error_code rename(fs::path const& from, fs::path const& to, manager::Replace replace) override
    {
        // Something appears where the name was free: what is there already stays as it is.
        std::error_code ignored;
        bool const free = !fs::exists(fs::symlink_status(to, ignored));
        if (from == part_ && replace == manager::Replace::no && plants_ > 0 && free) {
            --plants_;
            plant_(to);
        }
        return MoveCalls::rename(from, to, replace);
    }

private:
    fs::path part_;
    int plants_;
    std::function<void(fs::path const&)> plant_;
};

// A name taken after it was chosen is never replaced: the file goes to the next free name, which
// the caller hears of before the move, and a name taken every time fails the move with every
// byte kept.
TEST_F(FinishFileTest, aFileThatAppearsAtTheChosenNameStaysAndTheNextFreeNameIsTaken)
{
    auto const file = [](fs::path const& at) { zorv::test::write_file(at, "theirs"); };
    auto const link = [this](fs::path const& at) { fs::create_symlink(temp / "elsewhere", at); };
    struct Case {
        char const* name;
        char const* own_name;  // the record's name, which its first answer chose
        bool old_file;         // Film.MKV is there when the name is chosen
        int plants;
        std::function<void(fs::path const&)> plant;
        std::vector<char const*> heard;  // the names `moving` hears, in order
        char const* final_name;          // none: the move fails
    };
    Case const cases[] = {
        {"file planted at the free target", "Film.MKV", false, 1, file, {"Film.MKV", "Film (1).mkv"}, "Film (1).mkv"},
        // The download's own name is tried first: the rename, not a look beforehand, finds it taken.
        {"file planted at the free name",
         "Film.MKV",
         true,
         1,
         file,
         {"Film.MKV", "Film (1).mkv", "Film (2).mkv"},
         "Film (2).mkv"},
        // The first answer numbered the name because Film.MKV was there: the numbers go on from
        // Film, never "Film (1) (1).mkv".
        {"file planted at a numbered name",
         "Film (1).mkv",
         true,
         1,
         file,
         {"Film (1).mkv", "Film (2).mkv"},
         "Film (2).mkv"},
        {"dangling link planted", "Film.MKV", false, 1, link, {"Film.MKV", "Film (1).mkv"}, "Film (1).mkv"},
        {"every name taken",
         "Film.MKV",
         false,
         manager::TakenTargetTries,
         file,
         {"Film.MKV", "Film (1).mkv", "Film (2).mkv", "Film (3).mkv", "Film (4).mkv"},
         nullptr},
    };
    Targets const none{{}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& entry : fs::directory_iterator{folder}) {
            fs::remove(entry.path());
        }
        zorv::test::write_file(part, "new bytes");
        if (c.old_file) {
            zorv::test::write_file(folder / "Film.MKV", "old file");
        }
        log.clear();
        std::vector<std::string> heard;
        auto noting = report;
        noting.moving = [&](fs::path const& target) -> zorv::Expected<void> {
            EXPECT_EQ(target.parent_path(), folder);
            heard.push_back(target.filename().string());
            return {};
        };
        PlantingCalls calls{part, c.plants, c.plant};
        auto own = record();
        own.file_name = c.own_name;

        auto const finished = manager::finish_file(own, part, quiet_settings(), none, noting, calls);

        EXPECT_EQ(heard, std::vector<std::string>(c.heard.begin(), c.heard.end()));
        // Every name heard but the one the file took holds what was planted there.
        auto planted = heard;
        if (c.final_name && !planted.empty()) planted.pop_back();
        if (c.old_file) std::erase(planted, "Film.MKV");
        for (auto const& name : planted) {
            auto const at = folder / name;
            EXPECT_TRUE(fs::is_symlink(at) || zorv::test::file_bytes(at) == "theirs") << at;
        }
        if (c.old_file) {
            EXPECT_EQ(zorv::test::file_bytes(folder / "Film.MKV"), "old file");
        }
        if (!c.final_name) {
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error(), "cannot move the finished file into place: File exists (os error 17)");
            EXPECT_EQ(zorv::test::file_bytes(part), "new bytes");
            continue;
        }
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(finished->path, folder / c.final_name);
        EXPECT_EQ(finished->file_name, c.final_name);
        EXPECT_EQ(zorv::test::file_bytes(folder / c.final_name), "new bytes");
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(log, std::vector<std::string>{"\tSaved as " + (folder / c.final_name).string()});
    }
}

// The move fails, or the caller's note before it does: the partial file stays, with every byte.
TEST_F(FinishFileTest, failedMoveLeavesThePartialFile)
{
    struct Case {
        char const* name;
        int refused_renames;
        char const* note_failure;  // what `moving` answers; none: it notes
        char const* error;
    };
    Case const cases[] = {
        {"rename refused", manager::MoveAttempts, nullptr,
         "cannot move the finished file into place: Device or resource busy (os error 16)"},
        {"note refused", 0, "the note was refused", "the note was refused"},
    };
    Targets const none{{}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCalls calls{part};
        calls.source_renames.assign(static_cast<std::size_t>(c.refused_renames), Busy);
        auto noting = report;
        noting.moving = [&](fs::path const&) -> zorv::Expected<void> {
            if (c.note_failure == nullptr) return {};
            return zorv::unexpected(std::string{c.note_failure});
        };
        auto const finished = manager::finish_file(record(), part, quiet_settings(), none, noting, calls);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), c.error);
        EXPECT_EQ(zorv::test::file_bytes(part), "new bytes");
        EXPECT_FALSE(fs::exists(folder / "Film.MKV"));
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(FinishFileTest, laterStepsRunInOrderAndNeverFail)
{
    auto const scanner = temp / "scanner.sh";
    zorv::test::write_file(scanner, "#!/bin/sh\nexit 2\n");
    fs::permissions(scanner, fs::perms::owner_all);
    auto const finished_elsewhere = temp / "muxed.mp4";  // a file that another step already put in place
    zorv::test::write_file(finished_elsewhere, "muxed");
    Targets const none{{}};

    struct Case {
        char const* name;
        fs::path produced;
        std::string program;
        std::vector<std::string> log;
        std::vector<std::string> statuses;
    };
    Case const cases[] = {
        {"scan that finds something",
         part,
         scanner.string(),
         {"\tSaved as " + (folder / "Film.MKV").string(), "Running the antivirus program",
          "Antivirus: the antivirus program exited with 2"},
         {"Virus checking"}},
        {"blank program: no scan", part, "  ", {"\tSaved as " + (folder / "Film.MKV").string()}, {}},
        {"finished file used as it is",
         finished_elsewhere,
         scanner.string(),
         {"Running the antivirus program", "Antivirus: the antivirus program exited with 2"},
         {"Virus checking"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "Film.MKV");
        zorv::test::write_file(part, "new bytes");
        log.clear();
        statuses.clear();
        auto settings = quiet_settings();
        settings.set_server_time = true;
        settings.antivirus = {.enabled = true, .program = c.program, .args = "\"[File]\""};
        auto r = record();
        r.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";

        auto const finished = manager::finish_file(r, c.produced, settings, none, report);

        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(zorv_platform::modified_time(finished->path).value(),
                  zorv_platform::FileTime{std::chrono::seconds{1'445'412'480}});
    }
    EXPECT_EQ(manager::finish_file(record(), finished_elsewhere, quiet_settings(), none, report)->file_name,
              "muxed.mp4");
}

}  // namespace
