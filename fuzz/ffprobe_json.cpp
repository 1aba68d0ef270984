// The reader of ffprobe's JSON answer about a downloaded file, fed arbitrary text: the answer is
// ffprobe's, but every name, tag and number in it comes from the file's bytes, so a hostile file
// decides it. Whatever the document holds, the probe keeps a positive finite duration or none, at
// most one video track and only the streams the document lists, and what it gives the page is JSON.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_value.hpp"
#include "core/media/remux.hpp"

#include <cmath>
#include <cstddef>

ZORV_FUZZ_TARGET(ffprobe_json)
{
    namespace json = zorv_core::json;
    namespace remux = zorv_core::media::remux;
    using zorv::fuzz::require;
    auto const text = zorv::fuzz::text_of(data);
    auto const document = json::parse(text);
    if (!document) return;
    bool const can_encode = text.size() % 2 == 0;
    auto const probe = remux::parse_probe_json(*document, can_encode);
    require(probe.can_encode_video == can_encode, "the encoder answer is kept as given");
    require(!probe.duration || (std::isfinite(*probe.duration) && *probe.duration > 0),
            "a duration is positive and finite");
    std::size_t streams = 0;
    if (document->is_object()) {
        auto const found = document->find("streams");
        if (found != document->end() && found->is_array()) streams = found->size();
    }
    require((probe.video ? 1u : 0u) + probe.audio.size() + probe.subtitles.size() <= streams,
            "the tracks are among the listed streams");
    auto const written = json::parse(remux::serialize_media_probe(probe));
    require(written && written->is_object(), "the probe goes to the page as a JSON object");
    for (auto const& track : probe.audio) {
        require(json::parse(remux::serialize_track(track)).has_value(), "a track goes out as JSON");
    }
}
