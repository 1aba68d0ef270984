// The download commands as the pages call them: name and JSON text in, JSON text or the sentence
// out, over a manager opened on a folder of its own. The desktop, the opener and the link lists
// are recording fakes.
#include "app/commands/dispatcher.hpp"
#include "app/commands/downloads.hpp"
#include "core/base/json_codecs.hpp"
#include "core/base/local_names.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/opener.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <span>

namespace {

namespace fs = std::filesystem;
namespace commands = zorv_lib::commands;
namespace importexport = zorv_core::importexport;
namespace json = zorv_core::json;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using zorv::test::read_bytes;
using zorv::test::Resource;
using DownloadStatus = store::DownloadStatus;
using DownloadKind = store::DownloadKind;

// The tests send a command name and its arguments through the fixture's dispatcher, compare the
// text that comes back, and then look at what the fakes recorded, what lies on disk and what the
// manager's records hold. This fake turns each opener operation into one line of text, so a test
// can compare targets, arguments and order in a single vector comparison.
class RecordingOpener final : public zorv_platform::Opener {
public:
    zorv::Expected<void> open_path(fs::path const& path) override { return note("open " + path.string()); }
    zorv::Expected<void> reveal(fs::path const& path) override { return note("reveal " + path.string()); }
    zorv::Expected<void> start_with(std::string const& program, std::vector<std::string> const& arguments) override
    {
        std::string call = "start " + program;
        for (auto const& argument : arguments) call += " " + argument;
        return note(call);
    }

    std::vector<std::string> calls;
    std::optional<std::string> failure;  // every operation fails with it when set

private:
    // A refused operation returns before the push, so calls holds only what succeeded, and setting
    // failure later leaves the earlier entries as they were.
    zorv::Expected<void> note(std::string call)
    {
        if (failure) return zorv::unexpected(*failure);
        calls.push_back(std::move(call));
        return {};
    }
};

class RecordingLists final : public importexport::PendingLinkLists {
public:
    // The id returned is the number of lists held after the push, so the first list gets 1 and the
    // second 2. The import tests rely on that when they expect pendingLinksId 1 and then 2. The
    // request details are dropped.
    std::uint64_t new_import_list(std::vector<zorv_core::linkfile::FoundLink> links,
                                  zorv_core::linkfile::RequestDetails) override
    {
        // The lock is held until the size has been read, so two imports running together could not
        // receive the same id.
        std::lock_guard lock{mutex};
        made.push_back(std::move(links));
        return made.size();
    }

    std::mutex mutex;
    std::vector<std::vector<zorv_core::linkfile::FoundLink>> made;
};

// One row of a command table: what labels a failure, name and args go to call(), and expected is
// the whole answer, except in the argument test, which compares only its start.
struct Case {
    char const* what;
    std::string name;
    std::string args;
    std::string expected;
};

// Tests must call open() before call(), since the dispatcher does not exist until then. GoogleTest
// builds a new fixture object for each test, so the fakes start with empty records every time.
class DownloadCommandsTest : public zorv::test::OpenedManagerTest {
protected:
    zorv_core::manager::ManagerCore& open()
    {
        // The base class opens the manager first, because everything below reads its settings or
        // hands its parts on.
        auto& m = OpenedManagerTest::open();
        auto s = m.settings();
        // The tests build the paths they expect from download_dir(), so the default folder has to
        // be that one, and the category list is emptied so that no category takes part in the
        // choice.
        s.default_save_dir = download_dir().string();
        s.categories.clear();
        // s is a separate value, so the edits above reach the manager only through this call.
        settings::apply_settings(*m.settings_snapshot(), s);
        // Every test can fetch "/file", whose body is "whole file". Finding those bytes on disk
        // shows that a transfer really ran, since the files written beforehand hold other text.
        server.route("/file", [this](auto const& request) { return serve_resource(request, whole_file); });

        auto context = std::make_shared<commands::Registry>();
        commands::put_opened(*context, faces, parts);
        // The three fakes are converted to pointers to their interfaces, so they are put in as
        // Desktop, Opener and PendingLinkLists and not as the fakes' own types. The fixture keeps
        // the concrete pointers, through which the tests read the recorded calls.
        context->put(std::shared_ptr<commands::Desktop>{desktop});
        context->put(std::shared_ptr<zorv_platform::Opener>{opener});
        context->put(std::shared_ptr<zorv_core::importexport::PendingLinkLists>{lists});
        commands::use_runtime(*context, runtime);
        commands::Table table;
        commands::register_download_commands(table);
        // The table and the context are complete by now; the table is moved away here and must not
        // be used afterwards.
        fixture.emplace(std::move(table), context);
        return m;
    }

