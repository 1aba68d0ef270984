#include "core/media/records.hpp"

#include "core/base/json_writer.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zorv_core::media::records {

namespace json = zorv_core::json;

namespace {

template <class T>
void optional_number(json::Writer& w, std::string_view key, std::optional<T> const& value)
{
    w.key(key);
    if (value)
        w.number(static_cast<std::uint64_t>(*value));
    else
        w.null();
}

void optional_text(json::Writer& w, std::string_view key, std::optional<std::string> const& value)
{
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

void write_variant(json::Writer& w, MediaVariant const& v)
{
    w.begin_object();
    w.key("id");
    w.string(v.id);
    w.key("label");
    w.string(v.label);
    optional_number(w, "width", v.width);
    optional_number(w, "height", v.height);
    optional_number(w, "bandwidth", v.bandwidth);
    optional_text(w, "codecs", v.codecs);
    if (v.size) {
        w.key("size");
        w.number(*v.size);
    }
    w.end_object();
}

void write_site(json::Writer& w, SiteInfo const& s)
{
    w.begin_object();
    optional_text(w, "title", s.title);
    optional_text(w, "uploader", s.uploader);
    optional_text(w, "thumbnail", s.thumbnail);
    optional_text(w, "site", s.site);
    optional_text(w, "pageUrl", s.page_url);
    w.key("needsFfmpeg");
    w.boolean(s.needs_ffmpeg);
    w.end_object();
}

void write_list(json::Writer& w, std::string_view key, std::vector<MediaVariant> const& list)
{
    w.key(key);
    w.begin_array();
    for (auto const& v : list) write_variant(w, v);
    w.end_array();
}

}  // namespace

std::string to_json(MediaVariant const& variant)
{
    std::string out;
    json::Writer w{out};
    write_variant(w, variant);
    return out;
}

std::string to_json(SiteInfo const& site)
{
    std::string out;
    json::Writer w{out};
    write_site(w, site);
    return out;
}

std::string to_json(MediaInfo const& info)
{
    std::string out;
    json::Writer w{out};
    w.begin_object();
    w.key("kind");
    w.string(json_names(info.kind)[static_cast<std::size_t>(info.kind)]);
    write_list(w, "variants", info.variants);
    write_list(w, "audio", info.audio);
    w.key("duration");
    if (info.duration && std::isfinite(*info.duration))
        w.number(*info.duration);
    else
        w.null();
    w.key("encrypted");
    w.boolean(info.encrypted);
    w.key("live");
    w.boolean(info.live);
    if (info.site) {
        w.key("site");
        write_site(w, *info.site);
    }
    w.end_object();
    return out;
}

std::string MediaError::display() const
{
    switch (kind_) {
    case Kind::Http: return "HTTP error: " + text_;
    case Kind::Parse: return "could not parse the playlist: " + text_;
    case Kind::Encrypted: return "this stream is encrypted (DRM or AES); Zorv does not download protected streams";
    case Kind::Live: return "live streams are not supported yet";
    case Kind::NoVariant: return "no playable variant found";
    case Kind::NeedFfmpeg: return "ffmpeg is needed to merge audio and video but was not found";
    case Kind::Ffmpeg: return "ffmpeg failed: " + text_;
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Cancelled: return "cancelled";
    case Kind::Other: return text_;
    }
    return text_;
}

std::string ByteRange::header_value() const
{
    return end ? fmt::format("bytes={}-{}", start, *end) : fmt::format("bytes={}-", start);
}

}  // namespace zorv_core::media::records
