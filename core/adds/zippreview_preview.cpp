// The preview of a stored download: which bytes the listing reads from where.
#include "core/adds/sources.hpp"
#include "core/adds/zippreview.hpp"
#include "core/base/local_names.hpp"
#include "core/http/wetransfer.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/pac/load.hpp"
#include "platform/os_error.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

namespace zorv_core::zippreview {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An empty size means the answer named none; preview then gives up unless the download is already
// complete.
struct Probed {
    std::optional<std::uint64_t> size;
    bool resumable = false;
};

// The first answer of the source, its body dropped; the source keeps what it learnt for the
// ranged reads that follow.
rt::Task<zorv::Expected<Probed>> probe(std::shared_ptr<http_source::RangeSource> source)
{
    auto answer = co_await source->open();
    if (!answer) co_return zorv::unexpected(adds::resume_error_text(answer.error()));
    answer->body.reset();
    source->update(answer->size, *answer);
    co_return Probed{.size = answer->size, .resumable = answer->ranges};
}

// Races the probe against a timer, and whichever finishes first cancels the other. A probe that
// returns an error counts as finished too, so its message comes through at once instead of after
// the limit.
rt::Task<zorv::Expected<Probed>> probe_within(std::shared_ptr<http_source::RangeSource> source,
                                              std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, limit};
    auto work = probe(std::move(source));
    auto result = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    // Index 0 holds the probe's result; index 1 means the timer fired first.
    if (result.index() == 1) co_return zorv::unexpected(std::string{"the server did not answer within 30 seconds"});
    co_return std::move(std::get<0>(result));
}

bool is_stream(store::DownloadKind kind)
{
    // Anything but http and ftp counts as a stream, so a kind added to the enum is refused by
    // preview until it is listed here.
    return kind != store::DownloadKind::http && kind != store::DownloadKind::ftp;
}

}  // namespace

// A completed download is read from its saved file alone, any other from its partial file plus,
// where the server allows ranges, the network. downloads and segments are held by reference across
// the waits, so both must outlive the task.
rt::Task<zorv::Expected<ZipListing>> preview(std::shared_ptr<manager::SettingsInForce const> settings_in_force,
                                             manager::Downloads& downloads, store::SegmentReader& segments,
                                             manager::SourceContext sources, std::uint64_t id, PreviewOptions options)
{
    auto record = downloads.get_download(id);
    if (!record) co_return zorv::unexpected(std::string{"no such download"});
    if (is_stream(record->kind)) co_return zorv::unexpected(std::string{"video streams are not ZIP archives"});

    if (record->status == store::DownloadStatus::completed) {
        auto const target = manager::save_path(*record);
        std::error_code error;
        auto const size = fs::file_size(target, error);
        if (error) {
            co_return zorv::unexpected(
                fmt::format("cannot open {}: {}", target.string(), zorv_platform::os_error_text(error.value())));
        }
        // The source lives in this coroutine's frame, so the listing is awaited here; handing back
        // the unawaited task would leave it reading a destroyed object.
        FileSource file{target, size};
        co_return co_await read_listing(file);
    }

    auto const settings = settings_in_force->settings();
    adds::SourceContext const context{
        .clients = sources.clients, .credentials = sources.credentials, .pac = pac::loader()};
    // A copy, since a share link may replace its address below while record still supplies the
    // stored size, flags and temp path.
    auto request_record = *record;
    if (auto link = wetransfer::parse_link(record->url, options.transfer_domain)) {
        auto make_client = [settings_in_force, sources, settings] {
            return http::client_for_url(*sources.clients, settings, adds::proxy_password_lookup(sources.credentials));
        };
        auto client = co_await rt::blocking(std::move(make_client));
        if (!client) co_return zorv::unexpected(std::move(client.error()));
        auto resolved = co_await wetransfer::resolve(std::move(*client), std::move(*link));
        if (!resolved) co_return zorv::unexpected(std::move(resolved.error()));
        if (!record->name_locked) {
            // The stored download takes the service's name; this preview keeps its own copy.
            auto rename = [settings_in_force, &downloads, id,
                           name = local_names::sanitize_file_name(resolved->file_name)] {
                downloads.lock_file_name(id, name);
            };
            co_await rt::blocking(std::move(rename));
        }
        request_record.url = resolved->url;
        // The stored final address and cookies belong to the share link, so they are not sent
        // along with the resolved address.
        request_record.final_url.reset();
        request_record.cookies.reset();
    }
    auto make_source = [context, request_record, settings] {
        return adds::request_for_download(context, request_record, settings);
    };
    auto source = co_await rt::blocking(std::move(make_source));
    if (!source) co_return zorv::unexpected(std::move(source.error()));

    std::optional<std::uint64_t> size = record->size;
    bool resumable = record->resumable.value_or(false);
    // One missing value is enough to ask the server, and the answer then replaces both: with a
    // stored size of 1000 but no resumable flag, the size too is taken from the probe, even when
    // it comes back empty.
    if (!record->size || !record->resumable) {
        auto probed = co_await probe_within(*source, options.probe_limit);
        if (!probed) co_return zorv::unexpected(std::move(probed.error()));
        size = probed->size;
        resumable = probed->resumable;
    }
    if (!size) {
        co_return zorv::unexpected(std::string{
            "the server does not tell the file size, so the archive's contents can't be listed before the download "
            "finishes"});
    }

    auto find_part = [settings_in_force, &segments, id,
                      temp = record->temp_path]() -> std::optional<PartialSource::FilePart> {
        std::error_code error;
        // Without a partial file the listing has only the network to read from. The error_code
        // overload turns a failed check into false instead of an exception.
        if (!temp || !fs::is_regular_file(*temp, error)) return std::nullopt;
        auto const rows = segments.load_segments(static_cast<std::int64_t>(id));
        return PartialSource::FilePart{.path = *temp, .present = present_ranges(rows)};
    };
    auto part = co_await rt::blocking(std::move(find_part));
    std::unique_ptr<HttpRangeSource> remote;
    // The source is moved away only here, after the probe has used it. Without range support
    // remote stays null, and partial can serve only what is already on disk.
    if (resumable) remote = std::make_unique<HttpRangeSource>(std::move(*source), *size);
    PartialSource partial{*size, std::move(part), std::move(remote)};
    auto listing = co_await read_listing(partial);
    // This matches the wording of the reader's error, so a change to that text must be made here
    // as well.
    if (!listing && !partial.has_http() && listing.error().find("not downloaded yet") != std::string::npos) {
        co_return zorv::unexpected(std::string{
            "this server does not support partial requests, so the archive's contents can be listed only after the "
            "download finishes"});
    }
    co_return listing;
}

}  // namespace zorv_core::zippreview
