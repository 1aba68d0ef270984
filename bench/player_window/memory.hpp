// The memory the program holds with its main window and one small window open, read from inside
// the program (this driver runs in it): from a fresh start, and again after a video was played in
// the player window and the window closed (bench/window_memory). The video is downloaded by an
// earlier run of the program on the same data folder, so that the run measured plays a download
// of its list and starts none: what it holds after the player is the player's doing.
#pragma once

#include <string>

namespace zorv_bench::player {

// The earlier run: downloads the video at `video_address` into `folder` and prints its id as
// "download <id>".
void bench_memory_setup(std::string const& video_address, std::string const& folder);

// The run measured: the file window of `file_address` open beside the main window, read; the
// download `id` played for two seconds and its window closed; the file window of `file_address`
// once more, read. Prints each process's figures and one "memory <point> <name> <value>" line per
// figure.
void bench_window_memory(std::string const& file_address, std::string const& id);

// The reader's own process: reads the memory of the process `root` and those under it and prints
// the point's figures. Answers its exit code.
int bench_memory_read_main(std::string const& point, int root);

}  // namespace zorv_bench::player
