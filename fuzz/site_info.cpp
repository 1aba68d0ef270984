// The readers of the video-site tool's information document, fed arbitrary text: the quality
// offer with and without ffmpeg, and the delivery plan of the chosen formats.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "core/media/site_info.hpp"

#include <algorithm>
#include <cstddef>
#include <variant>

// Reads the document once, then puts the same value through the offer, the answer and the plan, so
// that their results can be compared with each other.
ZORV_FUZZ_TARGET(site_info)
{
    namespace site = zorv_core::media::site;
    namespace records = zorv_core::media::records;
    using zorv::fuzz::require;

    auto const document = site::read_info_document(zorv::fuzz::text_of(data));
    if (!document) {
        require(document.error().kind() == records::MediaError::Kind::Parse, "bad output is a parse error");
        return;
    }

    auto const with = site::parse_info_json(*document, true);
    auto const without = site::parse_info_json(*document, false);
    require(with || with.error().kind() != records::MediaError::Kind::NeedFfmpeg, "with ffmpeg nothing needs it");
    // Fails only when the read without ffmpeg succeeds and the one with it does not; both failing
    // is allowed.
    require(with || !without, "whatever plays without ffmpeg plays with it");
    for (auto const* read : {&with, &without}) {
        // Either read may have been refused, and a refused one has no record to look into.
        if (!*read) continue;
        auto const& info = **read;
        require(info.kind == records::MediaKind::site && info.site.has_value(), "a site record with its page");
        require(!info.encrypted && !info.live, "protected and live pages are refused, not described");
        require(!info.variants.empty() || !info.audio.empty(), "something is offered");
        require(!info.site->title || !info.site->title->empty(), "a page's title is never empty");
        require(info.audio.size() <= 1 &&
                    std::all_of(info.audio.begin(), info.audio.end(), [](auto const& a) { return a.id == "best"; }),
                "at most one audio entry, named best");
        for (std::size_t i = 0; i < info.variants.size(); ++i) {
            auto const& v = info.variants[i];
            // This entry need not have a height, so it skips the height checks below. As it must
            // stand alone, no later entry can look back at it.
            if (v.id == "best") {
                // "Best" when the heights gave nothing; "Default", the tool's own pick, when no
                // format named its codecs.
                require(info.variants.size() == 1 && (v.label == "Best" || v.label == "Default"), "best stands alone");
                continue;
            }
            // The height is tested first because the rest dereferences it. A height of 720 needs
            // the id "h720".
            require(v.height && v.id.starts_with('h') && v.id.substr(1) == std::to_string(*v.height),
                    "an entry is named by its height");
            // Only the start is fixed: more text may follow "720p".
            require(v.label.starts_with(std::to_string(*v.height) + "p"), "the label starts with the height");
            // The previous entry has already passed the height check, so its height can be read.
            // Heights 1080, 720 pass; 720, 720 fail.
            require(i == 0 || *info.variants[i - 1].height > *v.height, "heights strictly descending");
        }
        require(zorv_core::json::parse(records::to_json(info)).has_value(), "the record writes valid JSON");
    }
    for (bool const ffmpeg : {true, false}) {
        auto const answer = site::read_site_answer(*document, ffmpeg);
        require(answer.has_value() == (ffmpeg ? with : without).has_value(), "the answer agrees with the offer");
        if (!answer) continue;
        std::size_t last_video = 0;
        bool audio_seen = false;
        for (auto const& entry : answer->unsized) {
            // The index counts within one of two lists, and the audio flag says which. The bounds
            // test has to come before the lookup.
            auto const& list = entry.audio ? answer->info.audio : answer->info.variants;
            require(entry.index < list.size() && !list[entry.index].size, "an unsized entry is one without a size");
            require(!entry.files.empty() && entry.files.size() <= 2, "one file, or a picture and its sound");
            for (auto const& file : entry.files) {
                auto const scheme = zorv_core::text::ascii_lower(file.url.substr(0, file.url.find("://")));
                require(scheme == "http" || scheme == "https", "only web addresses are asked");
            }
            require(!audio_seen || entry.audio, "the sound comes after the qualities");
            // last_video is one past the last quality seen, so a repeat fails too: after index 0
            // it is 1, which admits 2 but not 0 again. Gaps are fine, since qualities with a known
            // size are not listed.
            require(entry.audio || entry.index >= last_video, "qualities in their order");
            if (!entry.audio) last_video = entry.index + 1;
            audio_seen = audio_seen || entry.audio;
        }
    }
    if (with && without) {
        // The lone "best" entry is excepted because it may stand where the read with ffmpeg offers
        // no qualities. front() is reached only when without has more entries than with, so never
        // on an empty list.
        require(without->variants.size() <= with->variants.size() || without->variants.front().id == "best",
                "ffmpeg only adds qualities");
    }

    // The plan is checked even when both offers were refused, as it needs only the parsed
    // document.
    auto const plan = site::direct_plan(*document);
    require(!plan.info_document.has_value(), "the plan names no saved document");
    if (auto const* formats = std::get_if<site::Formats>(&plan.sources)) {
        require(!formats->formats.empty(), "a list of formats is never empty");
    }
    // The header names come in byte order; only the cookie pair may follow out of order.
    auto const sorted_end = plan.headers.empty() ? plan.headers.end() : plan.headers.end() - 1;
    // The last header is left out of the check, so a single header passes. The empty list is
    // handled apart because end() - 1 would be invalid there. Equal names side by side count as
    // sorted.
    require(std::is_sorted(plan.headers.begin(), sorted_end,
                           [](auto const& a, auto const& b) { return a.first < b.first; }),
            "headers in name order");
}