    std::string call(std::string const& name, std::string const& args) { return fixture->text(name, args); }

    // Sends the arguments as raw bytes instead of JSON, then blocks until the command has
    // answered. The reply refers to the promise on this stack frame, so the function may not
    // return before the answer is in, and a command must reply once only, as a second set_value
    // would throw.
    std::string call_with_bytes(std::string const& name, std::vector<std::uint8_t> body)
    {
        std::promise<commands::Answer> answered;
        auto reply = [&answered](commands::Answer answer) { answered.set_value(std::move(answer)); };
        EXPECT_TRUE(fixture->dispatcher.invoke(name, {}, commands::Payload{std::move(body)}, reply));
        return commands::text_of(answered.get_future().get());
    }

    // Rows run in order against the same manager and fakes, so a row sees what earlier rows
    // changed. A failing row is named by its label and the rest still run, because the check is an
    // EXPECT and not an ASSERT.
    void expect_answers(std::span<Case const> cases)
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(call(c.name, c.args), c.expected);
        }
    }

    // The stream is a temporary that is closed at the end of its statement, so the bytes are in
    // the file by the time the function returns. Binary mode keeps newlines as given.
    static void write_file(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream{path, std::ios::binary} << text;
    }

    // Reads the record straight from the manager, so a test can check a command's effect without
    // trusting another command's answer. An unknown id gives an empty optional.
    std::optional<store::DownloadRecord> get_download(std::uint64_t id) const
    {
        return mgr->downloads().get_download(id);
    }

    // A stored (uncompressed) archive of one file without a valid time.
    static std::string zip_with_one_entry(std::string const& name, std::string const& content)
    {
        // Appends the lowest bytes of value, least significant first, as ZIP stores its numbers:
        // le(zip, 20, 2) adds 14 00, and the first signature becomes 50 4b 03 04, which begins
        // with "PK".
        auto const le = [](std::string& out, std::uint64_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        };
        std::string zip;
        // The local file header, 30 bytes before the name. Flags and method are both zero, meaning
        // stored data, which is why the same content size is written twice below as compressed and
        // uncompressed size.
        le(zip, 0x04034b50, 4);
        le(zip, 20, 2);
        le(zip, 0, 2);
        le(zip, 0, 2);
        // A zero date has month 0 and day 0, which is no calendar date, so the listing test
        // expects "modified":null.
        le(zip, 0, 4);  // time and date
        le(zip, 0, 4);  // no checksum is read
        le(zip, content.size(), 4);
        le(zip, content.size(), 4);
        le(zip, name.size(), 2);
        le(zip, 0, 2);
        zip += name + content;
        // The end record has to say where the directory starts. For "a.txt" holding "hello" that
        // is 30 + 5 + 5 = 40.
        auto const directory_at = zip.size();
        // The central directory entry, 46 bytes before the name. It repeats the sizes and the name
        // length of the local header, and the two must agree.
        le(zip, 0x02014b50, 4);
        le(zip, 20, 2);
        le(zip, 20, 2);
        le(zip, 0, 2);
        le(zip, 0, 2);
        le(zip, 0, 4);
        le(zip, 0, 4);
        le(zip, content.size(), 4);
        le(zip, content.size(), 4);
        le(zip, name.size(), 2);
        le(zip, 0, 2);
        le(zip, 0, 2);
        le(zip, 0, 2);
        le(zip, 0, 2);
        le(zip, 0, 4);
        // The offset of the entry's local header, zero because that header opens the archive.
        le(zip, 0, 4);
        zip += name;
        // Taken before the end record is appended, so it counts the directory alone: 46 + 5 = 51
        // bytes in the example.
        auto const directory_size = zip.size() - directory_at;
        // The end record closes the archive with 22 bytes, which brings the example to 40 + 51 +
        // 22 = 113. A reader starts from here, so an archive cut short cannot be listed.
        le(zip, 0x06054b50, 4);
        le(zip, 0, 2);
        le(zip, 0, 2);
        // The entry count on this disk and the count overall, both 1 as the archive is not split.
        le(zip, 1, 2);
        le(zip, 1, 2);
        le(zip, directory_size, 4);
        le(zip, directory_at, 4);
        // No archive comment follows, hence "comment":"" in the expected listing.
        le(zip, 0, 2);
        return zip;
    }

    Resource const whole_file = Resource::text("whole file");
    std::shared_ptr<commands::FakeDesktop> desktop = std::make_shared<commands::FakeDesktop>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<RecordingLists> lists = std::make_shared<RecordingLists>();
    // Empty until open() has built the command table and the context it needs.
    std::optional<commands::CommandFixture> fixture;
};

