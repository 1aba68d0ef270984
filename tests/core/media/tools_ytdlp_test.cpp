#include "core/media/tools.hpp"

#include "core/base/rt.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ytdlp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/openpgp_signer.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tools = zorv_core::media::tools;
namespace rt = zorv_core::rt;
namespace http = zorv_core::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program as the tests see it: a data folder, settings, a key/value table, the progress events
// and a clock that moves only when the test says.
class FakeToolHost final : public tools::ToolHost {
public:
    // Automatic updates are switched on here whatever defaults() holds, since the body runs after
    // settings_ has been initialised.
    FakeToolHost(fs::path data, rt::RuntimeHandle runtime) : data_{std::move(data)}, runtime_{runtime}
    {
        settings_.ytdlp_auto_update = true;
    }

    fs::path data_dir() const override { return data_; }
    // Returns a copy made under the lock, so a caller keeps one consistent set of settings even if
    // set_settings swaps them meanwhile.
    zorv_core::settings::Settings settings() const override
    {
        std::lock_guard const hold{mutex_};
        return settings_;
    }
    std::optional<std::string> kv_get(std::string const& key) override
    {
        std::lock_guard const hold{mutex_};
        // Counts lookups that find nothing as well, because the daily update tests take a count of
        // 0 as proof that the table was not consulted at all.
        ++kv_reads_;
        auto found = kv_.find(key);
        if (found == kv_.end()) return std::nullopt;
        return found->second;
    }
    void kv_set(std::string const& key, std::string const& value) override
    {
        std::lock_guard const hold{mutex_};
        kv_[key] = value;
    }
    void tool_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override
    {
        std::lock_guard const hold{mutex_};
        // Events are kept in the order of arrival; the progress tests compare neighbours and look
        // at the first and last entry.
        events_.emplace_back(downloaded, total);
    }
    // Builds a new client for each call and ignores the settings passed in. The proxy mode is none
    // so that requests go straight to the loopback server, whatever proxy the machine has.
    zorv::Expected<std::shared_ptr<http::Client const>> http_client(zorv_core::settings::Settings const&) override
    {
        http::ClientOptions options;
        options.proxy.mode = http::ProxyConfig::Mode::none;
        auto client = http::Client::create(std::move(options));
        if (!client) return zorv::unexpected(std::move(client.error()));
        return std::shared_ptr<http::Client const>{std::move(*client)};
    }
    std::int64_t unix_now_ms() const override { return now_ms.load(); }
    rt::RuntimeHandle runtime() const override { return runtime_; }
    // The source, limits and places are read without the lock. Tests therefore change these fields
    // before starting an install or update, not while one is running.
    tools::YtdlpSource source() const override { return source_; }
    tools::ToolLimits limits() const override { return limits_; }
    tools::SearchPlaces places() const override { return places_; }

    void set_settings(zorv_core::settings::Settings settings)
    {
        std::lock_guard const hold{mutex_};
        settings_ = std::move(settings);
    }
    // Looks a key up for the test itself without raising kv_reads_, so that checking a value does
    // not disturb the count of reads made by the tool code.
    std::optional<std::string> stored(std::string const& key) const
    {
        std::lock_guard const hold{mutex_};
        auto found = kv_.find(key);
        if (found == kv_.end()) return std::nullopt;
        return found->second;
    }
    int kv_reads() const
    {
        std::lock_guard const hold{mutex_};
        return kv_reads_;
    }
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> events() const
    {
        std::lock_guard const hold{mutex_};
        return events_;
    }

    // Atomic because a test may move the clock while tasks on the runtime read it. It stands still
    // otherwise, so a stored update time can be compared for equality.
    std::atomic<std::int64_t> now_ms{1'800'000'000'000};
    tools::YtdlpSource source_{};
    tools::ToolLimits limits_{};
    tools::SearchPlaces places_{};  // nothing outside the data folder unless a test adds it

private:
    fs::path data_;
    rt::RuntimeHandle runtime_;
    mutable std::mutex mutex_;
    zorv_core::settings::Settings settings_ = zorv_core::settings::Settings::defaults();
    std::map<std::string, std::string> kv_;
    int kv_reads_ = 0;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> events_;
};

// The program file a test release offers: it prints its version whatever it is asked.
std::string release_program(std::string const& version) { return "#!/bin/sh\necho " + version + "\nexit 0\n"; }

// Digest, two spaces, name, as in the output of sha256sum. A caller that wants the binary marker
// puts the asterisk in front of the name.
std::string sums_line(std::string const& digest, std::string const& name) { return digest + "  " + name + "\n"; }

// The key the test releases sign with (made once: an RSA key takes a while).
zorv::test::OpenPgpSigner const& release_signer()
{
    // A function-local static is initialised once even when several threads arrive together, which
    // matters because server handlers call this too. Every ReleaseWorld then signs with, and pins,
    // the same key.
    static zorv::test::OpenPgpSigner const signer;
    return signer;
}

