// Whether the program listening at the port of `ipc.json` is the Zorv that wrote the file, found
// out before the token is sent. `ipc.json` can outlive its program (a crash leaves it behind), and
// then another local user may listen on the port it names; such a listener must learn nothing.
//
// Three checks, all of which must hold:
//   1. the process named by `pid` lives and runs the program named by `exe` (looked at before
//      connecting: a stale file costs no connection);
//   2. the listening end of the connection belongs to the user this process runs as;
//   3. the program answers a fresh nonce with HMAC(token, nonce) (core/base/peer_proof.hpp),
//      which only a holder of the token can give.
// The host (host/main.cpp) and the background-start guard (app/) both ask these.
#pragma once

#include "host/relay.hpp"
#include "platform/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>

namespace zorv_host {

// The endpoint that the file at `path` (`ipc.json`) names; the file is read only up to 64 KiB.
zorv::Expected<Endpoint> read_endpoint(std::filesystem::path const& path);

// Check 1, with the reason when it fails.
zorv::Expected<void> check_process(Endpoint const& endpoint);

// Check 2 for a connected socket.
zorv::Expected<void> check_listener_owner(boost::asio::ip::tcp::socket const& socket);

// Check 3 and then check 2 on a connected socket: sends the prove line and reads the answer
// (at most core/base's MaxProofLineBytes and a line feed). No time limit of its own.
boost::asio::awaitable<zorv::Expected<void>> prove_program(boost::asio::ip::tcp::socket& socket,
                                                           Endpoint const& endpoint);

// For the background-start guard: reads `ipc.json` in `data_folder` and answers whether a proven
// Zorv other than this process answers there, connecting within `connect_limit` and taking at most
// `proof_limit` more for the proof. A missing or unreadable file, this process's own id, a refused
// connection or any failed check answer false. Blocks the calling thread.
bool proven_program_running(std::filesystem::path const& data_folder, std::chrono::milliseconds connect_limit,
                            std::chrono::milliseconds proof_limit);

}  // namespace zorv_host
