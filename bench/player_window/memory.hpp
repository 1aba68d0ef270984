// The memory the program holds with its main window and one small window open, read from inside
// the program (this driver runs in it): from a fresh start, again after a video was played in the
// player window and the window closed, and after a long session (bench/window_memory). The video
// is downloaded by an earlier run of the program on the same data folder, so that the run measured
// plays a download of its list and starts none: what it holds after the player is the player's
// doing.
#pragma once

#include <string>

namespace zorv_bench::player {

// The earlier run: downloads the video at `video_address` into `folder` and prints its id as
// "download <id>".
void bench_memory_setup(std::string const& video_address, std::string const& folder);

// The run measured: the file window of `file_address` open beside the main window, read; the
// download `id` played for two seconds and its window closed; the file window of `file_address`
// once more, read. Then the long session: ten file windows of `file_address` opened and closed,
// the 100 addresses of `links_pattern` (its "*" numbered from 001) downloaded through a link list
// into `folder`/links, the grabber run on the site at `site_address` with its 183 archives
// downloaded into `folder`/grabbed, the ten languages in turn, `id` played again; the file window
// once more, read at once and 12 s later. Prints each process's figures and one
// "memory <point> <name> <value>" line per figure.
void bench_window_memory(std::string const& file_address, std::string const& id, std::string const& links_pattern,
                         std::string const& site_address, std::string const& folder);

// The reader's own process: reads the memory of the process `root` and those under it and prints
// the point's figures. Answers its exit code.
int bench_memory_read_main(std::string const& point, int root);

}  // namespace zorv_bench::player
