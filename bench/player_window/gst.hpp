// A bare GStreamer pipeline beside the program: the same media stack the window's element runs on
// (playbin, its demuxer and decoders), with a software sink on the same X server, reading the
// same download over the same loopback server, without WebKit around it. Its seek tells how much
// of the window's seek is the stack's own.
#pragma once

#include <string>

namespace zorv_bench::player {

struct GstFigures {
    double first_frame_ms = 0;  // from the pipeline's creation to its first frame drawn
    double seek_ms = 0;         // from an exact seek, half a second into playing, to its frame drawn
};

// Runs the pipeline as a process of its own on `uri`, seeking to `target` seconds.
GstFigures bench_gst_seek(std::string const& uri, double target);

// The peer's own process: plays `uri`, prints "first <ms>", seeks to `target` and prints
// "seek <ms>" (or "error <text>"). Answers its exit code.
int gst_peer_main(std::string const& uri, double target);

}  // namespace zorv_bench::player