// A loopback release folder with a checksum list, its signature and the program file, and a host
// pointed at it.
struct ReleaseWorld {
    // The order of these members matters: data needs temp, and the initialiser of host calls
    // make_handle(), which needs a running runtime. Moving host above runtime would use the
    // runtime before it is constructed.
    zorv::test::TempFolder temp;
    fs::path data = temp.path() / "data";
    rt::Runtime runtime;
    zorv::test::HttpServer server;
    std::string program = release_program("2026.01.01");
    std::shared_ptr<FakeToolHost> host = std::make_shared<FakeToolHost>(data, rt::RuntimeHandle{make_handle()});
    // The checksum list the release serves (and signs): by default one that lists the program.
    std::function<std::string()> sums = [this] {
        return sums_line(std::string(64, 'a'), "yt-dlp.tar.gz") + sums_line(zorv::test::sha256(program), "*yt-dlp");
    };

    ReleaseWorld()
    {
        // The mark belongs to the process and not to this object, so one left by an earlier test
        // would make each install here fail as busy. Constructing a second world also clears a
        // mark that is held at that moment.
        tools::BUSY.store(false);
        // The list and its signature are fetched from below release_base, while the program has an
        // address of its own. The pinned key is the test signer's instead of the one in the build.
        host->source_ = {.release_base = server.url("/release"),
                         .asset_name = "yt-dlp",
                         .program_address = server.url("/release/yt-dlp"),
                         .signing_key = release_signer().key_hex()};
        server.route("/release/SHA2-256SUMS", [this](auto const&) { return zorv::test::Reply::text(200, sums()); });
        // Calls sums() again instead of reusing the served list, so a replacement for sums has to
        // return the same text each time or the signature will not fit.
        server.route("/release/SHA2-256SUMS.sig",
                     [this](auto const&) { return zorv::test::Reply::text(200, release_signer().sign(sums())); });
        server.route("/release/yt-dlp", [this](auto const&) { return zorv::test::Reply::text(200, program); });
    }

    rt::RuntimeHandle make_handle()
    {
        // current() is asked for inside a task because that is where a current runtime exists; the
        // test thread has none of its own to offer.
        return runtime.spawn([]() -> rt::Task<rt::RuntimeHandle> { co_return rt::RuntimeHandle::current(); }).wait();
    }

    // Blocks the test thread until the install has ended. Tests that need to act during an install
    // spawn install_ytdlp themselves and keep the handle.
    zorv::Expected<tools::ToolStatus> install() { return runtime.spawn(tools::install_ytdlp(host)).wait(); }

    fs::path managed() const { return data / "bin" / "yt-dlp"; }
    // The name the download has until it is checked and moved into place. It has to agree with
    // download_temp_name, which the checksum test pins to the same suffix.
    fs::path temporary() const { return data / "bin" / "yt-dlp.download"; }
};

// GoogleTest constructs the fixture anew for each test, so routes, limits and stored values
// changed by one test do not reach the next.
struct YtdlpInstall : ::testing::Test, ReleaseWorld {};

}  // namespace

