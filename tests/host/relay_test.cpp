/*
 * Checks the relay's two stream decoders and the parsing around them with tables of inputs and
 * expected results. Length-prefixed frames go into one decoder and come out as lines, and lines go
 * into the other and come out as frames. Two helpers drive a decoder over a whole byte string cut
 * into pieces and turn each step into a short text, so a case compares plain lists of strings. The
 * remaining tests feed whole texts to the endpoint parser and to the functions of the token
 * handshake.
 */
#include "host/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zorv_host::FrameDecoder;
using zorv_host::LineDecoder;
using zorv_host::MaxFrameBytes;
using zorv_host::MaxLineBytes;

// The one token value that the accepted endpoint rows carry: 64 digits, all lower case, which is
// the form the error text in the table below asks for.
std::string const HexToken(64, 'a');

// Copies the integer as it lies in memory, so the prefix has the machine's own byte order. On a
// little-endian machine a length of 2 becomes the bytes 02 00 00 00.
std::string length_bytes(std::uint32_t length)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
}

// The prefix counts the body alone, not its own four bytes: the body "{}" gives six bytes, a
// length of 2 and then the two braces.
std::string framed(std::string const& body) { return length_bytes(static_cast<std::uint32_t>(body.size())) + body; }

// A message as a failure shows it: the text when short, else its length and a hash of its bytes.
std::string shown(std::string_view text)
{
    if (text.size() <= 100) return std::string{text};
    std::uint64_t hash = 14'695'981'039'346'656'037u;  // FNV-1a
    // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to a number
    // with all high bits set and change the hash. The multiplication wraps modulo 2^64, which
    // unsigned arithmetic defines.
    for (auto const c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1'099'511'628'211u;
    return std::to_string(text.size()) + " bytes, hash " + std::to_string(hash);
}

// The sizes of the pieces a case is fed in: whole, and split at every kind of place (inside the
// length, inside the body, at the line feed). Large cases skip the one-byte pieces.
std::vector<std::size_t> pieces_for(std::string const& bytes)
{
    // An odd piece size keeps the cuts from falling at the same offset within every block of a
    // power of two.
    if (bytes.size() > 100'000) return {bytes.size(), 4093};
    // Pieces of 3 cut the first four-byte length before its last byte, and pieces of 1 cut at
    // every place. The lower bound keeps the whole-input size above zero, since a step of zero
    // would never advance.
    return {std::max<std::size_t>(bytes.size(), 1), 1, 3};
}

// Everything the decoder hands out for `bytes`, "line:<text>" or "too long:<announced>".
std::vector<std::string> decode_frames(std::string const& bytes, std::size_t piece)
{
    // One decoder lives through all pieces, because a frame begun in one piece may end in a later
    // one.
    FrameDecoder decoder;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto input = std::string_view{bytes}.substr(at, piece);
        // A piece can hold several frames, so the same view is offered until the decoder wants
        // more. Fed whole, "frames in order" yields its three lines within a single pass of the
        // outer loop.
        for (auto step = decoder.take(input); step != FrameDecoder::Step::more; step = decoder.take(input)) {
            if (step == FrameDecoder::Step::too_long) {
                out.push_back("too long:" + std::to_string(decoder.announced()));
                // An oversized length ends the stream: nothing after it is offered, and no
                // "unfinished" is added. That is why "[3]" is absent from the result of "one byte
                // over the limit".
                return out;
            }
            out.push_back("line:" + shown(decoder.line()));
        }
    }
    // Asked only once the input has run out. A length of 10 followed by just "[2" leaves the
    // decoder eight bytes short, which shows up as "unfinished".
    if (decoder.inside_frame()) out.push_back("unfinished");
    return out;
}

TEST(RelayTest, framesBecomeLines)
{
    // A body of exactly the limit must still pass. Its line is one byte longer than the body,
    // because the decoder adds the line feed, so the expected text hashes the body with that byte.
    std::string const exact(MaxFrameBytes, 'x');
    struct Case {
        char const* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    // The limit is 16777216 bytes, so the first refused length is 16777217. The largest 32-bit
    // length must be reported unchanged too, which a signed or wrapped number would not do.
    Case const cases[] = {
        {"one frame", framed(R"({"type":"ping"})"), {"line:{\"type\":\"ping\"}\n"}},
        // Raw line feeds in JSON are white space; as spaces the message stays one line.
        {"line feeds become spaces", framed("{\"type\":\n\"ping\"}\n"), {"line:{\"type\": \"ping\"} \n"}},
        {"length 0 is skipped", length_bytes(0) + framed("{}") + length_bytes(0), {"line:{}\n"}},
        {"frames in order", framed("[1]") + framed("[2]") + framed("[3]"), {"line:[1]\n", "line:[2]\n", "line:[3]\n"}},
        {"a frame cut off", framed("[1]") + length_bytes(10) + "[2", {"line:[1]\n", "unfinished"}},
        {"exactly the limit", framed(exact), {"line:" + shown(exact + "\n")}},
        {"one byte over the limit",
         framed("[1]") + length_bytes(MaxFrameBytes + 1) + "[2]" + framed("[3]"),
         {"line:[1]\n", "too long:16777217"}},
        {"the largest length", length_bytes(0xFFFFFFFF), {"too long:4294967295"}},
    };
    for (auto const& c : cases) {
        // The expected list does not depend on the cut, so each case runs once for every piece
        // size against the same list.
        for (auto const piece : pieces_for(c.bytes)) {
            SCOPED_TRACE(std::string{c.name} + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(decode_frames(c.bytes, piece), c.expected);
        }
    }
}

// Everything the decoder hands out for `bytes`, "frame:<length>:<text>" or "dropped:<length>".
std::vector<std::string> decode_lines(std::string const& bytes, std::size_t piece)
{
    LineDecoder decoder;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto input = std::string_view{bytes}.substr(at, piece);
        for (auto step = decoder.take(input); step != LineDecoder::Step::more; step = decoder.take(input)) {
            if (step == LineDecoder::Step::dropped) {
                out.push_back("dropped:" + std::to_string(decoder.dropped()));
                // Unlike an oversized frame, a dropped line does not end the run. There is no
                // frame to read for this step, and the loop goes on with the next one.
                continue;
            }
            auto const frame = decoder.frame();
            std::uint32_t length = 0;
            // The prefix is read on its own, and the text is taken from what follows it. A prefix
            // that disagrees with the real body length therefore changes the result instead of
            // going unnoticed.
            std::memcpy(&length, frame.data(), 4);
            out.push_back("frame:" + std::to_string(length) + ":" + shown(frame.substr(4)));
            // A frame never holds more than a browser takes.
            EXPECT_LE(frame.size(), 4 + MaxLineBytes);
        }
    }
    if (decoder.inside_line()) out.push_back("unfinished");
    return out;
}

TEST(RelayTest, linesBecomeFrames)
{
    std::string const exact(MaxLineBytes, 'x');
    struct Case {
        char const* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    // The length counts the text without its line feed, so the pong line gives 15. A line over the
    // limit is reported only at its end: 1048576 bytes and one more give "dropped:1048577", while
    // twice the limit with no line feed gives only "unfinished".
    Case const cases[] = {
        {"one line", "{\"type\":\"pong\"}\n", {"frame:15:{\"type\":\"pong\"}"}},
        {"lines in order", "[1]\n[22]\n", {"frame:3:[1]", "frame:4:[22]"}},
        {"empty lines carry nothing", "\n\n[1]\n\n", {"frame:3:[1]"}},
        {"a line without its end waits", "[1]\n[2", {"frame:3:[1]", "unfinished"}},
        {"exactly the limit", exact + "\n", {"frame:1048576:" + shown(exact)}},
        // Dropped without ending the relay: the lines around it go on.
        {"one byte over the limit", "[1]\n" + exact + "y\n[2]\n", {"frame:3:[1]", "dropped:1048577", "frame:3:[2]"}},
        {"far over the limit, unfinished", exact + exact, {"unfinished"}},
    };
    for (auto const& c : cases) {
        for (auto const piece : pieces_for(c.bytes)) {
            SCOPED_TRACE(std::string{c.name} + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(decode_lines(c.bytes, piece), c.expected);
        }
    }
}

TEST(RelayTest, endpointFile)
{
    struct Case {
        char const* name;
        std::string text;
        char const* error;  // nullptr: read, with port 8080 (65535 for its row)
    };
    // The quotes belong to the value, because the rows splice it into raw JSON text.
    std::string const token = "\"" + HexToken + "\"";
    // Rows about the port or the token leave out the process id and still expect their own
    // message, so those two must be judged before the process id. 4294967296 is 2^32, one more
    // than 32 bits can hold, and 8080.0 is refused although it equals a whole number.
    Case const cases[] = {
        {"as the program writes it",
         R"({"exe":"/opt/zorv/zorv","pid":42,"port":8080,"token":)" + token + R"(,"version":"1.0.0"})", nullptr},
        {"the highest port", R"({"pid":42,"port":65535,"token":)" + token + "}", nullptr},
        {"no process id", R"({"port":8080,"token":)" + token + "}", "names no process id"},
        {"process id 0", R"({"pid":0,"port":8080,"token":)" + token + "}", "names no process id"},
        {"a process id over 32 bits", R"({"pid":4294967296,"port":8080,"token":)" + token + "}", "names no process id"},
        {"a path that is no text", R"({"exe":7,"pid":42,"port":8080,"token":)" + token + "}",
         "names the program in no text"},
        {"port 0", R"({"port":0,"token":)" + token + "}", "names no port from 1 to 65535"},
        {"port 65536", R"({"port":65536,"token":)" + token + "}", "names no port from 1 to 65535"},
        {"a negative port", R"({"port":-80,"token":)" + token + "}", "names no port from 1 to 65535"},
        {"a port as a text", R"({"port":"8080","token":)" + token + "}", "names no port from 1 to 65535"},
        {"a port with a fraction", R"({"port":8080.0,"token":)" + token + "}", "names no port from 1 to 65535"},
        {"no port", R"({"token":)" + token + "}", "names no port from 1 to 65535"},
        {"an upper-case token", R"({"port":8080,"token":")" + std::string(64, 'A') + "\"}",
         "holds no token of 64 lower-case hex digits"},
        {"a short token", R"({"port":8080,"token":")" + std::string(63, 'a') + "\"}",
         "holds no token of 64 lower-case hex digits"},
        {"a token that is no hex", R"({"port":8080,"token":")" + std::string(64, 'g') + "\"}",
         "holds no token of 64 lower-case hex digits"},
        {"a token as a number", R"({"port":8080,"token":12})", "holds no token of 64 lower-case hex digits"},
        {"an array", "[8080]", "is not a JSON object"},
        {"empty", "", "is not JSON: EOF while parsing a value at line 1 column 0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const endpoint = zorv_host::parse_endpoint(c.text);
        if (c.error) {
            ASSERT_FALSE(endpoint);
            EXPECT_EQ(endpoint.error(), c.error);
            // Many refused rows carry a valid token, and the message must not repeat it.
            EXPECT_EQ(endpoint.error().find(HexToken), std::string::npos);
        } else {
            ASSERT_TRUE(endpoint) << endpoint.error();
            // Building a std::string compares the characters; two char pointers would compare
            // addresses.
            EXPECT_EQ(endpoint->port, std::string{c.name} == "the highest port" ? 65535 : 8080);
            EXPECT_EQ(endpoint->token, HexToken);
            EXPECT_EQ(endpoint->pid, 42u);
            EXPECT_EQ(endpoint->exe, std::string{c.name} == "the highest port"
                                         ? std::nullopt
                                         : std::optional<std::string>{"/opt/zorv/zorv"});
        }
    }
}

TEST(RelayTest, handshake)
{
    EXPECT_EQ(zorv_host::auth_line(HexToken), R"({"token":")" + HexToken + "\",\"type\":\"auth\"}\n");

    using zorv_host::Reply;
    std::string const accepted{zorv_host::AcceptedLine};
    // The next table cuts the line at 25 bytes, and this pins that cut to everything but the last
    // byte.
    ASSERT_EQ(accepted.size(), 26u);
    struct Case {
        char const* name;
        std::string received;
        Reply expected;
    };
    // A reply is judged by its beginning. A proper start of the accepted line is incomplete, and
    // the full line is accepted whatever follows it. "HTTP/1.1" is shorter than the line but
    // already differs, so it is refused without waiting for more. The carriage return differs only
    // at byte 26, and the keys in another order mean the same JSON yet are refused.
    Case const cases[] = {
        {"nothing yet", "", Reply::incomplete},
        {"part of the line", accepted.substr(0, 25), Reply::incomplete},
        {"the line", accepted, Reply::accepted},
        {"the line and the first message", accepted + "{\"type\":\"config\"}\n", Reply::accepted},
        {"the refusal", "{\"type\":\"auth\",\"ok\":false}\n", Reply::refused},
        {"the line with a carriage return", "{\"type\":\"auth\",\"ok\":true}\r\n", Reply::refused},
        {"another layout", "{\"ok\":true,\"type\":\"auth\"}\n", Reply::refused},
        {"a start that cannot become the line", "HTTP/1.1", Reply::refused},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zorv_host::judge_reply(c.received), c.expected);
    }
}

}  // namespace