// The readers' sentences come before any body runs; the first failing argument in the row's
// order is the one reported.
TEST_F(DownloadCommandsTest, argumentsAreReadStrictlyAndInOrder)
{
    open();
    add(stopped(1, "a.bin"));
    // A patch sent as an array is read by position, so its length matters: 10 values are too few
    // for 11 fields and 12 too many, each with its own sentence. In the row with a bad appPath and
    // no id, the missing id is reported because it is read first.
    Case const cases[] = {
        {"id as a string", "get_download", R"({"id":"7"})",
         "invalid args `id` for command `get_download`: invalid type: string \"7\", expected u64"},
        {"negative id", "open_file", R"({"id":-1})",
         "invalid args `id` for command `open_file`: invalid value: integer `-1`, expected u64"},
        {"fractional id", "open_folder", R"({"id":1.5})",
         "invalid args `id` for command `open_folder`: invalid type: floating point `1.5`, expected u64"},
        {"missing id", "redownload", "{}", "command redownload missing required key id"},
        {"a list with a string", "start_downloads", R"({"ids":[1,"2"]})",
         "invalid args `ids` for command `start_downloads`: invalid type: string \"2\", expected u64"},
        {"id before appPath", "open_with", R"({"appPath":5})", "command open_with missing required key id"},
        {"appPath of the wrong type", "open_with", R"({"id":1,"appPath":5})",
         "invalid args `appPath` for command `open_with`: invalid type: integer `5`, expected a string"},
        {"deleteFiles missing", "delete_downloads", R"({"ids":[]})",
         "command delete_downloads missing required key deleteFiles"},
        {"a patch of ten values", "update_download",
         R"({"id":1,"patch":[null,null,null,null,null,null,null,null,null,null]})",
         "invalid args `patch` for command `update_download`: invalid length 10, expected struct DownloadPatch with 11 "
         "elements"},
        {"a patch of twelve values", "update_download",
         R"({"id":1,"patch":[null,null,null,null,null,null,null,null,null,null,null,null]})",
         "invalid args `patch` for command `update_download`: invalid length 12, expected fewer elements in array"},
        {"a patch with a repeated key", "update_download", R"({"id":1,"patch":{"url":"a","url":"b"}})",
         "invalid args `patch` for command `update_download`: duplicate field `url`"},
        {"a negative speed limit", "update_download", R"({"id":1,"patch":{"speedLimit":-1}})",
         "invalid args `patch` for command `update_download`: invalid value: integer `-1`, expected u64"},
        {"a patch that is text", "update_download", R"({"id":1,"patch":"x"})",
         "invalid args `patch` for command `update_download`: invalid type: string \"x\", expected struct "
         "DownloadPatch"},
        {"dropped files sent as JSON", "import_dropped_files", R"({"paths":[]})",
         "the dropped files did not arrive intact"},
    };
    // The reader's own sentence may carry a position; only its start is fixed.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // An answer shorter than the expected text is compared whole, so it still fails.
        EXPECT_EQ(call(c.name, c.args).substr(0, c.expected.size()), c.expected);
    }
    EXPECT_EQ(get_download(1)->max_connections, 4u) << "no refused patch changed anything";
    // A bytes payload has no keys to look up, so the reader of id names the payload kind instead
    // of reporting a missing key.
    EXPECT_EQ(call_with_bytes("get_download", {1, 2, 3}),
              "command get_download expected a value for key id but the IPC call used a bytes payload");
}

TEST_F(DownloadCommandsTest, lookupsStartsAndTheServiceLock)
{
    auto& m = open();
    add(stopped(1, "a.bin"));
    // The expected text is the manager's own value put through the same JSON codec, so this checks
    // that the command adds and loses nothing without spelling out each field here.
    EXPECT_EQ(call("get_download", R"({"id":1})"), json::to_text(*m.downloads().download_detail(1)));
    EXPECT_EQ(call("list_downloads", "null"), json::to_text(m.downloads().list_rows()));

    m.set_paused(true);
    // The empty start is refused too, so the pause is checked even when there is nothing to start.
    // Unknown ids still answer "no such download" for the lookup and the refresh, and pausing
    // passes over the unknown 9.
    Case const paused[] = {
        {"start while paused", "start_downloads", R"({"ids":[1]})", "Zorv is paused: work is in progress"},
        {"an empty start while paused", "start_downloads", R"({"ids":[]})", "Zorv is paused: work is in progress"},
        {"resume while paused", "resume_all", "{}", "Zorv is paused: work is in progress"},
        {"unknown id", "get_download", R"({"id":9})", "no such download"},
        {"refresh of an unknown id", "refresh_address", R"({"id":9})", "no such download"},
        {"redownload while paused", "redownload", R"({"id":1})", "Zorv is paused: work is in progress"},
        {"pausing is not locked", "pause_downloads", R"({"ids":[1,9]})", "null"},
    };
    expect_answers(paused);
    EXPECT_FALSE(running(1));

    m.set_paused(false);
    // Id 9 stands before id 1 on purpose: the unknown one must not end the loop before the real
    // one is started.
    Case const free[] = {
        {"an empty start", "start_downloads", R"({"ids":[]})", "null"},
        {"unknown ids are passed over", "start_downloads", R"({"ids":[9,1]})", "null"},
    };
    expect_answers(free);
    // The command's answer does not wait for the transfer, so the end is polled for.
    EXPECT_TRUE(zorv::test::eventually([&] { return status(1) == DownloadStatus::completed; }));
}