// Signatures as gpg made them ("gpg --detach-sign", SHA-256 and SHA-512) with a key of its own,
// and damaged or foreign ones.
TEST(YtdlpSignature, onlyAnIntactSignatureByThePinnedKeyPasses)
{
    auto const folder = zorv::test::data_path() / "ytdlp_signature";
    auto const list = zorv::test::file_bytes(folder / "sums.txt");
    // The key file holds hexadecimal text, while check_signature takes the raw bytes. The list and
    // the signatures are used exactly as read, since one changed byte would break them.
    auto const key = tools::bytes_from_hex(zorv::test::file_bytes(folder / "key.hex"));
    ASSERT_TRUE(key);
    auto const sha256 = zorv::test::file_bytes(folder / "sums.sig");
    auto const sha512 = zorv::test::file_bytes(folder / "sums512.sig");
    EXPECT_TRUE(tools::check_signature(list, sha256, *key));
    EXPECT_TRUE(tools::check_signature(list, sha512, *key));

    // Takes the bytes by value, so the original signature stays usable for the other rows.
    // Flipping the lowest bit keeps the length the same, which makes the refusal come from the
    // signature's value and not from its size.
    auto flipped = [](std::string bytes, std::size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // The key compiled into the build is well formed but did not sign this list, so it serves as a
    // valid key that has to fail.
    auto const pinned = tools::bytes_from_hex(tools::YtdlpSource::build().signing_key);
    ASSERT_TRUE(pinned);
    zorv::test::OpenPgpSigner const other;
    auto const other_key = tools::bytes_from_hex(other.key_hex());
    ASSERT_TRUE(other_key);
    struct SignatureRow {
        char const* name;
        std::string data;
        std::string signature;
        std::string key;
        char const* why;
    };
    // Each row changes one thing, so the sentence shows which check refused it. A changed list
    // gives the short "does not match the file"; an unchanged list with a wrong key or a damaged
    // signature value gives the longer wording that also names the key.
    std::vector<SignatureRow> const rows{
        {"another list", list + "\n", sha256, *key, "it does not match the file"},
        {"the signature's last byte changed", list, flipped(sha256, sha256.size() - 1), *key,
         "it does not match the file or was not made with the pinned key"},
        {"the pinned key of the build", list, sha256, *pinned,
         "it does not match the file or was not made with the pinned key"},
        {"made with another key", list, other.sign(list), *key,
         "it does not match the file or was not made with the pinned key"},
        {"cut short", list, sha256.substr(0, sha256.size() - 7), *key, "its length does not fit the file"},
        {"followed by more", list, sha256 + sha512, *key, "its length does not fit the file"},
        {"a key packet", list, std::string{"\x99\x00\x01\x04", 4}, *key, "it is no signature"},
        {"text", list, "-----BEGIN PGP SIGNATURE-----\n", *key, "it is no OpenPGP packet"},
        {"empty", list, "", *key, "it is no OpenPGP packet"},
        {"too large", list, std::string(tools::MaxSignatureBytes + 1, '\x89'), *key, "it is larger than a signature"},
        {"a hash algorithm that is not accepted (SHA-1)", list,
         [&] {
             auto bytes = sha256;
             // The refusal quotes this number back, so the expected sentence in this row has to
             // change along with it.
             bytes[6] = 2;  // after the 3-byte header: version, type, key algorithm, then the hash
             return bytes;
         }(),
         *key, "its hash algorithm 2 is not accepted"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const checked = tools::check_signature(row.data, row.signature, row.key);
        // Stops the row here on an unexpected success, because error() may only be read when the
        // result holds one.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), std::string{"the signature is refused: "} + row.why);
    }
    // The list and signature are good here and only the key is malformed. That answer comes
    // without the "the signature is refused" opening, as the signature is not what is wrong.
    EXPECT_EQ(tools::check_signature(list, sha256, "\x04").error(), "the pinned key is not a key");
}

// The rows fix how a line is read: fields split at white space, an optional asterisk before the
// name, and a digest of exactly 64 hexadecimal digits.
TEST(YtdlpChecksums, findsTheDigestOfExactlyThatName)
{
    std::string const digest(64, 'c');
    // Six letters and 58 zeros make the 64 digits a valid digest needs; the letters are there so
    // that the change to lower case can be seen.
    std::string const upper = "ABCDEF" + std::string(58, '0');
    struct ChecksumRow {
        char const* name;
        std::string list;
        std::optional<std::string> found;
    };
    // An unusable line is skipped and does not end the search, so 63 digits followed by a valid
    // line still gives a digest. Having 64 characters is not enough either: 63 times "e" and one
    // "g" is refused because "g" is no hexadecimal digit.
    ChecksumRow const rows[] = {
        {"binary marker before the name", digest + " *yt-dlp\n", digest},
        {"upper-case digest comes back in lower case", upper + "  yt-dlp\n", "abcdef" + std::string(58, '0')},
        {"CRLF lines, tabs, more fields", "x\r\n" + digest + "\t yt-dlp\tmore\r\n", digest},
        // Unicode white space (an ideographic space) separates fields as well.
        {"Unicode white space", digest + "\u3000yt-dlp\n", digest},
        {"letter case of the name counts", digest + "  YT-DLP\n", std::nullopt},
        {"a further extension does not match", digest + "  yt-dlp.exe\n", std::nullopt},
        {"63 digits are skipped for a later valid line", std::string(63, 'b') + "  yt-dlp\n" + digest + "  yt-dlp\n",
         digest},
        {"the first valid line wins", digest + "  yt-dlp\n" + std::string(64, 'd') + "  yt-dlp\n", digest},
        {"not hexadecimal", std::string(63, 'e') + "g  yt-dlp\n", std::nullopt},
        {"one field only", digest + "\n", std::nullopt},
        {"empty list", "", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tools::checksum_for(row.list, "yt-dlp"), row.found);
    }
    EXPECT_EQ(tools::download_temp_name("yt-dlp"), "yt-dlp.download");
}

// The data folder is empty and the search places name nothing, so no copy can be found. The text
// is compared as a whole, which fixes the order of the keys and that a missing path or version is
// written as null instead of being left out.
TEST_F(YtdlpInstall, statusWithoutAnyYtdlpHasEveryKey)
{
    auto const status = runtime.spawn(tools::ytdlp_status(host)).wait();
    EXPECT_EQ(tools::serialize_tool_status(status),
              R"({"name":"yt-dlp","found":false,"path":null,"version":null,"managed":false,"installable":true,)"
              R"("busy":false})");
}

// Which copy the status reports: one named by the setting is not ours, the same program in bin is;
// a program that prints nothing has no version; the busy mark shows while someone holds it.
TEST_F(YtdlpInstall, statusNamesTheCopyItsVersionAndWhetherItIsOurs)
{
    // Made in the root of the temporary folder, outside data/bin, so the setting can point at a
    // working program that does not count as managed.
    auto elsewhere = zorv::test::FakeYtdlp::make(temp.path());
    ASSERT_TRUE(elsewhere) << "python3 is needed";
    elsewhere->scenario(R"({"version": {"stdout": "2023.03.04\n"}})");
    auto settings = zorv_core::settings::Settings::defaults();
    settings.ytdlp_path = elsewhere->program().string();
    host->set_settings(settings);

    auto status = runtime.spawn(tools::ytdlp_status(host)).wait();
    EXPECT_TRUE(status.found);
    EXPECT_EQ(status.path, elsewhere->program().string());
    EXPECT_EQ(status.version, "2023.03.04");
    EXPECT_FALSE(status.managed);
    EXPECT_FALSE(status.busy);

    fs::create_directories(data / "bin");
    auto ours = zorv::test::FakeYtdlp::make(data / "bin");
    ours->scenario(R"({"version": {"stdout": ""}})");
    // Without a path in the settings the lookup falls back to the copy in bin.
    host->set_settings(zorv_core::settings::Settings::defaults());
    {
        // The mark is held for this block only: a second take() fails while it lives, and leaving
        // the block gives it back. The status is taken inside, so it still says busy below
        // although BUSY is already false by then.
        auto mark = tools::BusyMark::take();
        ASSERT_TRUE(mark);
        EXPECT_FALSE(tools::BusyMark::take());
        status = runtime.spawn(tools::ytdlp_status(host)).wait();
    }
    EXPECT_EQ(status.path, managed().string());
    EXPECT_EQ(status.version, std::nullopt);
    EXPECT_TRUE(status.managed);
    EXPECT_TRUE(status.busy);
    EXPECT_FALSE(tools::BUSY.load());
}

// The plain successful run, checked from each side: result, file, permissions, stored time,
// events, log and requests.
TEST_F(YtdlpInstall, installPutsTheCheckedProgramInPlace)
{
    zorv::test::LogCapture log{"zorv_core::media::tools"};
    auto const status = install();

    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->found);
    EXPECT_TRUE(status->managed);
    EXPECT_EQ(status->version, "2026.01.01");
    EXPECT_FALSE(status->busy);
    EXPECT_EQ(zorv::test::file_bytes(managed()), program);
    struct stat info {};
    ASSERT_EQ(::stat(managed().c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. Without the
    // execute bits the program could not be started to ask for its version.
    EXPECT_EQ(info.st_mode & 0777, 0755U);
    EXPECT_FALSE(fs::exists(temporary()));
    EXPECT_EQ(host->stored("ytdlp_updated_at"), std::to_string(host->now_ms.load()));
    // The first event comes with the first piece; the last one says the whole size.
    auto const events = host->events();
    // Even this 33-byte program gives two events, one for the first piece and a closing one, here
    // 33 of 33.
    ASSERT_GE(events.size(), 2U);
    EXPECT_GT(events.front().first, 0U);
    EXPECT_EQ(events.back(), std::pair(std::uint64_t{program.size()}, std::optional<std::uint64_t>{program.size()}));
    EXPECT_TRUE(log.has(spdlog::level::info, "yt-dlp written to " + managed().string())) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::info, "installed yt-dlp 2026.01.01")) << log.dump();
    auto const requests = server.requests();
    // The list and its signature come before the program, which is fetched last. Later tests rely
    // on this when they wait for three requests to know that the program download has been asked
    // for.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/release/SHA2-256SUMS");
    EXPECT_EQ(requests[1].target, "/release/SHA2-256SUMS.sig");
    EXPECT_EQ(requests[2].target, "/release/yt-dlp");
}

// A large program file streams in pieces: the events count up while it streams, and without an
// announced length every event has no total and the last one counts 0.
TEST_F(YtdlpInstall, progressEventsFollowThePiecesAndTheAnnouncedSize)
{
    auto const body = zorv::test::Resource::generated(3 << 20);
    // The generated bytes follow "exit 0" as a shell comment, so the shell leaves before reaching
    // them and the file still prints its version. The digest and signature follow the new text by
    // themselves.
    program = release_program("2026.01.02") + "# " + body.bytes() + "\n";
    // At 12 MiB per second the 3 MiB take about 250 ms, which leaves room for several intervals of
    // 50 ms. A longer interval or a faster reply could leave fewer than the three events asked for
    // below.
    host->limits_.progress_interval = 50ms;
    server.route("/release/yt-dlp", [this](auto const&) {
        auto reply = zorv::test::Reply::text(200, program);
        reply.bytes_per_second = 12 << 20;
        reply.omit_content_length = true;
        return reply;
    });

    auto const status = install();

    ASSERT_TRUE(status) << status.error();
    auto const events = host->events();
    ASSERT_GE(events.size(), 3U);
    for (auto const& [downloaded, total] : events) EXPECT_EQ(total, std::nullopt);
    EXPECT_GT(events.front().first, 0U);
    EXPECT_LT(events.front().first, program.size());
    EXPECT_EQ(events.back().first, 0U);
    // Compares each streaming event with the one before it and leaves out the closing one, which
    // falls back to 0. With five events, i runs from 1 to 3.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_LT(events[i - 1].first, events[i].first);
        EXPECT_LE(events[i].first, program.size());
    }
}

