// The browser channel's listener: a TCP port on 127.0.0.1 that the host program, started by the
// browser, connects to.
//
// At each start the listener binds a port the system picks, draws a fresh token and publishes
// both in `<data>/ipc.json` (mode 0600), together with the process id, the program's path and
// its version, then deletes `launch.lock` and accepts connections for the life of the process.
// The token is the only proof a peer gives: any local process may reach the port, so a peer from
// outside the loopback network is closed unanswered and every other one must pass the handshake
// (connection.hpp); at most 32 peers wait for their handshake at once, and the listener closes
// further ones as it accepts them. A clean exit removes ipc.json (remove_own_ipc_file); one left by
// a crash is replaced by the next start, and until then the host's proof (host/proof.hpp) keeps a
// stranger on the stale port from learning anything.
#pragma once

#include "core/base/rt.hpp"
#include "core/ipc/connection.hpp"
#include "platform/expected.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zorv_core::ipc {

inline constexpr std::string_view IpcFileName = "ipc.json";
inline constexpr std::string_view LaunchLockName = "launch.lock";

// The text of ipc.json: compact, members in byte order of their names, no line end. An empty
// `exe` is written as null.
std::string ipc_file_text(std::filesystem::path const& exe, std::uint32_t pid, std::uint16_t port,
                          std::string_view token, std::string_view version);

// Whether a peer may talk to the channel: 127.0.0.0/8 or ::1.
bool is_loopback_peer(boost::asio::ip::address const& address);

// Binds, publishes ipc.json and accepts until the process ends; returns only when the start
// fails (the bind, the port, the file), with the reason. The listener does not keep the channel's
// faces (and with them the manager) alive; each connection holds them while it lasts.
rt::Task<zorv::Expected<void>> serve_browser_ipc(std::shared_ptr<ChannelFaces const> channel,
                                                 ChannelOptions options = {});

// Removes `<data_dir>/ipc.json` when it names this process (a later start's file stays). Called
// once the program has ended its work.
void remove_own_ipc_file(std::filesystem::path const& data_dir);

// Starts the listener on the channel's runtime; a failed start is logged as an error.
void start_browser_channel(std::shared_ptr<ChannelFaces const> const& channel, ChannelOptions options = {});

}  // namespace zorv_core::ipc