// The three opening commands go to the opener with the target path: the finished file, never the
// partial one beside it.
TEST_F(DownloadCommandsTest, openingFilesFoldersAndPrograms)
{
    open();
    add(completed(1, "done.bin", "bytes"));
    add(stopped(2, "part.bin"));
    auto r = record(3, "/file");
    // This folder does not exist yet. Opening the folder of download 3 has to create it first,
    // which the is_directory check below confirms.
    r.save_dir = (temp / "never" / "made").string();
    add(r);
    auto bare = record(4, "/file");
    // With an empty folder there is nothing to open or create, so this record leads to "no
    // folder".
    bare.save_dir = "";
    add(bare);
    auto const done = (download_dir() / "done.bin").string();
    auto const part = (download_dir() / "part.bin").string();
    auto const unmade = temp / "never" / "made";

    Case const cases[] = {
        {"open a finished file", "open_file", R"({"id":1})", "null"},
        {"open a file still downloading", "open_file", R"({"id":2})", part + " does not exist"},
        {"open an unknown id", "open_file", R"({"id":9})", "no such download"},
        {"reveal a finished file", "open_folder", R"({"id":1})", "null"},
        {"open the folder of an unfinished one", "open_folder", R"({"id":3})", "null"},
        {"a target without a folder", "open_folder", R"({"id":4})", "no folder"},
        {"start a program with a missing file", "open_with", R"({"id":2,"appPath":"/usr/bin/viewer"})", "null"},
        {"start a program for an unknown id", "open_with", R"({"id":9,"appPath":"viewer"})", "no such download"},
    };
    expect_answers(cases);
    EXPECT_TRUE(fs::is_directory(unmade));
    // Eight rows give four calls, since the rows answered with a sentence must not reach the
    // opener. open_with passes on the final path of part.bin although that file does not exist,
    // whereas open_file refuses it.
    std::vector<std::string> const expected{
        "open " + done,
        "reveal " + done,
        "open " + unmade.string(),
        "start /usr/bin/viewer " + part,
    };
    EXPECT_EQ(opener->calls, expected);

    // From here each operation fails, and its sentence must come through the commands unchanged.
    opener->failure = "the desktop said no";
    Case const refused[] = {
        {"open", "open_file", R"({"id":1})", "the desktop said no"},
        {"reveal", "open_folder", R"({"id":1})", "the desktop said no"},
        {"start", "open_with", R"({"id":1,"appPath":"x"})", "the desktop said no"},
    };
    expect_answers(refused);
}

