// A client of the browser channel for tests: what the host program does on its socket side.
// It reads ipc.json from a data folder, connects to 127.0.0.1, speaks the token handshake and
// exchanges JSON lines. Every read waits at most until a deadline, so that a silent server turns
// into a failed expectation instead of a hang.
//
//   auto client = IpcClient::authenticated(data_dir());      // waits for ipc.json, connects, auth
//   client.send(R"({"type":"ping","id":1})");
//   auto pong = client.read_message();                        // the parsed line, or none
#pragma once

#include "core/base/json_value.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::test {

// What ipc.json says, as the host program reads it.
struct IpcInfo {
    std::uint16_t port = 0;
    std::string token;
    std::string text;  // the whole file
};

// The contents of `<data_dir>/ipc.json`, waiting up to `limit` for it to appear (a listener that
// was just started writes it a moment later). None when it does not appear or does not read.
std::optional<IpcInfo> read_ipc_info(std::filesystem::path const& data_dir,
                                     std::chrono::milliseconds limit = std::chrono::seconds{20});

// The handshake line the host program sends.
std::string auth_line(std::string_view token);

class IpcClient {
public:
    using Limit = std::chrono::milliseconds;
    static constexpr Limit DefaultLimit = std::chrono::seconds{20};

    // Connects to 127.0.0.1:`port`; `from` picks the local loopback address (any of 127.0.0.0/8).
    // Fails the test (an exception) when the connection is refused.
    static IpcClient connect(std::uint16_t port, std::string_view from = "127.0.0.1");
    // Reads ipc.json of `data_dir`, connects and passes the handshake; throws when any step fails.
    static IpcClient authenticated(std::filesystem::path const& data_dir);

    IpcClient(IpcClient&& other) noexcept;
    IpcClient& operator=(IpcClient&& other) noexcept;
    IpcClient(IpcClient const&) = delete;
    IpcClient& operator=(IpcClient const&) = delete;
    ~IpcClient();

    // Sends the handshake and reads the answer line: true for the exact success line.
    bool handshake(std::string_view token, Limit limit = DefaultLimit);

    // Writes the bytes as they are; false when the server has closed the connection meanwhile.
    bool send_raw(std::string_view bytes);
    // Writes one line: the text and a line feed.
    bool send(std::string_view line);

    // The next line without its line feed; none at the end of the stream, on a reset or when
    // `limit` passes first. A last line without line feed comes back at the end of the stream.
    std::optional<std::string> read_line(Limit limit = DefaultLimit);
    // The next line parsed; none as above or when it does not parse.
    std::optional<zorv_core::json::Value> read_message(Limit limit = DefaultLimit);
    // The next line parsed whose `type` is `type`; earlier lines of other types are dropped.
    std::optional<zorv_core::json::Value> read_type(std::string_view type, Limit limit = DefaultLimit);

    // Every byte until the server closes (an end of stream or a reset); none when `limit` passes
    // first. Bytes already read into the line buffer come first.
    std::optional<std::string> read_until_closed(Limit limit = DefaultLimit);
    // Ends the sending direction (the server reads the end of the stream); reading goes on.
    void shutdown_send();
    void close();

    int descriptor() const { return fd_; }

private:
    explicit IpcClient(int fd) : fd_{fd} {}
    // Reads more bytes into the buffer: > 0 read, 0 end of stream (or reset), -1 time out.
    long fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace zorv::test
