/*
 * Fills one download record with fixed, awkward values, so that a store or writer which drops,
 * trims or converts a member shows up when the results are compared.
 */
#include "tests/support/records.hpp"

namespace zorv::test {

using zorv_core::store::DownloadKind;
using zorv_core::store::DownloadRecord;
using zorv_core::store::DownloadStatus;
using zorv_core::store::WhenDoneAction;

DownloadRecord busy_record(std::uint64_t id)
{
    DownloadRecord r;
    r.id = id;
    r.url = "https://example.test/a b.zip";
    r.final_url = "";
    r.file_name = "a \"b\".zip";
    r.save_dir = "/home/u/Downloads";
    // The largest 64-bit unsigned value, 2^64 - 1, which a signed integer or a double cannot hold
    // exactly.
    r.size = 18446744073709551615ULL;
    r.downloaded = 1024;
    r.status = DownloadStatus::processing;
    r.error = "line1\nline2";
    r.resumable = false;
    r.max_connections = 32;
    r.category = "compressed";
    r.queue_id = "main";
    // The two escaped bytes are one accented letter in UTF-8.
    r.description = "caf\xC3\xA9";
    r.referer = "https://example.test/";
    r.page_url = "https://example.test/page";
    r.cookies = "a=1; b=2";
    r.user_agent = "";
    // The same name twice, in order: storing headers in a map by name would lose one.
    r.headers = {{"X-A", "1"}, {"X-A", "2"}};
    r.post_data = "q=1";
    r.user = "me";
    r.kind = DownloadKind::dash;
    r.mime = "application/zip";
    r.etag = "\"abc\"";
    r.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    // A negative time shows whether the sign survives.
    r.added_at = -5;
    r.last_try_at = 1700000000000;
    r.completed_at = 0;
    r.speed_limit = 0;
    r.completion = {.show_complete_dialog = false, .action = WhenDoneAction::hibernate, .force = true};
    r.media_variant = "v1";
    r.media_audio = "a1";
    r.media_label = "1080p";
    r.media_audio_only = true;
    r.name_locked = true;
    r.temp_path = "/home/u/Downloads/a.zip.zorvpart";
    // The largest 32-bit unsigned value, which would turn negative in a signed 32-bit column or
    // variable.
    r.queue_failures = 4294967295u;
    r.play_while_downloading = true;
    return r;
}

}  // namespace zorv::test