TEST_F(DownloadCommandsTest, editsMovesAndRedownloads)
{
    auto& m = open();
    add(stopped(1, "a.bin"));
    add(completed(2, "done.bin", "finished"));
    write_file(download_dir() / "taken.bin", "someone else's");
    // Stored beforehand so that the patch's "password":null can be seen to leave the saved
    // password alone.
    ASSERT_TRUE(credentials->set("download:1", {.password = "kept", .proxy = std::nullopt}));

    // One patch covers several rules: the colon in the name becomes an underscore, 0 connections
    // are raised to 1, null fields and the unknown key do not make it fail, and the answer is the
    // edited row.
    auto const answer = call("update_download",
                             R"({"id":1,"patch":{"fileName":"b:c.bin","referer":null,"password":null,
                                 "maxConnections":0,"speedLimit":64,"unknown":true}})");
    auto const row = json::to_text(m.downloads().list_rows().at(0));
    EXPECT_EQ(answer, row);
    auto const edited = *get_download(1);
    EXPECT_EQ(edited.file_name, "b_c.bin");
    EXPECT_TRUE(edited.name_locked);
    // The partial file follows the new name with its bytes kept, so the data already fetched still
    // belongs to the download.
    EXPECT_EQ(read_bytes(download_dir() / "b_c.bin.zorvpart"), "partial");
    EXPECT_EQ(edited.max_connections, 1u);
    EXPECT_EQ(edited.speed_limit, 64u);
    EXPECT_EQ(credentials->get("download:1")->password, "kept");

    auto const taken = (download_dir() / "taken.bin").string();
    auto const moved = (temp / "elsewhere" / "moved.bin").string();
    // taken.bin belongs to no download, yet its presence on disk is enough to refuse the rename.
    // "x.bin" is refused as a destination because it names no folder.
    Case const cases[] = {
        {"rename onto a file", "update_download", R"({"id":1,"patch":{"fileName":"taken.bin"}})",
         taken + " is already used by another file or download"},
        {"edit of an unknown id", "update_download", R"({"id":9,"patch":{}})", "no such download"},
        {"move to a bare name", "move_download", R"({"id":2,"newPath":"x.bin"})", "invalid path"},
        {"move of an unknown id", "move_download", R"({"id":9,"newPath":"/tmp/x.bin"})", "no such download"},
        {"redownload of an unknown id", "redownload", R"({"id":9})", "no such download"},
    };
    expect_answers(cases);

    // The target changes both folder and name, and the "elsewhere" folder is not created by the
    // test, so the move has to make it.
    auto const moved_row = call("move_download", R"({"id":2,"newPath":")" + moved + R"("})");
    EXPECT_EQ(moved_row, json::to_text(m.downloads().list_rows().at(1)));
    EXPECT_EQ(read_bytes(moved), "finished");
    EXPECT_FALSE(fs::exists(download_dir() / "done.bin"));

    // Fetched again from the start: the finished file goes, the download runs and completes anew.
    EXPECT_EQ(call("redownload", R"({"id":2})"), "null");
    EXPECT_TRUE(zorv::test::eventually([&] { return status(2) == DownloadStatus::completed && !running(2); }));
    // The status was completed before the redownload as well, so the bytes are what tell the runs
    // apart: "finished" was the old content and "whole file" is what the server sends.
    EXPECT_EQ(read_bytes(moved), "whole file");
}

TEST_F(DownloadCommandsTest, deletingClosesTheDownloadsWindowsFirst)
{
    auto& m = open();
    add(completed(1, "one.bin", "1"));
    add(completed(2, "two.bin", "2"));
    add(completed(3, "three.bin", "3"));
    // The windows are closed in the order of the request, progress before complete for each id,
    // and also for id 9, which names no download.
    EXPECT_EQ(call("delete_downloads", R"({"ids":[2,1,9],"deleteFiles":false})"), "null");
    // A "Download complete" window must not stay behind for a download that is gone.
    std::vector<std::string> const closed{"close_window progress-2", "close_window complete-2",
                                          "close_window progress-1", "close_window complete-1",
                                          "close_window progress-9", "close_window complete-9"};
    EXPECT_EQ(desktop->calls, closed);
    EXPECT_FALSE(m.downloads().get_download(1));
    EXPECT_FALSE(m.downloads().get_download(2));
    EXPECT_TRUE(fs::exists(download_dir() / "one.bin"));

    EXPECT_EQ(call("delete_downloads", R"({"ids":[3],"deleteFiles":true})"), "null");
    EXPECT_FALSE(fs::exists(download_dir() / "three.bin"));
    // Added only after the others are gone, so it is the one completed download left and the count
    // answered must be 1. delete_completed removes the record but leaves the file.
    add(completed(4, "four.bin", "4"));
    EXPECT_EQ(call("delete_completed", "null"), "1");
    EXPECT_TRUE(fs::exists(download_dir() / "four.bin"));
}

TEST_F(DownloadCommandsTest, exportWritesTheChosenDownloads)
{
    open();
    add(stopped(1, "a.bin"));
    add(stopped(2, "b.bin"));
    auto const list = temp / "list.txt";
    auto const url = server.url("/file");
    // An empty id list means every download. Both rows write to the same path, so the single line
    // read back shows that the second export replaced the first, and the unknown id 9 is not
    // counted.
    Case const cases[] = {
        {"every download", "export_list", R"({"path":")" + list.string() + R"(","format":"txt","ids":[]})", "2"},
        {"one download", "export_list", R"({"path":")" + list.string() + R"(","format":"txt","ids":[2,9]})", "1"},
    };
    expect_answers(cases);
    EXPECT_EQ(read_bytes(list), url + "\n");
    auto const refused = call(
        "export_list", R"({"path":")" + (temp / "no" / "such" / "x.txt").string() + R"(","format":"json","ids":[]})");
    // Only the start is compared, as the reason after the colon comes from the system. rfind with
    // position 0 returns 0 only when the text begins with the given words.
    EXPECT_EQ(refused.rfind("cannot write " + (temp / "no" / "such" / "x.txt").string() + ": ", 0), 0u) << refused;
}

