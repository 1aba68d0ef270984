// The rules of zorv-host, the browser's native-messaging host, as pure functions over buffers:
// where it finds the running program (`ipc.json`), the handshake it speaks, and the two
// translations it makes between the browser's framed messages and the program's JSON lines.
// host/main.cpp does the reading and writing around them.
//
//   browser --(4-byte length + JSON)--> FrameDecoder --(JSON line)--> program
//   browser <--(4-byte length + JSON)-- LineDecoder <--(JSON line)--- program
//
// Both decoders take bytes as they arrive, in pieces of any size, and hand out one message at a
// time, so the host holds at most one frame of the browser (16 MiB) and one line of the program
// (1 MiB) besides its read buffers, whatever the peers send.
#pragma once

#include "platform/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_host {

// The longest message the host takes from the browser: a longer frame ends the host.
inline constexpr std::size_t MaxFrameBytes = 16'777'216;
// The longest message a browser takes from a native-messaging host; a longer line of the
// program is dropped.
inline constexpr std::size_t MaxLineBytes = 1'048'576;
// The most the host reads while it waits for the program's answer to its handshake.
inline constexpr std::size_t MaxHandshakeReplyBytes = 4096;
// The program's answer that lets the host in, with its line feed (26 bytes).
inline constexpr std::string_view AcceptedLine = "{\"type\":\"auth\",\"ok\":true}\n";

// Where the running program listens, as its `ipc.json` says.
struct Endpoint {
    std::uint16_t port = 0;
    std::string token{};  // 64 lower-case hex digits
    std::uint32_t pid = 0;
    std::optional<std::string> exe{};  // none when the program could not tell its own path
};

// Reads the text of `ipc.json`: a JSON object whose `port` is an integer from 1 to 65535, whose
// `token` is a text of 64 lower-case hex digits, whose `pid` is an integer from 1 to 2^32 - 1 and
// whose `exe` is a text or null (or missing); other members are ignored. The error says which of
// these fails, without the token.
zorv::Expected<Endpoint> parse_endpoint(std::string_view text);

// The host's first line to the program, with its line feed: {"token":"…","type":"auth"}.
std::string auth_line(std::string_view token);

// What the bytes received so far after the auth line say.
enum class Reply {
    incomplete,  // a prefix of the accepting line: read on
    accepted,    // the accepting line; the bytes after its 26 belong to the relay
    refused,     // anything else (the refusal, another text, a line too long)
};
Reply judge_reply(std::string_view received);

// Browser to program: frames of a 4-byte length in this machine's byte order followed by that
// many bytes of JSON, made into lines.
class FrameDecoder {
public:
    enum class Step {
        more,      // `input` is used up and no frame is complete
        line,      // line() holds the next line
        too_long,  // a frame announced more than MaxFrameBytes (announced() says how many)
    };

    // Takes bytes from the front of `input` up to the end of the next frame. A frame of length 0
    // is skipped. The line is the frame's bytes with every line feed turned into a space (a raw
    // line feed in valid JSON can only be white space) and one line feed after them. After
    // `too_long` the decoder takes nothing more.
    Step take(std::string_view& input);

    // The line of the last `line` step; valid until the next take().
    std::string_view line() const noexcept { return line_; }
    // The length the refused frame announced.
    std::uint64_t announced() const noexcept { return announced_; }
    // Whether a frame has been started and not finished (the browser stopped in the middle).
    bool inside_frame() const noexcept { return header_filled_ > 0 || remaining_ > 0; }

private:
    unsigned char header_[4]{};
    std::size_t header_filled_ = 0;
    std::size_t remaining_ = 0;  // body bytes still to come of the current frame
    bool line_ready_ = false;
    bool refused_ = false;
    std::uint64_t announced_ = 0;
    std::string line_{};
};

// Program to browser: lines ending in a line feed, each made into one frame (the line without its
// line feed). Empty lines carry no message and are skipped.
class LineDecoder {
public:
    enum class Step {
        more,     // `input` is used up and no line is complete
        frame,    // frame() holds the next frame
        dropped,  // a line longer than MaxLineBytes ended and was dropped (dropped() says its length)
    };

    // Takes bytes from the front of `input` up to the end of the next line. A line that grows past
    // MaxLineBytes is let go at once and the rest of it skipped up to its line feed, so it is never
    // held whole.
    Step take(std::string_view& input);

    // The frame of the last `frame` step (length, then the line); valid until the next take().
    std::string_view frame() const noexcept { return buffer_; }
    // The length of the last dropped line, without its line feed.
    std::uint64_t dropped() const noexcept { return dropped_; }
    // Whether part of a line has come without its line feed.
    bool inside_line() const noexcept { return buffer_.size() > HeaderBytes || skipping_; }

private:
    static constexpr std::size_t HeaderBytes = 4;

    std::string buffer_{};  // the frame being built: room for the length, then the line so far
    bool frame_ready_ = false;
    bool skipping_ = false;      // inside a line that is too long
    std::uint64_t skipped_ = 0;  // its length so far
    std::uint64_t dropped_ = 0;
};

}  // namespace zorv_host