// Each failure gives its sentence, keeps the previous program and leaves neither a temporary nor the
// busy mark behind.
TEST_F(YtdlpInstall, failedInstallsKeepThePreviousProgram)
{
    // Well formed but not the program's digest; its row pairs it with another file name, so the
    // lookup fails on the name and not on the digits.
    std::string const other_digest(64, 'f');
    struct InstallFailureRow {
        char const* name;
        std::function<void(ReleaseWorld&)> arrange;
        std::string sentence;  // the whole answer, or its start when `prefix_only`
        bool prefix_only = false;
        bool logged = false;  // "yt-dlp install failed: {}" was logged
    };
    // Replaces the function behind both the list and its signature, so the altered list is still
    // correctly signed and the install fails on its content. The text is captured by value because
    // the row outlives this call.
    auto sums = [](std::string text) { return [text](ReleaseWorld& f) { f.sums = [text] { return text; }; }; };
    // Replaces just the program's reply; the list keeps the digest of the unaltered program. The
    // program text is read at the time of the request.
    auto asset = [](std::function<zorv::test::Reply(std::string const&)> make) {
        return [make](ReleaseWorld& f) {
            f.server.route("/release/yt-dlp", [make, &f](auto const&) { return make(f.program); });
        };
    };
    // The rows follow the order of the install: list, signature, program. The rows that expect a
    // log entry are those that fail once the program has begun to arrive; a refusal before that is
    // only returned to the caller.
    std::vector<InstallFailureRow> const rows = {
        {"checksum list missing",
         [](ReleaseWorld& f) {
             f.server.route("/release/SHA2-256SUMS", [](auto const&) { return zorv::test::Reply::not_found(); });
         },
         "the yt-dlp download server answered 404 Not Found"},
        {"checksum list without the program", sums(sums_line(other_digest, "yt-dlp.exe")),
         "the release lists no checksum for yt-dlp"},
        {"checksum of 63 digits", sums(sums_line(std::string(63, 'a'), "yt-dlp")),
         "the release lists no checksum for yt-dlp"},
        {"checksum list too late",
         [](ReleaseWorld& f) {
             // The server waits 2 s before its headers, ten times the limit of 200 ms, so the
             // limit ends the request even on a slow machine.
             f.host->limits_.checksums = 200ms;
             f.server.route("/release/SHA2-256SUMS", [](auto const&) {
                 auto reply = zorv::test::Reply::text(200, "late");
                 reply.head_delay = 2s;
                 return reply;
             });
         },
         "the yt-dlp download server did not send the checksum list"},
        {"signature missing",
         [](ReleaseWorld& f) {
             f.server.route("/release/SHA2-256SUMS.sig", [](auto const&) { return zorv::test::Reply::not_found(); });
         },
         "the yt-dlp download server answered 404 Not Found"},
        {"list changed after it was signed",
         [](ReleaseWorld& f) {
             // Puts an extra line in front of the list while the signature still covers the text
             // without it. As the first valid line for a name wins, this line would decide the
             // digest if the signature were not checked.
             f.server.route("/release/SHA2-256SUMS", [&f](auto const&) {
                 return zorv::test::Reply::text(200, sums_line(zorv::test::sha256("another"), "yt-dlp") + f.sums());
             });
         },
         "the yt-dlp checksum list is not signed by the yt-dlp project (the signature is refused: it does not match "
         "the file)"},
        {"signed by another key",
         [](ReleaseWorld& f) {
             // Static so that the second RSA key is generated once.
             static zorv::test::OpenPgpSigner const other;
             f.server.route("/release/SHA2-256SUMS.sig",
                            [&f](auto const&) { return zorv::test::Reply::text(200, other.sign(f.sums())); });
         },
         "the yt-dlp checksum list is not signed by the yt-dlp project (the signature is refused: it does not match "
         "the file or was not made with the pinned key)"},
        {"program missing", asset([](std::string const&) { return zorv::test::Reply::not_found(); }),
         "the download server answered 404 Not Found"},
        {"program without an answer",
         [](ReleaseWorld& f) {
             f.host->limits_.answer = 200ms;
             f.server.route("/release/yt-dlp", [&f](auto const&) {
                 auto reply = zorv::test::Reply::text(200, f.program);
                 reply.head_delay = 2s;
                 return reply;
             });
         },
         "the download server did not answer"},
        {"program corrupted", asset([](std::string const& p) { return zorv::test::Reply::text(200, p + "#"); }),
         "the download does not match its published checksum (got ", true, true},
        {"program stalls",
         [](ReleaseWorld& f) {
             // Ten bytes arrive and then nothing more, so the headers and the first piece are in
             // time and the stall limit is what ends the download.
             f.host->limits_.stall = 300ms;
             f.server.route("/release/yt-dlp", [&f](auto const&) {
                 auto reply = zorv::test::Reply::text(200, f.program);
                 reply.stall_after = 10;
                 return reply;
             });
         },
         "the download stalled", false, true},
        {"program cut off", asset([](std::string const& p) {
             auto reply = zorv::test::Reply::text(200, p);
             // The connection closes after 10 bytes of the body. Only the start of the sentence is
             // compared, since what follows is the client's own description of the error.
             reply.drop_after = 10;
             return reply;
         }),
         "download interrupted: ", true, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A world of its own for each row, so that a replaced route or a shortened limit does not
        // carry over into the next one.
        ReleaseWorld f;
        zorv::test::write_file(f.managed(), "previous");
        row.arrange(f);
        zorv::test::LogCapture log{"zorv_core::media::tools"};

        auto const status = f.install();

        ASSERT_FALSE(status);
        if (row.prefix_only) {
            EXPECT_TRUE(status.error().starts_with(row.sentence)) << status.error();
        } else {
            EXPECT_EQ(status.error(), row.sentence);
        }
        EXPECT_EQ(zorv::test::file_bytes(f.managed()), "previous");
        EXPECT_FALSE(fs::exists(f.temporary()));
        EXPECT_FALSE(tools::BUSY.load());
        EXPECT_EQ(f.host->stored("ytdlp_updated_at"), std::nullopt);
        // Compares in both directions: a row also fails when a warning appears that it did not
        // announce.
        EXPECT_EQ(log.has(spdlog::level::warn, "yt-dlp install failed: " + status.error()), row.logged) << log.dump();
    }
}

// The row for a corrupted program above compares just the start of the sentence; this pins the
// rest, with the received digest first and the published one second.
TEST_F(YtdlpInstall, aCorruptedDownloadNamesBothDigests)
{
    server.route("/release/yt-dlp", [this](auto const&) { return zorv::test::Reply::text(200, program + "#"); });
    auto const status = install();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "the download does not match its published checksum (got " +
                                  zorv::test::sha256(program + "#") + ", expected " + zorv::test::sha256(program) +
                                  ")");
}

