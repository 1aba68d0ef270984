// The reader of the video-site tool's standard and error output, fed arbitrary bytes as the
// stream: the line splitting and every line rule, with a player's feed attached.
#include "fuzz/fuzz_target.hpp"

#include "core/engine/download_run.hpp"
#include "core/media/site_output.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks what the reader reports as it goes.
class FuzzSiteHost final : public zorv_core::engine::MediaHost {
public:
    // Completes at once, since the target runs no event loop that could wait out a delay.
    boost::asio::awaitable<void> throttle(std::uint64_t) override { co_return; }
    void progress(zorv_core::engine::StreamProgressSnapshot const& report) override
    {
        // A repeated total is accepted; one that drops is not. The host is made anew for each
        // input, so the first report is compared with zero.
        zorv::fuzz::require(report.downloaded >= last_downloaded, "downloaded bytes never go down");
        zorv::fuzz::require(report.active == 1 && report.segments_total == 0, "a site download has no segments");
        last_downloaded = report.downloaded;
    }
    void log(std::string line) override
    {
        zorv::fuzz::require(!line.empty() && line.find('\n') == std::string::npos, "one line at a time");
    }
    std::uint64_t last_downloaded = 0;
};

}  // namespace

ZORV_FUZZ_TARGET(ytdlp_output)
{
    namespace site = zorv_core::media::site;
    using zorv::fuzz::require;
    auto const text = zorv::fuzz::text_of(data);
    if (text.empty()) return;
    // The first byte steers the run and stays part of the text as well. Its low bit picks audio
    // only and its whole value picks the cut, so saved inputs keep their meaning only while both
    // are read this way.
    bool const audio_only = (static_cast<unsigned char>(text[0]) & 1) != 0;
    // The modulus is one more than the length, so the cut may fall at either end and leave one
    // piece empty. With three bytes starting with 'a' (97), 97 % 4 = 1 cuts after the first byte,
    // and the odd value means audio only.
    std::size_t const split = static_cast<unsigned char>(text[0]) % (text.size() + 1);

    // Lines come out the same however the stream is cut into pieces.
    std::vector<std::string> whole;
    std::vector<std::string> pieces;
    site::LineSplitter one;
    // Each line is copied into a string, because the view is only promised for the length of the
    // callback and the lines are compared and replayed later.
    one.feed(text, [&whole](std::string_view line) { whole.emplace_back(line); });
    one.finish([&whole](std::string_view line) { whole.emplace_back(line); });
    site::LineSplitter two;
    auto const keep = [&pieces](std::string_view line) { pieces.emplace_back(line); };
    two.feed(text.substr(0, split), keep);
    two.feed(text.substr(split), keep);
    two.finish(keep);
    require(whole == pieces, "lines do not depend on how the stream is cut");

    FuzzSiteHost host;
    // The feed is shared with the reader, so what the lines add to it can be checked after the
    // loop.
    auto feed = std::make_shared<zorv_core::engine::LiveFeed>();
    site::SiteOutputReader reader{{.host = &host,
                                   .feed = feed,
                                   .expected_size = std::nullopt,
                                   .base_path = "/v/clip",
                                   .work_dir = "/v/clip.mp4.zorvpart.d",
                                   .audio_only = audio_only}};
    site::SiteErrorLines errors{host};
    bool was_live = false;
    for (auto const& line : whole) {
        require(line.size() <= 3 * site::MaxLineBytes, "a line is bounded");
        reader.handle_line(line);
        // The same lines go to both readers, standing in for either stream, and both report to the
        // one host.
        errors.handle_line(line);
        // Reads as an implication: once the reader has said live, a later line may not take it
        // back.
        require(!was_live || reader.live(), "live stays set");
        was_live = reader.live();
        if (auto const& file = reader.final_file()) require(file->is_absolute(), "the final path is made absolute");
    }
    auto const& state = reader.state();
    if (auto const stage = state.stage()) {
        require(*stage == "Finishing" || *stage == "Merging audio and video", "a known stage");
    }
    for (auto const& file : feed->site_files()) {
        require(file.kind == "audio" || file.kind == "video", "a known kind");
        require(!audio_only || file.kind == "audio", "audio only lists audio");
    }
    auto const kept = errors.text();
    // Lines joined by breaks hold one break fewer than there are lines, so forty lines show 39 and
    // the comparison is strict.
    require(static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n')) < site::KeptErrorLines || kept.empty(),
            "at most forty error lines");
}
