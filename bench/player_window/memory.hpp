// The memory the program holds with its main window and one small window open, read from inside
// the program (this driver runs in it): before the player was ever opened, and again after a video
// was played in the player window and the window closed (bench/window_memory).
#pragma once

#include <string>

namespace zorv_bench::player {

// The whole sequence: the file window of `file_address` open beside the main window, read; then
// the video at `video_address` downloaded into `folder`, played for two seconds and its window
// closed; then the file window of `file_address` once more, read. Prints each process's figures
// and one "memory <point> <name> <value>" line per figure.
void bench_window_memory(std::string const& file_address, std::string const& video_address, std::string const& folder);

}  // namespace zorv_bench::player
