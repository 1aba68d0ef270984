// zorv-host's two translations, fed arbitrary bytes: the browser's length-prefixed frames made
// into the program's lines, and the program's lines made into frames, each in reads of the size
// the first byte picks, and the program's answer to the handshake. Whatever arrives, the frame
// decoder gives back exactly the frames a reading of the whole buffer finds (each one line with
// no line feed inside) and stops for good at a frame announced above 16 MiB; the line decoder
// gives each non-empty line of at most 1 MiB as one frame and drops longer ones; and the answer
// is accepted only when it starts with the accepting line.
#include "fuzz/fuzz_target.hpp"

#include "host/relay.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zorv::fuzz::require;
using zorv_host::FrameDecoder;
using zorv_host::LineDecoder;

// The lines a reading of the whole buffer finds, and whether it met a frame too long.
struct Frames {
    std::vector<std::string> lines;
    bool too_long = false;
};

Frames frames_of(std::string_view bytes)
{
    Frames out;
    while (bytes.size() >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data(), sizeof length);
        bytes.remove_prefix(4);
        if (length > zorv_host::MaxFrameBytes) {
            out.too_long = true;
            break;
        }
        if (bytes.size() < length) break;
        if (length == 0) continue;
        std::string line{bytes.substr(0, length)};
        std::replace(line.begin(), line.end(), '\n', ' ');
        out.lines.push_back(line + "\n");
        bytes.remove_prefix(length);
    }
    return out;
}

void check_frames(std::string_view bytes, std::size_t step)
{
    auto const expected = frames_of(bytes);
    FrameDecoder decoder;
    std::vector<std::string> lines;
    bool too_long = false;
    for (std::size_t at = 0; at < bytes.size() && !too_long; at += step) {
        auto piece = bytes.substr(at, step);
        while (true) {
            auto const step_taken = decoder.take(piece);
            if (step_taken == FrameDecoder::Step::more) break;
            if (step_taken == FrameDecoder::Step::too_long) {
                require(decoder.announced() > zorv_host::MaxFrameBytes, "a refused frame announced too much");
                too_long = true;
                break;
            }
            auto const line = decoder.line();
            require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "a frame is one line");
            lines.emplace_back(line);
        }
        require(too_long || piece.empty(), "a read is used up unless the host stops");
    }
    require(lines == expected.lines, "the frames are those of the whole buffer");
    require(too_long == expected.too_long, "a frame too long stops the host");
    if (too_long) {
        std::string_view more = "\x01\x00\x00\x00x";
        require(decoder.take(more) == FrameDecoder::Step::too_long, "after a refusal nothing more is taken");
    }
}

void check_lines(std::string_view bytes, std::size_t step)
{
    // The lines of the whole buffer: the complete ones, without their line feeds.
    std::vector<std::string> expected_frames;
    std::vector<std::uint64_t> expected_drops;
    for (std::string_view rest = bytes;;) {
        auto const end = rest.find('\n');
        if (end == std::string_view::npos) break;
        auto const line = rest.substr(0, end);
        if (line.size() > zorv_host::MaxLineBytes) {
            expected_drops.push_back(line.size());
        } else if (!line.empty()) {
            std::uint32_t const length = static_cast<std::uint32_t>(line.size());
            std::string frame(4, '\0');
            std::memcpy(frame.data(), &length, sizeof length);
            expected_frames.push_back(frame + std::string{line});
        }
        rest.remove_prefix(end + 1);
    }
    LineDecoder decoder;
    std::vector<std::string> frames;
    std::vector<std::uint64_t> drops;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        auto piece = bytes.substr(at, step);
        while (true) {
            auto const taken = decoder.take(piece);
            if (taken == LineDecoder::Step::more) break;
            if (taken == LineDecoder::Step::dropped) {
                drops.push_back(decoder.dropped());
            } else {
                frames.emplace_back(decoder.frame());
            }
        }
        require(piece.empty(), "a read is used up");
    }
    require(frames == expected_frames, "each short line is one frame");
    require(drops == expected_drops, "each long line is dropped with its length");
}

}  // namespace

ZORV_FUZZ_TARGET(host_frames)
{
    if (data.empty()) return;
    std::size_t const step = 1 + data[0] % 64;
    auto const bytes = zorv::fuzz::text_of(data.subspan(1));

    check_frames(bytes, step);
    check_lines(bytes, step);

    auto const reply = zorv_host::judge_reply(bytes);
    auto const accepted = zorv_host::AcceptedLine;
    auto const expected = bytes.starts_with(accepted)   ? zorv_host::Reply::accepted
                          : accepted.starts_with(bytes) ? zorv_host::Reply::incomplete
                                                        : zorv_host::Reply::refused;
    require(reply == expected, "the answer is judged by the accepting line alone");
}
