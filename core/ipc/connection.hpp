// One browser's connection to the channel: the token handshake, then JSON lines both ways.
//
// The peer is the host program the browser started. Its first line may ask this program to prove
// that it knows the token ({"nonce":…,"type":"prove"}, answered with the HMAC of peer_proof.hpp);
// then, or at once, the line {"type":"auth","token":"<the token of ipc.json>"} must come within the
// handshake limit, which covers both lines; the answer is the
// literal success or refusal line. After a success every line is one message for the dispatcher
// (messages.hpp), and everything going back (the replies, late verdicts, configuration pushes)
// passes through the connection's outbox, which a writer task of its own empties in order.
//
// Bounds: the first line holds at most 4096 bytes and must come within 5 s; a later line holds at
// most 16 MiB and may take as long as it likes. One 8192-byte read buffer per connection, and a
// line buffer that grows only as far as the line (at most the limit plus one byte).
#pragma once

#include "core/base/proof_gate.hpp"
#include "core/base/rt.hpp"
#include "core/ipc/messages.hpp"
#include "platform/expected.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::ipc {

inline constexpr std::size_t HandshakeLineLimit = 4096;
inline constexpr std::size_t MessageLineLimit = 16'777'216;
inline constexpr std::size_t ReadBufferBytes = 8192;
inline constexpr std::chrono::milliseconds HandshakeTimeLimit{5000};

// The two handshake answers, line end included.
inline constexpr std::string_view AuthAccepted = "{\"type\":\"auth\",\"ok\":true}\n";
inline constexpr std::string_view AuthRefused = "{\"type\":\"auth\",\"ok\":false}\n";

// What tests may shorten.
struct ChannelOptions {
    std::chrono::milliseconds handshake_limit = HandshakeTimeLimit;
};

// The receiving side of a connection behind its read buffer.
class LineReader {
public:
    explicit LineReader(boost::asio::ip::tcp::socket& socket) : socket_{socket}, buffer_(ReadBufferBytes) {}

    // The bytes read but not yet taken.
    std::string_view pending() const { return {buffer_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t count) { begin_ += count; }
    // Reads more bytes into the emptied buffer: how many, 0 at the end of the stream, or the
    // read error's text.
    rt::Task<zorv::Expected<std::size_t>> fill();

private:
    boost::asio::ip::tcp::socket& socket_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// The next line without its line feed (a carriage return before it stays), read as UTF-8 with
// every invalid sequence made U+FFFD. None at the end of the stream before any byte; a last line
// without line feed is still a line. Fails with "message too long" when `limit` + 1 bytes came
// without a line feed, and with the reader's text when reading fails.
rt::Task<zorv::Expected<std::optional<std::string>>> read_line_limited(LineReader& reader, std::size_t limit);

// Whether `given` is `expected`. Texts of equal length are compared over every byte, the
// differences gathered and tested once, so the time taken does not tell where they differ.
bool token_matches(std::string_view given, std::string_view expected);

// True for a greeting that carries this run's token; anything else, however close, is a stranger.
// The token is compared in constant time (`token_matches`). Public so that it can be fuzzed.
bool accepts_handshake(std::string_view line, std::string_view token);

// Serves one accepted connection until the peer goes. Started detached by the listener, with the
// connection's place among those still unproven: given back once the handshake is judged.
rt::Task<> browser_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ChannelFaces const> channel,
                              std::string token, std::optional<ProofGate::Pass> unproven, ChannelOptions options = {});

// Writes each queued line and a line feed until the queue ends, a write fails or the task is
// cancelled; then the queue refuses further lines and the sending direction is shut down.
rt::Task<> connection_writer(boost::asio::ip::tcp::socket socket, rt::Receiver<std::string> outbox);

}  // namespace zorv_core::ipc