TEST_F(YtdlpInstall, anInstalledProgramThatDoesNotStartIsReported)
{
    // The list is computed from this text, so the checksum and signature pass and the failure can
    // only come from running the program.
    program = "#!/bin/sh\nexit 3\n";
    auto const status = install();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "yt-dlp was installed but does not start");
    // Unlike the other failures, this one happens after the program has been put in place, so the
    // new file stays and the time of the update is written although the install reports an error.
    EXPECT_EQ(zorv::test::file_bytes(managed()), program);
    EXPECT_TRUE(host->stored("ytdlp_updated_at"));
}

// While one install streams, a second one is refused and the status shows the mark;
// the first goes on to its end, and then the mark is free.
TEST_F(YtdlpInstall, oneInstallOrUpdateAtATime)
{
    program = release_program("2026.01.03");
    server.route("/release/yt-dlp", [this](auto const&) {
        auto reply = zorv::test::Reply::text(200, program);
        reply.bytes_per_second = 40;  // a few seconds for the whole file
        return reply;
    });
    // Kept as a handle and not waited for, so that the test thread can act while the download is
    // under way.
    auto first = runtime.spawn(tools::install_ytdlp(host));
    // The third request is the one for the program, so by now the install has taken the mark and
    // passed the list and signature checks.
    ASSERT_TRUE(server.wait_for_requests(3));
    ASSERT_TRUE(tools::BUSY.load());

    auto second = runtime.spawn(tools::install_ytdlp(host)).wait();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "yt-dlp is already being installed or updated");
    fs::create_directories(data / "bin");
    auto status = runtime.spawn(tools::ytdlp_status(host)).wait();
    EXPECT_TRUE(status.busy);

    // The refused second install must not have released the mark or disturbed the download, so the
    // first one still ends with its own version.
    auto const done = first.wait();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->version, "2026.01.03");
    EXPECT_FALSE(tools::BUSY.load());
    status = runtime.spawn(tools::ytdlp_status(host)).wait();
    EXPECT_FALSE(status.busy);
}

