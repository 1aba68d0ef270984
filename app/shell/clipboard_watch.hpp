// The clipboard watch: while the setting `monitorClipboard` is on, an address of a file the user
// captures, a stream manifest or a known video site's page, copied in any program, becomes
// a download offer, through the same intake as the browser's downloads.
//
//   ClipboardWatch watch{{.settings = ..., .locked = ..., .is_site_url = ..., .offer = ...}};
//
// The watch looks at the clipboard's owner counter every 700 ms on the main loop and reads the
// text only after the counter moved. It never writes to the clipboard. What is on the clipboard
// when the watch starts is never offered, nor is a text equal to the last one read, unless a
// change came while the watch was switched off.
//
// The rules are split in two pure parts, tested without a display: `clipboard_offer` (which texts
// are taken) and `ClipboardMonitor` (which changes are read and when a change is given up).
#pragma once

#include "core/adds/requests.hpp"
#include "core/store/download_record.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::shell {

// The longest text taken as an address, in bytes once trimmed.
inline constexpr std::size_t MaxClipboardAddress = 2000;
// How often the owner counter is looked at.
inline constexpr std::chrono::milliseconds ClipboardPoll{700};
// Failed reads of one change, in a row, after which the change is given up.
inline constexpr int ClipboardReadLimit = 10;

// The settings the watch reads, copied at each change.
struct ClipboardSettings {
    bool monitor = false;                         // `monitorClipboard`
    std::vector<std::string> capture_extensions;  // without the dot, lower case
};

// An address to offer: the trimmed text; its kind is `site` when a video site's page was copied.
struct ClipboardOffer {
    std::string url;
    std::optional<zorv_core::store::DownloadKind> kind;
    bool operator==(ClipboardOffer const&) const = default;
};

// Whether a new clipboard text is offered: the watch is on and the service lock off; the text,
// trimmed of white space, is at most MaxClipboardAddress bytes, holds no white space, and parses
// as an http, https or ftp address; and it is a known video-site page, or its path's last segment
// has an extension that is captured, "mpd" or "m3u8".
std::optional<ClipboardOffer> clipboard_offer(std::string_view text, ClipboardSettings const& settings,
                                              bool service_locked, zorv_core::adds::SiteTest const& is_site_url);

// Which clipboard changes are read, and which texts are new. Holds no lock: one owner, the main
// loop.
class ClipboardMonitor {
public:
    // What the clipboard held when the watch began (none: no text); it counts as already seen.
    ClipboardMonitor(std::uint64_t sequence, std::optional<std::string> text);

    // Whether the counter moved since the last change dealt with.
    bool changed(std::uint64_t sequence) const { return sequence != last_sequence_; }
    // A change while the watch is off: dealt with, and the last text forgotten, so that an address
    // copied again once the watch is on is offered.
    void skip(std::uint64_t sequence);
    // The read of change `sequence` (none: the clipboard holds no text). Answers the text when it
    // differs from the last one read. A text that is not UTF-8 is read again at the next poll, up
    // to ClipboardReadLimit times; a clipboard without text gives the change up at once.
    std::optional<std::string> read(std::uint64_t sequence, std::optional<std::string> text);

    int retries() const { return retries_; }

private:
    std::uint64_t last_sequence_;
    std::string last_text_;
    int retries_ = 0;
};

// The watch on the desktop's clipboard. Main thread: built, polled and destroyed there.
class ClipboardWatch {
public:
    struct Hooks {
        // The settings in force; read at every change.
        std::function<ClipboardSettings()> settings;
        // Whether the service lock is on.
        std::function<bool()> locked;
        // Whether an address is a page of a known video site; empty: no site is known.
        zorv_core::adds::SiteTest is_site_url;
        // Hands an offer to the intake. Called on the main thread; must not block.
        std::function<void(ClipboardOffer)> offer;
    };

    explicit ClipboardWatch(Hooks hooks, std::chrono::milliseconds period = ClipboardPoll);
    ~ClipboardWatch();
    ClipboardWatch(ClipboardWatch const&) = delete;
    ClipboardWatch& operator=(ClipboardWatch const&) = delete;

private:
    struct State;
    static void arm(std::shared_ptr<State> const& state);
    static void poll(std::weak_ptr<State> const& weak);
    std::shared_ptr<State> state_;
};

}  // namespace zorv_lib::shell
