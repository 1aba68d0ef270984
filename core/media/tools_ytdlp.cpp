// The program's own copy of yt-dlp: its status, the install from the release folder, the update
// through "-U" and the daily update. Map of the file:
//   - the busy mark and the status record;
//   - the checksum list: its fetch and its reading;
//   - the download of the program file, hashed while it streams into a temporary beside the
//     target, renamed into place only when its digest matches;
//   - install, update and the daily update on top.
//
// Outside data here is the release server's answers: the checksum list is read up to
// `MaxChecksumListBytes` within the caller's limit, the program file is bounded by the stall limit
// per piece (its size is whatever the release publishes; the digest decides whether it is kept).
#include "core/media/tools.hpp"

#include "core/base/charset.hpp"
#include "core/base/json_codecs.hpp"
#include "core/base/text.hpp"
#include "core/http/source.hpp"
#include "core/media/site.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "zorv/build_config.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <system_error>

namespace zorv_core::media::tools {

namespace {

namespace asio = boost::asio;
namespace http = zorv_core::http;
namespace rt = zorv_core::rt;
namespace text = zorv_core::text;
namespace settings = zorv_core::settings;

spdlog::logger& ytdlp_tools_log() { return *zorv::log::logger<"zorv_core::media::tools">(); }

constexpr std::string_view BusyText = "yt-dlp is already being installed or updated";
// Appended to the release folder's address; the signature is fetched from the same address with
// ".sig" behind it.
constexpr std::string_view ChecksumListName = "SHA2-256SUMS";
// A release's checksum list names a few dozen files; anything far larger is not one.
constexpr std::size_t MaxChecksumListBytes = 1024 * 1024;
// The daily update's interval.
constexpr std::int64_t UpdateIntervalMs = 86'400'000;

using Clock = std::chrono::steady_clock;

// The result type cannot be deduced from a sentence, so callers spell it out; this keeps the
// co_return lines of differently typed tasks alike.
template <class T>
zorv::Expected<T> tool_failure(std::string sentence)
{
    return zorv::unexpected(std::move(sentence));
}

// 64 digits are the 32 bytes of a SHA-256. Both letter cases pass, so whoever compares the text
// has to lower it first, as checksum_for() and download_ytdlp() do.
bool is_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return text::hex_value(c) >= 0; });
}

// The value of the charset parameter of a Content-Type; empty when it names none.
std::string content_type_charset(std::string_view content_type)
{
    auto rest = content_type;
    while (true) {
        // The first round skips the media type, and each later one moves past one more semicolon,
        // so the `continue` lines below still make progress. For `text/plain; charset="UTF-8"` the
        // result is UTF-8.
        auto const semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) return {};
        rest.remove_prefix(semicolon + 1);
        auto parameter = text::trim_spaces(rest.substr(0, rest.find(';')));
        auto const equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (text::ascii_lower(text::trim_spaces(parameter.substr(0, equals))) != "charset") continue;
        auto value = text::trim_spaces(parameter.substr(equals + 1));
        // The size test keeps a lone quote, which is both front and back, from being taken for a
        // quoted value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string{value};
    }
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> white_space_fields(std::string_view line)
{
    // The fields are views into `line`. `start` is set while a field is open: for "ab  cd" it is
    // 0, then empty from the first space, then 4, and "cd" is added after the loop.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    std::optional<std::size_t> start;
    while (at < line.size()) {
        auto const unit = text::decode_utf8(line, at);
        // Bytes that are not valid UTF-8 count as part of a field, so a damaged name stays in one
        // piece and simply matches nothing.
        bool const space = unit.valid && text::is_white_space(unit.code_point);
        if (space && start) {
            fields.push_back(line.substr(*start, at - *start));
            start.reset();
        } else if (!space && !start) {
            start = at;
        }
        // The loop relies on each decoded unit being at least one byte long.
        at += unit.length;
    }
    if (start) fields.push_back(line.substr(*start));
    return fields;
}