// Dropping the install's task while the program file streams gives the mark back and deletes the
// temporary; the previous program stays.
TEST_F(YtdlpInstall, anAbandonedInstallGivesTheMarkBack)
{
    zorv::test::write_file(managed(), "previous");
    server.route("/release/yt-dlp", [this](auto const&) {
        auto reply = zorv::test::Reply::text(200, program);
        // The reply stops after 5 bytes, which keeps the install waiting in the middle of the file
        // until the test cancels it.
        reply.stall_after = 5;
        return reply;
    });
    auto handle = runtime.spawn(tools::install_ytdlp(host));
    ASSERT_TRUE(server.wait_for_requests(3));
    // The request reaching the server does not mean that the temporary has been created, so this
    // waits for the file as well. Otherwise the test could cancel before there is anything to
    // clean up.
    ASSERT_TRUE(zorv::test::eventually([&] { return fs::exists(temporary()); }));
    handle.cancel();
    // The dropped task ends with the cancellation or, when the client's read saw it first, with a
    // failure: never with a program in place.
    try {
        auto const status = handle.wait();
        EXPECT_FALSE(status);
    } catch (std::exception const&) {
    }
    // Polled instead of checked once, so the test does not depend on the task's clean-up being
    // complete at the moment wait() returns.
    EXPECT_TRUE(zorv::test::eventually([] { return !tools::BUSY.load(); }));
    EXPECT_TRUE(zorv::test::eventually([&] { return !fs::exists(temporary()); }));
    EXPECT_EQ(zorv::test::file_bytes(managed()), "previous");
}

// ---------------------------------------------------------------------------------------------
// The update and the daily update run our copy, the stand-in yt-dlp, with "-U".

namespace {

struct UpdateWorld : ReleaseWorld {
    std::optional<zorv::test::FakeYtdlp> fake;

