// mpv beside the program, for the same figures on the same X server: spawn to its first frame
// shown, its seek to a target, and its playback rate. The small script that starts mpv's seek and
// prints its position is written into the save folder first (`bench_write_mpv_script`).
#pragma once

#include <string>

namespace zorv_bench::player {

void bench_write_mpv_script(std::string const& folder);

// mpv from spawn to its first frame shown, in milliseconds.
double bench_mpv_first_frame(std::string const& input);
// mpv's seek to the target (seconds): from the script's seek to the next frame shown.
double bench_mpv_seek(std::string const& input, double target);
// mpv's playback rate over `RateWindowMs`, from 1 s after its first frame.
double bench_mpv_rate(std::string const& input);

}  // namespace zorv_bench::player