// A running SHA-256 over OpenSSL's digest context.
class ToolDigest {
public:
    ToolDigest() : context_{EVP_MD_CTX_new()}
    {
        // Throwing here means that a constructed object has a ready context, so add() and hex()
        // need no test for null.
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void add(std::span<char const> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    // 64 lower-case hexadecimal digits.
    std::string hex()
    {
        // Finishing the digest ends the context's use: hex() may be called once, after the last
        // add().
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
        std::string out;
        // The width of two keeps leading zeros: the byte 0x0A becomes "0a". Without it the text
        // could be shorter than 64 digits and fail the comparison with the published one.
        for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// The temporary of a download, deleted on every way out (an abandoned task included) unless it
// was renamed into place.
class ToolTemporary {
public:
    explicit ToolTemporary(fs::path path) : path_{std::move(path)} {}
    // Two copies would each delete the same path, so the guard stays with the scope that made it.
    ToolTemporary(ToolTemporary const&) = delete;
    ToolTemporary& operator=(ToolTemporary const&) = delete;
    // The error_code form of remove() is used because a destructor must not throw; a file that was
    // never created is no problem either.
    ~ToolTemporary()
    {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    fs::path const& path() const { return path_; }
    // To be called after the rename. An empty path is the mark for "nothing to delete".
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

std::string tool_os_text(std::error_code const& error) { return zorv_platform::os_error_text(error.value()); }

// The last line of `text` that is not blank, trimmed.
std::string last_non_blank_line(std::string_view text)
{
    std::string_view last;
    while (!text.empty()) {
        auto const end = text.find('\n');
        // When there is no further newline, `end` is npos and substr() takes the rest, so a last
        // line without a newline counts too. Text with blank lines alone gives an empty string.
        auto const line = text::trim_white_space(text.substr(0, end));
        if (!line.empty()) last = line;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::string{last};
}

// Writes milliseconds as decimal text, the form stored_refresh_time() reads back. It touches the
// host's store, so the tasks below run it through rt::blocking.
void store_refresh_time(ToolHost& host)
{
    host.kv_set(std::string{YtdlpUpdatedAt}, std::to_string(host.unix_now_ms()));
}

// The stored time of the last refresh; 0 when missing or not a signed decimal number exactly.
std::int64_t stored_refresh_time(std::optional<std::string> const& text)
{
    // The 0 returned for missing or unreadable text looks like a refresh long ago, so on a normal
    // clock the next daily check finds an update due.
    if (!text) return 0;
    std::string_view digits{*text};
    // from_chars reads a "-" but not a "+".
    if (digits.starts_with('+')) {
        // With the plus removed from "+-5" from_chars would accept the rest, so a second sign is
        // refused by hand.
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return 0;
    }
    std::int64_t value = 0;
    auto const* const end = digits.data() + digits.size();
    auto const [stop, error] = std::from_chars(digits.data(), end, value);
    // `stop` must reach the end, or "12x" would pass as 12. A number too large for 64 bits sets
    // `error` and also ends as 0.
    if (digits.empty() || error != std::errc{} || stop != end) return 0;
    return value;
}

rt::Task<zorv::Expected<std::shared_ptr<http::Client const>>> client_of(std::shared_ptr<ToolHost> host)
{
    // A copy of the host's settings; the change below holds for this client alone.
    auto settings = host->settings();
    // Whatever the downloads may accept: the program Zorv runs for every video comes through this
    // client, so a certificate error always ends the fetch.
    settings.ignore_cert_errors = false;
    // The job owns the host pointer and the settings, so it does not depend on this coroutine's
    // frame while it runs elsewhere.
    auto make = [host, settings = std::move(settings)] { return host->http_client(settings); };
    co_return co_await rt::blocking(std::move(make));
}

rt::Task<std::optional<fs::path>> find_ytdlp(std::shared_ptr<ToolHost> host, settings::Settings settings)
{
    // Wraps the search in a blocking job for the coroutines. maybe_update_ytdlp() and
    // ytdlp_for_site() are no coroutines and call ensure_ytdlp() directly.
    auto find = [host, settings = std::move(settings)] {
        return site_task::ensure_ytdlp(host->data_dir(), settings, host->places());
    };
    co_return co_await rt::blocking(std::move(find));
}

// The daily update's steps after the program was found.
void maybe_update_found(std::shared_ptr<ToolHost> const& host, fs::path const& found)
{
    // A copy that Zorv did not install is left to whatever installed it; update_ytdlp() would
    // refuse it anyway.
    if (!is_managed(host->data_dir(), found)) return;
    auto const stored = stored_refresh_time(host->kv_get(std::string{YtdlpUpdatedAt}));
    // Raising a clock before 1970 to 0 keeps the subtraction below in range. With now =
    // 100,000,000 the bound is 13,600,000: a stored 13,600,000 is due, 13,600,001 is not. A stored
    // time in the future counts as recent, so no update starts.
    auto const now = std::max<std::int64_t>(host->unix_now_ms(), 0);
    // now - stored < interval, written so that no stored value can overflow it.
    if (stored > now - UpdateIntervalMs) return;
    // Noted before the update runs: a failing update is not tried again within the day.
    host->kv_set(std::string{YtdlpUpdatedAt}, std::to_string(now));
    // update_ytdlp() looks for the program again and takes the busy mark itself. If an install won
    // the mark in the meantime, the result is a logged warning and nothing else, since no caller
    // waits for this task.
    auto update = [host]() -> rt::Task<> {
        auto result = co_await update_ytdlp(host);
        if (!result) ytdlp_tools_log().warn("yt-dlp background update failed: {}", result.error());
    };
    host->runtime().spawn(std::move(update));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The busy mark and the status

std::atomic<bool> BUSY{false};

std::optional<BusyMark> BusyMark::take()
{
    // exchange() tests and sets in one step, so of two callers at the same moment exactly one sees
    // false and gets the mark. The loser leaves the flag alone, as it belongs to the winner.
    if (BUSY.exchange(true)) return std::nullopt;
    BusyMark mark;
    mark.held_ = true;
    // Moving hands `held_` over, so the local mark's destructor clears nothing.
    return std::optional<BusyMark>{std::move(mark)};
}

// The source must stop holding, or its destructor would clear BUSY while the new owner is still at
// work.
BusyMark::BusyMark(BusyMark&& other) noexcept : held_{std::exchange(other.held_, false)} {}

BusyMark::~BusyMark() { release(); }

void BusyMark::release() noexcept
{
    // Clears the flag at most once per mark. After an early release the destructor does nothing,
    // so it cannot clear a mark that another task has taken since.
    if (std::exchange(held_, false)) BUSY.store(false);
}

std::string serialize_tool_status(ToolStatus const& status) { return zorv_core::json::to_text(status); }

YtdlpSource YtdlpSource::build()
{
    // The signing key is hexadecimal text here; fetch_signed_checksums() decodes it before use.
    return {.release_base = zorv::build::YtdlpReleaseBase,
            .asset_name = zorv::build::YtdlpAssetName,
            .program_address = zorv::build::YtdlpProgramAddress,
            .signing_key = zorv::build::YtdlpSigningKey};
}

rt::Task<ToolStatus> ytdlp_status(std::shared_ptr<ToolHost> host)
{
    ToolStatus status;
    // When no program is found, path and version keep their defaults and the busy flag is still
    // filled in.
    auto const found = co_await find_ytdlp(host, host->settings());
    if (found) {
        status.found = true;
        // A path may hold bytes that are not UTF-8, while the status is meant to be serialized as
        // JSON text.
        status.path = text::utf8_lossy(found->string());
        // Asks the program itself, within its own time limit. install_ytdlp() takes a missing
        // version as the sign that the program does not start.
        status.version =
            co_await site::ytdlp_version(*found, site::run_parent(host->data_dir()), host->limits().version);
        status.managed = is_managed(host->data_dir(), *found);
    }
    // A snapshot taken last. A caller that still holds the busy mark would see its own work
    // reported here, so install and update release theirs first.
    status.busy = BUSY.load();
    co_return status;
}

// ---------------------------------------------------------------------------------------------
// The checksum list

std::optional<std::string> checksum_for(std::string_view list, std::string_view name)
{
    while (!list.empty()) {
        auto const end = list.find('\n');
        auto line = list.substr(0, end);
        // The list is advanced before the line is examined, so every `continue` below moves on to
        // the next line.
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A line is a digest, white space and a file name, which may carry a "*" for binary mode.
        // The second field alone is compared, so a name containing white space cannot match.
        auto const fields = white_space_fields(line);
        if (fields.size() < 2) continue;
        auto file = fields[1];
        while (file.starts_with('*')) file.remove_prefix(1);
        // A line with the right name but an unusable digest is passed over and the search goes on;
        // the first usable match wins.
        if (file != name || !is_hex_digest(fields[0])) continue;
        return text::ascii_lower(fields[0]);
    }
    return std::nullopt;
}

namespace {

// One small file of the release folder, whole, as the server sent it.
struct ReleaseFile {
    // Kept as raw bytes because the signature covers exactly these; decoding to text comes later.
    std::string body;
    std::optional<std::string> content_type;
};

rt::Task<zorv::Expected<ReleaseFile>> fetch_release_file(std::shared_ptr<http::Client const> client,
                                                         std::string address, std::size_t max_bytes,
                                                         std::string_view what)
{
    // `what` is a view used in messages after suspensions, so it must outlive the task; the
    // callers pass literals.
    http::Request request{.url = std::move(address)};
    auto answer = co_await client->send(std::move(request));
    if (!answer)
        co_return tool_failure<ReleaseFile>(
            fmt::format("cannot reach the yt-dlp download server: {}", answer.error().message));
    // Without this test an error page's body would be read as the file.
    if (answer->status() < 200 || answer->status() > 299) {
        co_return tool_failure<ReleaseFile>(fmt::format("the yt-dlp download server answered {}",
                                                        zorv_core::http_source::status_text(answer->status())));
    }
    ReleaseFile file;
    if (auto const type = answer->header("content-type")) file.content_type = std::string{*type};
    while (true) {
        // The caller bounds the whole fetch; this only keeps one wait from being endless.
        auto chunk = co_await answer->next_chunk(std::chrono::hours{1});
        if (!chunk) co_return tool_failure<ReleaseFile>(chunk.error().message);
        // An empty chunk marks the end of the body, as it does in receive_program().
        if (chunk->empty()) break;
        // Tested before appending, so the body stays within the limit: exactly `max_bytes` is
        // accepted, one byte more is refused and nothing of that chunk is stored.
        if (file.body.size() + chunk->size() > max_bytes) {
            co_return tool_failure<ReleaseFile>(fmt::format("the yt-dlp {} is larger than {} bytes", what, max_bytes));
        }
        file.body.append(chunk->data(), chunk->size());
    }
    co_return file;
}

std::string release_file_text(ReleaseFile const& file)
{
    return zorv_core::charset::decode(file.body,
                                      file.content_type ? content_type_charset(*file.content_type) : std::string{});
}

// The checksum list, checked against its signature by the source's key, as text.
rt::Task<zorv::Expected<std::string>> fetch_signed_checksums(std::shared_ptr<http::Client const> client,
                                                             YtdlpSource source)
{
    auto const list_address = source.release_base + "/" + std::string{ChecksumListName};
    // The client is passed as a copy of the shared pointer, since the second fetch needs it too.
    auto list = co_await fetch_release_file(client, list_address, MaxChecksumListBytes, "checksum list");
    if (!list) co_return tool_failure<std::string>(std::move(list.error()));
    // Bounded by the limit that check_signature() applies to its input.
    auto signature =
        co_await fetch_release_file(client, list_address + ".sig", MaxSignatureBytes, "checksum list's signature");
    if (!signature) co_return tool_failure<std::string>(std::move(signature.error()));
    auto const key = bytes_from_hex(source.signing_key);
    if (!key) co_return tool_failure<std::string>("the build has no usable key for the yt-dlp checksum list");
    // The check runs on the body as sent. Decoding first could change bytes, and a genuine
    // signature would no longer match.
    if (auto checked = check_signature(list->body, signature->body, *key); !checked) {
        co_return tool_failure<std::string>(
            fmt::format("the yt-dlp checksum list is not signed by the yt-dlp project ({})", checked.error()));
    }
    // Reached after the signature held, so the text install_ytdlp() searches for its digest comes
    // from verified bytes.
    co_return release_file_text(*list);
}

}  // namespace

rt::Task<zorv::Expected<std::string>> fetch_checksums(std::shared_ptr<http::Client const> client,
                                                      std::string release_base)
{
    // Shares the fetch, the size limit and the decoding with fetch_signed_checksums(), but takes
    // no key. install_ytdlp() uses the signed variant.
    auto list = co_await fetch_release_file(std::move(client), release_base + "/" + std::string{ChecksumListName},
                                            MaxChecksumListBytes, "checksum list");
    if (!list) co_return tool_failure<std::string>(std::move(list.error()));
    co_return release_file_text(*list);
}

// "yt-dlp" becomes "yt-dlp.download". The name is fixed, so two downloads at once would write the
// same file; the caller has to hold the busy mark, as install_ytdlp() does.
std::string download_temp_name(std::string_view name) { return fmt::format("{}.download", name); }

// ---------------------------------------------------------------------------------------------
// The download

namespace {

// The part of the download after the server answered: from the temporary's creation on, every
// failure deletes the temporary (the guard) and is logged by the caller.
rt::Task<zorv::Expected<void>> receive_program(std::shared_ptr<ToolHost> host, http::Response response, fs::path target,
                                               std::string digest)
{
    ToolLimits const limits = host->limits();
    // Stays empty when the server sends no content-length. It feeds the progress reports alone;
    // the end of the download is told by the empty chunk.
    std::optional<std::uint64_t> total;
    if (auto length = response.header("content-length")) total = text::parse_digits<std::uint64_t>(*length);

    // In the target's own folder, so that the rename below stays within one file system. The guard
    // exists before the file is opened, so a failure from there on cleans up.
    ToolTemporary temporary{target.parent_path() / download_temp_name(target.filename().string())};
    auto open = [path = temporary.path()] {
        // Truncating discards what an earlier, killed download may have left under the same name.
        return zorv_platform::File::open(path, {.write = true, .create = true, .truncate = true});
    };
    auto opened = co_await rt::blocking(std::move(open));
    if (!opened) {
        co_return tool_failure<void>(fmt::format("cannot write {}: {}", temporary.path().string(), opened.error()));
    }
    // Shared with the blocking jobs: a job that runs on after this task was dropped still owns it.
    auto file = std::make_shared<zorv_platform::File>(std::move(*opened));

    ToolDigest sha;
    std::uint64_t received = 0;
    // Set one second back so that the first chunk is reported at once when the interval is a
    // second or less.
    auto last_event = Clock::now() - std::chrono::seconds{1};
    while (true) {
        // The stall limit starts anew for every chunk: a slow download may take as long as it
        // needs while data keeps coming.
        auto chunk = co_await response.next_chunk(limits.stall);
        if (!chunk) {
            if (chunk.error().kind == http::ErrorKind::timed_out) co_return tool_failure<void>("the download stalled");
            co_return tool_failure<void>(fmt::format("download interrupted: {}", chunk.error().message));
        }
        if (chunk->empty()) break;
        sha.add(*chunk);
        // The bytes are copied into the job, because the chunk dies with this task while the job
        // may still be writing.
        auto write = [file, bytes = std::string{chunk->data(), chunk->size()}, at = received] {
            return file->write_all_at(bytes, at);
        };
        // Waiting for each write before asking for the next chunk keeps one chunk in memory at a
        // time and makes `received` the right offset for the next write.
        auto written = co_await rt::blocking(std::move(write));
        if (!written) co_return tool_failure<void>(std::move(written).error());
        received += chunk->size();
        // Limits reports to one per interval, however small the chunks are.
        if (Clock::now() - last_event >= limits.progress_interval) {
            host->tool_progress(received, total);
            last_event = Clock::now();
        }
    }
    // Closed explicitly and before the rename, so that an error which shows up on closing fails
    // the download instead of leaving an incomplete program in place.
    auto close = [file] { return file->close(); };
    if (auto closed = co_await rt::blocking(std::move(close)); !closed)
        co_return tool_failure<void>(std::move(closed).error());

    auto const got = sha.hex();
    // Both sides are lower case: hex() writes it so and download_ytdlp() lowers the expected
    // digest.
    if (got != digest) {
        co_return tool_failure<void>(
            fmt::format("the download does not match its published checksum (got {}, expected {})", got, digest));
    }
    // The permissions (rwxr-xr-x) are set before the rename, so the program does not appear under
    // its final name without being executable. The rename replaces an existing program; if either
    // step fails, the old one stays.
    auto install = [from = temporary.path(), target]() -> std::error_code {
        std::error_code error;
        fs::permissions(from,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::replace, error);
        if (!error) fs::rename(from, target, error);
        return error;
    };
    if (auto error = co_await rt::blocking(std::move(install))) {
        co_return tool_failure<void>(fmt::format("cannot install {}: {}", target.string(), tool_os_text(error)));
    }
    // The temporary's name no longer belongs to this download, so the guard must let go of it.
    temporary.keep();
    // A last report outside the interval limit, with the total as the received count; without a
    // content-length it carries 0 and an empty total.
    host->tool_progress(total.value_or(0), total);
    co_return zorv::Expected<void>{};
}

}  // namespace

rt::Task<zorv::Expected<void>> download_ytdlp(std::shared_ptr<ToolHost> host, std::string address, std::string digest)
{
    // Refused before any network or disk work: without a digest the result could not be judged.
    // This function does not take the busy mark; that is the caller's part.
    if (!is_hex_digest(digest)) co_return tool_failure<void>("no usable checksum for yt-dlp");
    digest = text::ascii_lower(digest);
    auto client = co_await client_of(host);
    if (!client) co_return tool_failure<void>(std::move(client.error()));

    auto const data_dir = host->data_dir();
    auto const folder = bin_dir(data_dir);
    auto make_folder = [folder] {
        std::error_code error;
        // A folder that already exists is no error for create_directories(), so repeated installs
        // pass.
        fs::create_directories(folder, error);
        return error;
    };
    if (auto error = co_await rt::blocking(std::move(make_folder))) {
        co_return tool_failure<void>(fmt::format("cannot create {}: {}", folder.string(), tool_os_text(error)));
    }

    using namespace asio::experimental::awaitable_operators;
    http::Request request{.url = std::move(address)};
    // This limit covers the wait for the server's answer, not the body, which has the stall limit
    // per chunk in receive_program().
    asio::steady_timer timer{co_await asio::this_coro::executor, host->limits().answer};
    auto send = (*client)->send(std::move(request));
    auto expiry = timer.async_wait(asio::use_awaitable);
    // The first to finish wins and the other is cancelled, so a timeout also ends the request.
    // Index 1 is the timer.
    auto raced = co_await (std::move(send) || std::move(expiry));
    if (raced.index() == 1) co_return tool_failure<void>("the download server did not answer");
    // A reference into `raced`, whose response is moved out further down; it must not be used for
    // the body afterwards.
    auto& answer = std::get<0>(raced);
    if (!answer)
        co_return tool_failure<void>(fmt::format("cannot reach the download server: {}", answer.error().message));
    if (answer->status() < 200 || answer->status() > 299) {
        co_return tool_failure<void>(
            fmt::format("the download server answered {}", zorv_core::http_source::status_text(answer->status())));
    }

    auto const target = managed_ytdlp(data_dir);
    auto received = co_await receive_program(host, std::move(*answer), target, digest);
    // Failures up to here went back to the caller without a log line; those of the transfer itself
    // are logged as well.
    if (!received) {
        ytdlp_tools_log().warn("yt-dlp install failed: {}", received.error());
        co_return received;
    }
    // Noted after success alone. A fresh install thereby counts as a refresh, and the daily update
    // leaves it alone for a day.
    auto note = [host] { store_refresh_time(*host); };
    co_await rt::blocking(std::move(note));
    ytdlp_tools_log().info("yt-dlp written to {}", target.string());
    co_return zorv::Expected<void>{};
}

// ---------------------------------------------------------------------------------------------
// Install, update, daily update

rt::Task<zorv::Expected<ToolStatus>> install_ytdlp(std::shared_ptr<ToolHost> host)
{
    // Held across the list and the download. Every early co_return below gives the mark back
    // through its destructor.
    auto mark = BusyMark::take();
    if (!mark) co_return tool_failure<ToolStatus>(std::string{BusyText});
    auto const source = host->source();
    auto client = co_await client_of(host);
    if (!client) co_return tool_failure<ToolStatus>(std::move(client.error()));

    using namespace asio::experimental::awaitable_operators;
    // One limit for the list and its signature together, since the race below covers the whole
    // task that fetches both.
    asio::steady_timer timer{co_await asio::this_coro::executor, host->limits().checksums};
    auto fetch = fetch_signed_checksums(std::move(*client), source);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(fetch) || std::move(expiry));
    if (raced.index() == 1)
        co_return tool_failure<ToolStatus>("the yt-dlp download server did not send the checksum list");
    auto& list = std::get<0>(raced);
    if (!list) co_return tool_failure<ToolStatus>(std::move(list.error()));

    // The digest is looked up by the asset's name in the signed list and then binds the download:
    // a program with other content fails the comparison in receive_program().
    auto digest = checksum_for(*list, source.asset_name);
    if (!digest)
        co_return tool_failure<ToolStatus>(fmt::format("the release lists no checksum for {}", source.asset_name));
    auto downloaded = co_await download_ytdlp(host, source.program_address, std::move(*digest));
    if (!downloaded) co_return tool_failure<ToolStatus>(std::move(downloaded).error());
    // Released before the status is read, or the returned status would call the finished install
    // busy.
    mark->release();

    auto status = co_await ytdlp_status(host);
    // The program stays in place in this case; a file with the right digest may still fail to run
    // on this system.
    if (!status.version) co_return tool_failure<ToolStatus>("yt-dlp was installed but does not start");
    ytdlp_tools_log().info("installed yt-dlp {}", *status.version);
    co_return status;
}

rt::Task<zorv::Expected<ToolStatus>> update_ytdlp(std::shared_ptr<ToolHost> host)
{
    // The search and the ownership test come before the mark, so a missing or foreign program is
    // reported as such even while an install is running.
    auto const found = co_await find_ytdlp(host, host->settings());
    if (!found) co_return tool_failure<ToolStatus>("yt-dlp is not installed");
    if (!is_managed(host->data_dir(), *found)) {
        co_return tool_failure<ToolStatus>(fmt::format(
            "{} was not installed by Zorv; update it the way it was installed (for Homebrew: brew upgrade yt-dlp)",
            text::utf8_lossy(found->string())));
    }
    // From here to the explicit release every failure returns the mark through its destructor.
    auto mark = BusyMark::take();
    if (!mark) co_return tool_failure<ToolStatus>(std::string{BusyText});

    auto command = co_await site::prepare_ytdlp(*found, {}, site::run_parent(host->data_dir()));
    if (!command) co_return tool_failure<ToolStatus>(command.error().display());
    // Added behind the arguments that prepare_ytdlp() set up. yt-dlp then replaces its own file,
    // so none of the download code above is involved.
    command->options.argv.emplace_back("-U");
    auto outcome = co_await site::run_ytdlp(std::move(*command), host->limits().update);
    // The outcome is a variant: the timeout and the error are handled first, which is what lets
    // std::get below take the process output without a test. The sentence spells out the limit, so
    // it has to change together with `limits().update`.
    if (std::holds_alternative<site::TimedOut>(outcome)) {
        co_return tool_failure<ToolStatus>("the yt-dlp update did not finish within 3 minutes");
    }
    if (auto const* error = std::get_if<records::MediaError>(&outcome))
        co_return tool_failure<ToolStatus>(error->display());
    auto const& output = std::get<site::ProcessOutput>(outcome);
    // The newline keeps the last line of the output from running into the first line of the
    // errors. As the errors come second, the log line below shows their last line if there is one.
    auto const combined = text::utf8_lossy(output.out) + "\n" + text::utf8_lossy(output.err);
    // A run that ended with a nonzero status leaves the stored refresh time untouched here; for
    // the daily update it was already noted before the start.
    if (output.status != 0) co_return tool_failure<ToolStatus>(site::ytdlp_error(combined).display());

    ytdlp_tools_log().info("yt-dlp update: {}", last_non_blank_line(combined));
    auto note = [host] { store_refresh_time(*host); };
    co_await rt::blocking(std::move(note));
    // As in install_ytdlp(), released first so that the status does not report this update as
    // running.
    mark->release();
    co_return co_await ytdlp_status(host);
}

void maybe_update_ytdlp(std::shared_ptr<ToolHost> const& host, settings::Settings const& settings)
{
    // Reading BUSY is just a shortcut that saves the search; the binding claim is made by
    // update_ytdlp() when it takes the mark.
    if (!settings.ytdlp_auto_update || BUSY.load()) return;
    auto const found = site_task::ensure_ytdlp(host->data_dir(), settings, host->places());
    if (found) maybe_update_found(host, *found);
}

std::optional<fs::path> ytdlp_for_site(std::shared_ptr<ToolHost> const& host, settings::Settings const& settings)
{
    // Unlike in maybe_update_ytdlp() the search runs in any case, because the caller needs the
    // path. The settings and the busy flag decide merely whether a background update is
    // considered, and the path is returned without waiting for it.
    auto found = site_task::ensure_ytdlp(host->data_dir(), settings, host->places());
    if (found && settings.ytdlp_auto_update && !BUSY.load()) maybe_update_found(host, *found);
    return found;
}

}  // namespace zorv_core::media::tools