    UpdateWorld()
    {
        fs::create_directories(data / "bin");
        fake = zorv::test::FakeYtdlp::make(data / "bin");
    }

    zorv::Expected<tools::ToolStatus> update() { return runtime.spawn(tools::update_ytdlp(host)).wait(); }

    std::vector<std::string> update_calls() const
    {
        std::vector<std::string> modes;
        for (auto const& call : fake->calls()) modes.push_back(call["mode"].get<std::string>());
        std::erase(modes, "version");
        return modes;
    }
};

struct YtdlpUpdate : ::testing::Test, UpdateWorld {};

}  // namespace

TEST_F(YtdlpUpdate, updateRunsOurCopyWithMinusU)
{
    ASSERT_TRUE(fake) << "python3 is needed";
    // The output has two lines and then an empty one; the log entry expected below quotes the last
    // line that has text.
    fake->scenario(R"({"update": {"stdout": "Updating to 2026.02.02\nUpdated yt-dlp to 2026.02.02\n\n"},
                       "version": {"stdout": "2026.02.02\n"}})");
    zorv::test::LogCapture log{"zorv_core::media::tools"};

    auto const status = update();

    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->version, "2026.02.02");
    EXPECT_TRUE(status->managed);
    EXPECT_FALSE(status->busy);
    EXPECT_TRUE(log.has(spdlog::level::info, "yt-dlp update: Updated yt-dlp to 2026.02.02")) << log.dump();
    EXPECT_EQ(host->stored("ytdlp_updated_at"), std::to_string(host->now_ms.load()));
    auto const calls = fake->calls();
    ASSERT_FALSE(calls.empty());
    auto const argv = calls.front()["argv"].get<std::vector<std::string>>();
    ASSERT_FALSE(argv.empty());
    // The first recorded run is the update, because the version is asked for after it so that the
    // status shows the new one. The option has to be the last argument.
    EXPECT_EQ(argv.back(), "-U");
    EXPECT_EQ(calls.front()["env"]["PYTHONUTF8"], "1");
}

// The refusals and failures of an update: each leaves the mark free and writes no time, except a
// silent success, which logs an empty line and writes the time.
TEST_F(YtdlpUpdate, updateRefusalsAndFailures)
{
    ASSERT_TRUE(fake) << "python3 is needed";
    struct UpdateRow {
        char const* name;
        char const* scenario;
        std::string error;  // empty: success
        std::chrono::milliseconds limit = 60s;
    };
    // The order matters, as the rows share one host: the silent run succeeds and stores the time,
    // after which the check that nothing is stored would fail for any failing row placed behind
    // it. The hanging row's sentence stays the same although its limit here is 10 s. For a failed
    // run the "ERROR: " in front of the message is dropped.
    UpdateRow const rows[] = {
        {"failed run", R"({"update": {"stderr": "ERROR: Unable to write to the folder\n", "exit": 1}})",
         "Unable to write to the folder"},
        // Room for the stand-in to start its helper on a busy machine before the limit ends it.
        {"hanging run", R"({"update": {"sleep": 3600, "grandchild": true}})",
         "the yt-dlp update did not finish within 3 minutes", 10s},
        {"silent run", R"({"update": {}, "version": {"stdout": "1\n"}})", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        host->limits_.update = row.limit;
        fake->scenario(row.scenario);
        zorv::test::LogCapture log{"zorv_core::media::tools"};
        auto const status = update();
        if (row.error.empty()) {
            ASSERT_TRUE(status) << status.error();
            EXPECT_TRUE(log.has(spdlog::level::info, "yt-dlp update: ")) << log.dump();
            EXPECT_TRUE(host->stored("ytdlp_updated_at"));
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), row.error);
            EXPECT_FALSE(host->stored("ytdlp_updated_at"));
        }
        EXPECT_FALSE(tools::BUSY.load());
    }
    // The hanging run's group is gone with it, grandchild included.
    auto const grandchild = fake->grandchild();
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(zorv::test::eventually([&] { return !zorv::test::process_alive(*grandchild); }));
}

TEST_F(YtdlpUpdate, updateRefusesWhatIsNotOurs)
{
    ASSERT_TRUE(fake) << "python3 is needed";
    // Takes away the copy that the fixture installed, so that the lookup finds nothing at all.
    fs::remove(data / "bin" / "yt-dlp");
    auto const nothing = update();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "yt-dlp is not installed");

    auto elsewhere = zorv::test::FakeYtdlp::make(temp.path());
    // Makes the other copy reachable through the search path, so it is found but lies outside the
    // managed folder.
    host->places_.path_variable = temp.path().string();
    // Refused before the mark is looked at: another operation holding it changes nothing here.
    auto mark = tools::BusyMark::take();
    auto const foreign = update();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), elsewhere->program().string() +
                                   " was not installed by Zorv; update it the way it was installed (for Homebrew: "
                                   "brew upgrade yt-dlp)");
    // The refusal has to come before anything is started, so not even the version may have been
    // asked of the other copy.
    EXPECT_TRUE(elsewhere->calls().empty());

    // With a copy in bin again the lookup prefers it to the one on the search path. The ownership
    // check now passes, and the mark held since above is what stops the update.
    zorv::test::FakeYtdlp::make(data / "bin");
    auto const busy = update();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "yt-dlp is already being installed or updated");
}

