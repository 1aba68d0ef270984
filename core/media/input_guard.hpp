// What ffmpeg and ffprobe may do while they read downloaded bytes. Left to themselves they take
// whatever format the bytes look like, and some formats are lists of further addresses: an HLS
// playlist or a DASH manifest makes them request every address it names (other machines on the
// network, other services on this one), and a concat or image sequence list reads local files
// into the result. So every run over downloaded bytes names the demuxers it may use (media
// containers only) and the one protocol it reads with, and forces the format where it is known.
//
//   auto guard = input_guard::input_options(path.string(), ContainerKind::Ts);
//   args.insert(args.end(), guard.begin(), guard.end());   // right before "-i" (ffmpeg)
//   args.insert(args.end(), {"-i", path.string()});         // or before the input (ffprobe)
//
// These options apply to the next input only, so a command with several inputs takes them before
// each one.
#pragma once

#include "core/media/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::input_guard {

// The demuxers an input of unknown format may be read with: the audio and video containers the
// player and the stream joins handle, and nothing that reads a list of other inputs.
inline constexpr std::string_view MediaDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,mp3,aac,ogg,flac,wav,flv,avi,asf,mpeg,ac3,eac3,aiff,caf,wv,ape,"
    "dts,truehd";

// The input name of bytes written to the program's standard input.
inline constexpr std::string_view StandardInput = "pipe:0";

// The input name of files read one after another as one stream of bytes, in the order a list
// file names them (ffmpeg's "concatf:" protocol); the list is one this program wrote.
std::string listed_input(std::string_view list_file);
// A line of such a list: the local file `path`, every byte that the list's reader would take
// for a separator, a quote or an escape escaped, so that no name reads as another file or
// protocol.
std::string list_line(std::string_view path);

// The demuxer for a track's container.
std::string_view demuxer_of(records::ContainerKind container);

// Whether `input` is an address on this machine's loopback interface in plain http (the player's
// media server), the only address these programs are given.
bool is_loopback_http(std::string_view input);

// The options that go right before `input`: the protocols (http and tcp for a loopback address,
// the pipe for StandardInput, the list protocol and local files for a listed_input, else only
// local files, so a name such as "concat:a|b" or "subfile,..." is refused), the
// demuxers (the one of `format` when it is known, else MediaDemuxers), and "-f" with the
// known format.
std::vector<std::string> input_options(std::string_view input,
                                       std::optional<records::ContainerKind> format = std::nullopt);

// The sentence for the user when `errors` (what ffmpeg or ffprobe wrote to standard error) shows
// that one of these options refused the input: its format, or an address of a protocol it names;
// none otherwise. One pass over the text, which its callers keep to at most 1 MiB (fuzz target
// tool_refusal).
std::optional<std::string> refusal(std::string_view errors);

}  // namespace zorv_core::media::input_guard