TEST_F(DownloadCommandsTest, importsGoIntoOnePendingList)
{
    open();
    write_file(temp / "links.txt", "http://example.test/a\nhttp://example.test/b\n");
    fs::create_directories(temp / "folder");
    // The folder counts among the files and gets an error entry, but it does not fail the import:
    // the two links from the other path still form list 1.
    auto const result = call("import_link_files", R"({"paths":[")" + (temp / "links.txt").string() + R"(",")" +
                                                      (temp / "folder").string() + R"("]})");
    EXPECT_EQ(result, R"({"pendingLinksId":1,"count":2,"files":2,"filesWithLinks":1,"errors":[{"name":"folder",)"
                      R"("kind":"folder","message":"folder is a folder"}],"truncated":false})");
    ASSERT_EQ(lists->made.size(), 1u);
    EXPECT_EQ(lists->made[0].size(), 2u);

    std::string const header = R"([{"name":"x.txt","size":21}])";
    // The body is a header length in four little-endian bytes, the JSON header, then the file
    // bytes. Here that is 4 + 28 + 21 = 53 bytes, and a length of 28 fits the first byte, so the
    // other three are zero. A header of 256 bytes or more would need them.
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(header.size()), 0, 0, 0};
    body.insert(body.end(), header.begin(), header.end());
    std::string const file = "http://example.test/c";
    body.insert(body.end(), file.begin(), file.end());
    EXPECT_EQ(call_with_bytes("import_dropped_files", body),
              R"({"pendingLinksId":2,"count":1,"files":1,"filesWithLinks":1,"errors":[],"truncated":false})");
    // One byte less leaves 20 where the header promises 21, so the whole drop is refused. The
    // three-byte body below is too short even for the length.
    body.pop_back();
    EXPECT_EQ(call_with_bytes("import_dropped_files", body), "the dropped files did not arrive intact");
    EXPECT_EQ(call_with_bytes("import_dropped_files", {1, 0, 0}), "the dropped files did not arrive intact");
    // Still the two lists made earlier, so neither refused body created one.
    EXPECT_EQ(lists->made.size(), 2u);
}

// With the manager's lists, as the program files them, the links become one list of the source
// "import", announced so that its window opens.
TEST_F(DownloadCommandsTest, importedLinksBecomeTheManagersPendingList)
{
    open();
    // Puts the manager's own lists in place of the recording fake. It has to come after open(),
    // which builds the fixture, and before the command runs.
    fixture->faces->put(zorv_core::adds::import_link_lists(parts.intake));
    write_file(temp / "links.txt", "see http://example.test/a and http://example.test/b\n");
    auto const answer = call("import_link_files", R"({"paths":[")" + (temp / "links.txt").string() + R"("]})");
    auto const result = json::from_text<importexport::ImportResult>(answer);
    ASSERT_TRUE(result) << answer;
    ASSERT_TRUE(result->pending_links_id);
    auto const list = parts.pending->find_links(*result->pending_links_id);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->source, zorv_core::adds::LinksSource::import);
    ASSERT_EQ(list->links.size(), 2u);
    EXPECT_EQ(list->links[0].url, "http://example.test/a");
    EXPECT_EQ(list->links[1].file_name, "b");
    // Two links in one file still give one list and therefore one event.
    auto const added = only<zorv_core::manager::ManagerEvent::PendingLinksAdded>(events());
    ASSERT_EQ(added.size(), 1u);
}

