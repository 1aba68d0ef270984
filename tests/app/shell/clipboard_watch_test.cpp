/*
 * Tests the two decisions behind offering a copied address. clipboard_offer judges one text by the
 * settings, the lock and a site test, and keeps nothing between calls. ClipboardMonitor remembers
 * the last counter and text and tells whether a text is new, so its tests are runs of steps in
 * which each call changes what the next one answers. The tests pass in the counters and texts
 * themselves, and no real clipboard is needed.
 */
#include "app/shell/clipboard_watch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv_lib::shell {
namespace {

using zorv_core::store::DownloadKind;

TEST(ClipboardOfferTest, onlyOneAddressOfACapturedKindIsOffered)
{
    ClipboardSettings const on{.monitor = true, .capture_extensions = {"mp4", "zip"}};
    auto const site = [](std::string_view address) { return address.starts_with("https://video.example/"); };
    // The address around the filler takes 22 characters, 18 before it and 4 for .zip, so 1978
    // times x makes exactly 2000, the longest text still offered.
    std::string const long_address = "https://a.example/" + std::string(2000 - 22, 'x') + ".zip";
    ASSERT_EQ(long_address.size(), 2000u);

    struct Case {
        char const* name;
        std::string text;
        std::optional<ClipboardOffer> offer;
    };
    // An offered address loses the white space around it but keeps its letter case. The kind stays
    // empty for a file and is site only where the site test said yes. The m3u8 and mpd rows pass
    // although the list holds just mp4 and zip.
    Case const cases[] = {
        {"scheme and extension compared in lower case, the text trimmed", "  HTTPS://a.example/File.MP4 \n",
         ClipboardOffer{"HTTPS://a.example/File.MP4", {}}},
        {"a playlist with a query, not in the list", "https://a.example/live/video.m3u8?token=1",
         ClipboardOffer{"https://a.example/live/video.m3u8?token=1", {}}},
        {"a DASH manifest", "http://a.example/s.mpd", ClipboardOffer{"http://a.example/s.mpd", {}}},
        {"judged by the path, not the fragment", "https://a.example/archive.zip#part.exe",
         ClipboardOffer{"https://a.example/archive.zip#part.exe", {}}},
        {"ftp", "ftp://files.example/pub/a.zip", ClipboardOffer{"ftp://files.example/pub/a.zip", {}}},
        {"exactly the longest text", long_address, ClipboardOffer{long_address, {}}},
        {"a video-site page needs no extension", "https://video.example/watch?v=1",
         ClipboardOffer{"https://video.example/watch?v=1", DownloadKind::site}},
        {"a type that is not captured", "https://a.example/page.html", std::nullopt},
        {"two addresses on two lines", "https://a.example/a.zip\nhttps://a.example/b.zip", std::nullopt},
        {"a space inside", "https://a.example/a b.zip", std::nullopt},
        {"a no-break space inside", "https://a.example/a\u00a0b.zip", std::nullopt},
        {"one byte too long", long_address + "x.zip", std::nullopt},
        {"a hidden name has no extension", "https://a.example/.zip", std::nullopt},
        {"a name ending in a dot has no extension", "https://a.example/file.", std::nullopt},
        {"the extension of a folder is not the file's", "https://a.example/a.zip/file", std::nullopt},
        {"another scheme", "file:///home/me/a.zip", std::nullopt},
        {"no address", "a.zip", std::nullopt},
        {"only white space", " \t\n", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clipboard_offer(c.text, on, false, site), c.offer);
    }

    // The extension zip is captured, so this address would pass by itself, and each refusal below
    // comes from the one switch that differs.
    auto const captured = "https://a.example/a.zip";
    EXPECT_EQ(clipboard_offer(captured, {.monitor = false, .capture_extensions = {"zip"}}, false, site), std::nullopt)
        << "the watch is off";
    EXPECT_EQ(clipboard_offer(captured, on, true, site), std::nullopt) << "the service lock is on";
    // An empty site test has to be taken as no, not called. The address has no extension either,
    // so nothing else could let it through.
    EXPECT_EQ(clipboard_offer("https://video.example/watch", on, false, {}), std::nullopt)
        << "without the site test no page is a known site";
}

// The monitor's answers along a run of clipboard changes, each step with the counter it saw.
TEST(ClipboardMonitorTest, aTextIsOfferedOnceAndAChangeWithoutTextIsGivenUp)
{
    // The monitor starts with counter 5 as already seen, so only another counter means a change.
    ClipboardMonitor monitor{5, std::string{"https://a.example/start.zip"}};
    EXPECT_FALSE(monitor.changed(5));

    // What was there at the start is not new, even when copied again.
    ASSERT_TRUE(monitor.changed(6));
    // The answer is empty, yet the read settles counter 6, and the next check finds nothing left
    // to do.
    EXPECT_EQ(monitor.read(6, "https://a.example/start.zip"), std::nullopt);
    EXPECT_FALSE(monitor.changed(6));

    EXPECT_EQ(monitor.read(7, "https://a.example/b.zip"), "https://a.example/b.zip");
    EXPECT_EQ(monitor.read(8, "https://a.example/b.zip"), std::nullopt) << "the same text copied again";

    // A picture: the change is dealt with at once, and the last text stays.
    EXPECT_EQ(monitor.read(9, std::nullopt), std::nullopt);
    EXPECT_FALSE(monitor.changed(9));
    EXPECT_EQ(monitor.read(10, "https://a.example/b.zip"), std::nullopt);

    // A change while the watch is off forgets the last text: copied again, it is offered.
    monitor.skip(11);
    // Skipping settles the counter too, so a change made while the watch was off is not read
    // afterwards.
    EXPECT_FALSE(monitor.changed(11));
    EXPECT_EQ(monitor.read(12, "https://a.example/b.zip"), "https://a.example/b.zip");
}

TEST(ClipboardMonitorTest, aTextThatDoesNotReadIsTriedTenTimes)
{
    ClipboardMonitor monitor{0, std::nullopt};
    // The byte 0xff never occurs in valid UTF-8, so this text counts as a failed read, unlike a
    // change that has no text at all.
    std::string const broken = "https://a.example/\xff.zip";
    // The loop makes every attempt but the last allowed one. Each leaves counter 1 unsettled, so
    // it still counts as changed.
    for (int attempt = 1; attempt < ClipboardReadLimit; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(monitor.read(1, broken), std::nullopt);
        EXPECT_TRUE(monitor.changed(1)) << "the change is read again at the next poll";
        EXPECT_EQ(monitor.retries(), attempt);
    }
    EXPECT_EQ(monitor.read(1, broken), std::nullopt);
    EXPECT_FALSE(monitor.changed(1)) << "the tenth failure gives the change up";
    // Giving up also clears the count, so the next change gets all its attempts.
    EXPECT_EQ(monitor.retries(), 0);

    // A good read after failures starts the count afresh.
    EXPECT_EQ(monitor.read(2, broken), std::nullopt);
    EXPECT_EQ(monitor.read(2, "https://a.example/c.zip"), "https://a.example/c.zip");
    EXPECT_EQ(monitor.retries(), 0);
}

TEST(ClipboardMonitorTest, anEmptyClipboardAtTheStartLetsTheFirstAddressThrough)
{
    // Without a text at the start there is nothing to compare with, so the first address is new.
    ClipboardMonitor monitor{3, std::nullopt};
    EXPECT_EQ(monitor.read(4, "https://a.example/a.zip"), "https://a.example/a.zip");
}

}  // namespace
}  // namespace zorv_lib::shell
