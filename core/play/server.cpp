// The loopback media server. (Started on demand; the accept loop comes with the route answers.)
#include "core/play/state.hpp"

namespace zorv_core::play {

struct PlayServer::Listener {};

std::shared_ptr<PlayServer::Listener> PlayServer::make_listener() { return std::make_shared<Listener>(); }

PlayServer::~PlayServer() = default;

void PlayServer::set_manager(std::weak_ptr<manager::Manager>) {}

rt::Task<std::optional<boost::asio::ip::tcp::endpoint>> PlayServer::ensure_started() { co_return std::nullopt; }

std::optional<boost::asio::ip::tcp::endpoint> PlayServer::address() const { return std::nullopt; }

}  // namespace zorv_core::play
