/*
 * Times a playbin pipeline's first frame and one exact seek in a child process whose standard
 * output is the only channel back. bench_gst_seek starts this program again with "gst", the
 * address and the target; gst_peer_main plays there and prints a line per figure. The parent
 * gathers the text, ends and reaps the child, then finds the figures by the words "first" and
 * "seek", which both sides must share. The child's own clock takes both figures, so process start
 * and pipe delays stay out of them.
 */
#include "bench/player_window/gst.hpp"

#include "bench/player_window/driver.hpp"

#include <gst/gst.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zorv_bench::player {

using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Waits for the pipeline's next preroll (ASYNC_DONE): the frame at the new position has been drawn
// by then, as a sink shows its preroll frame before it commits its state. False on an error, the
// end of the stream or the limit.
bool gst_wait_preroll(GstElement* pipeline, std::chrono::milliseconds limit)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    auto const end = Clock::now() + limit;
    bool done = false;
    while (!done && Clock::now() < end) {
        auto const left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()).count();
        // Other kinds of message are dropped from the bus on the way, and one taken here is gone:
        // the first preroll's ASYNC_DONE cannot answer the wait after the seek.
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, static_cast<GstClockTime>(left),
            static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (message == nullptr) break;
        auto const type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            std::printf("error %s\n", error != nullptr ? error->message : "unknown");
            g_clear_error(&error);
        }
        gst_message_unref(message);
        if (type != GST_MESSAGE_ASYNC_DONE) break;
        done = true;
    }
    gst_object_unref(bus);
    return done;
}

}  // namespace

int gst_peer_main(std::string const& uri, double target)
{
    gst_init(nullptr, nullptr);
    auto const started = Clock::now();
    GstElement* pipeline = gst_element_factory_make("playbin", nullptr);
    GstElement* video = gst_element_factory_make("ximagesink", nullptr);
    GstElement* audio = gst_element_factory_make("fakesink", nullptr);
    if (pipeline == nullptr || video == nullptr || audio == nullptr) {
        std::printf("error no playbin, ximagesink or fakesink\n");
        return 1;
    }
    // A fakesink ignores the clock by default; with sync it takes the audio at playing speed, as a
    // real output would.
    g_object_set(audio, "sync", TRUE, nullptr);
    // The playbin takes over both sinks here, so releasing the pipeline releases them too.
    g_object_set(pipeline, "uri", uri.c_str(), "video-sink", video, "audio-sink", audio, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (!gst_wait_preroll(pipeline, 60s)) {
        std::printf("error no first frame\n");
        return 1;
    }
    // Standard output is a pipe here and so fully buffered: without the flush the figure would
    // stay in this process until it exits.
    std::printf("first %.3f\n", ms_since(started));
    std::fflush(stdout);
    // As mpv's seek: half a second into playing, to the exact time.
    g_usleep(500'000);
    auto const seeking = Clock::now();
    // FLUSH drops the queued data and makes the pipeline preroll again, which brings the second
    // ASYNC_DONE; ACCURATE asks for the exact position, not a nearby keyframe. A target of 12.5
    // becomes 12500000000 ns.
    auto const flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    if (gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags, static_cast<gint64>(target * GST_SECOND)) == FALSE ||
        !gst_wait_preroll(pipeline, 60s)) {
        std::printf("error the seek did not end\n");
        return 1;
    }
    std::printf("seek %.3f\n", ms_since(seeking));
    std::fflush(stdout);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return 0;
}

GstFigures bench_gst_seek(std::string const& uri, double target)
{
    // The peer runs as a process of its own (this program in its "gst" mode), as mpv does, so that
    // the running application's threads do not share its process.
    std::array<char, 4096> self{};
    auto const length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) throw BenchFailure{"gstreamer", "cannot find this program"};
    std::vector<std::string> words{std::string(self.data(), static_cast<std::size_t>(length)), "gst", uri,
                                   std::to_string(target)};
    std::vector<char*> argv;
    // argv borrows the strings' own buffers, so `words` must be complete by now and outlive the
    // spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) throw BenchFailure{"gstreamer", "no pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    pid_t pid = -1;
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        throw BenchFailure{"gstreamer", "cannot start the peer"};
    }
    std::string out;
    auto const end = Clock::now() + 120s;
    while (Clock::now() < end) {
        pollfd watch{ends[0], POLLIN, 0};
        if (::poll(&watch, 1, 1000) < 0 && errno != EINTR) break;
        char buffer[1024];
        auto const got = ::read(ends[0], buffer, sizeof buffer);
        // The parent closed its write end above, so the peer holds the last one and read answers 0
        // once it exits.
        if (got == 0) break;
        if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    ::kill(pid, SIGKILL);
    // Until this wait the peer's process id stays taken even if it has exited, so the kill above
    // cannot reach another process.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto const figure = [&](std::string const& name) {
        // With "first 412.125" at the start of the output, `at` is 0 and the number begins at 0 +
        // 5 + 1 = 6; strtod stops at the line's end.
        auto const at = out.find(name + " ");
        if (at == std::string::npos) throw BenchFailure{"gstreamer", "no " + name + " figure; it said: " + out};
        return std::strtod(out.c_str() + at + name.size() + 1, nullptr);
    };
    return {figure("first"), figure("seek")};
}

}  // namespace zorv_bench::player
