// The road a download takes, from its record: the kind decides, except that an ftp:// address
// (in any case) is spoken as FTP on the segmented road whatever kind an older record was stored
// with.
#include "core/manager/download_task.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace manager = zorv_core::manager;
namespace store = zorv_core::store;
using manager::Road;
using store::DownloadKind;

TEST(DownloadTaskRoadTest, kindAndAddressChooseTheRoad)
{
    struct Case {
        DownloadKind kind;
        char const* url;
        Road expected;
    };
    Case const cases[] = {
        {DownloadKind::http, "https://example.test/file.zip", Road::segmented},
        {DownloadKind::ftp, "ftp://example.test/file.zip", Road::segmented},
        // A kind that says FTP on an HTTP address still goes through the segmented engine.
        {DownloadKind::ftp, "https://example.test/file.zip", Road::segmented},
        {DownloadKind::hls, "https://example.test/live.m3u8", Road::stream},
        {DownloadKind::dash, "https://example.test/manifest.mpd", Road::stream},
        {DownloadKind::site, "https://video.example.test/watch?v=1", Road::site},
        // An ftp:// address wins over a stream or site kind, in any letter case.
        {DownloadKind::hls, "ftp://example.test/live.m3u8", Road::segmented},
        {DownloadKind::dash, "FTP://example.test/manifest.mpd", Road::segmented},
        {DownloadKind::site, "Ftp://example.test/video.mp4", Road::segmented},
        // Only the scheme counts: "ftp" elsewhere in the address does not.
        {DownloadKind::site, "https://ftp.example.test/ftp://", Road::site},
        {DownloadKind::hls, "ftps://example.test/live.m3u8", Road::stream},
    };
    for (auto const& c : cases) {
        store::DownloadRecord record;
        record.kind = c.kind;
        record.url = c.url;
        EXPECT_EQ(manager::road_for(record), c.expected) << c.url;
    }
}

}  // namespace
