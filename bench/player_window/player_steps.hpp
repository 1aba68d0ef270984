// The player window's steps that more than one of the driver's cases takes: opening a download in
// the player (to its first frame) and closing the window as its own close button does.
#pragma once

#include <string>

namespace zorv_bench::player {

struct FirstFrameFigures {
    double ms = 0;             // from the `play_download` call to the first frame shown
    bool by_callback = false;  // seen by the element's frame callback, not by its polled state
};

// `play_download` on the download from the main window, then the first frame in its window.
FirstFrameFigures bench_open_player(std::string const& id);
void bench_close_player(std::string const& id);

}  // namespace zorv_bench::player