// When the daily update starts: rows of the stored time against the host's clock.
TEST_F(YtdlpUpdate, dailyUpdateStartsOnceADay)
{
    ASSERT_TRUE(fake) << "python3 is needed";
    fake->scenario(R"({"update": {"stdout": "ok\n"}})");
    // Each world made in the loop starts its clock at the same value, so times worked out from
    // this host hold for those hosts too.
    std::int64_t const now = host->now_ms.load();
    std::int64_t const day = 86'400'000;
    struct DailyRow {
        char const* name;
        std::optional<std::string> stored;
        bool starts;
    };
    // The limit is inclusive: 86,340,000 ms ago does not start an update, 86,400,000 ms does. A
    // time in the future counts as recent, and text that is no number counts as never updated. The
    // last row is the smallest 64-bit value, where a plain subtraction from the clock would
    // overflow.
    DailyRow const rows[] = {
        {"never updated", std::nullopt, true},
        {"23 h 59 min ago", std::to_string(now - day + 60'000), false},
        {"24 h ago", std::to_string(now - day), true},
        {"in the future", std::to_string(now + 1000), false},
        {"not a number", "yesterday", true},
        {"with a plus sign", "+" + std::to_string(now - 1000), false},
        {"far in the past", "-9223372036854775808", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new world empties the key table and the record of runs, so the count of one update
        // below belongs to this row alone.
        UpdateWorld f;
        f.fake->scenario(R"({"update": {"stdout": "ok\n"}})");
        if (row.stored) f.host->kv_set("ytdlp_updated_at", *row.stored);
        auto settings = zorv_core::settings::Settings::defaults();
        settings.ytdlp_auto_update = true;

        // Returns the path at once and leaves a due update to run in the background, so the site's
        // download does not wait for it.
        auto const found = tools::ytdlp_for_site(f.host, settings);

        EXPECT_EQ(found, f.managed());
        if (row.starts) {
            // Checked without polling: the time is written before the call returns and not when
            // the update ends. This keeps a second call from starting another update meanwhile.
            EXPECT_EQ(f.host->stored("ytdlp_updated_at"), std::to_string(now));
            EXPECT_TRUE(zorv::test::eventually([&] { return f.update_calls().size() == 1; }));
            // Waits for the background update to let go of the mark before the world, its folder
            // and its host are destroyed at the end of the row.
            EXPECT_TRUE(zorv::test::eventually([] { return !tools::BUSY.load(); }));
        } else {
            EXPECT_EQ(f.host->stored("ytdlp_updated_at"), row.stored);
            EXPECT_TRUE(f.update_calls().empty());
        }
    }
}

// Off, or a yt-dlp that is not ours: nothing is read, written or run. A failed update logs once
// and is not tried again the same day.
TEST_F(YtdlpUpdate, dailyUpdateLeavesOtherCopiesAloneAndWaitsAfterAFailure)
{
    ASSERT_TRUE(fake) << "python3 is needed";
    auto settings = zorv_core::settings::Settings::defaults();
    settings.ytdlp_auto_update = false;
    tools::maybe_update_ytdlp(host, settings);
    // A count of 0 shows that the setting is looked at before the stored time.
    EXPECT_EQ(host->kv_reads(), 0);

    auto elsewhere = zorv::test::FakeYtdlp::make(temp.path());
    settings.ytdlp_auto_update = true;
    settings.ytdlp_path = elsewhere->program().string();
    EXPECT_EQ(tools::ytdlp_for_site(host, settings), elsewhere->program());
    // The table is still unread after a lookup with updates switched on, so whether the copy is
    // ours is settled before the time is considered.
    EXPECT_EQ(host->kv_reads(), 0);

    // An empty path brings the lookup back to the managed copy, whose update is now set to fail.
    settings.ytdlp_path.clear();
    fake->scenario(R"({"update": {"stderr": "ERROR: no network\n", "exit": 1}})");
    zorv::test::LogCapture log{"zorv_core::media::tools"};
    tools::maybe_update_ytdlp(host, settings);
    // The update runs in the background and its warning is the first line captured, so any line at
    // all means that it has reported.
    ASSERT_TRUE(zorv::test::eventually([&] { return !log.lines().empty(); }));
    EXPECT_TRUE(log.has(spdlog::level::warn, "yt-dlp background update failed: no network")) << log.dump();
    EXPECT_TRUE(zorv::test::eventually([] { return !tools::BUSY.load(); }));

    // One hour, 3,600,000 ms, is well below the 86,400,000 ms of a day. The time stored when the
    // failed update started still counts, so the next call does nothing and both the runs and the
    // log lines stay at one.
    host->now_ms += 3'600'000;
    tools::maybe_update_ytdlp(host, settings);
    EXPECT_EQ(update_calls().size(), 1U);
    EXPECT_EQ(log.lines().size(), 1U) << log.dump();
    EXPECT_TRUE(elsewhere->calls().empty());
}