TEST_F(DownloadCommandsTest, zipPreviewReadsTheFileThePartOrTheServer)
{
    auto const archive = zip_with_one_entry("a.txt", "hello");
    // Both sizes are 5 because the entry is stored uncompressed.
    std::string const listing =
        R"({"entries":[{"name":"a.txt","size":5,"compressedSize":5,"modified":null,"isDir":false}],)"
        R"("totalSize":5,"comment":""})";
    auto const served = Resource::text(archive);
    server.route("/a.zip", [&](auto const& request) { return serve_resource(request, served); });
    // This server ignores range requests and does not advertise them either, so neither a probe
    // nor an attempt at a range can get at the archive's end alone.
    server.route("/whole.zip", [&](auto const& request) {
        zorv::test::ServeOptions no_ranges;
        no_ranges.ranges = false;
        no_ranges.accept_ranges_header = false;
        return serve_resource(request, served, no_ranges);
    });
    open();
    add(completed(1, "done.zip", archive));
    add(completed(2, "gone.zip", ""));
    // The record still says completed while its file is gone, so the preview must report the
    // failed open.
    fs::remove(download_dir() / "gone.zip");
    auto stream = record(3, "/a.zip");
    // The address ends in .zip, but the kind decides: a stream is refused before its bytes matter.
    stream.kind = DownloadKind::hls;
    stream.status = DownloadStatus::completed;
    add(stream);
    auto remote = record(4, "/a.zip");
    // With size and range support already in the record, this download covers the path of ranged
    // requests without the probe that download 5 needs.
    remote.size = archive.size();
    remote.resumable = true;
    add(remote);
    add(record(5, "/a.zip"));      // size and ranges learnt by a probe
    add(record(6, "/whole.zip"));  // a server without ranges and no partial file
    // The same server, with a partial file that holds the whole archive and one that holds only
    // its first bytes (the saved ranges tell which).
    auto const with_part = [&](std::uint64_t id, std::string const& bytes, std::int64_t saved) {
        auto r = record(id, "/whole.zip");
        r.size = archive.size();
        r.resumable = false;
        auto const part = download_dir() / (std::to_string(id) + ".zip.zorvpart");
        write_file(part, bytes);
        r.temp_path = part.string();
        add(r);
        // Range ends are inclusive, so the 113-byte archive runs from 0 to 112.
        auto const last = static_cast<std::int64_t>(archive.size()) - 1;
        // The file's length alone does not say which bytes are valid, so the saved progress is
        // stored too: 113 bytes for download 7, 10 for download 8.
        ASSERT_TRUE(mgr->store().commit_progress(r, {{.start = 0, .end = last, .downloaded = saved}}));
    };
    with_part(7, archive, static_cast<std::int64_t>(archive.size()));
    // The directory starts at byte 40, so ten bytes cannot hold it, and a server without ranges
    // cannot supply the rest.
    with_part(8, archive.substr(0, 10), 10);
    // A partial-file path that names a folder is no partial file: the server gives every byte.
    auto folder_part = remote;
    // A copy of the ranged download under a new id; 9 is left free because the rows use it as the
    // unknown one.
    folder_part.id = 10;
    folder_part.temp_path = (temp / "a-folder").string();
    fs::create_directories(temp / "a-folder");
    add(folder_part);

    Case const cases[] = {
        {"a finished file", "zip_preview", R"({"id":1})", listing},
        {"a finished file that is gone", "zip_preview", R"({"id":2})",
         "cannot open " + (download_dir() / "gone.zip").string() + ": No such file or directory (os error 2)"},
        {"a stream", "zip_preview", R"({"id":3})", "video streams are not ZIP archives"},
        {"an unknown id", "zip_preview", R"({"id":9})", "no such download"},
        {"through ranged requests", "zip_preview", R"({"id":4})", listing},
        {"after a probe", "zip_preview", R"({"id":5})", listing},
        {"without ranges", "zip_preview", R"({"id":6})",
         "this server does not support partial requests, so the archive's contents can be listed only after the "
         "download finishes"},
        {"from the partial file alone", "zip_preview", R"({"id":7})", listing},
        {"the partial file lacks the directory", "zip_preview", R"({"id":8})",
         "this server does not support partial requests, so the archive's contents can be listed only after the "
         "download finishes"},
        {"a folder where the partial file was", "zip_preview", R"({"id":10})", listing},
    };
    expect_answers(cases);
}

TEST_F(DownloadCommandsTest, leftoverPartialFilesAreListed)
{
    open();
    EXPECT_EQ(call("find_orphan_parts", "null"), "[]");
    // This download's own partial file lies in the same folder, so the single entry expected below
    // also shows that files in use are not listed.
    add(stopped(1, "mine.bin"));
    write_file(download_dir() / "left.bin.zorvpart", "12345");
    auto const answer = json::parse(call("find_orphan_parts", "null"));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0]["path"], (download_dir() / "left.bin.zorvpart").string());
    EXPECT_EQ((*answer)[0]["size"], 5);
    // Only the type is checked, since the time depends on when the test runs.
    EXPECT_TRUE((*answer)[0]["modified"].is_number_integer());
}

