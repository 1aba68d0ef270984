#include "core/ipc/listener.hpp"
#include "core/base/await.hpp"
#include "core/base/tcp.hpp"

#include "core/base/json_value.hpp"
#include "core/base/proof_gate.hpp"
#include "core/base/text.hpp"

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/program.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>

namespace zorv_core::ipc {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

using zorv_core::rt::Await;
// The pause after a failed accept, so that a lasting failure does not spin.
constexpr std::chrono::milliseconds AcceptRetryPause{200};

spdlog::logger& listener_log() { return *zorv::log::logger<"zorv_core::ipc">(); }
spdlog::logger& listener_manager_log() { return *zorv::log::logger<"zorv_core::manager">(); }

zorv::Expected<tcp::acceptor> bind_loopback(asio::any_io_executor const& executor)
{
    tcp::acceptor acceptor{executor};
    tcp::endpoint const endpoint{asio::ip::address_v4::loopback(), 0};
    boost::system::error_code error;
    error = tcp_open(acceptor, endpoint.protocol());
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return zorv::unexpected(error.message());
    }
    return acceptor;
}

}  // namespace

std::string ipc_file_text(fs::path const& exe, std::uint32_t pid, std::uint16_t port, std::string_view token,
                          std::string_view version)
{
    json::Value info = json::Value::object();
    info["exe"] = exe.empty() ? json::Value() : json::Value(text::utf8_lossy(exe.string()));
    info["pid"] = pid;
    info["port"] = port;
    info["token"] = std::string{token};
    info["version"] = std::string{version};
    return json::dump(info);
}

bool is_loopback_peer(asio::ip::address const& address)
{
    if (address.is_v4()) {
        return address.to_v4().to_bytes()[0] == 127;
    }
    return address.to_v6() == asio::ip::address_v6::loopback();
}

rt::Task<zorv::Expected<void>> serve_browser_ipc(std::shared_ptr<ChannelFaces const> channel, ChannelOptions options)
{
    auto bound = bind_loopback(co_await asio::this_coro::executor);
    if (!bound) {
        co_return zorv::unexpected(std::move(bound.error()));
    }
    auto acceptor = std::move(*bound);
    boost::system::error_code error;
    auto const port = acceptor.local_endpoint(error).port();
    if (error) {
        co_return zorv::unexpected(error.message());
    }

    // Kept in memory and handed to each connection; written nowhere but ipc.json, never logged.
    auto const token = text::random_hex(32);
    auto const data_dir = channel->data_dir;
    auto text =
        ipc_file_text(zorv_platform::executable_path(), zorv_platform::process_id(), port, token, channel->version);
    auto write = [path = data_dir / IpcFileName, text = std::move(text)] {
        return zorv_platform::write_file_atomically(path, text, zorv_platform::PrivateFileMode);
    };
    if (auto written = co_await rt::blocking(std::move(write)); !written) {
        co_return zorv::unexpected(written.error());
    }
    std::error_code ignored;
    fs::remove(data_dir / LaunchLockName, ignored);
    listener_log().info("browser IPC listening on 127.0.0.1:{}", port);

    // From here on the faces are held only by the connections, so that the listener, which runs
    // as long as the runtime does, never keeps a closed manager alive.
    std::weak_ptr<ChannelFaces const> const weak = channel;
    channel.reset();
    // Peers that have not passed the handshake yet, each held for up to the handshake's limit.
    ProofGate unproven;
    bool refusing = false;  // the log says once per run of refusals that the gate is full
    while (true) {
        auto [failure, socket] = co_await tcp_accept(acceptor);
        if (failure == asio::error::operation_aborted) {
            co_return zorv::Expected<void>{};  // the runtime is stopping
        }
        if (failure) {
            listener_log().warn("ipc accept failed: {}", failure.message());
            co_await rt::sleep(AcceptRetryPause);
            continue;
        }
        auto const peer = socket.remote_endpoint(error);
        if (error || !is_loopback_peer(peer.address())) {
            socket.close(error);
            continue;
        }
        auto pass = unproven.enter();
        if (!pass) {
            if (!std::exchange(refusing, true)) {
                listener_log().warn("ipc: {} connections are waiting for their handshake; closing more at once",
                                    MaxUnproven);
            }
            socket.close(error);
            continue;
        }
        refusing = false;
        auto held = weak.lock();
        if (!held) {
            co_return zorv::Expected<void>{};
        }
        rt::spawn(browser_connection(std::move(socket), std::move(held), token, std::move(pass), options));
    }
}

void remove_own_ipc_file(fs::path const& data_dir)
{
    auto const path = data_dir / IpcFileName;
    // The program's own file holds a few short members.
    constexpr std::size_t MaxIpcFileBytes = 65'536;
    std::ifstream file{path, std::ios::binary};
    std::string text(MaxIpcFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.empty() || text.size() > MaxIpcFileBytes) {
        return;
    }
    auto const value = json::parse(text);
    if (!value || !value->is_object()) {
        return;
    }
    auto const pid = value->find("pid");
    if (pid == value->end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() != zorv_platform::process_id()) {
        return;
    }
    std::error_code ignored;
    fs::remove(path, ignored);
}

void start_browser_channel(std::shared_ptr<ChannelFaces const> const& channel, ChannelOptions options)
{
    // The task keeps this callable as long as it runs, so it holds the faces weakly too.
    auto serve = [weak = std::weak_ptr<ChannelFaces const>{channel}, options]() -> rt::Task<> {
        auto held = weak.lock();
        if (!held) {
            co_return;
        }
        auto served = co_await serve_browser_ipc(std::move(held), options);
        if (!served) {
            listener_manager_log().error("browser IPC server failed: {}", served.error());
        }
    };
    auto runtime = channel->runtime;
    runtime.spawn(std::move(serve));
}

}  // namespace zorv_core::ipc