// The bodies' limits, which the rows use at their fixed values: a probe that gets no answer in
// time, and a transfer that has not stopped when the fresh fetch gives up waiting.
TEST_F(DownloadCommandsTest, aSilentServerAndASlowStopAreReported)
{
    server.route("/silent.zip", [](auto const&) {
        zorv::test::Reply reply = zorv::test::Reply::text(200, "x");
        reply.head_delay = std::chrono::seconds{30};
        return reply;
    });
    auto& m = open();
    add(record(1, "/silent.zip"));
    zorv_core::zippreview::PreviewOptions quick;
    // The route holds its reply back for 30 seconds, so a 50 millisecond limit is sure to run out
    // first and the test stays quick.
    quick.probe_limit = std::chrono::milliseconds{50};
    // Called directly and not through the command, because the shortened limit can be passed only
    // here.
    auto preview =
        zorv_core::zippreview::preview(faces.settings_in_force, mgr->downloads(), mgr->store(), sources(), 1, quick);
    auto const listing = runtime.spawn(std::move(preview)).wait();
    ASSERT_FALSE(listing);
    // The sentence is fixed text and names 30 seconds whatever limit was passed.
    EXPECT_EQ(listing.error(), "the server did not answer within 30 seconds");

    // With no time to wait, the fresh fetch is refused unless the run has already ended by the
    // time the pause returns: on a loaded machine the pause's own job can outlast the stop, so
    // both outcomes are valid, and each must leave the download in its own consistent state.
    m.start({1});
    ASSERT_TRUE(running(1));
    auto again = mgr->download_again(1, std::chrono::milliseconds{0});
    auto const refused = runtime.spawn(std::move(again)).wait();
    if (!refused) {
        EXPECT_EQ(refused.error(), "the download is still stopping; try again in a moment");
        // The refusal does not withdraw the pause: the run still ends, and the download is left
        // stopped.
        EXPECT_TRUE(zorv::test::eventually([&] { return !running(1); }));
        EXPECT_EQ(status(1), DownloadStatus::stopped) << "it stays paused";
    } else {
        EXPECT_TRUE(running(1)) << "the stop ended in time, so the download started over";
        // Stops the restarted run, which would otherwise go on waiting for the silent route.
        m.pause({1});
    }
}

// A link of the file-transfer service is resolved to its direct address first; a download whose
// name the user has not chosen takes the service's name, and keeps it when the listing fails.
TEST_F(DownloadCommandsTest, aTransferLinkIsResolvedAndNamesTheDownload)
{
    auto const archive = zip_with_one_entry("a.txt", "hello");
    auto const served = Resource::text(archive);
    server.route("/a.zip", [&](auto const& request) { return serve_resource(request, served); });
    zorv::test::HttpServer service{{.tls = true}};
    std::string direct = server.url("/a.zip");
    std::mutex direct_mutex;
    service.route("/api/v4/transfers/T1/waybill", [&](auto const&) {
        // The handler reads the address while the test body changes it later, so both sides take
        // this lock.
        std::lock_guard lock{direct_mutex};
        return zorv::test::Reply::text(200, R"({"filename":"pics: 1.zip","segments":[{"url":")" + direct + R"("}]})")
            .header("content-type", "application/json");
    });
    auto& m = open();
    auto s = m.settings();
    // The service is reached over TLS on localhost, so the setting has to be in force before the
    // first preview contacts it.
    s.ignore_cert_errors = true;
    settings::apply_settings(*m.settings_snapshot(), s);
    auto const link = "https://localhost/download/local-bartender?transferId=T1&secret=S1&apiBase=https://localhost:" +
                      std::to_string(service.port()) + "/api/v4";
    auto unlocked = record(1, "/unused");
    unlocked.url = link;
    unlocked.file_name = "download";
    add(unlocked);
    // Differs from the first only in its id and the lock on its name, so any difference in the
    // resulting name comes from that lock.
    auto locked = unlocked;
    locked.id = 2;
    locked.name_locked = true;
    add(locked);

    zorv_core::zippreview::PreviewOptions options;
    // The link points at localhost, so the domain treated as the service's must be set to match,
    // or it would not be resolved.
    options.transfer_domain = "localhost";
    auto const preview = [&](std::uint64_t id) {
        auto task = zorv_core::zippreview::preview(faces.settings_in_force, mgr->downloads(), mgr->store(), sources(),
                                                   id, options);
        return runtime.spawn(std::move(task)).wait();
    };
    auto const listed = preview(1);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->total_size, 5u);
    auto const renamed = get_download(1);
    EXPECT_EQ(renamed->file_name, zorv_core::local_names::sanitize_file_name("pics: 1.zip"));
    EXPECT_TRUE(renamed->name_locked);
    EXPECT_EQ(renamed->url, link) << "the stored address stays the link";

    ASSERT_TRUE(preview(2));
    EXPECT_EQ(get_download(2)->file_name, "download") << "a chosen name stays";

    {
        std::lock_guard lock{direct_mutex};
        // No route serves this path. The service still answers with a name, so the preview gets as
        // far as renaming the download and fails only when it reads the archive.
        direct = server.url("/missing.zip");
    }
    auto third = unlocked;
    third.id = 3;
    add(third);
    EXPECT_FALSE(preview(3));
    EXPECT_EQ(get_download(3)->file_name, zorv_core::local_names::sanitize_file_name("pics: 1.zip"));
}

}  // namespace
